// The fast engine's room for the sweep: the steps at a row's candidates,
// the strips and staircases in which the team sweeps, and the relabelling
// of each row once the rows that can change it are final. Part of the one
// compiled unit zFastRemoval.cpp; not a public header.
#ifndef ORVANEL_ZFASTSWEEP_H
#define ORVANEL_ZFASTSWEEP_H

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zFastLabelling.h"
#include "zFastTeam.h"

namespace zfast {

class Sweep : protected Labelling {
protected:
    Sweep(int rows, int cols) : Labelling(rows, cols) {
        const char* v = std::getenv("ORVANEL_SKIP");
        skipping = !(v && (std::strcmp(v, "off") == 0 || std::strcmp(v, "0") == 0));
        const char* c = std::getenv("ORVANEL_SKIP_CHECK");
        checking = skipping && c && std::strcmp(c, "1") == 0;
    }

    // A new pass: the stamps of the last one are out of date (its first
    // labelling rewrites every label without touching them).
    void beginPass() {
        if (stampNow == 255) {
            for (std::size_t k = 0; k < (static_cast<std::size_t>(H) + 1) * wpr; ++k) dirty(stamps[k]);
            stampNow = 0;
        }
        ++stampNow;
        ++passNumber;
    }

    static constexpr std::size_t kGroup = 4;  // words per handover
    static constexpr int kMaxStrip = 64;

    // One swept row's arrays, looked up once per sweep of the row: the
    // steps store label bytes, after which the compiler would have to load
    // every member's pointer again.
    struct SweepRow {
        std::size_t base;  // the index of the row's first pixel
        Code* lab;         // the row's labels; the row below's at + W
        const Outcomes* oc;
        const Cell* cell;
        std::uint64_t *cand, *candBelow, *over, *overBelow;
        std::uint64_t *refX, *refY, *refXBelow, *moved, *movedBelow;
        const std::uint64_t* passXBelow;
        std::uint64_t *ownL, *ownS, *nextL, *nextS;
        Stamp *stUp, *st, *stDown;  // the segments' stamps of rows y-1, y, y+1
        int y;
    };

    // One sweep. The step at (y, x) reads and writes (y, x), (y, x+1) and
    // (y+1, x), and takes back outcomes at (y+1, x-1): so row y may work on
    // a word of 64 columns once row y-1 has finished the word after it.
    // The swept rows are cut into strips of `strip` rows, dealt out to the
    // threads in turn; a thread runs its strip as a staircase, each row one
    // word behind the row above, and waits only for the last row of the
    // strip above, which belongs to another thread. Fewer rows handed over
    // between threads means fewer cache lines moving between cores.
    void sweep(int member) {
        Tally& tally = tallies[static_cast<std::size_t>(member)];
        const int lastRow = H - 2;  // rows 0 .. H-2 are swept
        int pending = -1;           // a last row of this thread's still to be labelled
        for (int top = member * strip; top <= lastRow; top += T * strip) {
            const int bottom = std::min(top + strip - 1, lastRow);
            const int rows = bottom - top + 1;
            if (dense)
                for (int y = top; y <= bottom; ++y) denseRow(y + 1, tally);
            for (int y = top; y <= bottom; ++y) {
                std::memset(changes(kOwnL, y), 0, 4 * (wpr + 1) * sizeof(std::uint64_t));
            }
            if (T > 1) {
                progress.publish(bottom, 0);                 // the row below the strip has had its labelling
                if (top >= 1) progress.waitFor(top - 1, 0);  // and so has the strip's first row
            }
            // The candidates of a sparse sweep are scattered over an image
            // far larger than the caches: fetch the strip's cells before
            // working on it. (In a pass's first sweep the candidates lie
            // close enough for the hardware to stream.) Not the first row's:
            // the strip above is still settling candidates there.
            if (!dense)
                for (int y = top + 1; y <= bottom; ++y) {
                    const std::uint64_t* c = bits(cand, y);
                    for (std::size_t w = 0; w < wpr; ++w) prefetchWord(y, c, w);
                }
            std::uint64_t seen = 0;      // the strip above's progress as last read
            std::uint64_t carry[kMaxStrip] = {0};  // per row: a candidate to pass over in the next word
            const std::size_t steps = wpr + static_cast<std::size_t>(rows - 1);
            if (T == 1) {
                // Alone, the thread has finished every row above: no
                // staircase, no progress to wait for or to publish. Once
                // this row is swept, the row above it is final, and the last
                // row is final as soon as it is swept.
                const SweepRow row = sweepRow(top);
                for (std::size_t w = 0; w < wpr; ++w)
                    segment(row, w, carry[0]);
                if (top >= 2) relabelRow(top - 1, tally);
                if (top == lastRow && top >= 1) relabelRow(top, tally);
                continue;
            }
            SweepRow stripRows[kMaxStrip];
            for (int r = 0; r < rows; ++r) stripRows[r] = sweepRow(top + r);
            for (std::size_t t = 0; t < steps; ++t) {
                for (int r = 0; r < rows && static_cast<std::size_t>(r) <= t; ++r) {
                    const std::size_t w = t - static_cast<std::size_t>(r);
                    if (w >= wpr) continue;
                    const int y = top + r;
                    if (r == 0 && y >= 1 && seen < progress.mark(64 * w + 66))
                        seen = progress.waitAtLeast(y - 1, 64 * w + 66);
                    segment(stripRows[r], w, carry[r]);
                    if (r == rows - 1 && (w + 1) % kGroup == 0) progress.publish(y, 64 * (w + 1));
                }
            }
            for (int y = top; y <= bottom; ++y) progress.publish(y, RowProgress::kRowDone);
            // Each row's labelling, once rows r-1, r and r+1, whose steps can
            // change it, are final. The strip labels its own rows, so that
            // their labels and candidates stay on one core. Its last row
            // waits for the first row of the strip below, another thread's:
            // it is labelled after this thread's next strip, when that row is
            // long finished.
            if (top >= 1) progress.waitFor(top - 1, RowProgress::kRowDone);
            for (int r = std::max(1, top); r <= bottom - 1; ++r) relabelRow(r, tally);
            relabelLater(pending, tally);
            pending = bottom < lastRow ? bottom : -1;
            if (bottom == lastRow && bottom >= 1) relabelRow(bottom, tally);
        }
        relabelLater(pending, tally);
    }

