#include "zImageView.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Samples are copied through memcpy: a view may be unaligned (a NumPy
// array at an odd address, a field of a packed record).
template <typename T>
T loadSample(const unsigned char* at, bool swapped) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, at, sizeof(T));
    if (swapped)
        for (std::size_t i = 0; i < sizeof(T) / 2; ++i) {
            const unsigned char t = bytes[i];
            bytes[i] = bytes[sizeof(T) - 1 - i];
            bytes[sizeof(T) - 1 - i] = t;
        }
    T v;
    std::memcpy(&v, bytes, sizeof(T));
    return v;
}

template <typename T>
void storeSample(unsigned char* at, T v, bool swapped) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &v, sizeof(T));
    if (swapped)
        for (std::size_t i = 0; i < sizeof(T) / 2; ++i) {
            const unsigned char t = bytes[i];
            bytes[i] = bytes[sizeof(T) - 1 - i];
            bytes[sizeof(T) - 1 - i] = t;
        }
    std::memcpy(at, bytes, sizeof(T));
}

enum class Scale { AsIs, Divide, Multiply };

struct Scaling {
    Scale scale;
    float factor;  // white / 255 or 255 / white, in single precision
};

Scaling scalingFor(float white) {
    if (white == 255.0f) return {Scale::AsIs, 1.0f};
    if (white > 255.0f) return {Scale::Divide, white / 255.0f};
    return {Scale::Multiply, 255.0f / white};
}

template <typename T>
float toGrid(T s, const Scaling& k) {
    const float v = static_cast<float>(s);
    if (k.scale == Scale::Divide) return v / k.factor;
    if (k.scale == Scale::Multiply) return v * k.factor;
    return v;
}

// The sample of a grid colour, for floating-point types.
template <typename T>
T fromGrid(float v, const Scaling& k) {
    if (k.scale == Scale::Divide) return static_cast<T>(v * k.factor);
    if (k.scale == Scale::Multiply) return static_cast<T>(v / k.factor);
    return static_cast<T>(v);
}

// For integer types with another white than the type's own: the rule of
// zByteFromGrid and zWordFromGrid applied to v * white / 255 in double.
template <typename T>
T integerFromGrid(float v, double white, double largest) {
    if (!std::isfinite(v)) return 0;
    const double s = static_cast<double>(v) * white / 255.0;
    if (!(s > 0.0)) return 0;
    if (s >= largest) return static_cast<T>(largest);
    return static_cast<T>(std::round(s));
}

// Visits every pixel once, calling visit(pixel, sample address); each
// visit is independent of the others, so the order is free. It follows
// the view's memory: along its rows when the columns are closer together
// in memory than the rows (interleaved images), down its columns
// otherwise (MATLAB's column-major arrays), so that the samples are read
// in the order they lie.
template <typename Pixel, typename Bytes, typename Visit>
void forEachPixel(const zImageView& view, Pixel* const* rows, Bytes* base, std::ptrdiff_t size, Visit visit) {
    const std::ptrdiff_t rowStep = view.rowStride * size;
    const std::ptrdiff_t colStep = view.colStride * size;
    const bool alongRows = (view.colStride < 0 ? -view.colStride : view.colStride) <=
                           (view.rowStride < 0 ? -view.rowStride : view.rowStride);
    if (alongRows) {
        for (int y = 0; y < view.rows; ++y) {
            Pixel* row = rows[y];
            Bytes* at = base + static_cast<std::ptrdiff_t>(y) * rowStep;
            for (int x = 0; x < view.cols; ++x, at += colStep) visit(row[x], at);
        }
    } else {
        for (int x = 0; x < view.cols; ++x) {
            Bytes* at = base + static_cast<std::ptrdiff_t>(x) * colStep;
            for (int y = 0; y < view.rows; ++y, at += rowStep) visit(rows[y][x], at);
        }
    }
}

