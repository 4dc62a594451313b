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
#include <cstdio>
#include <memory>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "zEngines.h"  // zUsableThreads
#include "zFastSweep.h"

namespace zfast {
namespace {

class FastRemoval : private Sweep {
public:
    FastRemoval(zGrid& src, zGrid& diffuse, zRemovalSink& output, int threads)
        : Sweep(src.zGetMaxY(), src.zGetMaxX()), sink(output) {
        int wanted = threads > 0 ? threads : zFastAutomaticThreads(H, W);
        // Rows are the unit of work; more threads than swept rows would idle.
        if (wanted > H - 1) wanted = std::max(1, H - 1);
        if (wanted > 256) wanted = 256;
        tallies.resize(static_cast<std::size_t>(wanted));
        for (Tally& t : tallies) {
            t.allocateNeed(wpr + 1);
        }
        {
            Team team(wanted);
            T = team.members();
            // Tall strips: every row handed from one thread to the next
            // moves the cache lines of two rows' cells, labels and bits
            // between cores (each row's steps write the row below, and its
            // relabelling reads both neighbours), which on the development
            // machine costs more than the overlap of short strips gains.
            // Measured on the four real photos on two threads, strips of 64
            // rows took 10-25% less time than strips of 16 (and of three
            // quarters of a row's words before that); 48 to 128 rows were
            // alike. The overlap left is the relabelling of a strip beside
            // the sweep of the next. At least two strips per thread, so
            // that small images still share the work.
            strip = T == 1 ? 1 : std::max(1, std::min(kMaxStrip, (H - 1) / (2 * T)));

            // The setup touches every pixel several times and takes as many
            // logarithms as a few sweeps: the team shares it out by rows. The
            // specular-free image's log differentials go through an array of
            // their own, so that the image is released before the cells are
            // made: the image and the cells at once would be the run's peak.
            zGrid sf;
            sf.zAllocate(H, W);
            team.run([&](int member) { specularFreeRows(member, src, sf); });
            sink.zSpecularFree(sf);
            zStopIfCancelled(sink);
            std::unique_ptr<float[]> logs = allocateArray<float>(2 * n);
            team.run([&](int member) { setupLogsRows(member, sf, logs.get()); });
            sf.zRelease();

            // Allocated here, cleared by the job below, each thread its own
            // rows: the first touch of fresh memory costs a page fault.
            allocate();
            progress.allocate(H);
            team.run([&](int member) { setupCellRows(member, src, logs.get()); });
            logs.reset();
            // The differences read the cells of the row below, which the
            // previous job finished.
            team.run([this](int member) { setupDifferenceRows(member); });

            run(team);
        }

        // The result is the working image with its labels; the flags, which
        // nothing changes, come with the copy of the input. Only the colours
        // and labels are left to copy out: release the rest first, so that
        // the result grid does not add to the peak.
        releaseAllButResult();
        progress.release();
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
                progress.nextSweep();
                for (Tally& k : tallies) {
                    k.first = 0;
                    k.found = 0;
                }
                // The pass's first labelling runs inside its first sweep,
                // each row just before the sweep reaches it.
                team.run([this](int member) { sweep(member); });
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
        team.run([this](int member) { clear(member); });
    }

    zRemovalSink& sink;
};

}  // namespace
}  // namespace zfast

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
    zfast::FastRemoval removal(src, diffuse, sink, threads);
}
