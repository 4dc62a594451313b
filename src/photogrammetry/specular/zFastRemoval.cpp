// The fast engine: the entry point and the schedule of threshold passes.
//
// The engine lives in rooms, each a header of this one compiled unit (none
// of them is part of the library's interface), each building on the ones
// before it:
//
//   zFastRecords.h    per-pixel records (Cell, Diff), label codes, the
//                     recorded outcomes of a pixel's steps and the measures
//                     on them
//   zFastBits.h       bit rows: one bit per pixel, rows in whole words
//   zFastTeam.h       the threading service: a team of threads running one
//                     job at a time, and the rows' progress marks
//   zFastArrays.h     the run's arrays, the change sets of each row's
//                     steps and the per-thread tallies (class RunArrays)
//   zFastSetup.h      the setup: the specular-free image's logarithms, the
//                     cells, differences and outcomes (class Setup)
//   zFastLabelling.h  a pass's first labelling and the relabelling after a
//                     sweep (class Labelling)
//   zFastSweep.h      the sweep: the steps, and the strips in which the
//                     team sweeps and relabels (class Sweep)
//
// and here, class FastRemoval: the order of the setup's jobs, the passes,
// and the result.
#include "zFastRemoval.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "zEngines.h"  // zUsableThreads
#include "zFastSweep.h"

namespace zfast {
namespace {

// The end of a threshold pass, as the literal engine ends it: the next
// threshold, its trace line, and the pass counted to the sink.
void endPass(zRemovalSink& sink, float& t, int& pass) {
    t = t - 0.01f;
    char line[64];
    std::snprintf(line, sizeof line, ": %f\n", static_cast<double>(t));
    sink.zTrace(line);
    pass = pass + 1;
    sink.zPassDone(pass, zHighlightRemoval::zPassCount);
}

// The team's size for `threads` on an image of `rows` rows.
int teamSize(int rows, int cols, int threads) {
    int wanted = threads > 0 ? threads : zFastAutomaticThreads(rows, cols);
    // Rows are the unit of work; more threads than swept rows would idle.
    if (wanted > rows - 1) wanted = std::max(1, rows - 1);
    if (wanted > 256) wanted = 256;
    return wanted;
}

// The removal in its stages, each a call, so that a caller holding the
// input image can let it go between the reading and the passes:
// readInput (the specular-free image, handed to the sink, and the cells),
// prepareRun (the rest of the run's arrays), run (the passes), and one of
// the two ways the result leaves (storeResult).
class FastRemoval : private Sweep {
public:
    FastRemoval(int rows, int cols, zRemovalSink& output, int threads)
        : Sweep(rows, cols), sink(output), team(teamSize(rows, cols, threads)) {
        size = team.members();
        tallies.resize(static_cast<std::size_t>(size));
        for (Tally& t : tallies) {
            t.allocateScratch(wpr + 1);
        }
        setMembers(size);
    }

    // The setup touches every pixel several times and takes as many
    // logarithms as a few sweeps: the team shares it out by rows. The
    // specular-free image is handed to the sink and released before the
    // cells are made, and the cells (with the labels) before the run's
    // other arrays, which wait for prepareRun(): any two of the image, the
    // cells and the rest at once would be above the run's own peak, and a
    // caller holding the input can release it in between. The input grid
    // gets its dark marks.
    void readInput(zGrid& src) {
        {
            zGrid sf;
            sf.zAllocate(maxY, maxX);
            team.run([&](int member) { specularFreeRows(member, src, sf); });
            handOver(sf);
        }
        allocateCells();
        team.run([&](int member) { setupCellRows(member, src); });
    }

    // The same from a caller's image, read row by row through the view.
    void readInput(const zImageView& input) {
        {
            zGrid sf;
            sf.zAllocate(maxY, maxX);
            team.run([&](int member) { specularFreeRowsFromView(member, input, sf); });
            handOver(sf);
        }
        allocateCells();
        team.run([&](int member) {
            std::vector<zPixelRec> row(static_cast<std::size_t>(maxX));
            setupCellRowsFromView(member, input, row.data(), tallies[static_cast<std::size_t>(member)]);
        });
        long long dark = 0;
        for (const Tally& k : tallies) dark += k.dark;
        allDark = dark == static_cast<long long>(n);
    }

