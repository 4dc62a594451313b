// zLog must return the correctly rounded float logarithm for every input.
// The exhaustive proof is tools/verify_log (MPFR, minutes); these tests are
// the quick guard: special values, inputs whose logarithm lies closest to a
// rounding midpoint (expected results printed once by MPFR with
// `tools/log_tables/gen_log_tables --values HEX...`), and sweeps checked
// against an independent double-double reference defined below.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "exact_compare.h"  // bitsOf, floatOf
#include "zLog.h"

namespace {

std::string hex(std::uint32_t u) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(u));
    return buf;
}

::testing::AssertionResult logIs(std::uint32_t in, std::uint32_t want) {
    const std::uint32_t got = bitsOf(zLog(floatOf(in)));
    if (got == want) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "zLog(" << hex(in) << " = " << floatOf(in) << ") gave " << hex(got) << " ("
                                         << floatOf(got) << "), expected " << hex(want) << " (" << floatOf(want) << ")";
}

struct Case {
    std::uint32_t in;
    std::uint32_t out;  // correctly rounded log, from MPFR
};

// ---------------------------------------------------------------------------
// Reference: log(x) in double-double arithmetic (about 100 correct bits) by
// the atanh series, with no table and no shared constants, so a fault in
// zLog's table, reduction or polynomial cannot hide in it.
//   x = 2^e * m, m in [1/sqrt2, sqrt2),  log m = 2 atanh(s),  s = (m-1)/(m+1).
// Relies on exact IEEE double operations (no FMA contraction), as the
// project builds with.
struct DD {
    double hi, lo;
};
DD fastTwoSum(double a, double b) {
    const double s = a + b;
    return {s, b - (s - a)};
}
DD twoSum(double a, double b) {
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}
void veltkamp(double a, double& h, double& l) {
    const double c = 134217729.0 * a;  // 2^27 + 1
    h = c - (c - a);
    l = a - h;
}
DD twoProd(double a, double b) {
    const double p = a * b;
    double ah, al, bh, bl;
    veltkamp(a, ah, al);
    veltkamp(b, bh, bl);
    return {p, ((ah * bh - p) + ah * bl + al * bh) + al * bl};
}
DD add(DD a, DD b) {
    DD s = twoSum(a.hi, b.hi);
    const DD t = twoSum(a.lo, b.lo);
    s = fastTwoSum(s.hi, s.lo + t.hi);
    return fastTwoSum(s.hi, s.lo + t.lo);
}
DD mul(DD a, DD b) {
    const DD p = twoProd(a.hi, b.hi);
    return fastTwoSum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}
DD div(DD a, double b) {
    const double q1 = a.hi / b;
    const DD p = twoProd(q1, b);
    const double q2 = (((a.hi - p.hi) - p.lo) + a.lo) / b;
    return fastTwoSum(q1, q2);
}

DD referenceLog(float xf) {
    int e;
    double m = std::frexp(static_cast<double>(xf), &e);  // exact, m in [0.5, 1)
    if (m < 0.70710678118654752) {
        m *= 2;
        --e;
    }
    const DD s = div(DD{m - 1.0, 0.0}, m + 1.0);  // m - 1 and m + 1 are exact
    const DD s2 = mul(s, s);                      // s^2 <= 0.0295
    DD term = s, sum = s;
    for (int k = 1; k <= 24; ++k) {  // 0.0295^24 < 2^-120
        term = mul(term, s2);
        sum = add(sum, div(term, 2.0 * k + 1.0));
    }
    const DD logM{2 * sum.hi, 2 * sum.lo};
    // log(2) to 106 bits, the standard double-double split.
    const double ln2Hi = 0x1.62e42fefa39efp-1, ln2Lo = 0x1.abc9e3b39803fp-56;
    const double de = e;
    const DD eLn2 = add(twoProd(de, ln2Hi), DD{de * ln2Lo, 0.0});
    return add(eLn2, logM);
}

