// Cost of zLog per call, next to the C library's logf for scale.
//
// Prints nanoseconds per call for three input mixes, measured two ways:
// throughput (independent calls, as in the removal's per-pixel loop) and
// latency (each input depends on the previous result). Best of several
// repetitions, so background load inflates the figures less.
//
//   g++ -O2 -std=c++17 -ffp-contract=off -Isrc/photogrammetry/specular
//       bench/log_bench.cpp src/photogrammetry/specular/zLog.cpp -o log_bench
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "zLog.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kInputs = 1u << 20;
constexpr int kRepeats = 7;

float platformLog(float x) { return std::log(x); }

template <float (*F)(float)>
double throughputNs(const std::vector<float>& in, float& sink) {
    double best = 1e300;
    for (int r = 0; r < kRepeats; ++r) {
        const auto t0 = Clock::now();
        float acc = 0.0f;
        for (float x : in) acc += F(x);
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        sink += acc;
        best = std::min(best, ns / static_cast<double>(in.size()));
    }
    return best;
}

template <float (*F)(float)>
double latencyNs(const std::vector<float>& in, float& sink) {
    double best = 1e300;
    for (int r = 0; r < kRepeats; ++r) {
        const auto t0 = Clock::now();
        float y = 0.0f;
        // y * 0 is not folded away without fast-math, so each call waits
        // for the previous one (y stays finite: inputs are positive).
        for (float x : in) y = F(x + y * 0.0f);
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        sink += y;
        best = std::min(best, ns / static_cast<double>(in.size()));
    }
    return best;
}

std::vector<float> mix(int kind) {
    std::mt19937 rng(12345u + static_cast<unsigned>(kind));
    std::vector<float> v(kInputs);
    for (float& x : v) {
        if (kind == 0) {  // any positive finite float
            const std::uint32_t u = static_cast<std::uint32_t>(rng() % 0x7f7fffffu + 1u);
            std::memcpy(&x, &u, sizeof x);
        } else if (kind == 1) {  // pixel-sum differences: 2^-8 .. 2^10
            x = std::ldexp(1.0f + static_cast<float>(rng() % (1u << 23)) * 0x1p-23f, static_cast<int>(rng() % 18) - 8);
        } else {  // within 1/64 of 1
            x = 1.0f + (static_cast<float>(rng() % (1u << 20)) - static_cast<float>(1u << 19)) * 0x1p-25f;
        }
    }
    return v;
}

}  // namespace

int main() {
    const char* names[] = {"all positive floats", "2^-8 .. 2^10", "near 1"};
    float sink = 0.0f;
    std::printf("%-22s %14s %14s %14s %14s\n", "inputs", "zLog thr ns", "logf thr ns", "zLog lat ns", "logf lat ns");
    for (int k = 0; k < 3; ++k) {
        const std::vector<float> in = mix(k);
        std::printf("%-22s %14.2f %14.2f %14.2f %14.2f\n", names[k], throughputNs<zLog>(in, sink),
                    throughputNs<platformLog>(in, sink), latencyNs<zLog>(in, sink), latencyNs<platformLog>(in, sink));
    }
    std::printf("(checksum %g)\n", static_cast<double>(sink));
    return 0;
}
