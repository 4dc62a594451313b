/*
 * Removes highlights by repeatedly comparing a working copy of the image with a specular-free
 * version of it. The first stage builds that version and marks dark pixels in the source, so the
 * working copy must be taken afterwards to inherit the marks. Each threshold pass then alternates
 * labelling and sweeping: labelling picks pixels whose log differentials disagree between the two
 * grids, and the sweep shifts colours in place until the candidate count stops falling. Pixel
 * labels are the only state carried between these steps.
 */
#include "zHighlightRemoval.h"

#include <cmath>
#include <cstdio>

#include "zLog.h"

// fputs adds no newline, so the marks of one pass build a single line, such as "*..: 0.490000" for
// a first pass of two sweeps.
void zRemovalSink::zTrace(const char* text) { std::fputs(text, stdout); }

void zRemovalSink::zPassDone(int, int) {}

bool zRemovalSink::zCancelRequested() { return false; }

void zRemovalSink::zSpecularFree(zGrid& sf) { sf.zSavePPM("specular_free.ppm"); }

float zLogDifferential(const zGrid& g, int ay, int ax, int by, int bx) {
    float diff = zSum(g.zAt(ay, ax)) - zSum(g.zAt(by, bx));
    return zLog(std::fabs(diff));
}

zHighlightRemoval::zHighlightRemoval(zGrid& src, zGrid& diffuse) { zRemoveHighlights(src, diffuse); }

zHighlightRemoval::zHighlightRemoval(zGrid& src, zGrid& diffuse, zRemovalSink& sink) {
    zRemoveHighlights(src, diffuse, sink);
}

int zHighlightRemoval::zMakeSpecularFree(zGrid& src, zGrid& sf) {
    zRemovalSink sink;  // standard output and "specular_free.ppm"
    return zMakeSpecularFree(src, sf, sink);
}

int zHighlightRemoval::zMakeSpecularFree(zGrid& src, zGrid& sf, zRemovalSink& sink) {
    zSpecularFreeImage(src, sf);
    // The sink gets the very grid that labelling later compares against, so a change it makes
    // there would alter the result.
    sink.zSpecularFree(sf);
    return 0;
}

int zSpecularFreeImage(zGrid& src, zGrid& sf) {
    // Allocation empties sf first, so sf must be a different grid from src.
    sf.zAllocate(src.zGetMaxY(), src.zGetMaxX());
    zSpecularFreeRows(src, sf, 0, src.zGetMaxY());
    return 0;
}

void zSpecularFreeRows(zGrid& src, zGrid& sf, int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
        for (int x = 0; x < src.zGetMaxX(); ++x) {
            // Copied before the dark test, so the Dark mark is set in src alone and a dark pixel
            // keeps its colour in sf.
            sf.zAt(y, x) = src.zAt(y, x);
            zPixelRec& px = src.zAt(y, x);
            if (px.r < zDarkLimit && px.b < zDarkLimit && px.g < zDarkLimit) {
                px.label = Dark;
                continue;
            }
            float s = zSpecularAmount(px, zFixedChromaticity);
            float r = px.r - s;
            float g = px.g - s;
            float b = px.b - s;
            if (r < 0.0f) r = 0.0f;
            if (r > 255.0f) r = 255.0f;
            if (g < 0.0f) g = 0.0f;
            if (g > 255.0f) g = 255.0f;
            if (b < 0.0f) b = 0.0f;
            if (b > 255.0f) b = 255.0f;
            zPixelRec& out = sf.zAt(y, x);
            out.r = r;
            out.g = g;
            out.b = b;
        }
    }
}

// Only inner pixels are visited, which keeps the x + 1 and y + 1 reads in range. Discontinuity and
// Uniform are skipped and so last until zClearLabels, while Settled pixels are tested again each
// time. The x direction wins when both exceed thr, and a NaN difference fails both tests and ends
// as Settled.
int zHighlightRemoval::zLabelCandidates(zGrid& img, const zGrid& sf, float thr) {
    int count = 0;
    for (int y = 1; y <= img.zGetMaxY() - 2; ++y) {
        for (int x = 1; x <= img.zGetMaxX() - 2; ++x) {
            zPixelRec& px = img.zAt(y, x);
            int label = static_cast<int>(px.label);
            if (label == Discontinuity || label == Uniform || label == Dark) continue;
            float ex = std::fabs(zLogDifferential(img, y, x + 1, y, x) - zLogDifferential(sf, y, x + 1, y, x));
            float ey = std::fabs(zLogDifferential(img, y + 1, x, y, x) - zLogDifferential(sf, y + 1, x, y, x));
            if (ex > thr) {
                px.label = CandidateX;
                count = count + 1;
            } else if (ey > thr) {
                px.label = CandidateY;
                count = count + 1;
            } else {
                px.label = Settled;
            }
        }
    }
    return count;
}

int zHighlightRemoval::zShiftToChromaticity(zPixelRec& px, float target) {
    // A pixel with a zero sum (an all-zero dark neighbour) has no
    // chromaticity to shift; its amount would be 0/0 and write NaN.
    if (zSum(px) == 0.0f) return 0;
    float s = zSpecularAmount(px, target);
    float r = px.r - s;
    float g = px.g - s;
    float b = px.b - s;
    // All three results are checked before any is stored, so a refused shift never leaves a
    // half-changed pixel.
    if (r <= 0.0f || g <= 0.0f || b <= 0.0f) return 0;
    px.b = b;
    px.g = g;
    px.r = r;
    return 0;
}