// Rounds the reference to the nearest float. Fails if the reference lies
// within 2^-40 float ulps of a midpoint, where its own error could matter:
// the exhaustive search found no input closer than about 2^-34 ulps.
::testing::AssertionResult referenceBits(float x, std::uint32_t& out) {
    const DD v = referenceLog(x);
    const float f = static_cast<float>(v.hi);
    const double fd = f;
    const double diff = (v.hi - fd) + v.lo;  // v - f
    if (diff == 0.0) {
        out = bitsOf(f);
        return ::testing::AssertionSuccess();
    }
    const float g =
        std::nextafter(f, diff > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity());
    const double halfGap = std::fabs((static_cast<double>(g) - fd) / 2);
    if (std::fabs(std::fabs(diff) - halfGap) < halfGap * 0x1p-39)
        return ::testing::AssertionFailure() << "reference cannot decide log(" << hex(bitsOf(x)) << ")";
    out = bitsOf(std::fabs(diff) < halfGap ? f : g);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult matchesReference(std::uint32_t in) {
    std::uint32_t want = 0;
    const ::testing::AssertionResult decided = referenceBits(floatOf(in), want);
    if (!decided) return decided;
    return logIs(in, want);
}

// ---------------------------------------------------------------------------
// Values with a fixed, exact meaning, and the ends of every input range.
const Case kMpfrBoundaryCases[] = {
    // zLog(+-0) = -inf, zLog(+inf) = +inf, zLog(1) = +0 (not -0).
    {0x00000000u, 0xff800000u},
    {0x80000000u, 0xff800000u},
    {0x7f800000u, 0x7f800000u},
    {0x3f800000u, 0x00000000u},
    // Subnormals: smallest, next ones, a power of two inside, largest.
    {0x00000001u, 0xc2ce8ed0u},  // log(0x1p-149) = -0x1.9d1dap+6
    {0x00000002u, 0xc2cd2becu},  // log(0x1p-148) = -0x1.9a57d8p+6
    {0x00000003u, 0xc2cc5c53u},  // log(0x1.8p-148) = -0x1.98b8a6p+6
    {0x00400000u, 0xc2b00f34u},  // log(0x1p-127) = -0x1.601e68p+6
    {0x007fffffu, 0xc2aeac50u},  // log(0x1.fffffcp-127) = -0x1.5d58ap+6
    // Smallest normals.
    {0x00800000u, 0xc2aeac50u},  // log(0x1p-126) = -0x1.5d58ap+6
    {0x00800001u, 0xc2aeac50u},  // log(0x1.000002p-126) = -0x1.5d58ap+6
    // Around 1: the tiniest results of either sign.
    {0x3f800001u, 0x33ffffffu},  // log(0x1.000002p+0) = 0x1.fffffep-24
    {0x3f7fffffu, 0xb3800000u},  // log(0x1.fffffep-1) = -0x1p-24
    // Powers of two and e.
    {0x3f000000u, 0xbf317218u},  // log(0x1p-1) = -0x1.62e43p-1
    {0x40000000u, 0x3f317218u},  // log(0x1p+1) = 0x1.62e43p-1
    {0x402df854u, 0x3f7fffffu},  // log(0x1.5bf0a8p+1) = 0x1.fffffep-1
    {0x7f000000u, 0x42b00f34u},  // log(0x1p+127) = 0x1.601e68p+6
    // Largest finite.
    {0x7f7fffffu, 0x42b17218u},  // log(0x1.fffffep+127) = 0x1.62e43p+6
};

// The inputs whose exact logarithm comes closest to a float midpoint, from
// `verify_log --hardest 24` over all positive floats and over [0.97, 1.06].
// For six of them (0x1f116ab8, 0x3c413d3a, 0x41178feb, 0x4c5d65a5,
// 0x65d890d3, 0x6f31a8ec) zLog's double result lands exactly on the
// midpoint, and all but the first round the wrong way if the rounding error
// of its final addition is ignored.
const Case kMpfrHardCases[] = {
    {0x65d890d3u, 0x4254d1f9u},  // log(0x1.b121a6p+76) = 0x1.a9a3f2p+5
    {0x4c5d65a5u, 0x418f034bu},  // log(0x1.bacb4ap+25) = 0x1.1e0696p+4
    {0x4d604ebeu, 0x419a352cu},  // log(0x1.c09d7cp+27) = 0x1.346a58p+4
    {0x41178febu, 0x400fe5e7u},  // log(0x1.2f1fd6p+3) = 0x1.1fcbcep+1
    {0x1f116ab8u, 0xc233b53eu},  // log(0x1.22d57p-65) = -0x1.676a7cp+5
    {0x66a8c860u, 0x42595e46u},  // log(0x1.5190cp+78) = 0x1.b2bc8cp+5
    {0x3c413d3au, 0xc08e158fu},  // log(0x1.827a74p-7) = -0x1.1c2b1ep+2
    {0x6f31a8ecu, 0x42845a89u},  // log(0x1.6351d8p+95) = 0x1.08b512p+6
    {0x38dcbe38u, 0xc1128ba4u},  // log(0x1.b97c7p-14) = -0x1.251748p+3
    {0x4665a9a6u, 0x41198725u},  // log(0x1.cb534cp+13) = 0x1.330e4ap+3
    {0x5ee8984eu, 0x422e4a21u},  // log(0x1.d1309cp+62) = 0x1.5c9442p+5
    {0x3bf86ef0u, 0xc09c399eu},  // log(0x1.f0ddep-8) = -0x1.38733cp+2
    {0x79e7ec37u, 0x42a1ffb7u},  // log(0x1.cfd86ep+116) = 0x1.43ff6ep+6
    {0x0dc8bba4u, 0xc289bac4u},  // log(0x1.917748p-100) = -0x1.137588p+6
    {0x2c4c24b7u, 0xc1d48710u},  // log(0x1.98496ep-39) = -0x1.a90e2p+4
    {0x111c87f8u, 0xc28085dfu},  // log(0x1.390ffp-93) = -0x1.010bbep+6
    {0x1a8446cbu, 0xc24d0a45u},  // log(0x1.088d96p-74) = -0x1.9a148ap+5
    {0x464d5b2bu, 0x4117bcf1u},  // log(0x1.9ab656p+13) = 0x1.2f79e2p+3
    {0x66abbd63u, 0x4259700eu},  // log(0x1.577ac6p+78) = 0x1.b2e01cp+5
    {0x2e492984u, 0xc1be76eeu},  // log(0x1.925308p-35) = -0x1.7cedep+4
    {0x4e85f412u, 0x41a6b811u},  // log(0x1.0be824p+30) = 0x1.4d7022p+4
    {0x29fd22f8u, 0xc1ee8859u},  // log(0x1.fa45fp-44) = -0x1.dd10b2p+4
    {0x28e3fa26u, 0xc1fa75e0u},  // log(0x1.c7f44cp-46) = -0x1.f4ebcp+4
    {0x29e6126bu, 0xc1ef4c02u},  // log(0x1.cc24d6p-44) = -0x1.de9804p+4
    // Closest near 1, where the result is tiny.
    {0x3f7ffffeu, 0xb4000001u},  // log(0x1.fffffcp-1) = -0x1.000002p-23
    {0x3f7eb3efu, 0xbba6748du},  // log(0x1.fd67dep-1) = -0x1.4ce91ap-8
    {0x3f8509d1u, 0x3d1e2283u},  // log(0x1.0a13a2p+0) = 0x1.3c4506p-5
    {0x3f8590e0u, 0x3d2e587eu},  // log(0x1.0b21cp+0) = 0x1.5cb0fcp-5
    {0x3f78225au, 0xbcffa772u},  // log(0x1.f044b4p-1) = -0x1.ff4ee4p-6
    {0x3f860390u, 0x3d3c0facu},  // log(0x1.0c072p+0) = 0x1.781f58p-5
    {0x3f800006u, 0x353ffffcu},  // log(0x1.00000cp+0) = 0x1.7ffff8p-21
    {0x3f7ffff4u, 0xb5400005u},  // log(0x1.ffffe8p-1) = -0x1.80000ap-21
};

}  // namespace

