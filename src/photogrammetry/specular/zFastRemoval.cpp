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

#if defined(__GLIBC__)
#include <malloc.h>
#endif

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
const double zUniformLimit = 0.01;

// Labels are held as bytes during the run; the codes are zPixelLabel's.
typedef std::uint8_t Code;
const Code kUnlabelled = Unlabelled;
const Code kCandidateX = CandidateX;
const Code kCandidateY = CandidateY;
const Code kSettled = Settled;
const Code kDiscontinuity = Discontinuity;
const Code kUniform = Uniform;
const Code kDark = Dark;

// In the record of a pixel's last labelling: the candidate was found
// against its right-hand neighbour and its outcome applied in advance.
const Code kFromX = 0x10;

inline bool isCandidate(Code c) { return c == kCandidateX || c == kCandidateY; }
// Labels that a labelling leaves alone.
inline bool isKept(Code c) { return c == kDiscontinuity || c == kUniform || c == kDark; }

// The outcome of a sweep step that leaves the pixel's colours alone, from
// the chromaticities of the pixel (i) and of the neighbour it is reconciled
// with (j): Discontinuity, Uniform, or 0 when the pair is reconciled. The
// same tests in the same order as the literal engine's.
inline Code passiveOutcome(float cRi, float cGi, float mci, float cRj, float cGj, float mcj) {
    if (std::fabs(cRj - cRi) > zJumpLimitR && std::fabs(cGj - cGi) > zJumpLimitG) return kDiscontinuity;
    float closeness = std::fabs(mci - mcj);
    if (static_cast<double>(closeness) < zUniformLimit) return kUniform;
    return 0;
}

inline float logDiff(const zPixelRec& a, const zPixelRec& b) {
    // D(G, a, b): the log of the absolute difference of the sums.
    float diff = zSum(a) - zSum(b);
    return zLog(std::fabs(diff));
}

// What a sweep step and a labelling read of one working pixel, in one
// place and on one half of a cache line: they touch a handful of pixels
// scattered over a large image, and each separate array would cost them a
// cache miss of its own.
struct alignas(32) Cell {
    float r, g, b;     // the working colours
    float cR, cG, mc;  // their red, green and maximum chromaticity
    float sx, sy;      // the specular-free image's log differentials to the
                       // right-hand and the lower neighbour, which never change
};

// What a labelling reads of one pixel besides its label: the differences
// |D(img) - D(sf)| to the right-hand and the lower neighbour.
struct Diff {
    float ex, ey;
};

// The outcomes of a step from a pixel towards its right-hand neighbour
// (bits 0-1) and its lower neighbour (bits 2-3), as far as the colours
// decide them: 0 reconcile, 1 Discontinuity, 2 Uniform. Kept up to date
// with the colours, like the differences.
typedef std::uint8_t Outcomes;
const Outcomes kReconcile = 0, kJump = 1, kClose = 2;

inline Code labelOf(unsigned outcome) { return outcome == kJump ? kDiscontinuity : kUniform; }

// The measures of pixel.h, applied to a cell's colours.
inline zPixelRec pixelOf(const Cell& c) {
    zPixelRec p;
    p.r = c.r;
    p.g = c.g;
    p.b = c.b;
    return p;
}

inline void updateChroma(Cell& c) {
    const zPixelRec p = pixelOf(c);
    c.cR = zChromaticityR(p);
    c.cG = zChromaticityG(p);
    c.mc = zMaxChromaticity(p);
}

inline Code classOf(float ex, float ey, float thr) {
    if (ex > thr) return kCandidateX;
    if (ey > thr) return kCandidateY;
    return kSettled;
}

inline void setBit(std::uint64_t* row, int x) { row[x >> 6] |= std::uint64_t(1) << (x & 63); }
inline void clearBit(std::uint64_t* row, int x) { row[x >> 6] &= ~(std::uint64_t(1) << (x & 63)); }
inline bool getBit(const std::uint64_t* row, int x) { return (row[x >> 6] >> (x & 63)) & 1u; }

// Without the instruction (the baseline x86-64 has none), the compiler's
// builtin would be a library call; this is a handful of operations.
inline int popcount(std::uint64_t v) {
    v = v - ((v >> 1) & 0x5555555555555555ull);
    v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
    v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<int>((v * 0x0101010101010101ull) >> 56);
}