// The grid's row starts, looked up once (zRow checks on every call).
template <typename Grid, typename Pixel>
std::vector<Pixel*> rowStarts(Grid& grid) {
    std::vector<Pixel*> rows(static_cast<std::size_t>(grid.zGetMaxY()));
    for (int y = 0; y < grid.zGetMaxY(); ++y) rows[static_cast<std::size_t>(y)] = grid.zRow(y);
    return rows;
}

// Rows y0 .. y1-1 of a view, as a view of their own.
zImageView rowsOf(const zImageView& view, int y0, int y1) {
    zImageView part = view;
    const std::ptrdiff_t size = view.type == zSampleType::Double   ? 8
                                : view.type == zSampleType::Float  ? 4
                                : view.type == zSampleType::Uint16 ? 2
                                                                   : 1;
    part.data = static_cast<unsigned char*>(view.data) + static_cast<std::ptrdiff_t>(y0) * view.rowStride * size;
    part.rows = y1 - y0;
    return part;
}

// The starts of `count` rows of `cols` records lying one after the other.
template <typename Pixel>
std::vector<Pixel*> packedRowStarts(Pixel* first, int count, int cols) {
    std::vector<Pixel*> rows(static_cast<std::size_t>(count));
    for (int y = 0; y < count; ++y) rows[static_cast<std::size_t>(y)] = first + static_cast<std::ptrdiff_t>(y) * cols;
    return rows;
}

template <typename T, bool Swapped, Scale S>
void fillFrom(const zImageView& view, zPixelRec* const* rows, float factor) {
    const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(sizeof(T));
    const std::ptrdiff_t channel = view.channelStride * size;
    const Scaling k = {S, factor};
    forEachPixel(view, rows, static_cast<const unsigned char*>(view.data), size,
                 [&](zPixelRec& p, const unsigned char* at) {
                     p.r = toGrid(loadSample<T>(at, Swapped), k);
                     p.g = toGrid(loadSample<T>(at + channel, Swapped), k);
                     p.b = toGrid(loadSample<T>(at + 2 * channel, Swapped), k);
                 });
}

template <typename T>
void fillFrom(const zImageView& view, zPixelRec* const* rows) {
    const Scaling k = scalingFor(view.white);
    // One loop for each byte order and scaling, so that neither is asked
    // again for every sample.
    if (view.swapped) {
        if (k.scale == Scale::AsIs) fillFrom<T, true, Scale::AsIs>(view, rows, k.factor);
        if (k.scale == Scale::Divide) fillFrom<T, true, Scale::Divide>(view, rows, k.factor);
        if (k.scale == Scale::Multiply) fillFrom<T, true, Scale::Multiply>(view, rows, k.factor);
    } else {
        if (k.scale == Scale::AsIs) fillFrom<T, false, Scale::AsIs>(view, rows, k.factor);
        if (k.scale == Scale::Divide) fillFrom<T, false, Scale::Divide>(view, rows, k.factor);
        if (k.scale == Scale::Multiply) fillFrom<T, false, Scale::Multiply>(view, rows, k.factor);
    }
}

void fillFromView(const zImageView& view, zPixelRec* const* rows) {
    switch (view.type) {
        case zSampleType::Double:
            fillFrom<double>(view, rows);
            break;
        case zSampleType::Float:
            fillFrom<float>(view, rows);
            break;
        case zSampleType::Uint8:
            fillFrom<std::uint8_t>(view, rows);
            break;
        case zSampleType::Uint16:
            fillFrom<std::uint16_t>(view, rows);
            break;
    }
}

template <typename T, bool Swapped, typename Convert>
void storeTo(const zPixelRec* const* rows, const zImageView& view, Convert convert) {
    const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(sizeof(T));
    const std::ptrdiff_t channel = view.channelStride * size;
    forEachPixel(view, rows, static_cast<unsigned char*>(view.data), size, [&](const zPixelRec& p, unsigned char* at) {
        storeSample<T>(at, convert(p.r), Swapped);
        storeSample<T>(at + channel, convert(p.g), Swapped);
        storeSample<T>(at + 2 * channel, convert(p.b), Swapped);
    });
}