TEST(ZLog, BoundaryValuesMatchMpfr) {
    for (const Case& c : kMpfrBoundaryCases) EXPECT_TRUE(logIs(c.in, c.out));
}

TEST(ZLog, InputsClosestToAMidpointMatchMpfr) {
    for (const Case& c : kMpfrHardCases) EXPECT_TRUE(logIs(c.in, c.out));
}

// Negative numbers, -inf and every kind of NaN give the same quiet NaN, so
// that even invalid pixels produce identical bits everywhere.
TEST(ZLog, InvalidInputsGiveOneQuietNaN) {
    const std::uint32_t inputs[] = {
        0xbf800000u,  // -1
        0x80000001u,  // smallest negative subnormal
        0x807fffffu,  // largest negative subnormal
        0xff7fffffu,  // most negative finite
        0xff800000u,  // -inf
        0x7fc00000u,  // quiet NaN
        0x7f800001u,  // signalling NaN
        0x7fbfffffu,  // signalling NaN, full payload
        0x7fffffffu,  // quiet NaN, full payload
        0xffc00000u,  // negative quiet NaN
        0xff800001u,  // negative signalling NaN
    };
    for (std::uint32_t in : inputs) EXPECT_TRUE(logIs(in, 0x7fc00000u));
}

// Keeps the reference itself honest: it must reproduce MPFR on the hardest
// inputs before its verdict on the sweeps below means anything.
TEST(ZLogReference, ReproducesMpfrOnFiniteCases) {
    std::vector<Case> cases(std::begin(kMpfrBoundaryCases), std::end(kMpfrBoundaryCases));
    cases.insert(cases.end(), std::begin(kMpfrHardCases), std::end(kMpfrHardCases));
    for (const Case& c : cases) {
        const float x = floatOf(c.in);
        if (!(x > 0.0f) || std::isinf(x)) continue;
        std::uint32_t want = 0;
        ASSERT_TRUE(referenceBits(x, want));
        EXPECT_EQ(hex(want), hex(c.out)) << "reference log(" << hex(c.in) << ")";
    }
}