    // The labelling of a strip's last row r, deferred until row r+1 is done.
    void relabelLater(int r, Tally& tally) {
        if (r < 1) return;
        progress.waitFor(r + 1, RowProgress::kRowDone);
        relabelRow(r, tally);
    }

    // The steps at the candidates of one word of a row; most words of a
    // sparse sweep have none, which the callers see before calling.
    static bool idle(const SweepRow& s, std::size_t w, std::uint64_t carry) { return !(s.cand[w] | s.over[w] | carry); }

    // The steps of segment w of a row, unless the segment is quiet: its
    // steps changed nothing the last time they ran, on inputs that no write
    // has touched since (its stamp holds the pass) and without a candidate
    // passed over from the segment to its left. Its steps would then run
    // the same way again and change nothing again. (The candidate count is
    // made by the relabelling from the candidate bits, which a quiet
    // segment leaves as they are.)
    void segment(const SweepRow& s, std::size_t w, std::uint64_t& carry) {
        if (idle(s, w, carry)) return;
        if (skipping && !carry && s.st[w].load(std::memory_order_relaxed) == stampNow) {
            if (!checking) return;
            checkQuiet(s, w, carry);
            return;
        }
        const bool quiet = sweepWord(s, w, carry);
        s.st[w].store(quiet ? stampNow : std::uint8_t(0), std::memory_order_relaxed);
    }

    // ORVANEL_SKIP_CHECK=1: a segment to be skipped is run all the same, and
    // what its steps may write (the labels and bits of its own word, the
    // row below's word, the candidate passed to the next segment) is
    // compared before and after. Any difference is a fault of the rule that
    // skipped it: stop with a message rather than give a wrong result.
    void checkQuiet(const SweepRow& s, std::size_t w, std::uint64_t& carry) {
        const std::size_t x0 = 64 * w;
        const std::size_t len = std::min<std::size_t>(65, static_cast<std::size_t>(W) - x0);
        const std::size_t lenBelow = std::min<std::size_t>(64, static_cast<std::size_t>(W) - x0);
        Code before[65], beforeBelow[64];
        std::memcpy(before, s.lab + x0, len);
        std::memcpy(beforeBelow, s.lab + W + x0, lenBelow);
        const std::uint64_t bits0[7] = {s.cand[w], s.over[w], s.refX[w], s.refY[w],
                                        s.candBelow[w], s.overBelow[w], s.refXBelow[w]};
        const bool quiet = sweepWord(s, w, carry);
        const std::uint64_t bits1[7] = {s.cand[w], s.over[w], s.refX[w], s.refY[w],
                                        s.candBelow[w], s.overBelow[w], s.refXBelow[w]};
        if (!quiet || carry || std::memcmp(before, s.lab + x0, len) != 0 ||
            std::memcmp(beforeBelow, s.lab + W + x0, lenBelow) != 0 || std::memcmp(bits0, bits1, sizeof bits0) != 0) {
            std::fprintf(stderr,
                         "orvanel: ORVANEL_SKIP_CHECK: the sweep skipped the segment of row %d, columns %zu-%zu "
                         "(pass %d, %d thread(s)), but its steps change it; stopping\n",
                         s.y, x0, x0 + lenBelow - 1, passNumber, T);
            std::abort();
        }
    }

