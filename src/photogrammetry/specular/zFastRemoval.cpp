#include "zFastRemoval.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#include <immintrin.h>
#define ORVANEL_PAUSE() _mm_pause()
#else
#define ORVANEL_PAUSE() ((void)0)
#endif

#include "zLog.h"

namespace {

// The same constants as the literal engine's; see zHighlightRemoval.cpp.
const float zJumpLimitR = 0.1f;
const float zJumpLimitG = 0.1f;

// Labels are held as bytes during the run; the codes are zPixelLabel's.
typedef std::uint8_t Code;
const Code kUnlabelled = Unlabelled;
const Code kCandidateX = CandidateX;
const Code kCandidateY = CandidateY;
const Code kSettled = Settled;
const Code kDiscontinuity = Discontinuity;
const Code kUniform = Uniform;
const Code kDark = Dark;

inline bool isCandidate(Code c) { return c == kCandidateX || c == kCandidateY; }
// Labels that a labelling leaves alone.
inline bool isKept(Code c) { return c == kDiscontinuity || c == kUniform || c == kDark; }

// The closeness test of maximum chromaticities: the single-precision
// difference, widened, below the double 0.01. The float nearest 0.01 lies
// below it and the next one up above it, so for every float (NaN included)
// this is the same as comparing with that float, which vectorises.
const float zUniformLimitF = 0.01f;
inline bool isClose(float closeness) { return closeness <= zUniformLimitF; }

// The outcome of a sweep step that leaves the pixel's colours alone, from
// the chromaticities of the pixel (i) and of the neighbour it is reconciled
// with (j): Discontinuity, Uniform, or 0 when the pair is reconciled. The
// same tests in the same order as the literal engine's.
inline Code passiveOutcome(float cRi, float cGi, float mci, float cRj, float cGj, float mcj) {
    if (std::fabs(cRj - cRi) > zJumpLimitR && std::fabs(cGj - cGi) > zJumpLimitG) return kDiscontinuity;
    float closeness = std::fabs(mci - mcj);
    if (isClose(closeness)) return kUniform;
    return 0;
}

inline float logDiff(const zPixelRec& a, const zPixelRec& b) {
    // D(G, a, b): the log of the absolute difference of the sums.
    float diff = zSum(a) - zSum(b);
    return zLog(std::fabs(diff));
}

inline Code classOf(float ex, float ey, float thr) {
    if (ex > thr) return kCandidateX;
    if (ey > thr) return kCandidateY;
    return kSettled;
}

inline void setBit(std::uint64_t* row, int x) { row[x >> 6] |= std::uint64_t(1) << (x & 63); }
inline bool getBit(const std::uint64_t* row, int x) { return (row[x >> 6] >> (x & 63)) & 1u; }

inline int lowestBit(std::uint64_t v) {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_ctzll(v);
#else
    int n = 0;
    while (!(v & 1u)) {
        v >>= 1;
        ++n;
    }
    return n;
#endif
}

inline void relax(int& spins) {
    if (++spins < 64) {
        ORVANEL_PAUSE();
    } else {
        std::this_thread::yield();
    }
}

// A spinning rendezvous for a fixed team: the calling thread is member 0,
// the others are workers that run each job as it is posted. Sweeps are
// short and there are hundreds per removal, so waking through the kernel
// would cost more than the work.
class Team {
public:
    typedef void (*Job)(void* context, int member);

    explicit Team(int wanted) {
        workers.reserve(static_cast<std::size_t>(wanted));
        for (int k = 1; k < wanted; ++k) {
            try {
                workers.emplace_back([this, k] { work(k); });
            } catch (const std::system_error&) {
                break;  // fewer threads than asked for; still exact
            }
        }
        size = 1 + static_cast<int>(workers.size());
    }

    ~Team() {
        quit.store(true, std::memory_order_relaxed);
        posted.fetch_add(1, std::memory_order_release);
        for (std::thread& t : workers) t.join();
    }