TEST(ZLog, EveryPowerOfTwo) {
    for (int k = 0; k < 23; ++k) ASSERT_TRUE(matchesReference(1u << k));  // subnormal
    for (std::uint32_t biased = 1; biased <= 254; ++biased) ASSERT_TRUE(matchesReference(biased << 23));
}

// Near 1 the result is tiny and cancellation between e*log(2) and the table
// would destroy its relative accuracy; every float within 2^16 ulps of 1 on
// either side, and 1 +- 2^-k further out.
TEST(ZLog, NearOne) {
    const std::uint32_t one = 0x3f800000u;
    for (std::uint32_t d = 1; d <= (1u << 16); ++d) {
        ASSERT_TRUE(matchesReference(one + d));
        ASSERT_TRUE(matchesReference(one - d));
    }
    for (int k = 1; k <= 24; ++k) {
        ASSERT_TRUE(matchesReference(bitsOf(1.0f + std::ldexp(1.0f, -k))));
        ASSERT_TRUE(matchesReference(bitsOf(1.0f - std::ldexp(1.0f, -k - 1))));
    }
}

// Each of the 129 table cells, right at the edges where the index changes,
// in binades from the smallest normal to the largest.
TEST(ZLog, EveryTableCellEdge) {
    for (std::uint32_t biased : {1u, 64u, 126u, 127u, 128u, 200u, 254u})
        for (std::uint32_t cell = 0; cell <= 128; ++cell) {
            const std::int64_t edge = std::int64_t{cell} * 0x10000 - 0x8000;
            for (std::int64_t off = -2; off <= 2; ++off) {
                const std::int64_t frac = edge + off;
                if (frac < 0 || frac > 0x7fffff) continue;
                ASSERT_TRUE(matchesReference((biased << 23) | static_cast<std::uint32_t>(frac)));
            }
        }
}

// Subnormals are normalised separately; cover every bit length, with the
// shortest and longest significands of each.
TEST(ZLog, Subnormals) {
    for (int k = 0; k < 23; ++k) {
        const std::uint32_t low = 1u << k, high = (2u << k) - 1;
        for (std::uint32_t u : {low, low + 1, high - 1, high, low | (0x2aaaaau & (low - 1))})
            if (u >= low && u <= high) {
                ASSERT_TRUE(matchesReference(u));
            }
    }
}

// A fixed-seed sample over all positive finite floats (mt19937's output is
// the same on every standard library).
TEST(ZLog, RandomPositiveFloats) {
    std::mt19937 rng(20240617u);
    for (int i = 0; i < 200000; ++i) {
        const auto u = static_cast<std::uint32_t>(rng() % 0x7f7fffffu + 1u);
        ASSERT_TRUE(matchesReference(u));
    }
}
