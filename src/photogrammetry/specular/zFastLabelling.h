// The fast engine's room for the labelling: a pass's first labelling of a
// row (every inner pixel), the relabelling of a row after a sweep (only the
// pixels the sweep touched) and the clearing that ends the last pass. Part
// of the one compiled unit zFastRemoval.cpp; not a public header.
#ifndef ORVANEL_ZFASTLABELLING_H
#define ORVANEL_ZFASTLABELLING_H

#include <cstring>

#include "zFastBits.h"
#include "zFastKernels.h"
#include "zFastSetup.h"

namespace zfast {

class Labelling : protected Setup {
protected:
    Labelling(int rows, int cols) : Setup(rows, cols) {}

    // Clears the labels of the rows of this member, as the end of a pass
    // does; earlier passes' clearings are folded into the next pass's first
    // labelling.
    void clear(int member) {
        for (int y = member; y < maxY; y += running) {
            Code* l = lab.get() + static_cast<std::size_t>(y) * maxX;
            for (int x = 0; x < maxX; ++x) l[x] = l[x] == kDark ? kDark : kUnlabelled;
        }
    }

    // A candidate found by a labelling. When its step will leave the
    // colours alone (Discontinuity, Uniform), the outcome is applied at
    // once and the sweep does not visit it; see visit() for the one case
    // in which the sweep has to take it back. Returns the label.
    Code candidate(int y, int x, Code kind) {
        const std::size_t i = static_cast<std::size_t>(y) * maxX + x;
        const unsigned code = kind == kCandidateX ? outcomes[i] & 3u : (outcomes[i] >> 2) & 3u;
        if (code == kReconcile) {
            setBit(bits(cand, y), x);
            lastLabelling[i] = kind;
            return kind;
        }
        const Code o = labelOf(code);
        setBit(bits(advance, y), x);
        if (kind == kCandidateX) {
            setBit(bits(passX, y), x);
            lastLabelling[i] = static_cast<Code>(o | kFromX);
        } else {
            lastLabelling[i] = o;
        }
        return o;
    }

    // Clears the labels of row y, as the end of a pass does, and gives its
    // inner pixels the new pass's first labelling.
    void firstLabellingRow(int y, Tally& tally) {
        Code* l = lab.get() + static_cast<std::size_t>(y) * maxX;
        std::memset(bits(cand, y), 0, wpr * sizeof(std::uint64_t));
        std::memset(bits(passX, y), 0, wpr * sizeof(std::uint64_t));
        std::memset(bits(advance, y), 0, wpr * sizeof(std::uint64_t));
        const bool inner = y >= 1 && y + 1 < maxY;
        if (!inner || maxX < 3) {
            for (int x = 0; x < maxX; ++x) l[x] = l[x] == kDark ? kDark : kUnlabelled;
            return;
        }
        l[0] = l[0] == kDark ? kDark : kUnlabelled;
        l[maxX - 1] = l[maxX - 1] == kDark ? kDark : kUnlabelled;
        long long found = 0;
        int x = 1;
#if ORVANEL_FAST_SSE2
        if (kernels.sse2) x = firstLabellingSpanSse2(y, found);
#endif
        firstLabellingSpan(y, x, found);
        tally.first += found;
        rowHasCandidates[y] = found != 0;
    }

    // The first labelling of row y's inner pixels from column x on; adds
    // the candidates to `found`.
    void firstLabellingSpan(int y, int x, long long& found) {
        const std::size_t base = static_cast<std::size_t>(y) * maxX;
        Code* const l = lab.get() + base;
        const float t = thr;
        const int last = maxX - 1;  // a local bound: the byte stores could alias a member
        for (; x < last; ++x) {
            const std::size_t i = base + static_cast<std::size_t>(x);
            if (l[x] == kDark) {
                lastLabelling[i] = 0;
                continue;
            }
            const Code k = classOf(diff[i].ex, diff[i].ey, t);
            if (k == kSettled) {
                l[x] = kSettled;
                lastLabelling[i] = kSettled;
                continue;
            }
            ++found;
            l[x] = candidate(y, x, k);
        }
    }

#if ORVANEL_FAST_SSE2
    // 16 bits of a mask as 16 byte lanes, all ones where the bit is set.
    static __m128i byteMask(unsigned m) {
        const __m128i sel = _mm_set_epi8(-128, 64, 32, 16, 8, 4, 2, 1, -128, 64, 32, 16, 8, 4, 2, 1);
        const std::uint64_t spread = 0x0101010101010101ull;
        const __m128i b = _mm_set_epi64x(static_cast<long long>(((m >> 8) & 0xFFu) * spread),
                                         static_cast<long long>((m & 0xFFu) * spread));
        return _mm_cmpeq_epi8(_mm_and_si128(b, sel), sel);
    }

