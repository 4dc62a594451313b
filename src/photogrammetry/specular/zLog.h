#ifndef ORVANEL_ZLOG_H
#define ORVANEL_ZLOG_H

#include <cstddef>

// Single-precision natural logarithm used by every engine of the removal.
float zLog(float x);

// out[k] = zLog(in[k]) for k < count, bit for bit; `in` and `out` may be
// the same array. The scalar loop, and its twin that takes two values at a
// time in SSE2 double lanes: zLog's own algorithm lane by lane, with the
// rare inputs off its main path (zero, subnormals, infinities, NaN,
// negative numbers, results near a rounding midpoint) left to zLog. The
// caller chooses (the fast engine in zFastKernels.h); the SSE2 twin exists
// where the build targets SSE2.
void zLogSpan(const float* in, float* out, std::size_t count);
#if defined(__SSE2__) || defined(_M_X64)
#define ORVANEL_HAVE_LOG_SPAN_SSE2 1
void zLogSpanSse2(const float* in, float* out, std::size_t count);
#endif

#endif