template <typename T, typename Convert>
void storeTo(const zPixelRec* const* rows, const zImageView& view, Convert convert) {
    if (view.swapped) storeTo<T, true>(rows, view, convert);
    else storeTo<T, false>(rows, view, convert);
}

void storeToView(const zPixelRec* const* rows, const zImageView& view) {
    const Scaling k = scalingFor(view.white);
    const double white = static_cast<double>(view.white);
    switch (view.type) {
        case zSampleType::Double:
            storeTo<double>(rows, view, [&](float v) { return fromGrid<double>(v, k); });
            break;
        case zSampleType::Float:
            storeTo<float>(rows, view, [&](float v) { return fromGrid<float>(v, k); });
            break;
        case zSampleType::Uint8:
            if (view.white == 255.0f) storeTo<std::uint8_t>(rows, view, zByteFromGrid);
            else
                storeTo<std::uint8_t>(rows, view,
                                      [&](float v) { return integerFromGrid<std::uint8_t>(v, white, 255.0); });
            break;
        case zSampleType::Uint16:
            if (view.white == 65535.0f) storeTo<std::uint16_t>(rows, view, zWordFromGrid);
            else
                storeTo<std::uint16_t>(rows, view,
                                       [&](float v) { return integerFromGrid<std::uint16_t>(v, white, 65535.0); });
            break;
    }
}

}  // namespace

zImageView zColumnMajorView(const void* data, zSampleType type, int rows, int cols, float white) {
    zImageView v;
    v.data = const_cast<void*>(data);
    v.type = type;
    v.rows = rows;
    v.cols = cols;
    v.rowStride = 1;
    v.colStride = rows;
    v.channelStride = static_cast<std::ptrdiff_t>(rows) * static_cast<std::ptrdiff_t>(cols);
    v.white = white;
    return v;
}

zImageView zInterleavedView(const void* data, zSampleType type, int rows, int cols, int channels, float white) {
    zImageView v;
    v.data = const_cast<void*>(data);
    v.type = type;
    v.rows = rows;
    v.cols = cols;
    v.rowStride = static_cast<std::ptrdiff_t>(cols) * channels;
    v.colStride = channels;
    v.channelStride = 1;
    v.white = white;
    return v;
}

int zGridFromView(const zImageView& view, zGrid& grid) {
    // The report quotes the condition as written.
    // clang-format off
    zAssert(view.data!=0 && view.rows>0 && view.cols>0 && view.white>0.0f && std::isfinite(view.white));
    // clang-format on
    grid.zAllocate(view.rows, view.cols);
    fillFromView(view, rowStarts<zGrid, zPixelRec>(grid).data());
    return 0;
}

int zGridToView(const zGrid& grid, const zImageView& view) {
    // The report quotes the condition as written.
    // clang-format off
    zAssert(view.data!=0 && view.rows==grid.zGetMaxY() && view.cols==grid.zGetMaxX() && view.white>0.0f &&
            std::isfinite(view.white));
    // clang-format on
    storeToView(rowStarts<const zGrid, const zPixelRec>(grid).data(), view);
    return 0;
}

void zViewRowsToPixels(const zImageView& view, int y0, int y1, zPixelRec* out) {
    // The report quotes the condition as written.
    // clang-format off
    zAssert(view.data!=0 && y0>=0 && y0<=y1 && y1<=view.rows && view.cols>0 && view.white>0.0f &&
            std::isfinite(view.white));
    // clang-format on
    if (y0 == y1) return;
    fillFromView(rowsOf(view, y0, y1), packedRowStarts(out, y1 - y0, view.cols).data());
}

void zPixelsToViewRows(const zPixelRec* in, const zImageView& view, int y0, int y1) {
    // The report quotes the condition as written.
    // clang-format off
    zAssert(view.data!=0 && y0>=0 && y0<=y1 && y1<=view.rows && view.cols>0 && view.white>0.0f &&
            std::isfinite(view.white));
    // clang-format on
    if (y0 == y1) return;
    storeToView(packedRowStarts(in, y1 - y0, view.cols).data(), rowsOf(view, y0, y1));
}