    // Four pixels' (ex, ey) pairs: "ex > t" and "ey > t" as lane masks.
    static void aboveThreshold(const float* e, __m128 t4, __m128i& mx, __m128i& my) {
        const __m128 a = _mm_loadu_ps(e), b = _mm_loadu_ps(e + 4);
        mx = _mm_castps_si128(_mm_cmpgt_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)), t4));
        my = _mm_castps_si128(_mm_cmpgt_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)), t4));
    }

    static __m128i select(__m128i m, __m128i a, __m128i b) {
        return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b));
    }

    // The labelling of 16 pixels from x by their differences: the label
    // (Settled, a candidate, or the outcome applied in advance) with kFromX
    // where an X candidate's outcome is applied, as the record of the last labelling holds
    // it; classOf() and candidate() lane by lane.
    static __m128i labelLanes(const Diff* df, const Outcomes* oc, int x, __m128 t4) {
        const float* E = reinterpret_cast<const float*>(df + x);
        __m128i x0, x1, x2, x3, y0, y1, y2, y3;
        aboveThreshold(E, t4, x0, y0);
        aboveThreshold(E + 8, t4, x1, y1);
        aboveThreshold(E + 16, t4, x2, y2);
        aboveThreshold(E + 24, t4, x3, y3);
        // Lane masks (all ones or zero) narrow to byte masks exactly.
        const __m128i bx = _mm_packs_epi16(_mm_packs_epi32(x0, x1), _mm_packs_epi32(x2, x3));
        const __m128i by = _mm_packs_epi16(_mm_packs_epi32(y0, y1), _mm_packs_epi32(y2, y3));
        const __m128i three = _mm_set1_epi8(3);
        const __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(oc + x));
        const __m128i o = select(bx, _mm_and_si128(codes, three), _mm_and_si128(_mm_srli_epi16(codes, 2), three));
        const __m128i isDisc = _mm_cmpeq_epi8(o, _mm_set1_epi8(kJump));
        const __m128i isUni = _mm_cmpeq_epi8(o, _mm_set1_epi8(kClose));
        __m128i v = select(bx, _mm_set1_epi8(kCandidateX), _mm_set1_epi8(kCandidateY));
        v = select(isUni, _mm_set1_epi8(kUniform), v);
        v = select(isDisc, _mm_set1_epi8(kDiscontinuity), v);
        v = select(_mm_or_si128(bx, by), v, _mm_set1_epi8(kSettled));
        const __m128i fromX = _mm_and_si128(bx, _mm_or_si128(isDisc, isUni));
        return _mm_or_si128(v, _mm_and_si128(fromX, _mm_set1_epi8(kFromX)));
    }

    // firstLabellingSpan() from column 1, sixteen pixels at a time without branches
    // (on a noisy photo both the labelling and the outcome are close to
    // coin tosses); returns the column where firstLabellingSpan() is to go on.
    int firstLabellingSpanSse2(int y, long long& found) {
        const std::size_t base = static_cast<std::size_t>(y) * maxX;
        Code* const l = lab.get() + base;
        Code* const rec = lastLabelling.get() + base;
        const Diff* const df = diff.get() + base;
        const Outcomes* const oc = outcomes.get() + base;
        std::uint64_t* const act = bits(cand, y);
        std::uint64_t* const pass = bits(passX, y);
        std::uint64_t* const adv = bits(advance, y);
        const __m128 t4 = _mm_set1_ps(thr);
        const int last = maxX - 1;
        int x = 1;
        for (; x + 15 < last; x += 16) {
            const __m128i f = labelLanes(df, oc, x, t4);
            const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(l + x));
            const __m128i isDark = _mm_cmpeq_epi8(old, _mm_set1_epi8(kDark));
            const __m128i v = _mm_and_si128(f, _mm_set1_epi8(15));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(l + x), select(isDark, old, v));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(rec + x), _mm_andnot_si128(isDark, f));
            const __m128i isC =
                _mm_andnot_si128(isDark, _mm_xor_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(kSettled)), _mm_set1_epi8(-1)));
            const __m128i active = _mm_and_si128(isC, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(kCandidateX)),
                                                                   _mm_cmpeq_epi8(v, _mm_set1_epi8(kCandidateY))));
            const __m128i fromX =
                _mm_and_si128(isC, _mm_cmpeq_epi8(_mm_and_si128(f, _mm_set1_epi8(kFromX)), _mm_set1_epi8(kFromX)));
            const unsigned candMask = static_cast<unsigned>(_mm_movemask_epi8(isC));
            const std::uint64_t a = static_cast<unsigned>(_mm_movemask_epi8(active));
            const std::uint64_t p = static_cast<unsigned>(_mm_movemask_epi8(fromX));
            const std::uint64_t ad = static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(active, isC)));
            const int w = x >> 6, sh = x & 63;
            act[w] |= a << sh;
            pass[w] |= p << sh;
            adv[w] |= ad << sh;
            if (sh > 48) {
                act[w + 1] |= a >> (64 - sh);
                pass[w + 1] |= p >> (64 - sh);
                adv[w + 1] |= ad >> (64 - sh);
            }
            found += popcount(candMask);
        }
        return x;
    }