// The candidates of a row, counted after each of its labellings. Where the
// processor has the instruction (nearly every x86-64 made since 2008), a
// version compiled for it; the choice is made once, at run time.
inline long long countBitsPortable(const std::uint64_t* p, std::size_t count) {
    long long n = 0;
    for (std::size_t k = 0; k < count; ++k) n += popcount(p[k]);
    return n;
}

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
__attribute__((target("popcnt"))) long long countBitsPopcnt(const std::uint64_t* p, std::size_t count) {
    long long n = 0;
    for (std::size_t k = 0; k < count; ++k) n += __builtin_popcountll(p[k]);
    return n;
}

inline long long countBits(const std::uint64_t* p, std::size_t count) {
    static const bool hardware = __builtin_cpu_supports("popcnt");
    return hardware ? countBitsPopcnt(p, count) : countBitsPortable(p, count);
}
#else
inline long long countBits(const std::uint64_t* p, std::size_t count) { return countBitsPortable(p, count); }
#endif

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

inline void prefetch(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p);
#else
    (void)p;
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
            } catch (...) {
                // No thread (system_error) or no memory for one (bad_alloc):
                // go on with the threads there are; the result is the same.
                break;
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
    std::vector<std::uint64_t> need;  // one row's scratch bits
};

class FastRemoval {
public:
    FastRemoval(zGrid& src, zGrid& diffuse, zRemovalSink& output, int threads)
        : H(src.zGetMaxY()), W(src.zGetMaxX()), sink(output) {
        n = static_cast<std::size_t>(H) * static_cast<std::size_t>(W);
        wpr = (static_cast<std::size_t>(W) + 63) / 64;
        const std::size_t words = wpr * static_cast<std::size_t>(H);

        int wanted = threads;
        if (wanted <= 0) {
            // One per core, but not more than the image keeps busy: a sweep
            // of a small image is over in microseconds, less than threads
            // take to hand rows to each other.
            wanted = static_cast<int>(std::thread::hardware_concurrency());
            const std::size_t keptBusy = n / kPixelsPerThread;
            if (static_cast<std::size_t>(wanted) > keptBusy) wanted = static_cast<int>(keptBusy);
        }
        if (wanted < 1) wanted = 1;
        // Rows are the unit of work; more threads than swept rows would idle.
        if (wanted > H - 1) wanted = std::max(1, H - 1);
        if (wanted > 256) wanted = 256;
        tallies.resize(static_cast<std::size_t>(wanted));
        for (Tally& t : tallies) {
            t.need.assign(wpr + 1, 0);
        }
        {
            Team team(wanted);
            T = team.members();
            // Strips as tall as the staircase allows while it still ends
            // before the row does (three quarters of its words), so that the
            // next thread has work from the start; taller strips hand fewer
            // rows between threads, and every handed row is waited for and
            // moves cache lines between cores. Runs on a busy shared machine
            // took about a seventh less time on average with strips of 15
            // rows than with 5 on a 1280-pixel-wide photo.
            strip = T == 1 ? 1
                           : static_cast<int>(std::max<std::size_t>(1, std::min<std::size_t>(kMaxStrip, wpr * 3 / 4)));

            // The setup touches every pixel several times and takes as many
            // logarithms as a few sweeps: the team shares it out by rows. The
            // specular-free image's log differentials go through an array of
            // their own, so that the image is released before the cells are
            // made: the image and the cells at once would be the run's peak.
            zGrid sf;
            sf.zAllocate(H, W);
            setupSource = &src;
            setupFrom = &sf;
            team.run(&FastRemoval::specularFreeJob, this);
            sink.zSpecularFree(sf);
            zStopIfCancelled(sink);
            std::unique_ptr<float[]> logs = allocateArray<float>(2 * n);
            setupLogs = logs.get();
            team.run(&FastRemoval::logsJob, this);
            sf.zRelease();

            // Allocated here, cleared by the job below, each thread its own
            // rows: the first touch of fresh memory costs a page fault.
            cell = allocateArray<Cell>(n);
            diff = allocateArray<Diff>(n);
            outcomes = allocateArray<Outcomes>(n);
            lab = allocateArray<Code>(n);
            fresh = allocateArray<Code>(n);
            for (std::unique_ptr<std::uint64_t[]>* a : {&cand, &passX, &passOver, &moved, &refusedX, &refusedY})
                *a = allocateArray<std::uint64_t>(words);
            marks = allocateArray<std::uint64_t>(4 * (wpr + 1) * static_cast<std::size_t>(H));
            progress = allocateArray<Progress>(static_cast<std::size_t>(H));
            for (int y = 0; y < H; ++y) progress[y].v.store(0, std::memory_order_relaxed);
            team.run(&FastRemoval::cellsJob, this);
            logs.reset();
            setupSource = nullptr;
            setupFrom = nullptr;
            setupLogs = nullptr;
            // The differences read the cells of the row below, which the
            // previous job finished.
            team.run(&FastRemoval::differencesJob, this);

            run(team);
        }

        // The result is the working image with its labels; the flags, which
        // nothing changes, come with the copy of the input. Only the colours
        // and labels are left to copy out: release the rest first, so that
        // the result grid does not add to the peak.
        diff.reset();
        outcomes.reset();
        fresh.reset();
        for (std::unique_ptr<std::uint64_t[]>* a : {&cand, &passX, &passOver, &moved, &refusedX, &refusedY, &marks})
            a->reset();
#if defined(__GLIBC__)
        // Some of these arrays came from the heap rather than from pages of
        // their own (the C library raises its threshold for those after the
        // image it releases first), and freed heap blocks below one still in
        // use stay in memory. Hand them back before the result is made.
        malloc_trim(0);
#endif
        diffuse.zCopy(src);
        zPixelRec* out = diffuse.zGetDataPointer();
        for (std::size_t i = 0; i < n; ++i) {
            out[i].r = cell[i].r;
            out[i].g = cell[i].g;
            out[i].b = cell[i].b;
            out[i].label = static_cast<float>(lab[i]);
        }
    }

private:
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
    };

    // The labelling's two differences: |D(img) - D(sf)| against the right-hand
    // and the lower neighbour.
    void computeEx(std::size_t i) {
        float d = logDiff(pixelOf(cell[i + 1]), pixelOf(cell[i]));
        diff[i].ex = std::fabs(d - cell[i].sx);
    }

    void computeEy(std::size_t i) {
        float d = logDiff(pixelOf(cell[i + static_cast<std::size_t>(W)]), pixelOf(cell[i]));
        diff[i].ey = std::fabs(d - cell[i].sy);
    }

    static unsigned outcomeCode(Code o) { return o == kDiscontinuity ? kJump : (o == kUniform ? kClose : kReconcile); }

    void computeOutcomeX(std::size_t i) {
        outcomes[i] = static_cast<Outcomes>((outcomes[i] & ~3u) | outcomeCode(outcomeAt(i, i + 1)));
    }

    void computeOutcomeY(std::size_t i) {
        const std::size_t j = i + static_cast<std::size_t>(W);
        outcomes[i] = static_cast<Outcomes>((outcomes[i] & 3u) | (outcomeCode(outcomeAt(i, j)) << 2));
    }

    Code outcomeAt(std::size_t i, std::size_t j) const {
        const Cell& a = cell[i];
        const Cell& b = cell[j];
        return passiveOutcome(a.cR, a.cG, a.mc, b.cR, b.cG, b.mc);
    }

    std::uint64_t* bits(std::unique_ptr<std::uint64_t[]>& a, int y) { return a.get() + wpr * static_cast<std::size_t>(y); }

    // What the steps of row y changed: labels and sums in their own row,
    // labels and sums in the row below. Kept side by side per row, so that
    // a row clears all four at once.
    enum MarkSet { kOwnL = 0, kOwnS = 1, kNextL = 2, kNextS = 3 };
    // Each set has one word more than a row needs, always clear, so that
    // reading the word after a row's last one needs no bounds test.
    std::uint64_t* changes(MarkSet set, int y) {
        return marks.get() + (wpr + 1) * (4 * static_cast<std::size_t>(y) + static_cast<std::size_t>(set));
    }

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
                // Between sweeps every thread is idle, so a cancellation
                // thrown here only has to join the team.
                zStopIfCancelled(sink);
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

    static void specularFreeJob(void* self, int member) {
        FastRemoval& f = *static_cast<FastRemoval*>(self);
        zSpecularFreeRows(*f.setupSource, *f.setupFrom, f.firstRow(member), f.firstRow(member + 1));
    }
    static void logsJob(void* self, int member) { static_cast<FastRemoval*>(self)->setupLogsRows(member); }
    static void cellsJob(void* self, int member) { static_cast<FastRemoval*>(self)->setupCellRows(member); }
    static void differencesJob(void* self, int member) { static_cast<FastRemoval*>(self)->setupDifferenceRows(member); }
    static void sweepJob(void* self, int member) { static_cast<FastRemoval*>(self)->sweep(member); }

    // Member m of the team sets up the m-th of T blocks of rows.
    int firstRow(int member) const {
        return static_cast<int>(static_cast<long long>(H) * member / T);
    }

    void setupLogsRows(int member) {
        const zGrid& sf = *setupFrom;
        for (int y = firstRow(member); y < firstRow(member + 1); ++y) {
            const zPixelRec* s = sf.zRow(y);
            const zPixelRec* below = y + 1 < H ? sf.zRow(y + 1) : nullptr;
            for (int x = 0; x < W; ++x) {
                float* d = &setupLogs[2 * (static_cast<std::size_t>(y) * W + x)];
                const bool inner = y >= 1 && below && x >= 1 && x + 1 < W;
                d[0] = inner ? logDiff(s[x + 1], s[x]) : 0.0f;
                d[1] = inner ? logDiff(below[x], s[x]) : 0.0f;
            }
        }
    }

    void setupCellRows(int member) {
        const std::size_t y0 = static_cast<std::size_t>(firstRow(member));
        const std::size_t y1 = static_cast<std::size_t>(firstRow(member + 1));
        const std::size_t begin = y0 * W, end = y1 * W;
        std::memset(diff.get() + begin, 0, (end - begin) * sizeof(Diff));
        std::memset(outcomes.get() + begin, 0, end - begin);
        std::memset(fresh.get() + begin, 0, end - begin);
        for (std::unique_ptr<std::uint64_t[]>* a : {&cand, &passX, &passOver, &moved, &refusedX, &refusedY})
            std::memset(a->get() + y0 * wpr, 0, (y1 - y0) * wpr * sizeof(std::uint64_t));
        const std::size_t markRow = 4 * (wpr + 1);
        std::memset(marks.get() + y0 * markRow, 0, (y1 - y0) * markRow * sizeof(std::uint64_t));
        const zPixelRec* const in = setupSource->zGetDataPointer();
        for (std::size_t i = begin; i < end; ++i) {
            Cell& c = cell[i];
            const zPixelRec& p = in[i];
            c.r = p.r;
            c.g = p.g;
            c.b = p.b;
            updateChroma(c);
            c.sx = setupLogs[2 * i];
            c.sy = setupLogs[2 * i + 1];
            // Labels other than Dark do not arrive here (see the entry
            // point), and the first labelling overwrites every other one.
            lab[i] = p.label == static_cast<float>(Dark) ? kDark : kUnlabelled;
        }
    }

    void setupDifferenceRows(int member) {
        const int top = std::max(1, firstRow(member));
        const int end = std::min(H - 1, firstRow(member + 1));
        for (int y = top; y < end; ++y)
            for (int x = 1; x + 1 < W; ++x) {
                std::size_t i = static_cast<std::size_t>(y) * W + x;
                computeEx(i);
                computeEy(i);
                computeOutcomeX(i);
                computeOutcomeY(i);
            }
    }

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
        const unsigned code = kind == kCandidateX ? outcomes[i] & 3u : (outcomes[i] >> 2) & 3u;
        if (code == kReconcile) {
            setBit(bits(cand, y), x);
            fresh[i] = kind;
            return kind;
        }
        const Code o = labelOf(code);
        if (kind == kCandidateX) {
            setBit(bits(passX, y), x);
            fresh[i] = static_cast<Code>(o | kFromX);
        } else {
            fresh[i] = o;
        }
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
        // Sixteen pixels at a time without branches where SSE2 is there
        // (every x86-64): on a noisy photo both the labelling and the
        // outcome are close to coin tosses. The same tests, in the same
        // order, as classOf() and candidate(), which do the rest of the row.
        const std::size_t base = static_cast<std::size_t>(y) * W;
        const float t = thr;
        const int last = W - 1;  // a local bound: the byte stores could alias a member
        std::uint64_t* act = bits(cand, y);
        std::uint64_t* pass = bits(passX, y);
        long long found = 0;
        int x = 1;
