#ifndef ORVANEL_ZDIGEST_H
#define ORVANEL_ZDIGEST_H

#include <cstddef>
#include <cstdint>
#include <cstring>

// The 64-bit FNV-1a hash: the digest the tests and benchmarks record for a
// result (over the bit patterns, so that -0.0f and 0.0f, or two NaNs,
// differ), and the short stand-in for a long file name in a temporary
// name. Not a cryptographic hash: it tells results apart, it does not
// resist someone who wants two inputs to collide.
struct zDigest {
    static const std::uint64_t zOffsetBasis = 14695981039346656037ull;
    static const std::uint64_t zPrime = 1099511628211ull;

    std::uint64_t h = zOffsetBasis;

    void zAdd(const void* data, std::size_t size) {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) {
            h ^= p[i];
            h *= zPrime;
        }
    }
    void zAddByte(unsigned char c) { zAdd(&c, 1); }
    // Least significant byte first on every machine, so that a recorded
    // digest does not depend on the byte order.
    void zAddWord(std::uint32_t w) {
        for (int i = 0; i < 4; ++i) zAddByte(static_cast<unsigned char>(w >> (8 * i)));
    }
    void zAddFloat(float v) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        zAddWord(bits);
    }
    void zAddText(const char* text, std::size_t size) { zAdd(text, size); }
};

#endif
