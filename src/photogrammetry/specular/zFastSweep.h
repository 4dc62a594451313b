// The fast engine's room for the sweep: the steps at a row's candidates,
// the strips and staircases in which the team sweeps, and the relabelling
// of each row once the rows that can change it are final. Part of the one
// compiled unit zFastRemoval.cpp; not a public header.
#ifndef ORVANEL_ZFASTSWEEP_H
#define ORVANEL_ZFASTSWEEP_H

#include <algorithm>
#include <cstring>

#include "zFastLabelling.h"
#include "zFastTeam.h"

namespace zfast {

class Sweep : protected Labelling {
protected:
    Sweep(int rows, int cols) : Labelling(rows, cols) {}

    static constexpr std::size_t kGroup = 4;  // words per handover
    static constexpr int kMaxStrip = 64;

    // One swept row's arrays, looked up once per sweep of the row: the
    // steps store label bytes, after which the compiler would have to load
    // every member's pointer again.
    struct SweepRow {
        std::size_t base;  // the index of the row's first pixel
        Code* lab;         // the row's labels; the row below's at + maxX
        const Outcomes* oc;
        const Cell* cell;
        std::uint64_t *cand, *candBelow, *over, *overBelow;
        std::uint64_t *refX, *refY, *refXBelow, *moved, *movedBelow;
        const std::uint64_t* passXBelow;
        std::uint64_t *adv, *again, *advBelow, *againBelow;
        std::uint64_t *ownL, *ownS, *nextL, *nextS;
        std::uint8_t* hasCandidatesBelow;  // the row below's flag
    };

    // One sweep. The step at (y, x) reads and writes (y, x), (y, x+1) and
    // (y+1, x), and takes back outcomes at (y+1, x-1): so row y may work on
    // a word of 64 columns once row y-1 has finished the word after it.
    // Between threads it waits for one word more: the bits are kept in
    // 64-bit words, and the steps of row y-1 in word w+2 still write row
    // y's word w+1 (a taken-back outcome at its last column), of which row
    // y's last step in word w reads and writes the first bit.
    // The swept rows are cut into strips of `strip` rows, dealt out to the
    // threads in turn; a thread runs its strip as a staircase, each row one
    // word behind the row above, and waits only for the last row of the
    // strip above, which belongs to another thread. Fewer rows handed over
    // between threads means fewer cache lines moving between cores.
    void sweep(int member) {
        Tally& tally = tallies[static_cast<std::size_t>(member)];
        const int lastRow = maxY - 2;  // rows 0 .. maxY-2 are swept
        int pending = -1;              // a last strip of this thread's whose last row is still to be labelled
        for (int top = member * strip; top <= lastRow; top += running * strip) {
            const int bottom = std::min(top + strip - 1, lastRow);
            const int rows = bottom - top + 1;
            const int k = top / strip;  // the strip's number; its progress mark
            if (firstSweep)
                for (int y = top; y <= bottom; ++y) firstLabellingRow(y + 1, tally);
            for (int y = top; y <= bottom; ++y) {
                if (!rowHasMarks[y]) continue;
                std::memset(changes(kOwnL, y), 0, 4 * (wpr + 1) * sizeof(std::uint64_t));
                rowHasMarks[y] = 0;
            }
            if (running > 1) {
                progress.publish(k, 0);  // the row below the strip has had its labelling
                if (top >= 1) progress.waitFor(k - 1, 0, tally.waited);  // and so has the strip's first row
            }
            // The candidates of a sparse sweep are scattered over an image
            // far larger than the caches: fetch the strip's cells before
            // working on it. (In a pass's first sweep the candidates lie
            // close enough for the hardware to stream.) Not the first row's:
            // the strip above is still settling candidates there.
            if (!firstSweep)
                for (int y = top + 1; y <= bottom; ++y) {
                    const std::uint64_t* c = bits(cand, y);
                    for (std::size_t w = 0; w < wpr; ++w) prefetchWord(y, c, w);
                }
            std::uint64_t seen = 0;                // the strip above's progress as last read
            std::uint64_t carry[kMaxStrip] = {0};  // per row: a candidate to pass over in the next word
            const std::size_t steps = wpr + static_cast<std::size_t>(rows - 1);
            if (running == 1) {
                // Alone, the thread has finished every row above: no
                // staircase, no progress to wait for or to publish. Once
                // this row is swept, the row above it is final, and the last
                // row is final as soon as it is swept.
                if (rowHasCandidates[top]) {
                    const SweepRow row = sweepRow(top);
                    bool any = false;
                    for (std::size_t w = 0; w < wpr; ++w)
                        if (!idle(row, w, carry[0])) {
                            sweepWord(row, w, carry[0]);
                            any = true;
                        }
                    rowHasMarks[top] = any;
                }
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
                    if (r == 0 && top >= 1 && seen < progress.mark(64 * w + 130))
                        seen = progress.waitAtLeast(k - 1, 64 * w + 130, tally.waited);
                    if (!idle(stripRows[r], w, carry[r])) {
                        sweepWord(stripRows[r], w, carry[r]);
                        rowHasMarks[y] = 1;
                    }
                    if (r == rows - 1 && (w + 1) % kGroup == 0) progress.publish(k, 64 * (w + 1));
                }
            }
            progress.publish(k, StripProgress::kDone);
            // Each row's labelling, once rows r-1, r and r+1, whose steps can
            // change it, are final. The strip labels its own rows, so that
            // their labels and candidates stay on one core. Its last row
            // waits for the first row of the strip below, another thread's:
            // it is labelled after this thread's next strip, when that row is
            // long finished.
            if (top >= 1) progress.waitFor(k - 1, StripProgress::kDone, tally.waited);
            for (int r = std::max(1, top); r <= bottom - 1; ++r) relabelRow(r, tally);
            relabelLater(pending, tally);
            pending = bottom < lastRow ? k : -1;
            if (bottom == lastRow && bottom >= 1) relabelRow(bottom, tally);
        }
        relabelLater(pending, tally);
    }

