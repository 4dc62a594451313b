#ifndef ORVANEL_PIXEL_H
#define ORVANEL_PIXEL_H

// One pixel of a grid, its label codes, and the chromaticity measures that
// the whole removal is built on.
//
// Every measure is single precision, evaluated one operation at a time in
// the order written: results are compared bit for bit across engines and
// machines, so the order of operations here is part of the method.

struct zPixelRec {
    float r = 0.0f;
    float g = 0.0f;
    float b = 0.0f;
    float label = 0.0f;  // a zPixelLabel code held as a whole-number float
    bool flag = false;   // carried along by every copy, otherwise unused
};

// The method's constants, in one place for every engine.
// Target maximum chromaticity of the specular-free image.
const float zFixedChromaticity = 0.6f;
// A pixel whose three components are all below this is dark.
const float zDarkLimit = 10.0f;
// Chromaticity jumps that mark a discontinuity, compared in single precision.
const float zJumpLimitR = 0.1f;
const float zJumpLimitG = 0.1f;
// Closeness of maximum chromaticities; the single-precision difference is
// widened and compared with this double.
const double zUniformLimit = 0.01;

enum zPixelLabel {
    Unlabelled = 0,
    CandidateX = 10,
    CandidateY = 11,
    Settled = 12,
    Discontinuity = 13,
    Uniform = 14,
    Dark = 15
};

inline float zSum(const zPixelRec& p) {
    float s = p.r + p.g;
    s = s + p.b;
    return s;
}

inline float zMaxComponent(const zPixelRec& p) {
    float m = p.r;
    if (p.g > m) m = p.g;
    if (p.b > m) m = p.b;
    return m;
}

inline float zMaxChromaticity(const zPixelRec& p) {
    if (zSum(p) == 0.0f) return 0.0f;
    return zMaxComponent(p) / zSum(p);
}

inline float zChromaticityR(const zPixelRec& p) {
    if (zSum(p) == 0.0f) return 0.0f;
    return p.r / zSum(p);
}

inline float zChromaticityG(const zPixelRec& p) {
    if (zSum(p) == 0.0f) return 0.0f;
    return p.g / zSum(p);
}

// The achromatic amount that, taken from all three components of a pixel
// with maximum chromaticity c, largest component m and sum t, would bring
// its maximum chromaticity to `target`. Engines that keep c, m and t up to
// date call this directly; the arithmetic is the same as zSpecularAmount's.
inline float zSpecularAmountOf(float c, float m, float t, float target) {
    float n = 3.0f * c;
    n = n - 1.0f;
    n = m * n;
    float d = 3.0f * target;
    d = d - 1.0f;
    d = c * d;
    float q = n / d;
    float s = t - q;
    s = s / 3.0f;
    return s;
}

// The achromatic amount that, taken from all three components of p, would
// bring its maximum chromaticity to `target`.
inline float zSpecularAmount(const zPixelRec& p, float target) {
    float c = zMaxChromaticity(p);
    float m = zMaxComponent(p);
    float t = zSum(p);
    return zSpecularAmountOf(c, m, t, target);
}

#endif
