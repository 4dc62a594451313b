// The logarithm in SIMD lanes (zLogSpanSse2) must give zLog's bits for
// every float: zLog itself is proven correctly rounded over all positive
// floats by tools/verify_log, so equality with it over all 2^32 bit
// patterns (both signs, zeros, subnormals, infinities, every NaN) is the
// same proof for the lanes. The check is exhaustive and shared out over a
// few threads; each pattern appears once in each lane position. The scalar
// span is checked on the patterns whose lanes take zLog's other paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "test_support.h"
#include "zLog.h"

namespace {

float patternAsFloat(std::uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

typedef void (*Span)(const float*, float*, std::size_t);

// Compares span(in) with zLog on the bit patterns [first, first + count),
// laid out so that neighbouring lanes hold unrelated values (a pattern and
// its mirror image), in place and out of place. Returns the first mismatch
// or 0 with *found false.
bool firstMismatch(Span span, std::uint64_t first, std::uint64_t count, std::uint32_t& bad) {
    const std::size_t block = 1 << 16;
    std::vector<float> in(block), out(block);
    for (std::uint64_t start = first; start < first + count; start += block) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block, first + count - start));
        for (std::size_t k = 0; k < n; ++k) {
            // Even slots from the front of the block, odd ones from its back.
            const std::size_t j = (k & 1) ? n - 1 - (k >> 1) : (k >> 1);
            in[k] = patternAsFloat(static_cast<std::uint32_t>(start + j));
        }
        span(in.data(), out.data(), n);
        for (std::size_t k = 0; k < n; ++k)
            if (bitsOf(out[k]) != bitsOf(zLog(in[k]))) {
                bad = bitsOf(in[k]);
                return true;
            }
        // In place, shifted by one lane.
        std::vector<float> same(in.begin() + 1, in.begin() + static_cast<std::ptrdiff_t>(n));
        span(same.data(), same.data(), same.size());
        for (std::size_t k = 0; k + 1 < n; ++k)
            if (bitsOf(same[k]) != bitsOf(zLog(in[k + 1]))) {
                bad = bitsOf(in[k + 1]);
                return true;
            }
    }
    return false;
}

bool allPatterns(Span span, std::uint32_t& bad) {
    const unsigned threads = std::max(1u, std::min(6u, std::thread::hardware_concurrency()));
    const std::uint64_t total = std::uint64_t(1) << 32;
    const std::uint64_t chunk = std::uint64_t(1) << 24;
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> failed{false};
    std::atomic<std::uint32_t> badBits{0};
    std::vector<std::thread> team;
    for (unsigned t = 0; t < threads; ++t)
        team.emplace_back([&] {
            for (;;) {
                const std::uint64_t start = next.fetch_add(chunk);
                if (start >= total || failed.load()) return;
                std::uint32_t b = 0;
                if (firstMismatch(span, start, chunk, b)) {
                    badBits.store(b);
                    failed.store(true);
                }
            }
        });
    for (std::thread& t : team) t.join();
    bad = badBits.load();
    return !failed.load();
}

TEST(LogSpan, ScalarSpanIsZLogOnEveryPathAndInPlace) {
    // Zeros, subnormals, 1 and its neighbours, the largest float, the
    // infinities, NaNs and negative numbers, next to main-path values.
    const std::uint32_t edges[] = {0x00000000u, 0x80000000u, 0x00000001u, 0x007fffffu, 0x00800000u,
                                   0x3f7fffffu, 0x3f800000u, 0x3f800001u, 0x7f7fffffu, 0x7f800000u,
                                   0xff800000u, 0x7fc00000u, 0xffc00001u, 0x7f800001u, 0xbf800000u};
    std::uint32_t bad = 0;
    for (std::uint32_t e : edges) EXPECT_FALSE(firstMismatch(&zLogSpan, e, 3, bad)) << std::hex << bad;
}

#if defined(ORVANEL_HAVE_LOG_SPAN_SSE2)
TEST(LogSpan, Sse2LanesGiveZLogsBitsForAllFloats) {
    std::uint32_t bad = 0;
    EXPECT_TRUE(allPatterns(&zLogSpanSse2, bad)) << "first mismatch at input bits 0x" << std::hex << bad;
}
#endif

}  // namespace
