// The fast engine's room for per-pixel records: the label codes as bytes,
// what a step and a labelling read of a pixel (Cell, Diff), the recorded
// outcomes of its steps, and the measures on them. Part of the one
// compiled unit zFastRemoval.cpp; not a public header.
#ifndef ORVANEL_ZFASTRECORDS_H
#define ORVANEL_ZFASTRECORDS_H

#include <cmath>
#include <cstdint>

#include "pixel.h"
#include "zLog.h"

namespace zfast {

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
inline unsigned outcomeCode(Code o) { return o == kDiscontinuity ? kJump : (o == kUniform ? kClose : kReconcile); }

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

}  // namespace zfast

#endif