    Team(const Team&) = delete;
    Team& operator=(const Team&) = delete;

    int members() const { return size; }

    void run(Job f, void* context) {
        job = f;
        jobContext = context;
        arrived.store(0, std::memory_order_relaxed);
        posted.fetch_add(1, std::memory_order_release);
        f(context, 0);
        int spins = 0;
        while (arrived.load(std::memory_order_acquire) != size - 1) relax(spins);
    }

private:
    void work(int member) {
        std::uint64_t seen = 0;
        for (;;) {
            int spins = 0;
            std::uint64_t now;
            while ((now = posted.load(std::memory_order_acquire)) == seen) relax(spins);
            seen = now;
            if (quit.load(std::memory_order_relaxed)) return;
            job(jobContext, member);
            arrived.fetch_add(1, std::memory_order_release);
        }
    }

    std::vector<std::thread> workers;
    int size = 1;
    Job job = nullptr;
    void* jobContext = nullptr;
    std::atomic<std::uint64_t> posted{0};
    std::atomic<int> arrived{0};
    std::atomic<bool> quit{false};
};

template <typename T>
std::unique_ptr<T[]> allocateArray(std::size_t count) {
    return std::unique_ptr<T[]>(new T[count]);
}

// Per-thread tallies and scratch, each on its own cache lines.
struct alignas(64) Tally {
    long long first = 0;                          // candidates of a pass's first labelling
    long long found = 0;                          // candidates of the labelling after a sweep
    std::vector<std::uint64_t> need, chgR, chgD;  // one row's scratch bits
};

class FastRemoval {
public:
    FastRemoval(zGrid& src, zGrid& diffuse, zRemovalSink& sink, int threads)
        : H(src.zGetMaxY()), W(src.zGetMaxX()), sink(sink) {
        zGrid sf;
        zSpecularFreeImage(src, sf);
        sink.zSpecularFree(sf);

        n = static_cast<std::size_t>(H) * static_cast<std::size_t>(W);
        wpr = (static_cast<std::size_t>(W) + 63) / 64;
        const std::size_t words = wpr * static_cast<std::size_t>(H);
        sfx = allocateArray<float>(n);
        sfy = allocateArray<float>(n);
        for (int y = 1; y + 1 < H; ++y) {
            const zPixelRec* s = sf.zRow(y);
            const zPixelRec* below = sf.zRow(y + 1);
            for (int x = 1; x + 1 < W; ++x) {
                const std::size_t i = static_cast<std::size_t>(y) * W + x;
                sfx[i] = logDiff(s[x + 1], s[x]);
                sfy[i] = logDiff(below[x], s[x]);
            }
        }
        sf.zRelease();

        // The working image lives in the result grid: the literal engine's
        // result is a copy of its working grid, so the colours (and the
        // flags, which nothing changes) end up where they belong.
        diffuse.zCopy(src);
        px = diffuse.zGetDataPointer();
        ex = allocateArray<float>(n);
        ey = allocateArray<float>(n);
        cR = allocateArray<float>(n);
        cG = allocateArray<float>(n);
        mc = allocateArray<float>(n);
        lab = allocateArray<Code>(n);
        for (std::unique_ptr<std::uint64_t[]>* a : {&cand, &passX, &react, &ownL, &ownS, &nextL, &nextS}) {
            *a = allocateArray<std::uint64_t>(words);
            std::memset(a->get(), 0, words * sizeof(std::uint64_t));
        }
        progress = allocateArray<std::atomic<std::uint64_t>>(static_cast<std::size_t>(H));
        for (int y = 0; y < H; ++y) progress[y].store(0, std::memory_order_relaxed);
        for (std::size_t i = 0; i < n; ++i) {
            updateChroma(i);
            // Labels other than Dark do not arrive here (see the entry
            // point), and the first labelling overwrites every other one.
            lab[i] = px[i].label == static_cast<float>(Dark) ? kDark : kUnlabelled;
        }
        for (int y = 1; y + 1 < H; ++y)
            for (int x = 1; x + 1 < W; ++x) {
                std::size_t i = static_cast<std::size_t>(y) * W + x;
                computeEx(i);
                computeEy(i);
            }

        int wanted = threads > 0 ? threads : static_cast<int>(std::thread::hardware_concurrency());
        if (wanted < 1) wanted = 1;
        // Rows are the unit of work; more threads than swept rows would idle.
        if (wanted > H - 1) wanted = std::max(1, H - 1);
        if (wanted > 256) wanted = 256;
        tallies.resize(static_cast<std::size_t>(wanted));
        for (Tally& t : tallies) {
            t.need.assign(wpr + 1, 0);
            t.chgR.assign(wpr + 1, 0);
            t.chgD.assign(wpr + 1, 0);
        }
        Team team(wanted);
        T = team.members();
        run(team);

        for (std::size_t i = 0; i < n; ++i) px[i].label = static_cast<float>(lab[i]);
    }

private:
    void updateChroma(std::size_t i) {
        cR[i] = zChromaticityR(px[i]);
        cG[i] = zChromaticityG(px[i]);
        mc[i] = zMaxChromaticity(px[i]);
    }

