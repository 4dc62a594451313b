#ifndef ORVANEL_ZHIGHLIGHTREMOVAL_H
#define ORVANEL_ZHIGHLIGHTREMOVAL_H

#include <exception>

#include "zGlobal.h"

// Thrown by an engine when its sink asks it to stop (zCancelRequested).
// The removal ends at once without touching the result grid; the input
// grid keeps the dark marks the first stage gave it. It is the core's own
// type, so that a front end can tell a stop it asked for from a failure.
class zRemovalCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "the removal was cancelled"; }
};

// Where the removal's side output goes: the threshold trace, the per-pass
// progress and the specular-free image. The default writes the trace to
// standard output and saves "specular_free.ppm" in the current directory;
// front ends that must not (a command-line tool writing only what it was
// asked to, a Python binding) pass their own.
class zRemovalSink {
public:
    virtual ~zRemovalSink() = default;
    // A piece of the trace: "*", ".", or ": %f\n" after each pass.
    virtual void zTrace(const char* text);
    // Called after threshold pass `pass` (1-based) of `passes` has ended.
    virtual void zPassDone(int pass, int passes);
    // Called once with the finished specular-free image.
    virtual void zSpecularFree(zGrid& sf);
    // Asked on the calling thread before every sweep and between the
    // stages before the first pass; true makes the engine throw
    // zRemovalCancelled there. A front end answers it from a flag set by
    // a signal handler, or from its host's own interrupt check. The
    // default never cancels.
    virtual bool zCancelRequested();
};

// Throws zRemovalCancelled when `sink` asks for it; the engines' one check.
inline void zStopIfCancelled(zRemovalSink& sink) {
    if (sink.zCancelRequested()) throw zRemovalCancelled();
}

// The literal engine: every step as the method states it, through the
// checked accessors, measures recomputed at each use. It is the reference
// that every faster path is tested against bit for bit; keep it plain.
//
// Constructing an object performs the whole removal of `src` into
// `diffuse`; the object holds nothing afterwards.
class zHighlightRemoval {
public:
    static constexpr int zPassCount = 51;

    zHighlightRemoval(zGrid& src, zGrid& diffuse);
    zHighlightRemoval(zGrid& src, zGrid& diffuse, zRemovalSink& sink);
    virtual ~zHighlightRemoval() = default;

    int zRemoveHighlights(zGrid& src, zGrid& diffuse);
    int zRemoveHighlights(zGrid& src, zGrid& diffuse, zRemovalSink& sink);

    // Fills `sf` with the specular-free image of `src` and marks the dark
    // pixels of `src`.
    int zMakeSpecularFree(zGrid& src, zGrid& sf);
    int zMakeSpecularFree(zGrid& src, zGrid& sf, zRemovalSink& sink);

    // Labels the inner pixels of `img`; returns the number of candidates.
    int zLabelCandidates(zGrid& img, const zGrid& sf, float thr);

    // Removes an achromatic amount from `px` so that its maximum
    // chromaticity becomes `target`; refused (px unchanged) when a component
    // would end at or below zero.
    int zShiftToChromaticity(zPixelRec& px, float target);

    // One raster pass reconciling candidates with their neighbours.
    int zSweep(zGrid& img);

    int zClearLabels(zGrid& img);

    int zRunThreshold(zGrid& img, const zGrid& sf, float thr);
    int zRunThreshold(zGrid& img, const zGrid& sf, float thr, zRemovalSink& sink);

private:
    int zReconcile(zGrid& img, int y, int x, int ny, int nx, float nR, float nG, float cR, float cG);
};

// The specular-free stage without its side output: fills `sf` with the
// specular-free image of `src` and marks the dark pixels of `src`. Every
// engine starts with it; the caller hands `sf` to its sink.
int zSpecularFreeImage(zGrid& src, zGrid& sf);

// The same for rows y0 .. y1-1 of an `sf` already allocated at the size of
// `src`; each pixel's result depends on that pixel alone, so that disjoint
// row ranges can be filled by different threads.
void zSpecularFreeRows(zGrid& src, zGrid& sf, int y0, int y1);

// The log differential between two pixels of a grid: the natural logarithm
// of the absolute difference of their sums, single precision.
float zLogDifferential(const zGrid& g, int ay, int ax, int by, int bx);

#endif