#endif

    // What a relabelling does with a row's outcomes applied in advance.
    // Those the sweep did not settle (its steps visited them and gave them
    // those very labels) are final now: the labelling keeps them and does
    // not count them. Those that a repeated refused step settled without
    // writing them (the bits of `again`) are candidates again, with the
    // same outcome, unless something they read has changed: the pixels
    // left out of the relabelling keep their label, their advance bit and
    // their pass-over bit, and are counted; the relabelled ones get theirs
    // from the relabelling, which finds them settled (see relabelRow). So,
    // per word, with v the pixels to relabel: advance = again & ~v,
    // passX &= again & ~v, again &= v (for relabelRow), moved = 0.
    struct AgainRow {
        std::uint64_t *advance, *again, *passX, *moved;
    };
    AgainRow againRow(int r) { return {bits(advance, r), bits(again, r), bits(passX, r), bits(moved, r)}; }

    // The pixels of row r whose labelling has to be redone after a sweep:
    // those whose labels the sweep changed and those whose differences read
    // a sum it changed. Returns whether any pixel needs it (a border bit may
    // make it answer yes for nothing). On the way, the row's outcomes
    // applied in advance are handed on (see AgainRow; `reapplied`: whether
    // any is applied again without a relabelling) and its moved bits
    // cleared. This runs for every row after every sweep, and most of its
    // words are empty, so it works two words at a time where the processor
    // can.
    bool toRelabelOfRow(int r, std::uint64_t* toRelabel, const AgainRow& a, bool& reapplied) {
        std::size_t w = 0;
        std::uint64_t any = 0, kept = 0;
#if ORVANEL_FAST_SSE2
        if (kernels.sse2) w = toRelabelWordsSse2(r, toRelabel, a, any, kept);
#endif
        toRelabelWords(r, w, toRelabel, a, any, kept);
        reapplied = kept != 0;
        return any != 0;
    }

    // The change sets that decide which pixels of row r are relabelled:
    // labels and sums the steps of rows r-1, r and r+1 changed in row r.
    struct ToRelabelInputs {
        const std::uint64_t *aboveL, *aboveS, *hereL, *hereS, *hereNS, *belowS;
    };
    ToRelabelInputs toRelabelInputs(int r) {
        return {changes(kNextL, r - 1), changes(kNextS, r - 1), changes(kOwnL, r),
                changes(kOwnS, r),      changes(kNextS, r),     changes(kOwnS, r + 1)};
    }

    // toRelabelOfRow() from word w on; ORs the words into `any`, the
    // outcomes kept without a relabelling into `kept`.
    void toRelabelWords(int r, std::size_t w, std::uint64_t* __restrict toRelabel, const AgainRow& a,
                        std::uint64_t& any, std::uint64_t& kept) {
        std::uint64_t* const __restrict adv = a.advance;
        std::uint64_t* const __restrict ag = a.again;
        std::uint64_t* const __restrict pX = a.passX;
        std::uint64_t* const __restrict mv = a.moved;
        const ToRelabelInputs in = toRelabelInputs(r);
        const std::uint64_t* const __restrict aboveL = in.aboveL;
        const std::uint64_t* const __restrict aboveS = in.aboveS;
        const std::uint64_t* const __restrict hereL = in.hereL;
        const std::uint64_t* const __restrict hereS = in.hereS;
        const std::uint64_t* const __restrict hereNS = in.hereNS;
        const std::uint64_t* const __restrict belowS = in.belowS;
        // A change set's word after the row's last is always clear, so the
        // next word needs no test.
        for (; w < wpr; ++w) {
            // A changed sum changes the differences of the pixel itself, of
            // its left-hand neighbour and of the pixel above.
            const std::uint64_t sums = aboveS[w] | hereS[w];
            const std::uint64_t next = aboveS[w + 1] | hereS[w + 1];
            const std::uint64_t v = aboveL[w] | hereL[w] | sums | (sums >> 1) | (next << 63) | hereNS[w] | belowS[w];
            toRelabel[w] = v;
            any |= v;
            const std::uint64_t keep = ag[w] & ~v;
            kept |= keep;
            adv[w] = keep;
            pX[w] &= keep;
            ag[w] &= v;
            mv[w] = 0;
        }
    }