    void prepareRun() {
        // Allocated here, cleared by the job below, each thread its own
        // rows: the first touch of fresh memory costs a page fault.
        team.run([this](int member) { setupLogsRows(member); });
        allocateRest();
        // One thread waits for nobody. With more, the smallest strips are
        // those of the whole team.
        if (running > 1) progress.allocate((maxY - 1 + strip - 1) / strip + 1);
        team.run([this](int member) { clearRows(member); });
        // The differences read the cells of the row below, which the
        // cells' job finished.
        team.run([this](int member) { setupDifferenceRows(member); });
    }

    // The result is the working image with its labels; the flags, which
    // nothing changes, come with the copy of the input.
    void storeResult(const zGrid& src, zGrid& diffuse) {
        diffuse.zCopy(src);
        zPixelRec* out = diffuse.zGetDataPointer();
        for (std::size_t i = 0; i < n; ++i) {
            out[i].r = cell[i].r;
            out[i].g = cell[i].g;
            out[i].b = cell[i].b;
            out[i].label = static_cast<float>(lab[i]);
        }
    }

    // The colours alone, through a caller's view, a row at a time.
    void storeResult(const zImageView& result) {
        team.run([&](int member) {
            std::vector<zPixelRec> row(static_cast<std::size_t>(maxX));
            for (int y = firstRow(member); y < firstRow(member + 1); ++y) {
                const Cell* c = cell.get() + static_cast<std::size_t>(y) * maxX;
                for (int x = 0; x < maxX; ++x) {
                    row[x].r = c[x].r;
                    row[x].g = c[x].g;
                    row[x].b = c[x].b;
                }
                zPixelsToViewRows(row.data(), result, y, y + 1);
            }
        });
        cell.reset();
        lab.reset();
    }

    bool inputAllDark() const { return allDark; }

    // The schedule of threshold passes, as the literal engine runs it.
    //
    // On a busy machine a member may be kept from running for a whole time
    // slice while the others wait for its rows. A sweep in which the
    // members slept for more than a quarter of their time (they sleep only
    // after spinning for kSpinLimit, which on an unloaded machine few waits
    // outlast, and the spinning is not counted) is taken as a sign of that, and the sweeps that follow run on
    // half as many members, down to one. The whole team is tried again at
    // the start of a later pass, each failed try putting the next four
    // times as far off. Which members sweep never changes a result.
    void run() {
        float t = 0.5f;
        int pass = 0;
        int active = size;
        int retryIn = 0, backoff = 1;  // passes to the next try of the whole team, and the next wait
        bool trying = false;           // this pass tries the whole team again
        while (static_cast<double>(t) >= 0.0) {
            sink.zTrace("*");
            thr = t;
            if (active < size && --retryIn <= 0) {
                active = size;
                trying = true;
            }
            bool stalled = false;
            long long previous = 0;
            firstSweep = true;
            for (;;) {
                // Between sweeps every thread is idle, so a cancellation
                // thrown here only has to join the team.
                zStopIfCancelled(sink);
                sink.zTrace(".");
                progress.nextSweep();
                for (Tally& k : tallies) {
                    k.first = 0;
                    k.found = 0;
                    k.waited = 0;
                }
                setMembers(active);
                // The pass's first labelling runs inside its first sweep,
                // each row just before the sweep reaches it.
                typedef std::chrono::steady_clock Clock;
                const Clock::time_point t0 = Clock::now();
                team.run([this](int member) { sweep(member); }, active, tallies[0].waited);
                long long current = 0;
                long long labelled = 0;
                long long slept = 0;
                for (Tally& k : tallies) {
                    current += k.found;
                    labelled += k.first;
                    slept += k.waited;
                }
                if (active > 1) {
                    const long long spent =
                        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count() * active;
                    if (slept > spent / 4) {
                        active = std::max(1, active / 2);
                        stalled = true;
                    }
                }
                if (firstSweep) previous = labelled;
                firstSweep = false;
                if (current >= previous) break;
                previous = current;
            }
            if (stalled && active < size) {
                if (trying) backoff = std::min(backoff * 4, 64);
                retryIn = backoff;
            } else if (trying) {
                backoff = 1;
            }
            trying = false;
            endPass(sink, t, pass);
        }
        // The clearing that ends the last pass; earlier ones are folded into
        // the next pass's first labelling.
        setMembers(size);
        team.run([this](int member) { clear(member); });
        // Only the colours and labels are left to copy out: the rest goes
        // now, before the caller or the grid entry makes the result.
        releaseForResult();
    }

private:
    // Tall strips: every row handed from one thread to the next moves the
    // cache lines of two rows' cells, labels and bits between cores (each
    // row's steps write the row below, and its relabelling reads both
    // neighbours), which on the development machine costs more than the
    // overlap of short strips gains. Measured on the four real photos on two
    // threads, strips of 64 rows took 10-25% less time than strips of 16
    // (and of three quarters of a row's words before that); 48 to 128 rows
    // were alike. The overlap left is the relabelling of a strip beside the
    // sweep of the next. At least two strips per thread, so that small
    // images still share the work.
    void setMembers(int count) {
        running = count;
        strip = running == 1 ? 1 : std::max(1, std::min(kMaxStrip, (maxY - 1) / (2 * running)));
    }