#if defined(__SSE2__) || defined(_M_X64)
        {
            const float* E = reinterpret_cast<const float*>(diff.get() + base);
            const Outcomes* O = outcomes.get() + base;
            Code* F = fresh.get() + base;
            const __m128 t4 = _mm_set1_ps(t);
            const __m128i three = _mm_set1_epi8(3), one = _mm_set1_epi8(kJump), two = _mm_set1_epi8(kClose);
            const __m128i cx = _mm_set1_epi8(kCandidateX), cy = _mm_set1_epi8(kCandidateY);
            const __m128i disc = _mm_set1_epi8(kDiscontinuity), uni = _mm_set1_epi8(kUniform);
            const __m128i settled = _mm_set1_epi8(kSettled), dark = _mm_set1_epi8(kDark);
            const __m128i fromXBit = _mm_set1_epi8(kFromX);
            auto select = [](__m128i m, __m128i a, __m128i b) {
                return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b));
            };
            // Four pixels' (ex, ey) pairs: "ex > t" and "ey > t" as lane masks.
            auto above = [&](const float* e, __m128i& mx, __m128i& my) {
                const __m128 a = _mm_loadu_ps(e), b = _mm_loadu_ps(e + 4);
                mx = _mm_castps_si128(_mm_cmpgt_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)), t4));
                my = _mm_castps_si128(_mm_cmpgt_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)), t4));
            };
            for (; x + 15 < last; x += 16) {
                __m128i x0, x1, x2, x3, y0, y1, y2, y3;
                above(E + 2 * x, x0, y0);
                above(E + 2 * x + 8, x1, y1);
                above(E + 2 * x + 16, x2, y2);
                above(E + 2 * x + 24, x3, y3);
                // Lane masks (all ones or zero) narrow to byte masks exactly.
                const __m128i bx = _mm_packs_epi16(_mm_packs_epi32(x0, x1), _mm_packs_epi32(x2, x3));
                const __m128i by = _mm_packs_epi16(_mm_packs_epi32(y0, y1), _mm_packs_epi32(y2, y3));
                const __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(O + x));
                const __m128i o = select(bx, _mm_and_si128(codes, three),
                                         _mm_and_si128(_mm_srli_epi16(codes, 2), three));
                const __m128i isDisc = _mm_cmpeq_epi8(o, one);
                const __m128i isUni = _mm_cmpeq_epi8(o, two);
                const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(l + x));
                const __m128i isDark = _mm_cmpeq_epi8(old, dark);
                const __m128i any = _mm_or_si128(bx, by);
                __m128i v = select(bx, cx, cy);
                v = select(isUni, uni, v);
                v = select(isDisc, disc, v);
                v = select(any, v, settled);
                v = select(isDark, dark, v);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(l + x), v);
                const __m128i isC = _mm_andnot_si128(isDark, any);
                const __m128i passive = _mm_or_si128(isDisc, isUni);
                const __m128i fromX = _mm_and_si128(isC, _mm_and_si128(bx, passive));
                const __m128i f = _mm_andnot_si128(isDark, _mm_or_si128(v, _mm_and_si128(fromX, fromXBit)));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(F + x), f);
                const unsigned candMask = static_cast<unsigned>(_mm_movemask_epi8(isC));
                const std::uint64_t a = candMask & ~static_cast<unsigned>(_mm_movemask_epi8(passive));
                const std::uint64_t p = static_cast<unsigned>(_mm_movemask_epi8(fromX));
                const int w = x >> 6, sh = x & 63;
                act[w] |= a << sh;
                pass[w] |= p << sh;
                if (sh > 48) {
                    act[w + 1] |= a >> (64 - sh);
                    pass[w + 1] |= p >> (64 - sh);
                }
                found += popcount(candMask);
            }
        }