// Steps shared by both directions of the sweep: reconcile (y, x) with its
// neighbour (ny, nx), whose chromaticities nR, nG were read at the start of
// this visit together with the pixel's own cR, cG.
int zHighlightRemoval::zReconcile(zGrid& img, int y, int x, int ny, int nx, float nR, float nG, float cR, float cG) {
    // Both chromaticities must jump for a discontinuity; a jump in one alone goes on to the
    // closeness test.
    if (std::fabs(nR - cR) > zJumpLimitR && std::fabs(nG - cG) > zJumpLimitG) {
        img.zAt(y, x).label = Discontinuity;
        return 0;
    }
    float closeness = std::fabs(zMaxChromaticity(img.zAt(y, x)) - zMaxChromaticity(img.zAt(ny, nx)));
    if (static_cast<double>(closeness) < zUniformLimit) {
        img.zAt(y, x).label = Uniform;
        return 0;
    }
    // The pixel with the lower maximum chromaticity is shifted up to the higher one. Both become
    // Settled even if the shift was refused, and the neighbour's previous label is overwritten
    // whatever it was.
    if (zMaxChromaticity(img.zAt(ny, nx)) > zMaxChromaticity(img.zAt(y, x)))
        zShiftToChromaticity(img.zAt(y, x), zMaxChromaticity(img.zAt(ny, nx)));
    else zShiftToChromaticity(img.zAt(ny, nx), zMaxChromaticity(img.zAt(y, x)));
    img.zAt(y, x).label = Settled;
    img.zAt(ny, nx).label = Settled;
    return 0;
}

// Works in place, so later visits see colours and labels changed by earlier ones. A neighbour just
// made Settled is therefore passed over when its turn comes in the same sweep.
int zHighlightRemoval::zSweep(zGrid& img) {
    for (int y = 0; y <= img.zGetMaxY() - 2; ++y) {
        for (int x = 0; x <= img.zGetMaxX() - 2; ++x) {
            if (img.zAt(y, x).label == Dark) continue;
            float cR = zChromaticityR(img.zAt(y, x));
            float cG = zChromaticityG(img.zAt(y, x));
            float rR = zChromaticityR(img.zAt(y, x + 1));
            float rG = zChromaticityG(img.zAt(y, x + 1));
            float dR = zChromaticityR(img.zAt(y + 1, x));
            float dG = zChromaticityG(img.zAt(y + 1, x));
            if (img.zAt(y, x).label == CandidateX) zReconcile(img, y, x, y, x + 1, rR, rG, cR, cG);
            // zReconcile never leaves a candidate label on the pixel, so a visit that handled
            // CandidateX cannot also enter here.
            if (img.zAt(y, x).label == CandidateY) zReconcile(img, y, x, y + 1, x, dR, dG, cR, cG);
        }
    }
    return 0;
}

int zHighlightRemoval::zClearLabels(zGrid& img) {
    for (int y = 0; y < img.zGetMaxY(); ++y)
        for (int x = 0; x < img.zGetMaxX(); ++x)
            if (img.zAt(y, x).label != Dark) img.zAt(y, x).label = Unlabelled;
    return 0;
}

int zHighlightRemoval::zRunThreshold(zGrid& img, const zGrid& sf, float thr) {
    zRemovalSink sink;  // standard output and "specular_free.ppm"
    return zRunThreshold(img, sf, thr, sink);
}

int zHighlightRemoval::zRunThreshold(zGrid& img, const zGrid& sf, float thr, zRemovalSink& sink) {
    int previous = zLabelCandidates(img, sf, thr);
    for (;;) {
        zStopIfCancelled(sink);
        sink.zTrace(".");
        zSweep(img);
        int current = zLabelCandidates(img, sf, thr);
        // Going on only while the count strictly falls guarantees an end. Counts of 40, 25, 25
        // give two sweeps, and even a starting count of 0 gets one.
        if (current >= previous) break;
        previous = current;
    }
    // Gives pixels held as Discontinuity or Uniform a fresh start at the next threshold.
    zClearLabels(img);
    return 0;
}

int zHighlightRemoval::zRemoveHighlights(zGrid& src, zGrid& diffuse) {
    zRemovalSink sink;  // standard output and "specular_free.ppm"
    return zRemoveHighlights(src, diffuse, sink);
}

int zHighlightRemoval::zRemoveHighlights(zGrid& src, zGrid& diffuse, zRemovalSink& sink) {
    zGrid sf;
    zMakeSpecularFree(src, sf, sink);
    zStopIfCancelled(sink);
    zGrid w;
    w.zCopy(src);
    // The threshold and its step are held in single precision: that is what
    // makes the schedule 51 passes (0.5 down to about 1.94e-7).
    float thr = 0.5f;
    int pass = 0;
    while (static_cast<double>(thr) >= 0.0) {
        sink.zTrace("*");
        zRunThreshold(w, sf, thr, sink);
        // Lowered before the trace line is formatted, so each line shows the next threshold: the
        // pass run at 0.5 prints 0.490000.
        thr = thr - 0.01f;
        char line[64];
        std::snprintf(line, sizeof line, ": %f\n", static_cast<double>(thr));
        sink.zTrace(line);
        pass = pass + 1;
        sink.zPassDone(pass, zPassCount);
    }
    // The result is written only here, so a cancellation thrown during the passes leaves diffuse
    // as it was.
    diffuse.zCopy(w);
    return 0;
}