    // The labelling of strip k's last row, deferred until the strip below
    // is done.
    void relabelLater(int k, Tally& tally) {
        if (k < 0) return;
        const int r = k * strip + strip - 1;
        if (r < 1) return;
        progress.waitFor(k + 1, StripProgress::kDone, tally.waited);
        relabelRow(r, tally);
    }

    // The steps at the candidates of one word of a row; most words of a
    // sparse sweep have none, which the callers see before calling.
    static bool idle(const SweepRow& s, std::size_t w, std::uint64_t carry) { return !(s.cand[w] | s.over[w] | carry); }

    void sweepWord(const SweepRow& s, std::size_t w, std::uint64_t& carry) {
        std::uint64_t word = s.cand[w] & ~s.over[w] & ~carry;
        s.over[w] = 0;
        carry = 0;
        if (popcount(word) >= kRepeatedAtLeast) word = repeatedWord(s, w, word, carry);
        while (word) {
            const int b = lowestBit(word);
            word &= word - 1;
            if (visit(s, static_cast<int>(w * 64) + b)) {
                if (b < 63) word &= ~(std::uint64_t(2) << b);
                else carry = 1;
            }
        }
    }

    // Bit k of the result, for k < len (at most 64): label p[k] is a or b.
    // Both kernels give the same bits.
    static std::uint64_t labelMaskScalar(const Code* p, int len, Code a, Code b) {
        std::uint64_t m = 0;
        for (int k = 0; k < len; ++k)
            if (p[k] == a || p[k] == b) m |= std::uint64_t(1) << k;
        return m;
    }

#if ORVANEL_FAST_SSE2
    static std::uint64_t labelMaskSse2(const Code* p, Code a, Code b) {
        const __m128i va = _mm_set1_epi8(static_cast<char>(a)), vb = _mm_set1_epi8(static_cast<char>(b));
        std::uint64_t m = 0;
        for (int k = 0; k < 4; ++k) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
            const __m128i e = _mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb));
            m |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(e))) << (16 * k);
        }
        return m;
    }