#if ORVANEL_FAST_SSE2
    // toRelabelWords() two words at a time from word 0; returns where it stopped.
    std::size_t toRelabelWordsSse2(int r, std::uint64_t* __restrict toRelabel, const AgainRow& a, std::uint64_t& any,
                                   std::uint64_t& kept) {
        const ToRelabelInputs in = toRelabelInputs(r);
        auto load = [](const std::uint64_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
        const __m128i zero = _mm_setzero_si128();
        __m128i anyV = zero, keptV = zero;
        std::size_t w = 0;
        for (; w + 2 <= wpr; w += 2) {
            const __m128i sums = _mm_or_si128(load(in.aboveS + w), load(in.hereS + w));
            const __m128i next = _mm_or_si128(load(in.aboveS + w + 1), load(in.hereS + w + 1));
            __m128i v = _mm_or_si128(load(in.aboveL + w), load(in.hereL + w));
            v = _mm_or_si128(v, _mm_or_si128(sums, _mm_srli_epi64(sums, 1)));
            v = _mm_or_si128(v, _mm_slli_epi64(next, 63));
            v = _mm_or_si128(v, _mm_or_si128(load(in.hereNS + w), load(in.belowS + w)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(toRelabel + w), v);
            const __m128i ag = load(a.again + w);
            const __m128i keep = _mm_andnot_si128(v, ag);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(a.advance + w), keep);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(a.passX + w), _mm_and_si128(load(a.passX + w), keep));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(a.again + w), _mm_and_si128(ag, v));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(a.moved + w), zero);
            anyV = _mm_or_si128(anyV, v);
            keptV = _mm_or_si128(keptV, keep);
        }
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(anyV, zero)) != 0xFFFF) any = 1;
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(keptV, zero)) != 0xFFFF) kept = 1;
        return w;
    }