    // The labelling's two differences: |D(img) - D(sf)| against the right-hand
    // and the lower neighbour.
    void computeEx(std::size_t i) {
        float d = logDiff(px[i + 1], px[i]);
        ex[i] = std::fabs(d - sfx[i]);
    }

    void computeEy(std::size_t i) {
        float d = logDiff(px[i + static_cast<std::size_t>(W)], px[i]);
        ey[i] = std::fabs(d - sfy[i]);
    }

    Code outcomeAt(std::size_t i, std::size_t j) const {
        return passiveOutcome(cR[i], cG[i], mc[i], cR[j], cG[j], mc[j]);
    }

    std::uint64_t* bits(std::unique_ptr<std::uint64_t[]>& a, int y) { return a.get() + wpr * static_cast<std::size_t>(y); }

    // The schedule of threshold passes, as the literal engine runs it.
    void run(Team& team) {
        float t = 0.5f;
        int pass = 0;
        while (static_cast<double>(t) >= 0.0) {
            sink.zTrace("*");
            thr = t;
            long long previous = 0;
            dense = true;
            for (;;) {
                sink.zTrace(".");
                ++epoch;
                for (Tally& k : tallies) {
                    k.first = 0;
                    k.found = 0;
                }
                // The pass's first labelling runs inside its first sweep,
                // each row just before the sweep reaches it.
                team.run(&FastRemoval::sweepJob, this);
                long long current = 0;
                long long labelled = 0;
                for (Tally& k : tallies) {
                    current += k.found;
                    labelled += k.first;
                }
                if (dense) previous = labelled;
                dense = false;
                if (current >= previous) break;
                previous = current;
            }
            t = t - 0.01f;
            char line[64];
            std::snprintf(line, sizeof line, ": %f\n", static_cast<double>(t));
            sink.zTrace(line);
            pass = pass + 1;
            sink.zPassDone(pass, zHighlightRemoval::zPassCount);
        }
        // The clearing that ends the last pass; earlier ones are folded into
        // the next pass's first labelling.
        team.run(&FastRemoval::clearJob, this);
    }

    static void sweepJob(void* self, int member) { static_cast<FastRemoval*>(self)->sweep(member); }
    static void clearJob(void* self, int member) { static_cast<FastRemoval*>(self)->clear(member); }

    void clear(int member) {
        for (int y = member; y < H; y += T) {
            Code* l = lab.get() + static_cast<std::size_t>(y) * W;
            for (int x = 0; x < W; ++x) l[x] = l[x] == kDark ? kDark : kUnlabelled;
        }
    }

