// Exhaustive check of zLog against an independent reference.
//
// usage: verify_log [THREADS] [--cases] [--hardest N] [--range FIRST LAST]
//
// Every positive finite float (bit patterns 0x00000001..0x7f7fffff, or the
// given hex range) is compared with the correctly rounded logarithm; every
// other bit pattern (zeros, negatives, infinities, NaNs) is checked against
// the special-value rules. The program prints the number of mismatches, the
// first few of them, the inputs whose logarithm comes closest to a rounding
// midpoint and the wall time, and exits 1 if anything disagreed.
//
// Reference: logl on long double is accurate to a couple of its own ulps, far
// finer than float spacing, so rounding it to float gives the correct result
// unless it lies within a safety margin of a float midpoint. Those few inputs
// are recomputed with MPFR, whose log rounds correctly at any precision.
// Where long double is no wider than double the margin widens accordingly and
// more inputs go to MPFR; the answer stays exact, only slower.
//
// --cases prints the mismatching inputs as initialisers for the hard-case
// list in zLog.cpp, with the correctly rounded output.
#include <mpfr.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zLog.h"

namespace {

std::uint32_t bitsOf(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}
float floatOf(std::uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// Relative margin below which the long double reference is not trusted to
// decide the rounding direction: 2^-(p-8) leaves 8 bits for logl's error.
const long double kMargin = std::ldexp(1.0L, -(LDBL_MANT_DIG - 8));

std::mutex mpfrMutex;  // MPFR is entered rarely; serialise it rather than rely on its TLS build

float mpfrLog(float x) {
    std::lock_guard<std::mutex> lock(mpfrMutex);
    mpfr_t in, out;
    mpfr_init2(in, 24);
    mpfr_init2(out, 24);
    mpfr_set_flt(in, x, MPFR_RNDN);  // exact
    mpfr_log(out, in, MPFR_RNDN);    // correctly rounded to 24 bits
    const float r = mpfr_get_flt(out, MPFR_RNDN);
    mpfr_clears(in, out, (mpfr_ptr) nullptr);
    return r;
}

// Signed distance of the exact log(x) from the nearest float midpoint, in
// float ulps (|value| < 0.5), computed with MPFR at 200 bits.
double midpointDistance(float x) {
    std::lock_guard<std::mutex> lock(mpfrMutex);
    mpfr_t in, l, t;
    mpfr_inits2(200, in, l, t, (mpfr_ptr) nullptr);
    mpfr_set_flt(in, x, MPFR_RNDN);
    mpfr_log(l, in, MPFR_RNDN);
    double result = 0.5;
    if (!mpfr_zero_p(l)) {
        // ulp of the float nearest to log(x); distance to midpoint is
        // frac(|l|/ulp) - 1/2.
        const float f = mpfr_get_flt(l, MPFR_RNDN);
        int ex;
        std::frexp(std::fabs(f), &ex);
        mpfr_abs(t, l, MPFR_RNDN);
        mpfr_mul_2si(t, t, 24 - ex, MPFR_RNDN);  // |l| in ulps of [2^(ex-1), 2^ex)
        mpfr_frac(t, t, MPFR_RNDN);
        result = mpfr_get_d(t, MPFR_RNDN) - 0.5;
    }
    mpfr_clears(in, l, t, (mpfr_ptr) nullptr);
    return result;
}

struct Mismatch {
    std::uint32_t in, got, want;
};
struct Near {
    double distance;  // |long double reference - midpoint| in float ulps
    std::uint32_t in;
};

struct Totals {
    std::uint64_t checked = 0, mismatches = 0, mpfrCalls = 0;
    std::uint64_t specialChecked = 0, specialWrong = 0;
    std::vector<Mismatch> firstMismatches;
    std::vector<Near> nearest;  // kept sorted, at most hardestWanted
};

bool specialOk(std::uint32_t u, float y) {
    const std::uint32_t yb = bitsOf(y);
    if ((u & 0x7fffffffu) == 0) return yb == 0xff800000u;  // -inf
    if (u == 0x7f800000u) return yb == 0x7f800000u;        // +inf
    return std::isnan(y) && (yb & 0x00400000u) != 0;       // quiet NaN
}

void keepNearest(std::vector<Near>& v, Near n, std::size_t limit) {
    if (limit == 0) return;
    if (v.size() == limit && !(n.distance < v.back().distance)) return;
    auto pos =
        std::upper_bound(v.begin(), v.end(), n, [](const Near& a, const Near& b) { return a.distance < b.distance; });
    v.insert(pos, n);
    if (v.size() > limit) v.pop_back();
}

constexpr std::size_t kKeepMismatches = 32;

void checkPositive(std::uint32_t u, Totals& t, std::size_t hardestWanted) {
    const float x = floatOf(u);
    const float got = zLog(x);
    const long double L = logl(static_cast<long double>(x));
    float want = static_cast<float>(L);
    // Midpoint between want and its neighbour on L's side.
    const long double fw = want;
    const float other = std::nextafter(want, L > fw ? INFINITY : -INFINITY);
    const long double mid = (fw + static_cast<long double>(other)) / 2;  // exact
    const long double dist = std::fabs(L - mid);
    if (L != fw && dist <= std::fabs(L) * kMargin) {
        want = mpfrLog(x);
        ++t.mpfrCalls;
    }
    if (hardestWanted && L != 0) {
        // Divide only for candidates: this runs for every input.
        const long double ulp = std::fabs(static_cast<long double>(other) - fw);
        if (t.nearest.size() < hardestWanted || dist < t.nearest.back().distance * ulp)
            keepNearest(t.nearest, Near{static_cast<double>(dist / ulp), u}, hardestWanted);
    }
    ++t.checked;
    if (bitsOf(got) != bitsOf(want)) {
        ++t.mismatches;
        if (t.firstMismatches.size() < kKeepMismatches) t.firstMismatches.push_back({u, bitsOf(got), bitsOf(want)});
    }
}

void checkSpecial(std::uint32_t u, Totals& t) {
    ++t.specialChecked;
    if (!specialOk(u, zLog(floatOf(u)))) ++t.specialWrong;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    bool printCases = false;
    std::size_t hardestWanted = 8;
    std::uint32_t first = 0x00000001u, last = 0x7f7fffffu;
    bool fullRange = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--cases") {
            printCases = true;
        } else if (a == "--hardest" && i + 1 < argc) {
            hardestWanted = std::strtoul(argv[++i], nullptr, 10);
        } else if (a == "--range" && i + 2 < argc) {
            first = static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 16));
            last = static_cast<std::uint32_t>(std::strtoul(argv[i + 2], nullptr, 16));
            i += 2;
            fullRange = false;
            if (first < 1 || last > 0x7f7fffffu || first > last) {
                std::fprintf(stderr, "range must lie within 1..7f7fffff\n");
                return 2;
            }
        } else if (!a.empty() && a[0] != '-' && std::strtoul(a.c_str(), nullptr, 10) > 0) {
            threads = static_cast<unsigned>(std::strtoul(a.c_str(), nullptr, 10));
        } else {
            std::fprintf(stderr, "usage: %s [THREADS] [--cases] [--hardest N] [--range FIRST LAST]\n", argv[0]);
            return 2;
        }
    }

    // Work is handed out in blocks so that slow and fast regions balance.
    constexpr std::uint64_t kBlock = 1u << 16;
    const std::uint64_t count = std::uint64_t{last} - first + 1;
    const std::uint64_t blocks = (count + kBlock - 1) / kBlock;
    std::atomic<std::uint64_t> nextBlock{0};
    std::vector<Totals> totals(threads);

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (unsigned k = 0; k < threads; ++k) {
        pool.emplace_back([&, k] {
            Totals& t = totals[k];
            for (std::uint64_t b; (b = nextBlock.fetch_add(1)) < blocks;) {
                const std::uint64_t lo = first + b * kBlock;
                const std::uint64_t hi = std::min<std::uint64_t>(lo + kBlock, std::uint64_t{last} + 1);
                for (std::uint64_t u = lo; u < hi; ++u) {
                    checkPositive(static_cast<std::uint32_t>(u), t, hardestWanted);
                    // The mirrored negative pattern must give NaN.
                    if (fullRange) checkSpecial(static_cast<std::uint32_t>(u) | 0x80000000u, t);
                }
            }
        });
    }
    for (auto& th : pool) th.join();
    Totals all;
    if (fullRange) {
        // Zeros, infinities and NaNs of both signs.
        for (std::uint32_t u : {0x00000000u, 0x80000000u}) checkSpecial(u, all);
        for (std::uint64_t u = 0x7f800000u; u <= 0x7fffffffu; ++u) {
            checkSpecial(static_cast<std::uint32_t>(u), all);
            checkSpecial(static_cast<std::uint32_t>(u) | 0x80000000u, all);
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    for (const Totals& t : totals) {
        all.checked += t.checked;
        all.mismatches += t.mismatches;
        all.mpfrCalls += t.mpfrCalls;
        all.specialChecked += t.specialChecked;
        all.specialWrong += t.specialWrong;
        all.firstMismatches.insert(all.firstMismatches.end(), t.firstMismatches.begin(), t.firstMismatches.end());
        for (const Near& n : t.nearest) keepNearest(all.nearest, n, hardestWanted);
    }
    std::sort(all.firstMismatches.begin(), all.firstMismatches.end(),
              [](const Mismatch& a, const Mismatch& b) { return a.in < b.in; });

    std::printf("zLog check over 0x%08" PRIx32 "..0x%08" PRIx32 ": %" PRIu64 " positive finite floats, %u threads\n",
                first, last, all.checked, threads);
    std::printf("reference: logl with %d-bit significand; MPFR for %" PRIu64
                " inputs within 2^-%d (relative) of a midpoint\n",
                LDBL_MANT_DIG, all.mpfrCalls, LDBL_MANT_DIG - 8);
    std::printf("mismatches: %" PRIu64 "\n", all.mismatches);
    const std::size_t show = std::min<std::size_t>(all.firstMismatches.size(), 10);
    for (std::size_t i = 0; i < show; ++i) {
        const Mismatch& m = all.firstMismatches[i];
        std::printf("  x = %a (0x%08" PRIx32 "): zLog = %a (0x%08" PRIx32 "), correct = %a (0x%08" PRIx32 ")\n",
                    static_cast<double>(floatOf(m.in)), m.in, static_cast<double>(floatOf(m.got)), m.got,
                    static_cast<double>(floatOf(m.want)), m.want);
    }
    if (fullRange)
        std::printf("special inputs (zeros, negatives, infinities, NaNs): %" PRIu64 " checked, %" PRIu64 " wrong\n",
                    all.specialChecked, all.specialWrong);
    if (!all.nearest.empty()) {
        std::printf("inputs closest to a midpoint (signed distance of exact log from it, in float ulps):\n");
        for (const Near& n : all.nearest) {
            const float x = floatOf(n.in);
            std::printf("  x = 0x%08" PRIx32 " (%a): log rounds to 0x%08" PRIx32 ", distance %+.3e\n", n.in,
                        static_cast<double>(x), bitsOf(mpfrLog(x)), midpointDistance(x));
        }
    }
    if (printCases)
        for (const Mismatch& m : all.firstMismatches)
            std::printf("    {0x%08" PRIx32 "u, 0x%08" PRIx32 "u},  // log(%a) = %a\n", m.in, m.want,
                        static_cast<double>(floatOf(m.in)), static_cast<double>(floatOf(m.want)));
    std::printf("time: %.1f s wall\n", seconds);
    return (all.mismatches == 0 && all.specialWrong == 0) ? 0 : 1;
}
