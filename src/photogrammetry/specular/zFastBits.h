// The fast engine's room for bit rows: one bit per pixel, rows padded to
// whole 64-bit words, and the operations on them. Part of the one compiled
// unit zFastRemoval.cpp; not a public header.
#ifndef ORVANEL_ZFASTBITS_H
#define ORVANEL_ZFASTBITS_H

#include <cstddef>
#include <cstdint>

namespace zfast {

inline void setBit(std::uint64_t* row, int x) { row[x >> 6] |= std::uint64_t(1) << (x & 63); }
inline void clearBit(std::uint64_t* row, int x) { row[x >> 6] &= ~(std::uint64_t(1) << (x & 63)); }
inline bool getBit(const std::uint64_t* row, int x) { return (row[x >> 6] >> (x & 63)) & 1u; }

// Without the instruction (the baseline x86-64 has none), the compiler's
// builtin would be a library call; this is a handful of operations.
inline int popcount(std::uint64_t v) {
    v = v - ((v >> 1) & 0x5555555555555555ull);
    v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
    v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<int>((v * 0x0101010101010101ull) >> 56);
}

// The candidates of a row, counted after each of its labellings. Where the
// processor has the instruction (nearly every x86-64 made since 2008), a
// version compiled for it; the choice is made once, at run time.
inline long long countBitsPortable(const std::uint64_t* p, std::size_t count) {
    long long n = 0;
    for (std::size_t k = 0; k < count; ++k) n += popcount(p[k]);
    return n;
}

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
__attribute__((target("popcnt"))) inline long long countBitsPopcnt(const std::uint64_t* p, std::size_t count) {
    long long n = 0;
    for (std::size_t k = 0; k < count; ++k) n += __builtin_popcountll(p[k]);
    return n;
}

inline long long countBits(const std::uint64_t* p, std::size_t count) {
    static const bool hardware = __builtin_cpu_supports("popcnt");
    return hardware ? countBitsPopcnt(p, count) : countBitsPortable(p, count);
}
#else
inline long long countBits(const std::uint64_t* p, std::size_t count) { return countBitsPortable(p, count); }
#endif

inline int lowestBit(std::uint64_t v) {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_ctzll(v);
#else
    int n = 0;
    while (!(v & 1u)) {
        v >>= 1;
        ++n;
    }
    return n;
#endif
}

inline void prefetch(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
}

}  // namespace zfast

#endif