    // The specular-free image to the sink, which may keep a copy; the
    // engine makes again what it needs of it (setupLogsRows).
    void handOver(zGrid& sf) {
        sink.zSpecularFree(sf);
        sf.zRelease();
        zStopIfCancelled(sink);
    }

    void releaseForResult() {
        releaseAllButResult();
        progress.release();
#if defined(__GLIBC__)
        // Some of these arrays came from the heap rather than from pages of
        // their own (the C library raises its threshold for those after the
        // image it releases first), and freed heap blocks below one still in
        // use stay in memory. Hand them back before the result is made.
        malloc_trim(0);
#endif
    }

    int size = 1;  // the team's size
    zRemovalSink& sink;
    Team team;
    bool allDark = false;
};

// The shapes the grid entry runs without the engine (see its choice by
// shape): fewer than three rows or columns, or three columns. The view
// entry asks it to hand those to the grid entry.
bool runsWithoutTheEngine(int rows, int cols) { return rows < 3 || cols <= 3; }

}  // namespace
}  // namespace zfast

// What the view entry holds between its steps: the engine's stages, or,
// for an image of a shape the engine does not run (runsWithoutTheEngine),
// a grid of the input for the grid entry, which makes that choice, and
// then the grid of its result.
struct zFastViewRemoval::Stages {
    std::unique_ptr<zfast::FastRemoval> engine;
    zGrid src, diffuse;
    zRemovalSink* sink = nullptr;
    int threads = 0;
};

zFastViewRemoval::zFastViewRemoval(const zImageView& input, zRemovalSink& sink, int threads) {
    zAssert(input.data != 0 && input.rows > 0 && input.cols > 0);
    rows = input.rows;
    cols = input.cols;
    stages.reset(new Stages);
    if (zfast::runsWithoutTheEngine(rows, cols)) {
        // The input is not read after this: the grid entry runs in zRun.
        zGridFromView(input, stages->src);
        stages->sink = &sink;
        stages->threads = threads;
        const zPixelRec* p = stages->src.zGetDataPointer();
        const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
        allDark = true;
        for (std::size_t i = 0; i < n && allDark; ++i)
            allDark = p[i].r < zDarkLimit && p[i].b < zDarkLimit && p[i].g < zDarkLimit;
        return;
    }
    stages->engine.reset(new zfast::FastRemoval(rows, cols, sink, threads));
    stages->engine->readInput(input);
    allDark = stages->engine->inputAllDark();
}

zFastViewRemoval::~zFastViewRemoval() = default;

void zFastViewRemoval::zRun() {
    zAssert(stages != 0 && !ran);
    ran = true;
    if (!stages->engine) {
        zFastRemoveHighlights(stages->src, stages->diffuse, *stages->sink, stages->threads);
        stages->src.zRelease();
        return;
    }
    stages->engine->prepareRun();
    stages->engine->run();
}