#endif

    // One row's arrays during its relabelling, held locally: the label
    // stores are bytes, which the compiler must assume may alias the members.
    struct RelabelRow {
        Code* l;
        Code* record;
        const Diff* df;
        const Outcomes* oc;
        std::uint64_t* c;    // candidate bits
        std::uint64_t* pX;   // X candidates whose outcome is applied in advance
        std::uint64_t* adv;  // all candidates whose outcome is applied in advance
        float t;
        int maxX;
    };

    // The difference to the right of pixel x of the row at `base` and the
    // outcome of its step that way, after its sum or its neighbour's changed.
    void refreshX(std::size_t base, std::size_t x) {
        const Cell& a = cell[base + x];
        const Cell& b = cell[base + x + 1];
        diff[base + x].ex = std::fabs(logDiff(pixelOf(b), pixelOf(a)) - a.sx);
        Outcomes& o = outcomes[base + x];
        o = static_cast<Outcomes>((o & ~3u) | outcomeCode(passiveOutcome(a.cR, a.cG, a.mc, b.cR, b.cG, b.mc)));
    }

    // The same downwards.
    void refreshY(std::size_t base, std::size_t x) {
        const Cell& a = cell[base + x];
        const Cell& b = cell[base + x + static_cast<std::size_t>(maxX)];
        diff[base + x].ey = std::fabs(logDiff(pixelOf(b), pixelOf(a)) - a.sy);
        Outcomes& o = outcomes[base + x];
        o = static_cast<Outcomes>((o & 3u) | (outcomeCode(passiveOutcome(a.cR, a.cG, a.mc, b.cR, b.cG, b.mc)) << 2));
    }

    // The labelling of pixel x, whose differences are up to date; `stale`
    // when they were just recomputed. Sets its candidate and pass-over bits
    // (which are clear) and returns 1 when it is a candidate whose outcome
    // is applied in advance.
    static int relabelPixel(const RelabelRow& v, int x, bool stale) {
        if (isKept(v.l[x])) {
            if (stale) v.record[x] = 0;
            return 0;
        }
        if (!stale && v.record[x]) {
            // Nothing the labelling reads has changed since it last
            // labelled this pixel in this pass: the same label again,
            // without touching the pixel's cell.
            const Code f = v.record[x];
            const Code k = static_cast<Code>(f & 15);
            v.l[x] = k;
            if (isCandidate(k)) {
                setBit(v.c, x);
                return 0;
            }
            if (k == kSettled) return 0;
            if (f & kFromX) setBit(v.pX, x);
            setBit(v.adv, x);
            return 1;
        }
        const Code k = classOf(v.df[x].ex, v.df[x].ey, v.t);
        if (k == kSettled) {
            v.l[x] = kSettled;
            v.record[x] = kSettled;
            return 0;
        }
        // A candidate, as candidate() records it.
        const unsigned code = k == kCandidateX ? v.oc[x] & 3u : (v.oc[x] >> 2) & 3u;
        if (code == kReconcile) {
            setBit(v.c, x);
            v.record[x] = k;
            v.l[x] = k;
            return 0;
        }
        const Code o = labelOf(code);
        if (k == kCandidateX) {
            setBit(v.pX, x);
            v.record[x] = static_cast<Code>(o | kFromX);
        } else {
            v.record[x] = o;
        }
        setBit(v.adv, x);
        v.l[x] = o;
        return 1;
    }

    // The relabelling of the pixels of `word` (word w of the row at
    // `base`), pixel by pixel, each one's stale differences (`staleX` to
    // the right, `staleY` downwards) recomputed just before it is
    // labelled. Sets their candidate and pass-over bits (the word's are
    // clear) and returns how many candidates had their outcome applied in
    // advance.
    long long relabelWord(const RelabelRow& v, std::size_t base, std::size_t w, std::uint64_t word,
                          std::uint64_t staleX, std::uint64_t staleY) {
        long long found = 0;
        while (word) {
            const int bit = lowestBit(word);
            const std::size_t x = w * 64 + static_cast<std::size_t>(bit);
            word &= word - 1;
            const bool sx = (staleX >> bit) & 1u, sy = (staleY >> bit) & 1u;
            if (sx) refreshX(base, x);
            if (sy) refreshY(base, x);
            found += relabelPixel(v, static_cast<int>(x), sx || sy);
        }
        return found;
    }

