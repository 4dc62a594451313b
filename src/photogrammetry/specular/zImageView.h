#ifndef ORVANEL_ZIMAGEVIEW_H
#define ORVANEL_ZIMAGEVIEW_H

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "zGlobal.h"

// The one conversion between an RGB image held by someone else and the
// core's grid. Every layout is a view: where sample (0, 0, red) is, the
// element type, and how many elements apart the next row, the next column
// and the next channel are. A column-major MATLAB array, a NumPy array of
// any strides and an interleaved byte image are then only strides:
//
//   MATLAB M-by-N-by-3            rowStride 1,          colStride M, channelStride M*N
//   interleaved RGB (or RGBA)     rowStride cols*3 (4), colStride 3 (4), channelStride 1
//   planes 3 x rows x cols        rowStride cols,       colStride 1, channelStride rows*cols
//
// Strides may be negative (a mirrored view); a fourth channel (alpha) is
// left alone, as only the three colours reach the grid.

enum class zSampleType { Double, Float, Uint8, Uint16 };

// The 16-bit rule: a 16-bit sample on the grid's 0-255 scale is v / 257 in
// single precision, one division (65535 / 255 = 257 exactly). Every front
// end (the image library's codecs, the MEX function, the binding) puts
// these bits on the grid.
inline float zWordSample(std::uint16_t v) { return static_cast<float>(v) / 257.0f; }

// The rules out, from the grid's 0-255 scale to 8 and 16 bits: rounded to
// the nearest, halves away from zero (127.5 gives 128, not the even 127),
// clamped to the type's range; NaN and infinities give 0. The 16-bit
// sample is round(v * 257), the inverse of zWordSample. Every integer the
// system hands out is made by these two: the image library's writers
// (toByte and toWord), the MEX function's and the binding's integer
// results, zGridToView.
inline std::uint8_t zByteFromGrid(float v) {
    if (!std::isfinite(v) || v <= 0.0f) return 0;
    if (v >= 255.0f) return 255;
    return static_cast<std::uint8_t>(std::round(v));
}

inline std::uint16_t zWordFromGrid(float v) {
    if (!std::isfinite(v) || v <= 0.0f) return 0;
    if (v >= 255.0f) return 65535;
    // A float times 257 is exact in double, so this is rounded once.
    return static_cast<std::uint16_t>(std::round(static_cast<double>(v) * 257.0));
}

struct zImageView {
    // Sample (row 0, column 0, red). zGridFromView only reads through it.
    void* data = nullptr;
    zSampleType type = zSampleType::Float;
    int rows = 0;
    int cols = 0;
    // In elements, not bytes.
    std::ptrdiff_t rowStride = 0;
    std::ptrdiff_t colStride = 0;
    std::ptrdiff_t channelStride = 0;
    // The sample value that stands for white, which is 255 on the grid:
    // 255 (samples already on the grid's scale: uint8, and the 0-255
    // doubles and floats of the MEX function and the tool), 65535 (16-bit
    // samples, the rule above), 1 (floats on a 0-1 scale). See zGridFromView.
    float white = 255.0f;
    // Samples stored in the other byte order than this machine's (a NumPy
    // array with a non-native dtype).
    bool swapped = false;
};

// A column-major rows-by-cols-by-3 array, as MATLAB and Octave hold one.
zImageView zColumnMajorView(const void* data, zSampleType type, int rows, int cols, float white);
// Rows from the top, each row's pixels from the left, `channels` (3 or 4)
// samples per pixel with nothing between them.
zImageView zInterleavedView(const void* data, zSampleType type, int rows, int cols, int channels, float white);

// Allocates `grid` to the view's rows and columns and puts its colours
// there, labels and flags zero. A sample s becomes, in single precision:
//
//   white = 255:  s itself (a double rounded to the nearest float; an
//                 integer exactly)
//   white > 255:  float(s) / (white / 255), so that 16-bit samples with
//                 white 65535 get zWordSample's bits
//   white < 255:  float(s) * (255 / white), so that 0-1 floats with white 1
//                 are float(s) * 255
//
// where the factor is computed in single precision too. Returns 0.
int zGridFromView(const zImageView& view, zGrid& grid);

// Stores the grid's colours into the view, which must have the grid's
// rows and columns. The inverse scaling: white = 255 leaves a colour as
// it is (widened exactly to a double), white > 255 multiplies, white < 255
// divides by the same factor. Integer samples are rounded to the nearest
// (halves away from zero) and clamped to the type's range, NaN and
// infinities giving 0: for uint8 with white 255 and uint16 with white
// 65535 by zByteFromGrid and zWordFromGrid themselves, for other whites
// by the same rule applied to v * white / 255 computed in double.
// Returns 0.
int zGridToView(const zGrid& grid, const zImageView& view);

// The same conversions a block of rows at a time, for a caller that keeps
// its colours elsewhere than in a grid of the view's size: rows y0 .. y1-1
// of the view to or from (y1 - y0) * cols records lying one after the
// other (row y0 first). zViewRowsToPixels sets only the colours of the
// records; each sample gets the bits zGridFromView and zGridToView give it.
void zViewRowsToPixels(const zImageView& view, int y0, int y1, zPixelRec* out);
void zPixelsToViewRows(const zPixelRec* in, const zImageView& view, int y0, int y1);

#endif