void zFastViewRemoval::zStoreResult(const zImageView& result) {
    zAssert(stages != 0 && ran && result.data != 0 && result.rows == rows && result.cols == cols);
    if (stages->engine) stages->engine->storeResult(result);
    else zGridToView(stages->diffuse, result);
    stages.reset();
}

void zFastRemoveHighlights(const zImageView& input, const zImageView& result, zRemovalSink& sink, int threads) {
    zFastViewRemoval removal(input, sink, threads);
    removal.zRun();
    removal.zStoreResult(result);
}

int zFastAutomaticThreads(int rows, int cols) {
    // Measured on the real photos of bench/photos and on synthetic images
    // from 160x120 to 4000x3000 (best of 3, one run at 12 MP): a second
    // thread gains 38-73 % from about 170,000 pixels on (and loses below
    // about 100,000, where a sweep is over before rows are handed on); a
    // third gains 34 % at 2 and 12 MP but 4-10 % below 1.5 MP; a fourth
    // gains 3-13 % at any size, and more lose time on a busy machine. A
    // thread is added only where it gains about 15 % or more.
    const long long pixels = static_cast<long long>(rows) * static_cast<long long>(cols);
    int wanted = pixels < 120000 ? 1 : pixels < 1500000 ? 2 : 3;
    const int cores = zUsableThreads();
    if (wanted > cores) wanted = cores;
    return wanted;
}

namespace {

// An image with fewer than three rows or three columns has no inner pixel:
// no labelling finds a candidate, every pass runs one sweep that changes
// nothing, and the result is the input with its dark marks. The literal
// engine's trace, checks and passes, without its four grids.
void removeFromImageWithoutInnerPixels(zGrid& src, zGrid& diffuse, zRemovalSink& sink) {
    {
        zGrid sf;
        zSpecularFreeImage(src, sf);
        sink.zSpecularFree(sf);
    }
    zStopIfCancelled(sink);
    float t = 0.5f;
    int pass = 0;
    while (static_cast<double>(t) >= 0.0) {
        sink.zTrace("*");
        zStopIfCancelled(sink);
        sink.zTrace(".");
        zfast::endPass(sink, t, pass);
    }
    diffuse.zCopy(src);
}

}  // namespace

void zFastRemoveHighlights(zGrid& src, zGrid& diffuse, zRemovalSink& sink, int threads) {
    // Front ends hand over freshly filled grids, whose labels are all 0.
    // A grid that arrives with other labels (only a library caller can make
    // one) is run by the literal engine, which gives such labels their
    // literal meaning in the first pass.
    const zPixelRec* p = src.zGetDataPointer();
    const int rows = src.zGetMaxY(), cols = src.zGetMaxX();
    const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i].label != 0.0f && p[i].label != static_cast<float>(Dark)) {
            zHighlightRemoval literal(src, diffuse, sink);
            return;
        }
    }
    // The choice by shape, made here only. The fast engine's costs per row
    // (its bit rows and change sets in whole words, the bookkeeping of each
    // row in every sweep) are shared by a row's pixels; an image of one to
    // three columns has too few of them. Measured at 4 million pixels on one
    // thread (fast engine against literal engine, time and peak memory):
    // 1 column 9.6 s / 970 MB against 1.0 s / 317 MB, 2 columns 5.4 s /
    // 626 MB against 1.2 s / 317 MB, 3 columns 22 s / 511 MB against 18 s /
    // 317 MB; at 4 columns the times are alike, at 8 the fast engine takes
    // 14 s against 34 s. Without inner pixels (fewer than three rows or
    // columns) the removal changes nothing but the dark marks; with three
    // columns the literal engine runs. The view entry makes the same choice
    // (zfast::runsWithoutTheEngine).
    if (rows < 3 || cols < 3) {
        removeFromImageWithoutInnerPixels(src, diffuse, sink);
        return;
    }
    if (cols == 3) {
        zHighlightRemoval literal(src, diffuse, sink);
        return;
    }
    zfast::FastRemoval removal(rows, cols, sink, threads);
    removal.readInput(src);
    removal.prepareRun();
    removal.run();
    removal.storeResult(src, diffuse);
}