    // A candidate found by a labelling. When its step will leave the
    // colours alone (Discontinuity, Uniform), the outcome is applied at
    // once and the sweep does not visit it; see visit() for the one case
    // in which the sweep has to take it back. Returns the label.
    Code candidate(int y, int x, Code kind) {
        const std::size_t i = static_cast<std::size_t>(y) * W + x;
        const std::size_t j = kind == kCandidateX ? i + 1 : i + static_cast<std::size_t>(W);
        Code o = outcomeAt(i, j);
        if (!o) {
            setBit(bits(cand, y), x);
            return kind;
        }
        if (kind == kCandidateX) setBit(bits(passX, y), x);
        return o;
    }

    // Clears the labels of row y, as the end of a pass does, and gives its
    // inner pixels the new pass's first labelling.
    void denseRow(int y, Tally& tally) {
        Code* l = lab.get() + static_cast<std::size_t>(y) * W;
        std::memset(bits(cand, y), 0, wpr * sizeof(std::uint64_t));
        std::memset(bits(passX, y), 0, wpr * sizeof(std::uint64_t));
        const bool inner = y >= 1 && y + 1 < H;
        if (!inner || W < 3) {
            for (int x = 0; x < W; ++x) l[x] = l[x] == kDark ? kDark : kUnlabelled;
            return;
        }
        l[0] = l[0] == kDark ? kDark : kUnlabelled;
        l[W - 1] = l[W - 1] == kDark ? kDark : kUnlabelled;
        // Four pixels at a time without branches where SSE2 is there (every
        // x86-64): on a noisy photo both the labelling and the outcome are
        // close to coin tosses. The same tests, in the same order, as
        // classOf() and candidate(), which do the rest of the row.
        const std::size_t base = static_cast<std::size_t>(y) * W;
        const float t = thr;
        const int last = W - 1;  // a local bound: the byte stores could alias a member
        std::uint64_t* act = bits(cand, y);
        std::uint64_t* pass = bits(passX, y);
        long long found = 0;
        int x = 1;
#if defined(__SSE2__) || defined(_M_X64)
        {
            const std::size_t down = static_cast<std::size_t>(W);
            const float* EX = ex.get() + base;
            const float* EY = ey.get() + base;
            const float* R = cR.get() + base;
            const float* G = cG.get() + base;
            const float* M = mc.get() + base;
            const __m128 t4 = _mm_set1_ps(t);
            const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
            const __m128 jumpR = _mm_set1_ps(zJumpLimitR);
            const __m128 jumpG = _mm_set1_ps(zJumpLimitG);
            const __m128 close = _mm_set1_ps(zUniformLimitF);
            const __m128i cx = _mm_set1_epi32(kCandidateX), cy = _mm_set1_epi32(kCandidateY);
            const __m128i disc = _mm_set1_epi32(kDiscontinuity), uni = _mm_set1_epi32(kUniform);
            const __m128i settled = _mm_set1_epi32(kSettled), dark = _mm_set1_epi32(kDark);
            const __m128i zero = _mm_setzero_si128();
            auto select = [](__m128 m, __m128 a, __m128 b) { return _mm_or_ps(_mm_and_ps(m, a), _mm_andnot_ps(m, b)); };
            auto selecti = [](__m128i m, __m128i a, __m128i b) {
                return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b));
            };
            for (; x + 3 < last; x += 4) {
                const __m128 bx = _mm_cmpgt_ps(_mm_loadu_ps(EX + x), t4);
                const __m128 by = _mm_cmpgt_ps(_mm_loadu_ps(EY + x), t4);
                const __m128 nR = select(bx, _mm_loadu_ps(R + x + 1), _mm_loadu_ps(R + x + down));
                const __m128 nG = select(bx, _mm_loadu_ps(G + x + 1), _mm_loadu_ps(G + x + down));
                const __m128 nM = select(bx, _mm_loadu_ps(M + x + 1), _mm_loadu_ps(M + x + down));
                const __m128 jr = _mm_cmpgt_ps(_mm_and_ps(_mm_sub_ps(nR, _mm_loadu_ps(R + x)), absMask), jumpR);
                const __m128 jg = _mm_cmpgt_ps(_mm_and_ps(_mm_sub_ps(nG, _mm_loadu_ps(G + x)), absMask), jumpG);
                const __m128i isDisc = _mm_castps_si128(_mm_and_ps(jr, jg));
                const __m128i isUni =
                    _mm_castps_si128(_mm_cmple_ps(_mm_and_ps(_mm_sub_ps(_mm_loadu_ps(M + x), nM), absMask), close));
                const __m128i isX = _mm_castps_si128(bx);
                const __m128i isC = _mm_castps_si128(_mm_or_ps(bx, by));
                int four;
                std::memcpy(&four, l + x, 4);
                const __m128i isDark =
                    _mm_cmpeq_epi32(_mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(four), zero), zero), dark);
                __m128i v = selecti(isX, cx, cy);
                v = selecti(isUni, uni, v);
                v = selecti(isDisc, disc, v);
                v = selecti(isC, v, settled);
                v = selecti(isDark, dark, v);
                const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(v, v), zero);
                four = _mm_cvtsi128_si32(packed);
                std::memcpy(l + x, &four, 4);
                const int candMask = _mm_movemask_ps(_mm_castsi128_ps(_mm_andnot_si128(isDark, isC)));
                const int passive = _mm_movemask_ps(_mm_castsi128_ps(_mm_or_si128(isDisc, isUni)));
                const int xMask = _mm_movemask_ps(bx);
                const std::uint64_t a = static_cast<std::uint64_t>(candMask & ~passive);
                const std::uint64_t p = static_cast<std::uint64_t>(candMask & passive & xMask);
                const int w = x >> 6, sh = x & 63;
                act[w] |= a << sh;
                pass[w] |= p << sh;
                if (sh > 60) {
                    act[w + 1] |= a >> (64 - sh);
                    pass[w + 1] |= p >> (64 - sh);
                }
                found += (candMask & 1) + ((candMask >> 1) & 1) + ((candMask >> 2) & 1) + ((candMask >> 3) & 1);
            }
        }
