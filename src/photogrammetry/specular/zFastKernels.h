// The fast engine's choice of kernels, made in this one place. Every SIMD
// kernel sits right after its scalar twin and gives identical bits: the
// same tests in the same order on whole lanes, and single-precision
// arithmetic one rounded operation per lane exactly as the scalar code
// does it (the logarithm is zLog's own algorithm, lane by lane). The SIMD
// kernels are SSE2, which every x86-64 has.
//
// Switches, for tests and for measuring: the environment variable
// ORVANEL_SIMD=off (or 0) at run time, or the build option ORVANEL_SIMD=OFF
// (which defines ORVANEL_NO_SIMD), run every kernel's scalar twin. Part of
// the one compiled unit zFastRemoval.cpp; tests read kernelPath() to show
// which path ran.
#ifndef ORVANEL_ZFASTKERNELS_H
#define ORVANEL_ZFASTKERNELS_H

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "zLog.h"

#if (defined(__SSE2__) || defined(_M_X64)) && !defined(ORVANEL_NO_SIMD)
#define ORVANEL_FAST_SSE2 1
#include <emmintrin.h>
#else
#define ORVANEL_FAST_SSE2 0
#endif

namespace zfast {

// Whether the SSE2 kernels run: built in, and not switched off.
inline bool simdWanted() {
#if ORVANEL_FAST_SSE2
    const char* v = std::getenv("ORVANEL_SIMD");
    return !(v && (std::strcmp(v, "off") == 0 || std::strcmp(v, "0") == 0));
#else
    return false;
#endif
}

// The kernels of one removal, chosen when it starts.
struct Kernels {
    Kernels() = default;
    explicit Kernels(std::size_t pixels) : sse2Relabel(sse2 && pixels <= kLanesRelabelUpTo) {}

    bool sse2 = simdWanted();
    // The relabelling in lanes costs on all but small images, where it is
    // as fast as the pixel-by-pixel one: measured side by side on one
    // thread, on the real photos of bench/photos and their 2x2 tilings, the
    // lanes took 26-37 % more time from 0.87 megapixels on (hubble, retina,
    // the tilings) and 2-3 % less at 0.26-0.27 megapixels (rocket, ihc).
    // (An earlier measurement, on an idle machine, had them 5-10 % faster
    // up to 2.5 megapixels.)
    static constexpr std::size_t kLanesRelabelUpTo = 500000;
    bool sse2Relabel = sse2;
};

// zLog of `count` floats, in place or not, with the chosen kernel.
inline void logSpan(const Kernels& k, const float* in, float* out, std::size_t count) {
#if ORVANEL_FAST_SSE2 && defined(ORVANEL_HAVE_LOG_SPAN_SSE2)
    if (k.sse2) {
        zLogSpanSse2(in, out, count);
        return;
    }
#endif
    (void)k;
    zLogSpan(in, out, count);
}

// "sse2" or "scalar": what a removal started now runs.
inline const char* kernelPath() { return Kernels().sse2 ? "sse2" : "scalar"; }

}  // namespace zfast

#endif