    // The steps at the candidates of one word; true when they changed
    // nothing (no label, bit or colour, and no candidate passed over into
    // the next word) on a word that had no candidate to pass over.
    bool sweepWord(const SweepRow& s, std::size_t w, std::uint64_t& carry) {
        bool quiet = !(s.over[w] | carry);
        std::uint64_t word = s.cand[w] & ~s.over[w] & ~carry;
        s.over[w] = 0;
        carry = 0;
        while (word) {
            const int b = lowestBit(word);
            word &= word - 1;
            const int v = visit(s, static_cast<int>(w * 64) + b);
            if (v == kPassRight) {
                if (b < 63) {
                    word &= ~(std::uint64_t(2) << b);
                } else {
                    carry = 1;
                    quiet = false;
                }
            } else if (v == kChanged) {
                quiet = false;
            }
        }
        return quiet;
    }

    // zShiftToChromaticity on the working pixel i; true when it changed.
    bool shift(std::size_t i, float target) {
        Cell& c = cell[i];
        const zPixelRec q = pixelOf(c);
        float t = zSum(q);
        if (t == 0.0f) return false;  // as the literal engine: no chromaticity to shift
        float s = zSpecularAmountOf(c.mc, zMaxComponent(q), t, target);
        float r = q.r - s;
        float g = q.g - s;
        float b = q.b - s;
        if (r <= 0.0f || g <= 0.0f || b <= 0.0f) return false;
        c.b = b;
        c.g = g;
        c.r = r;
        updateChroma(c);
        // The relabelling of this row and the one above will recompute the
        // differences that read this pixel's sum; start fetching what they
        // read besides.
        const std::size_t w = static_cast<std::size_t>(W);
        prefetch(&diff[i]);
        prefetch(&cell[i + w]);
        if (i >= w) {
            prefetch(&diff[i - w]);
            prefetch(&cell[i - w]);
        }
        return true;
    }

    SweepRow sweepRow(int y) {
        SweepRow s;
        s.base = static_cast<std::size_t>(y) * W;
        s.lab = lab.get() + s.base;
        s.oc = outcomes.get() + s.base;
        s.cell = cell.get() + s.base;
        s.cand = bits(cand, y);
        s.candBelow = bits(cand, y + 1);
        s.over = bits(passOver, y);
        s.overBelow = bits(passOver, y + 1);
        s.refX = bits(refusedX, y);
        s.refY = bits(refusedY, y);
        s.refXBelow = bits(refusedX, y + 1);
        s.moved = bits(moved, y);
        s.movedBelow = bits(moved, y + 1);
        s.passXBelow = bits(passX, y + 1);
        s.ownL = changes(kOwnL, y);
        s.ownS = changes(kOwnS, y);
        s.nextL = changes(kNextL, y);
        s.nextS = changes(kNextS, y);
        s.stUp = stampRow(y - 1);
        s.st = stampRow(y);
        s.stDown = stampRow(y + 1);
        s.y = y;
        return s;
    }

    // Settles the neighbour of the step at x (the right-hand one when
    // `right`), whose label is `ln`, keeping the candidate bits exact: they
    // are what the count is made of.
    static void settleNeighbour(const SweepRow& s, int x, Code& ln, bool right) {
        if (isCandidate(ln)) {
            if (right)
                clearBit(s.cand, x + 1);
            else
                clearBit(s.candBelow, x);  // row y+1 has not reached this word
        }
        ln = kSettled;
        if (right) {
            setBit(s.ownL, x + 1);
            touchLabel(s.st, s.stUp, x + 1);
        } else {
            setBit(s.nextL, x);
            touchLabel(s.stDown, s.st, x);
        }
    }

    // What a step did: nothing; nothing, but its right-hand neighbour, a
    // candidate, is to be passed over by this sweep; or changed something.
    enum { kQuiet = 0, kPassRight = 1, kChanged = 2 };