#endif
        for (; x < last; ++x) {
            const std::size_t i = base + static_cast<std::size_t>(x);
            if (l[x] == kDark) {
                fresh[i] = 0;
                continue;
            }
            const Code k = classOf(diff[i].ex, diff[i].ey, t);
            if (k == kSettled) {
                l[x] = kSettled;
                fresh[i] = kSettled;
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
    void publish(int y, std::uint64_t col) { progress[y].v.store(mark(col), std::memory_order_release); }
    void waitFor(int y, std::uint64_t col) const { waitAtLeast(y, col); }

    static constexpr std::uint64_t kRowDone = 0xFFFFFFFFu;
    static constexpr std::size_t kGroup = 4;  // words per handover
    static constexpr int kMaxStrip = 16;
    static constexpr std::size_t kPixelsPerThread = 200000;  // for threads = 0

    // Waits until row y has done `need` columns; returns its progress.
    std::uint64_t waitAtLeast(int y, std::uint64_t need) const {
        const std::uint64_t want = mark(need);
        std::uint64_t now = progress[y].v.load(std::memory_order_acquire);
        int spins = 0;
        while (now < want) {
            relax(spins);
            now = progress[y].v.load(std::memory_order_acquire);
        }
        return now;
    }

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
                publish(bottom, 0);                 // the row below the strip has had its labelling
                if (top >= 1) waitFor(top - 1, 0);  // and so has the strip's first row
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
                    if (!idle(row, w, carry[0])) sweepWord(row, w, carry[0]);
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
                    if (r == 0 && y >= 1 && seen < mark(64 * w + 66))
                        seen = waitAtLeast(y - 1, 64 * w + 66);
                    if (!idle(stripRows[r], w, carry[r])) sweepWord(stripRows[r], w, carry[r]);
                    if (r == rows - 1 && (w + 1) % kGroup == 0) publish(y, 64 * (w + 1));
                }
            }
            for (int y = top; y <= bottom; ++y) publish(y, kRowDone);
            // Each row's labelling, once rows r-1, r and r+1, whose steps can
            // change it, are final. The strip labels its own rows, so that
            // their labels and candidates stay on one core. Its last row
            // waits for the first row of the strip below, another thread's:
            // it is labelled after this thread's next strip, when that row is
            // long finished.
            if (top >= 1) waitFor(top - 1, kRowDone);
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
        waitFor(r + 1, kRowDone);
        relabelRow(r, tally);
    }

    // The steps at the candidates of one word of a row; most words of a
    // sparse sweep have none, which the callers see before calling.
    static bool idle(const SweepRow& s, std::size_t w, std::uint64_t carry) { return !(s.cand[w] | s.over[w] | carry); }

    void sweepWord(const SweepRow& s, std::size_t w, std::uint64_t& carry) {
        std::uint64_t word = s.cand[w] & ~s.over[w] & ~carry;
        s.over[w] = 0;
        carry = 0;
        while (word) {
            const int b = lowestBit(word);
            word &= word - 1;
            if (visit(s, static_cast<int>(w * 64) + b)) {
                if (b < 63)
                    word &= ~(std::uint64_t(2) << b);
                else
                    carry = 1;
            }
        }
    }

    void prefetchWord(int y, const std::uint64_t* row, std::size_t w) {
        if (w >= wpr) return;
        std::uint64_t word = row[w];
        while (word) {
            const std::size_t i = static_cast<std::size_t>(y) * W + w * 64 + static_cast<std::size_t>(lowestBit(word));
            word &= word - 1;
            prefetch(&cell[i]);
            prefetch(&cell[i + static_cast<std::size_t>(W)]);
            prefetch(&diff[i]);
            prefetch(&lab[i]);
            prefetch(&fresh[i]);
            prefetch(&outcomes[i]);
        }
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
        if (right)
            setBit(s.ownL, x + 1);
        else
            setBit(s.nextL, x);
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
                if (!isCandidate(nl)) return false;
                if (right) return true;
                setBit(s.overBelow, x);  // row y+1 has not reached this word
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
        const Code o = right && getBit(s.moved, x) ? outcomeAt(i, j)
                                                    : (code == kReconcile ? Code(0) : labelOf(code));
        if (o) {
            l[x] = o;
            return false;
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
        return false;
    }

    // The pixels of row r whose labelling has to be redone after a sweep:
    // those whose labels the sweep changed and those whose differences read
    // a sum it changed. Clears the row's words of `clear1` and `clear2` on
    // the way. Returns whether any pixel needs it (a border bit may make it
    // answer yes for nothing). This runs for every row after every sweep,
    // and most of its words are empty, so it works two words at a time
    // where the processor can.
    bool needOfRow(int r, std::uint64_t* __restrict need, std::uint64_t* __restrict clear1,
                   std::uint64_t* __restrict clear2) {
        const std::uint64_t* const __restrict aboveL = changes(kNextL, r - 1);
        const std::uint64_t* const __restrict aboveS = changes(kNextS, r - 1);
        const std::uint64_t* const __restrict hereL = changes(kOwnL, r);
        const std::uint64_t* const __restrict hereS = changes(kOwnS, r);
        const std::uint64_t* const __restrict hereNS = changes(kNextS, r);
        const std::uint64_t* const __restrict belowS = changes(kOwnS, r + 1);
        // A change set's word after the row's last is always clear, so the
        // next word needs no test.
        std::uint64_t any = 0;
        std::size_t w = 0;
#if defined(__SSE2__) || defined(_M_X64)
        auto load = [](const std::uint64_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
        const __m128i zero = _mm_setzero_si128();
        __m128i anyV = zero;
        for (; w + 2 <= wpr; w += 2) {
            const __m128i sums = _mm_or_si128(load(aboveS + w), load(hereS + w));
            const __m128i next = _mm_or_si128(load(aboveS + w + 1), load(hereS + w + 1));
            __m128i v = _mm_or_si128(load(aboveL + w), load(hereL + w));
            v = _mm_or_si128(v, _mm_or_si128(sums, _mm_srli_epi64(sums, 1)));
            v = _mm_or_si128(v, _mm_slli_epi64(next, 63));
            v = _mm_or_si128(v, _mm_or_si128(load(hereNS + w), load(belowS + w)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(need + w), v);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(clear1 + w), zero);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(clear2 + w), zero);
            anyV = _mm_or_si128(anyV, v);
        }
        any = _mm_movemask_epi8(_mm_cmpeq_epi8(anyV, zero)) != 0xFFFF;
#endif
        for (; w < wpr; ++w) {
            // A changed sum changes the differences of the pixel itself, of
            // its left-hand neighbour and of the pixel above.
            const std::uint64_t sums = aboveS[w] | hereS[w];
            const std::uint64_t next = aboveS[w + 1] | hereS[w + 1];
            const std::uint64_t v = aboveL[w] | hereL[w] | sums | (sums >> 1) | (next << 63) | hereNS[w] | belowS[w];
            need[w] = v;
            any |= v;
            clear1[w] = 0;
            clear2[w] = 0;
        }
        return any != 0;
    }

    // The labelling after a sweep, for row r, once the sweep has finished
    // the rows whose steps can change it (r-1, r and r+1 are final).
    void relabelRow(int r, Tally& tally) {
        std::uint64_t* const need = tally.need.data();
        // Outcomes applied in advance belong to the labelling that applied
        // them; those found now are set below.
        std::uint64_t* const pX = bits(passX, r);
        const bool any = needOfRow(r, need, pX, bits(moved, r));
        // The outermost columns are never labelled.
        need[0] &= ~std::uint64_t(1);
        need[static_cast<std::size_t>(W - 1) >> 6] &= ~(std::uint64_t(1) << ((W - 1) & 63));
        std::uint64_t* c = bits(cand, r);
        long long found = 0;  // candidates whose outcome is applied in advance
        if (any) {
            for (std::size_t w = 0; w < wpr; ++w) prefetchWord(r, need, w);
            // The row's arrays, held locally: the label stores below are
            // bytes, which the compiler must assume may alias the members.
            const std::size_t base = static_cast<std::size_t>(r) * W;
            const std::size_t below = static_cast<std::size_t>(W);
            Code* const l = lab.get() + base;
            Code* const fr = fresh.get() + base;
            Cell* const ce = cell.get() + base;
            Diff* const df = diff.get() + base;
            Outcomes* const oc = outcomes.get() + base;
            std::uint64_t* const rX = bits(refusedX, r);
            std::uint64_t* const rY = bits(refusedY, r);
            const std::uint64_t* const aboveS = changes(kNextS, r - 1);
            const std::uint64_t* const hereS = changes(kOwnS, r);
            const std::uint64_t* const hereNS = changes(kNextS, r);
            const std::uint64_t* const belowS = changes(kOwnS, r + 1);
            const float t = thr;
            for (std::size_t w = 0; w < wpr; ++w) {
                std::uint64_t word = need[w];
                if (!word) continue;
                // Per word: whose difference to the right (its own sum or
                // its right-hand neighbour's changed) or downwards (its own
                // or the lower neighbour's) is stale. The colours a refused
                // step was refused on have changed for every stale pixel,
                // and the candidate bits are set afresh below.
                const std::uint64_t sums = aboveS[w] | hereS[w];
                const std::uint64_t next = aboveS[w + 1] | hereS[w + 1];
                const std::uint64_t staleXs = sums | (sums >> 1) | (next << 63);
                const std::uint64_t staleYs = sums | hereNS[w] | belowS[w];
                const std::uint64_t staleAll = (staleXs | staleYs) & word;
                rX[w] &= ~staleAll;
                rY[w] &= ~staleAll;
                c[w] &= ~word;
                while (word) {
                    const int bit = lowestBit(word);
                    const int x = static_cast<int>(w * 64) + bit;
                    word &= word - 1;
                    const bool staleX = (staleXs >> bit) & 1u;
                    const bool staleY = (staleYs >> bit) & 1u;
                    if (staleX) {
                        const Cell& a = ce[x];
                        const Cell& b = ce[x + 1];
                        df[x].ex = std::fabs(logDiff(pixelOf(b), pixelOf(a)) - a.sx);
                        oc[x] = static_cast<Outcomes>((oc[x] & ~3u) |
                                                      outcomeCode(passiveOutcome(a.cR, a.cG, a.mc, b.cR, b.cG, b.mc)));
                    }
                    if (staleY) {
                        const Cell& a = ce[x];
                        const Cell& b = ce[x + below];
                        df[x].ey = std::fabs(logDiff(pixelOf(b), pixelOf(a)) - a.sy);
                        oc[x] = static_cast<Outcomes>(
                            (oc[x] & 3u) | (outcomeCode(passiveOutcome(a.cR, a.cG, a.mc, b.cR, b.cG, b.mc)) << 2));
                    }
                    const bool stale = staleX || staleY;
                    if (isKept(l[x])) {
                        if (stale) fr[x] = 0;
                        continue;
                    }
                    if (!stale && fr[x]) {
                        // Nothing the labelling reads has changed since it
                        // last labelled this pixel in this pass: the same
                        // label again, without touching the pixel's cell.
                        const Code f = fr[x];
                        const Code k = static_cast<Code>(f & 15);
                        l[x] = k;
                        if (isCandidate(k)) {
                            setBit(c, x);
                        } else if (k != kSettled) {
                            ++found;
                            if (f & kFromX) setBit(pX, x);
                        }
                        continue;
                    }
                    const Code k = classOf(df[x].ex, df[x].ey, t);
                    if (k == kSettled) {
                        l[x] = kSettled;
                        fr[x] = kSettled;
                        continue;
                    }
                    // A candidate, as candidate() records it.
                    const unsigned code = k == kCandidateX ? oc[x] & 3u : (oc[x] >> 2) & 3u;
                    if (code == kReconcile) {
                        setBit(c, x);
                        fr[x] = k;
                        l[x] = k;
                        continue;
                    }
                    const Code o = labelOf(code);
                    if (k == kCandidateX) {
                        setBit(pX, x);
                        fr[x] = static_cast<Code>(o | kFromX);
                    } else {
                        fr[x] = o;
                    }
                    l[x] = o;
                    ++found;
                }
            }
        }
        // Every other pixel keeps the label the labelling would give it.
        found += countBits(c, wpr);
        tally.found += found;
    }

    const int H, W;
    zRemovalSink& sink;
    std::size_t n = 0;
    std::size_t wpr = 0;
    std::unique_ptr<Cell[]> cell;
    std::unique_ptr<Diff[]> diff;
    std::unique_ptr<Outcomes[]> outcomes;
    std::unique_ptr<Code[]> lab;
    // Per pixel, the outcome of its last labelling in this pass (the label,
    // with kFromX), or 0 when something it reads has changed since.
    std::unique_ptr<Code[]> fresh;
    // One bit per pixel, rows padded to whole words: the pixels labelled
    // CandidateX or CandidateY (kept exact: with the candidates whose
    // outcome was applied in advance, they are the labelling's count), the
    // X candidates whose outcome was applied in advance, the candidates a
    // sweep is to pass over, and what each row's steps changed (labels,
    // sums) in their own row and in the row below.
    std::unique_ptr<std::uint64_t[]> cand, passX, passOver, moved;
    std::unique_ptr<std::uint64_t[]> marks;  // per row, the four change sets of changes() side by side
    // Steps refused (to the right, downwards) on the colours they still have.
    std::unique_ptr<std::uint64_t[]> refusedX, refusedY;
    // Per row, on a cache line of its own: the rows at a strip's edge are
    // published by one thread and waited for by another, and neighbouring
    // counters sharing a line would move it between cores at every handover.
    struct alignas(64) Progress {
        std::atomic<std::uint64_t> v;
    };
    std::unique_ptr<Progress[]> progress;  // per row: sweep number, columns done
    std::vector<Tally> tallies;
    int T = 1;
    int strip = 1;  // rows per strip of a sweep
    float thr = 0.5f;
    bool dense = true;
    std::uint32_t epoch = 0;
    // What the setup's jobs work on: the input, the specular-free image and
    // its logarithms, while they are there.
    zGrid* setupSource = nullptr;
    zGrid* setupFrom = nullptr;
    float* setupLogs = nullptr;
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