#endif
        for (; x < last; ++x) {
            if (l[x] == kDark) continue;
            const std::size_t i = base + static_cast<std::size_t>(x);
            const Code k = classOf(ex[i], ey[i], t);
            if (k == kSettled) {
                l[x] = kSettled;
                continue;
            }
            ++found;
            l[x] = candidate(y, x, k);
        }
        const long long found64 = found;
        tally.first += found64;
    }

    // Progress marks carry the sweep's number above the count of columns
    // done, so a row's mark from the previous sweep never satisfies a wait.
    std::uint64_t mark(std::uint64_t col) const { return (static_cast<std::uint64_t>(epoch) << 32) | col; }
    void publish(int y, std::uint64_t col) { progress[y].store(mark(col), std::memory_order_release); }
    void waitFor(int y, std::uint64_t col) const {
        const std::uint64_t want = mark(col);
        int spins = 0;
        while (progress[y].load(std::memory_order_acquire) < want) relax(spins);
    }

    static constexpr std::uint64_t kRowDone = 0xFFFFFFFFu;

    // One sweep, rows member, member + T, ...: a wavefront in which row y
    // works on a word of 64 columns once row y-1 is two columns past it.
    // The steps of row y-1 touch row y only at their own column and, when
    // they take back an outcome (visit()), one column to the left; the
    // steps of row y touch row y up to one column right of theirs.
    void sweep(int member) {
        Tally& tally = tallies[static_cast<std::size_t>(member)];
        for (int y = member; y <= H - 2; y += T) {
            if (dense) denseRow(y + 1, tally);
            std::memset(bits(ownL, y), 0, wpr * sizeof(std::uint64_t));
            std::memset(bits(ownS, y), 0, wpr * sizeof(std::uint64_t));
            std::memset(bits(nextL, y), 0, wpr * sizeof(std::uint64_t));
            std::memset(bits(nextS, y), 0, wpr * sizeof(std::uint64_t));
            publish(y, 0);
            if (y >= 1) waitFor(y - 1, 0);  // row y has had its labelling
            std::uint64_t* c = bits(cand, y);
            std::uint64_t* back = bits(react, y);
            for (std::size_t w = 0; w < wpr; ++w) {
                if (y >= 1) waitFor(y - 1, 64 * w + 66);
                std::uint64_t word = c[w] | back[w];
                back[w] = 0;
                while (word) {
                    int x = static_cast<int>(w * 64) + lowestBit(word);
                    word &= word - 1;
                    visit(y, x);
                }
                publish(y, 64 * (w + 1));
            }
            publish(y, kRowDone);
            if (y >= 1) {
                waitFor(y - 1, kRowDone);
                if (y >= 2) waitFor(y - 2, kRowDone);
                if (y - 1 >= 1) relabelRow(y - 1, tally);
            }
            if (y == H - 2 && y >= 1) relabelRow(y, tally);
        }
    }

    // zShiftToChromaticity on the working pixel i; true when it changed.
    bool shift(std::size_t i, float target) {
        zPixelRec& q = px[i];
        float t = zSum(q);
        if (t == 0.0f) return false;  // as the literal engine: no chromaticity to shift
        float s = zSpecularAmountOf(mc[i], zMaxComponent(q), t, target);
        float r = q.r - s;
        float g = q.g - s;
        float b = q.b - s;
        if (r <= 0.0f || g <= 0.0f || b <= 0.0f) return false;
        q.b = b;
        q.g = g;
        q.r = r;
        updateChroma(i);
        return true;
    }

    // One step of the sweep at a pixel that the labelling made a candidate
    // and whose pair is to be reconciled.
    void visit(int y, int x) {
        const std::size_t i = static_cast<std::size_t>(y) * W + x;
        const Code label = lab[i];
        if (!isCandidate(label)) return;  // settled earlier in this sweep
        const bool right = label == kCandidateX;
        const std::size_t j = right ? i + 1 : i + static_cast<std::size_t>(W);
        // Discontinuity and Uniform leave nothing for the relabelling to do:
        // they are labels the labelling keeps.
        if (Code o = outcomeAt(i, j)) {
            lab[i] = o;
            return;
        }
        std::uint64_t* own = bits(ownL, y);
        if (mc[j] > mc[i]) {
            if (shift(i, mc[j])) setBit(bits(ownS, y), x);
        } else if (shift(j, mc[i])) {
            if (right) {
                setBit(bits(ownS, y), x + 1);
            } else {
                setBit(bits(nextS, y), x);
                // The pixel left of the shifted one reads it as its right
                // neighbour. If the labelling applied that pixel's outcome
                // in advance, the outcome was read from the old colours:
                // take it back and let the sweep visit the pixel.
                const int lx = x - 1;
                Code& ll = lab[i + static_cast<std::size_t>(W) - 1];
                if (lx >= 1 && getBit(bits(passX, y + 1), lx) && (ll == kDiscontinuity || ll == kUniform)) {
                    ll = kCandidateX;
                    setBit(bits(react, y + 1), lx);
                }
            }
        }
        lab[i] = kSettled;
        lab[j] = kSettled;
        setBit(own, x);
        if (right)
            setBit(own, x + 1);
        else
            setBit(bits(nextL, y), x);
    }

    // The labelling after a sweep, for row r, once the sweep has finished
    // the rows whose steps can change it (r-1, r and r+1 are final).
    void relabelRow(int r, Tally& tally) {
        std::uint64_t* need = tally.need.data();
        std::uint64_t* chgR = tally.chgR.data();
        std::uint64_t* chgD = tally.chgD.data();
        const std::uint64_t* aboveL = bits(nextL, r - 1);
        const std::uint64_t* aboveS = bits(nextS, r - 1);
        const std::uint64_t* hereL = bits(ownL, r);
        const std::uint64_t* hereS = bits(ownS, r);
        const std::uint64_t* hereNS = bits(nextS, r);
        const std::uint64_t* belowS = bits(ownS, r + 1);
        std::uint64_t any = 0;
        for (std::size_t w = 0; w < wpr; ++w) {
            chgR[w] = aboveS[w] | hereS[w];
            chgD[w] = hereNS[w] | belowS[w];
        }
        chgR[wpr] = 0;
        for (std::size_t w = 0; w < wpr; ++w) {
            // A changed sum changes the differences of the pixel itself, of
            // its left-hand neighbour and of the pixel above.
            std::uint64_t left = (chgR[w] >> 1) | (chgR[w + 1] << 63);
            need[w] = aboveL[w] | hereL[w] | chgR[w] | left | chgD[w];
            any |= need[w];
        }
        // Every candidate of the sweep has been dealt with; the row's
        // candidates from here on are the ones found now.
        std::memset(bits(cand, r), 0, wpr * sizeof(std::uint64_t));
        std::memset(bits(passX, r), 0, wpr * sizeof(std::uint64_t));
        if (!any) return;
        Code* l = lab.get() + static_cast<std::size_t>(r) * W;
        long long found = 0;
        for (std::size_t w = 0; w < wpr; ++w) {
            std::uint64_t word = need[w];
            while (word) {
                int x = static_cast<int>(w * 64) + lowestBit(word);
                word &= word - 1;
                if (x < 1 || x + 1 >= W) continue;
                const std::size_t i = static_cast<std::size_t>(r) * W + x;
                const bool selfChanged = getBit(chgR, x);
                if (selfChanged || getBit(chgR, x + 1)) computeEx(i);
                if (selfChanged || getBit(chgD, x)) computeEy(i);
                if (isKept(l[x])) continue;
                Code k = classOf(ex[i], ey[i], thr);
                if (k == kSettled) {
                    l[x] = kSettled;
                    continue;
                }
                ++found;
                l[x] = candidate(r, x, k);
            }
        }
        tally.found += found;
    }

    const int H, W;
    zRemovalSink& sink;
    std::size_t n = 0;
    std::size_t wpr = 0;
    zPixelRec* px = nullptr;
    // Per inner pixel: the specular-free image's log differentials to the
    // right-hand and lower neighbour (fixed), and the labelling's
    // differences against them (kept up to date).
    std::unique_ptr<float[]> sfx, sfy, ex, ey;
    std::unique_ptr<float[]> cR, cG, mc;  // the chromaticities a step reads
    std::unique_ptr<Code[]> lab;
    // One bit per pixel, rows padded to whole words: the candidates the
    // coming sweep visits, the X candidates whose outcome was applied in
    // advance, the ones taken back, and what each row's steps changed
    // (labels, sums) in their own row and in the row below.
    std::unique_ptr<std::uint64_t[]> cand, passX, react, ownL, ownS, nextL, nextS;
    std::unique_ptr<std::atomic<std::uint64_t>[]> progress;  // per row: sweep number, columns done
    std::vector<Tally> tallies;
    int T = 1;
    float thr = 0.5f;
    bool dense = true;
    std::uint32_t epoch = 0;
};

}  // namespace

void zFastRemoveHighlights(zGrid& src, zGrid& diffuse, zRemovalSink& sink, int threads) {
    // Front ends hand over freshly filled grids, whose labels are all 0.
    // A grid that arrives with other labels (only a library caller can make
    // one) is run by the literal engine, which gives such labels their
    // literal meaning in the first pass.
    const zPixelRec* p = src.zGetDataPointer();
    const std::size_t n = static_cast<std::size_t>(src.zGetMaxY()) * static_cast<std::size_t>(src.zGetMaxX());
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i].label != 0.0f && p[i].label != static_cast<float>(Dark)) {
            zHighlightRemoval literal(src, diffuse, sink);
            return;
        }
    }
    FastRemoval removal(src, diffuse, sink, threads);
}