    // One step of the sweep at a pixel that the labelling made a candidate
    // and whose pair is to be reconciled. Returns kPassRight when the step
    // leaves its right-hand neighbour, a candidate, to be passed over by
    // this sweep (see below), kChanged when it wrote anything. Every write
    // to a label or bit clears the stamps of the segments that read it.
    int visit(const SweepRow& s, int x) {
        Code* const l = s.lab;
        const Code label = l[x];
        if (!isCandidate(label)) return kQuiet;  // settled earlier in this sweep
        const bool right = label == kCandidateX;
        const std::size_t below = static_cast<std::size_t>(W);
        Code& ln = right ? l[x + 1] : l[static_cast<std::size_t>(x) + below];
        std::uint64_t* refused = right ? s.refX : s.refY;
        // A step refused before, on colours of both pixels that have not
        // changed since, is refused again. (The relabelling forgets a
        // refusal when the colours change; so does the step above the
        // right-hand neighbour when it shifts that neighbour in this sweep.)
        if (getBit(refused, x)) {
            const Code nl = ln;
            if (nl == kSettled || nl == kUnlabelled || isCandidate(nl)) {
                // Both pixels would be settled and the labelling would give
                // both the labels they have now: leave them as they are. Only
                // the neighbour's own step, which the settling would have
                // prevented, must not happen.
                if (!isCandidate(nl)) return kQuiet;
                if (right) return kPassRight;
                setBit(s.overBelow, x);  // row y+1 has not reached this word
                dirty(s.stDown[x >> 6]);
                return kChanged;
            }
            clearBit(s.cand, x);
            l[x] = kSettled;
            setBit(s.ownL, x);
            touchLabel(s.st, s.stUp, x);
            settleNeighbour(s, x, ln, right);
            return kChanged;
        }
        clearBit(s.cand, x);
        touchLabel(s.st, s.stUp, x);  // and the refusal bit, which it shares a word with
        const std::size_t i = s.base + static_cast<std::size_t>(x);
        const std::size_t j = right ? i + 1 : i + below;
        // Discontinuity and Uniform leave nothing for the relabelling to do:
        // they are labels the labelling keeps. The recorded outcome holds
        // unless the step above the right-hand neighbour has just moved it.
        const unsigned code = right ? s.oc[x] & 3u : (s.oc[x] >> 2) & 3u;
        const Code o = right && getBit(s.moved, x) ? outcomeAt(i, j)
                                                    : (code == kReconcile ? Code(0) : labelOf(code));
        if (o) {
            l[x] = o;
            return kChanged;
        }
        const float mi = s.cell[x].mc;
        const float mj = right ? s.cell[x + 1].mc : s.cell[static_cast<std::size_t>(x) + below].mc;
        if (mj > mi) {
            if (shift(i, mj))
                setBit(s.ownS, x);
            else
                setBit(refused, x);
        } else if (!shift(j, mi)) {
            setBit(refused, x);
        } else {
            if (right) {
                setBit(s.ownS, x + 1);
            } else {
                setBit(s.nextS, x);
                // The pixel left of the shifted one reads it as its right
                // neighbour. If the labelling applied that pixel's outcome
                // in advance, the outcome was read from the old colours:
                // take it back and let the sweep visit the pixel. The same
                // holds for a refusal remembered for that pixel. (Row y+1
                // works two words behind this column, so these words of its
                // row are not in use.)
                const int lx = x - 1;
                if (lx >= 1) {
                    Code& ll = l[static_cast<std::size_t>(lx) + below];
                    touchLabel(s.stDown, s.st, lx);
                    clearBit(s.refXBelow, lx);
                    setBit(s.movedBelow, lx);
                    if (getBit(s.passXBelow, lx) && (ll == kDiscontinuity || ll == kUniform)) {
                        ll = kCandidateX;
                        setBit(s.candBelow, lx);
                    }
                }
            }
        }
        l[x] = kSettled;
        setBit(s.ownL, x);
        settleNeighbour(s, x, ln, right);
        return kChanged;
    }

    RowProgress progress;  // per row: sweep number, columns done
    int strip = 1;         // rows per strip of a sweep
    bool dense = true;     // the sweep is its pass's first
    bool skipping = true;  // quiet segments are skipped (ORVANEL_SKIP=off: never)
    bool checking = false; // and run all the same, to check (ORVANEL_SKIP_CHECK=1)
    std::uint8_t stampNow = 0;  // the pass, as the stamps hold it (1-255)
    int passNumber = 0;        // passes begun, for the checking mode's message
};

}  // namespace zfast

#endif