#if ORVANEL_FAST_SSE2
    // relabelWord(), the stale differences of the whole word first, then
    // its labels 16 pixels at a time where they lie within the row.
    long long relabelWordSse2(const RelabelRow& v, std::size_t base, std::size_t w, std::uint64_t word,
                              std::uint64_t staleX, std::uint64_t staleY) {
        for (std::uint64_t b = staleX; b; b &= b - 1) refreshX(base, w * 64 + static_cast<std::size_t>(lowestBit(b)));
        for (std::uint64_t b = staleY; b; b &= b - 1) refreshY(base, w * 64 + static_cast<std::size_t>(lowestBit(b)));
        const std::uint64_t stale = staleX | staleY;
        long long found = 0;
        const __m128 t4 = _mm_set1_ps(v.t);
        for (int k = 0; k < 4; ++k) {
            const unsigned m = static_cast<unsigned>(word >> (16 * k)) & 0xFFFFu;
            if (!m) continue;
            const int x = static_cast<int>(w * 64) + 16 * k;
            if (x + 16 > v.maxX) {
                for (std::uint64_t b = word & (std::uint64_t(0xFFFF) << (16 * k)); b; b &= b - 1) {
                    const int bit = lowestBit(b);
                    found += relabelPixel(v, static_cast<int>(w * 64) + bit, (stale >> bit) & 1u);
                }
                continue;
            }
            const __m128i toRelabelB = byteMask(m);
            const __m128i staleB = byteMask(static_cast<unsigned>(stale >> (16 * k)) & 0xFFFFu);
            const __m128i zero = _mm_setzero_si128();
            const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v.l + x));
            const __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v.record + x));
            const __m128i kept = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(old, _mm_set1_epi8(kDiscontinuity)),
                                                           _mm_cmpeq_epi8(old, _mm_set1_epi8(kUniform))),
                                              _mm_cmpeq_epi8(old, _mm_set1_epi8(kDark)));
            // Unchanged since the last labelling: its record; else anew.
            const __m128i useFresh = _mm_andnot_si128(_mm_or_si128(staleB, _mm_cmpeq_epi8(f, zero)), toRelabelB);
            const __m128i newF = select(useFresh, f, labelLanes(v.df, v.oc, x, t4));
            const __m128i newL = _mm_and_si128(newF, _mm_set1_epi8(15));
            const __m128i relabel = _mm_andnot_si128(kept, toRelabelB);
            const __m128i keptStale = _mm_and_si128(_mm_and_si128(toRelabelB, kept), staleB);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(v.l + x), select(relabel, newL, old));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(v.record + x),
                             select(relabel, newF, _mm_andnot_si128(keptStale, f)));
            const __m128i isC = _mm_and_si128(relabel, _mm_or_si128(_mm_cmpeq_epi8(newL, _mm_set1_epi8(kCandidateX)),
                                                                    _mm_cmpeq_epi8(newL, _mm_set1_epi8(kCandidateY))));
            const __m128i applied =
                _mm_andnot_si128(_mm_or_si128(isC, _mm_cmpeq_epi8(newL, _mm_set1_epi8(kSettled))), relabel);
            const __m128i pass = _mm_and_si128(
                relabel, _mm_cmpeq_epi8(_mm_and_si128(newF, _mm_set1_epi8(kFromX)), _mm_set1_epi8(kFromX)));
            v.c[w] |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(isC))) << (16 * k);
            v.pX[w] |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(pass))) << (16 * k);
            const unsigned appliedMask = static_cast<unsigned>(_mm_movemask_epi8(applied));
            v.adv[w] |= static_cast<std::uint64_t>(appliedMask) << (16 * k);
            found += popcount(appliedMask);
        }
        return found;
    }
