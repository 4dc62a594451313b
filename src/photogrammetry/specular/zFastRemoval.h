#ifndef ORVANEL_ZFASTREMOVAL_H
#define ORVANEL_ZFASTREMOVAL_H

#include <memory>

#include "zHighlightRemoval.h"
#include "zImageView.h"

// The fast engine: for every input, exactly what the literal engine gives
// (the result grid's colours and labels, the specular-free image handed to
// the sink, the trace with its dots), in a small fraction of the time.
//
// How it stays exact while doing less:
//  - Measures that the literal engine recomputes at each use (chromaticities,
//    the specular-free image's log differentials, the working image's log
//    differentials against them) are kept per pixel and recomputed only
//    when a colour they depend on changes. The values are the same bits,
//    because they are computed by the same expressions.
//  - A labelling after a sweep looks only at the pixels the sweep touched:
//    every other pixel would get the label it already has.
//  - A sweep visits only the pixels that the labelling made candidates;
//    every other pixel is passed over by the literal sweep too.
//  - Outcomes that leave the colours alone are applied by the labelling in
//    advance, and a step refused on unchanged colours is not worked out
//    again; either is taken back the moment a colour it read changes.
//  - On several threads the sweep runs as a wavefront: the step at (y, x)
//    reads and writes only (y, x), (y, x+1) and (y+1, x) (and takes back
//    an outcome at (y+1, x-1)), so row y+1 may work on a stretch of columns
//    once row y is past it. Each row's labelling follows once the rows
//    that can change it are finished.
//
//  - The labellings and the setup's logarithms run in SSE2 lanes where the
//    build targets SSE2, each kernel giving the bits of its scalar twin;
//    ORVANEL_SIMD=off in the environment (or the build option
//    ORVANEL_SIMD=OFF) runs the scalar twins.
//
// `threads` is the number of threads to use; 0 means the number that
// pays for the image's size (zFastAutomaticThreads). Where other programs
// keep some of them from running, the sweeps go on with fewer. Memory:
// below the literal engine's peak on the same image. Images with fewer
// than three rows or columns, and images of three columns, where the
// engine's costs per row would be shared by too few pixels, are run
// without it (see the entry point).
void zFastRemoveHighlights(zGrid& src, zGrid& diffuse, zRemovalSink& sink, int threads);

// The fast engine on an image the caller holds, read and written through
// strided views (any layout zImageView describes), with no grid of the
// caller's beside the engine's own records. It runs in three steps, so
// that the caller can decide between them what to keep:
//
//   zFastViewRemoval removal(input, sink, threads);  // reads the input
//   // ... the input is not read again: it may be released or overwritten
//   removal.zRun();                 // the 51 threshold passes
//   removal.zStoreResult(result);   // the diffuse image; the engine's
//                                   // storage is released
//
// The colours, the specular-free image handed to the sink (once, by the
// constructor but for the shapes below), the trace and the progress are the grid entry's bits for
// the same input; the view carries no labels, so the dark marks are told
// only as zAllDark(). `result` has the input's rows and columns and may be
// the input's own memory. Memory: the cells and labels (33 bytes a pixel)
// from the constructor on (and, while it reads, the specular-free image
// of 20 bytes a pixel before them), about 44 during zRun, 33 again from
// its return until zStoreResult, which releases them: a caller that
// allocates its result between the two adds only the result to the 33.
// An image of a shape the grid entry runs without the engine (fewer than
// three rows or columns, or three columns) is copied into a grid by the
// constructor and handed to the grid entry by zRun, which then gives the
// specular-free image to the sink, and the literal engine's trace where
// that runs: the same bits as the grid entry, by the grid entry itself.
// A cancellation (zRemovalCancelled) leaves the object to be destroyed.
class zFastViewRemoval {
public:
    zFastViewRemoval(const zImageView& input, zRemovalSink& sink, int threads);
    ~zFastViewRemoval();
    zFastViewRemoval(const zFastViewRemoval&) = delete;
    zFastViewRemoval& operator=(const zFastViewRemoval&) = delete;

    void zRun();
    void zStoreResult(const zImageView& result);
    // Every pixel of the input is dark (all three samples below the dark
    // limit): the result is then the input itself.
    bool zAllDark() const { return allDark; }

private:
    struct Stages;
    std::unique_ptr<Stages> stages;
    int rows = 0, cols = 0;
    bool ran = false;
    bool allDark = false;
};

// The three steps in one call, for a caller that keeps its input anyway.
void zFastRemoveHighlights(const zImageView& input, const zImageView& result, zRemovalSink& sink, int threads);

// The threads that `threads` = 0 stands for: as many as each gain about
// 15 % or more on an image of this size (1 below 120,000 pixels, 2 below
// 1.5 million, 3 above), never more than the machine's hardware threads.
int zFastAutomaticThreads(int rows, int cols);

#endif