#endif

    // The whole words in lanes. A row's last word is read only up to the
    // row's end: the bytes after it are the next row's, which another
    // thread may be writing.
    std::uint64_t labelMask(const Code* p, int len, Code a, Code b) const {
#if ORVANEL_FAST_SSE2
        if (kernels.sse2) {
            if (len == 64) return labelMaskSse2(p, a, b);
            Code part[64];
            std::memset(part, 0xFF, sizeof part);  // no label code
            std::memcpy(part, p, static_cast<std::size_t>(len));
            return labelMaskSse2(part, a, b);
        }
#endif
        return labelMaskScalar(p, len, a, b);
    }

    // Below this many candidates a word's steps are taken one by one:
    // the masks of repeatedWord() cost about as much as a few steps.
    static constexpr int kRepeatedAtLeast = 4;

    // The steps of word w of a row (its candidates to visit: `word`) that
    // repeat a step refused before, towards a neighbour that is settled,
    // unlabelled, a candidate or holds an outcome applied in advance, worked
    // out on whole words, up to the first step that may do more. Such steps
    // write no label and no colour (see visit()), so up to that step each
    // one meets what the word held when it began. What remains of them: an
    // X candidate passes over its right-hand neighbour when that is a
    // candidate (which then takes no step), a Y candidate marks its lower
    // neighbour to be passed over when that is a candidate, and a neighbour
    // holding an outcome applied in advance is marked as settled without
    // being written (`again`). The same bits as the steps one by one.
    // Returns the candidates left for those (all of them when the word's
    // labels are not as expected), and sets `carry` when the steps end the
    // word.
    std::uint64_t repeatedWord(const SweepRow& s, std::size_t w, std::uint64_t word, std::uint64_t& carry) {
        const Code* const l = s.lab + 64 * w;
        const int len = std::min(64, maxX - 64 * static_cast<int>(w));  // the word's columns in the row
        const bool last = w + 1 == wpr;
        const std::uint64_t X = labelMask(l, len, kCandidateX, kCandidateX) & word;
        const std::uint64_t Y = labelMask(l, len, kCandidateY, kCandidateY) & word;
        if ((X | Y) != word) return word;  // not expected: the candidate bits are exact
        // The right-hand neighbours, one column on: the first of the next
        // word for the last. (The last column of a row is no candidate.)
        const std::uint64_t candR = (s.cand[w] >> 1) | (last ? 0 : s.cand[w + 1] << 63);
        // The candidates visited, in raster order, while no step writes a
        // label: an X candidate visited passes over a candidate to its
        // right, which then takes no step.
        std::uint64_t v = word, out = 0;
        for (std::uint64_t t = X & candR; t; t &= t - 1) {
            const int b = lowestBit(t);
            const std::uint64_t on = (v >> b) & 1u;
            v &= ~((on << b) << 1);
            if (b == 63) out = on;
        }
        const std::uint64_t advR = (s.adv[w] >> 1) | (last ? 0 : s.adv[w + 1] << 63);
        const std::uint64_t quietR = labelMask(l + 1, last ? len - 1 : 64, kSettled, kUnlabelled);
        const std::uint64_t candB = s.candBelow[w], advB = s.advBelow[w];
        const std::uint64_t quietB = labelMask(l + maxX, len, kSettled, kUnlabelled);
        const std::uint64_t vx = v & X, vy = v & Y;
        const std::uint64_t more =
            (vx & ~(s.refX[w] & (candR | advR | quietR))) | (vy & ~(s.refY[w] & (candB | advB | quietB)));
        // The steps before the first that may do more.
        const std::uint64_t done = more ? (more & (0 - more)) - 1 : ~std::uint64_t(0);
        // A label is tested before the advance bit, which may be left over
        // on a neighbour settled earlier in this sweep.
        const std::uint64_t againR = vx & done & advR & ~quietR & ~candR;
        if (againR) {
            s.again[w] |= againR << 1;
            if (againR >> 63) s.again[w + 1] |= 1u;
        }
        const std::uint64_t dy = vy & done;
        s.overBelow[w] |= dy & candB;  // row y+1 has not reached this word
        s.againBelow[w] |= dy & advB & ~quietB & ~candB;
        if (more) return word & ~done;  // the rest one by one, from that step on
        carry = out;
        return 0;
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
        const std::size_t w = static_cast<std::size_t>(maxX);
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
        s.base = static_cast<std::size_t>(y) * maxX;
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
        s.adv = bits(advance, y);
        s.again = bits(again, y);
        s.advBelow = bits(advance, y + 1);
        s.againBelow = bits(again, y + 1);
        s.ownL = changes(kOwnL, y);
        s.ownS = changes(kOwnS, y);
        s.nextL = changes(kNextL, y);
        s.nextS = changes(kNextS, y);
        s.hasCandidatesBelow = rowHasCandidates.get() + y + 1;
        return s;
    }

    // Settles the neighbour of the step at x (the right-hand one when
    // `right`), whose label is `ln`, keeping the candidate bits exact: they
    // are what the count is made of.
    static void settleNeighbour(const SweepRow& s, int x, Code& ln, bool right) {
        if (isCandidate(ln)) {
            if (right) clearBit(s.cand, x + 1);
            else clearBit(s.candBelow, x);  // row y+1 has not reached this word
        }
        ln = kSettled;
        if (right) setBit(s.ownL, x + 1);
        else setBit(s.nextL, x);
    }

    // One step of the sweep at a pixel that the labelling made a candidate
    // and whose pair is to be reconciled. Returns true when the step leaves
    // its right-hand neighbour, a candidate, to be passed over by this sweep
    // (see below).
    bool visit(const SweepRow& s, int x) {
        Code* const l = s.lab;
        const Code label = l[x];
        if (!isCandidate(label)) return false;  // settled earlier in this sweep
        const bool right = label == kCandidateX;
        const std::size_t below = static_cast<std::size_t>(maxX);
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
                if (!isCandidate(nl)) return false;
                if (right) return true;
                setBit(s.overBelow, x);  // row y+1 has not reached this word (its candidate bit is set)
                return false;
            }
            // The same when the neighbour holds an outcome that the last
            // labelling applied in advance: settled, it would be labelled
            // the same candidate again, and its outcome applied again. The
            // relabelling does that without relabelling it (AgainRow); for
            // the rest of this sweep its label stands for a settled pixel
            // (the steps that can still meet it treat both alike, and it is
            // not visited either way), except where a step takes its
            // outcome back (below).
            const int nx = right ? x + 1 : x;
            if (getBit(right ? s.adv : s.advBelow, nx)) {
                setBit(right ? s.again : s.againBelow, nx);
                return false;
            }
            clearBit(s.cand, x);
            l[x] = kSettled;
            setBit(s.ownL, x);
            settleNeighbour(s, x, ln, right);
            return false;
        }
        clearBit(s.cand, x);
        const std::size_t i = s.base + static_cast<std::size_t>(x);
        const std::size_t j = right ? i + 1 : i + below;
        // Discontinuity and Uniform leave nothing for the relabelling to do:
        // they are labels the labelling keeps. The recorded outcome holds
        // unless the step above the right-hand neighbour has just moved it.
        const unsigned code = right ? s.oc[x] & 3u : (s.oc[x] >> 2) & 3u;
        const Code o = right && getBit(s.moved, x) ? outcomeAt(i, j) : (code == kReconcile ? Code(0) : labelOf(code));
        if (o) {
            l[x] = o;
            return false;
        }
        const float mi = s.cell[x].mc;
        const float mj = right ? s.cell[x + 1].mc : s.cell[static_cast<std::size_t>(x) + below].mc;
        if (mj > mi) {
            if (shift(i, mj)) setBit(s.ownS, x);
            else setBit(refused, x);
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
                    clearBit(s.refXBelow, lx);
                    setBit(s.movedBelow, lx);
                    if (getBit(s.passXBelow, lx) && (ll == kDiscontinuity || ll == kUniform)) {
                        clearBit(s.advBelow, lx);
                        if (getBit(s.againBelow, lx)) {
                            // A refused step above it has settled it in this
                            // sweep: it stays settled, and the relabelling
                            // (its neighbour's sum has changed) labels it.
                            ll = kSettled;
                        } else {
                            ll = kCandidateX;
                            setBit(s.candBelow, lx);
                            *s.hasCandidatesBelow = 1;
                        }
                    }
                }
            }
        }
        l[x] = kSettled;
        setBit(s.ownL, x);
        settleNeighbour(s, x, ln, right);
        return false;
    }

    StripProgress progress;  // per strip: sweep number, columns done
    int strip = 1;           // rows per strip of a sweep
    bool firstSweep = true;  // the sweep is its pass's first
};

}  // namespace zfast

#endif