#endif

    // The labelling after a sweep, for row r, once the sweep has finished
    // the rows whose steps can change it (r-1, r and r+1 are final).
    void relabelRow(int r, Tally& tally) {
        std::uint64_t* const toRelabel = tally.toRelabel;
        // Outcomes applied in advance belong to the labelling that applied
        // them; those found now are set below.
        std::uint64_t* const pX = bits(passX, r);
        std::uint64_t* c = bits(cand, r);
        const AgainRow a = againRow(r);
        if (!rowHasMarks[r - 1] && !rowHasMarks[r] && !rowHasMarks[r + 1]) {
            // No step of rows r-1, r and r+1 ran, so none changed anything
            // or settled a pixel without writing it (`again` is clear): no
            // pixel of the row is relabelled, its candidates stay, and its
            // outcomes applied in advance are final.
            std::memset(pX, 0, wpr * sizeof(std::uint64_t));
            std::memset(a.moved, 0, wpr * sizeof(std::uint64_t));
            std::memset(a.advance, 0, wpr * sizeof(std::uint64_t));
            if (rowHasCandidates[r]) {
                const long long kept = countBits(c, wpr);
                tally.found += kept;
                rowHasCandidates[r] = kept != 0;
            }
            return;
        }
        bool reapplied = false;
        const bool any = toRelabelOfRow(r, toRelabel, a, reapplied);
        // The outermost columns are never labelled.
        toRelabel[0] &= ~std::uint64_t(1);
        toRelabel[static_cast<std::size_t>(maxX - 1) >> 6] &= ~(std::uint64_t(1) << ((maxX - 1) & 63));
        // Candidates whose outcome is applied in advance: those applied
        // again without a relabelling, then those the relabelling finds.
        long long found = reapplied ? countBits(a.advance, wpr) : 0;
        if (any) {
            for (std::size_t w = 0; w < wpr; ++w) prefetchWord(r, toRelabel, w);
            const std::size_t base = static_cast<std::size_t>(r) * maxX;
            const RelabelRow v = {lab.get() + base,
                                  lastLabelling.get() + base,
                                  diff.get() + base,
                                  outcomes.get() + base,
                                  c,
                                  pX,
                                  a.advance,
                                  thr,
                                  maxX};
            std::uint64_t* const rX = bits(refusedX, r);
            std::uint64_t* const rY = bits(refusedY, r);
            const std::uint64_t* const aboveS = changes(kNextS, r - 1);
            const std::uint64_t* const hereS = changes(kOwnS, r);
            const std::uint64_t* const hereNS = changes(kNextS, r);
            const std::uint64_t* const belowS = changes(kOwnS, r + 1);
            for (std::size_t w = 0; w < wpr; ++w) {
                const std::uint64_t word = toRelabel[w];
                if (!word) continue;
                // Per word: whose difference to the right (its own sum or
                // its right-hand neighbour's changed) or downwards (its own
                // or the lower neighbour's) is stale. The colours a refused
                // step was refused on have changed for every stale pixel,
                // and the candidate bits are set afresh below.
                const std::uint64_t sums = aboveS[w] | hereS[w];
                const std::uint64_t next = aboveS[w + 1] | hereS[w + 1];
                const std::uint64_t staleX = (sums | (sums >> 1) | (next << 63)) & word;
                const std::uint64_t staleY = (sums | hereNS[w] | belowS[w]) & word;
                const std::uint64_t stale = staleX | staleY;
                rX[w] &= ~stale;
                rY[w] &= ~stale;
                c[w] &= ~word;
                // Settled by a repeated refused step that left their label
                // as it was: the relabelling labels them as it labels any
                // settled pixel.
                for (std::uint64_t b = a.again[w]; b; b &= b - 1)
                    v.l[w * 64 + static_cast<std::size_t>(lowestBit(b))] = kSettled;
                a.again[w] = 0;
#if ORVANEL_FAST_SSE2
                if (kernels.sse2Relabel) {
                    found += relabelWordSse2(v, base, w, word, staleX, staleY);
                    continue;
                }
#endif
                found += relabelWord(v, base, w, word, staleX, staleY);
            }
        }
        // Every other pixel keeps the label the labelling would give it.
        const long long kept = countBits(c, wpr);
        rowHasCandidates[r] = kept != 0;
        tally.found += found + kept;
    }

    // Fetches what a step or a relabelling at the bits of one word reads.
    void prefetchWord(int y, const std::uint64_t* row, std::size_t w) {
        if (w >= wpr) return;
        std::uint64_t word = row[w];
        while (word) {
            const std::size_t i =
                static_cast<std::size_t>(y) * maxX + w * 64 + static_cast<std::size_t>(lowestBit(word));
            word &= word - 1;
            prefetch(&cell[i]);
            prefetch(&cell[i + static_cast<std::size_t>(maxX)]);
            prefetch(&diff[i]);
            prefetch(&lab[i]);
            prefetch(&lastLabelling[i]);
            prefetch(&outcomes[i]);
        }
    }

    float thr = 0.5f;  // the pass's threshold
};

}  // namespace zfast

#endif
