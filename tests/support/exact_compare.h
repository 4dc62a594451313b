#ifndef ORVANEL_EXACT_COMPARE_H
#define ORVANEL_EXACT_COMPARE_H

// Results are compared bit for bit, never within a tolerance: a float is
// compared through its bit pattern, so that signed zeros and NaN payloads
// count and NaN equals itself. No dependency on the core, so that the
// image-library tests and fuzz targets use the same helpers.

#include <cstdint>
#include <cstring>

inline std::uint32_t bitsOf(float v) {
    std::uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

inline float floatOf(std::uint32_t u) {
    float v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

inline bool sameBits(float a, float b) { return bitsOf(a) == bitsOf(b); }

#endif
