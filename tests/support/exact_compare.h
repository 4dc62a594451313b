#ifndef ORVANEL_EXACT_COMPARE_H
#define ORVANEL_EXACT_COMPARE_H

// Results are compared bit for bit, never within a tolerance: a float is
// compared through its bit pattern, so that signed zeros and NaN payloads
// count and NaN equals itself. No dependency on the core, so that the
// image-library tests and fuzz targets use the same helpers.

#include <cstdint>
#include <cstring>

// std::bit_cast, which C++17 lacks.
template <class To, class From>
inline To bitCast(const From& from) {
    static_assert(sizeof(To) == sizeof(From), "a bit cast keeps the size");
    To to;
    std::memcpy(&to, &from, sizeof to);
    return to;
}

inline std::uint32_t bitsOf(float v) { return bitCast<std::uint32_t>(v); }
inline float floatOf(std::uint32_t u) { return bitCast<float>(u); }

inline bool sameBits(float a, float b) { return bitsOf(a) == bitsOf(b); }

#endif
