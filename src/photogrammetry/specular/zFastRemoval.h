#ifndef ORVANEL_ZFASTREMOVAL_H
#define ORVANEL_ZFASTREMOVAL_H

#include "zHighlightRemoval.h"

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

// The threads that `threads` = 0 stands for: as many as each gain about
// 15 % or more on an image of this size (1 below 120,000 pixels, 2 below
// 1.5 million, 3 above), never more than the machine's hardware threads.
int zFastAutomaticThreads(int rows, int cols);

#endif
