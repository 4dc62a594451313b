#include "zImageView.h"

#include <cmath>
#include <cstring>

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

// For integer types: v * white / 255 in double, rounded and clamped; NaN
// and infinities give 0, as the image library's writers store them.
template <typename T>
T integerFromGrid(float v, double white, double largest) {
    if (!std::isfinite(v)) return 0;
    const double s = static_cast<double>(v) * white / 255.0;
    if (!(s > 0.0)) return 0;
    if (s >= largest) return static_cast<T>(largest);
    return static_cast<T>(std::round(s));
}

template <typename T>
void fillFrom(const zImageView& view, zGrid& grid) {
    const unsigned char* base = static_cast<const unsigned char*>(view.data);
    const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(sizeof(T));
    const std::ptrdiff_t channel = view.channelStride * size;
    const Scaling k = scalingFor(view.white);
    for (int y = 0; y < view.rows; ++y) {
        zPixelRec* row = grid.zRow(y);
        const unsigned char* line = base + static_cast<std::ptrdiff_t>(y) * view.rowStride * size;
        for (int x = 0; x < view.cols; ++x) {
            const unsigned char* px = line + static_cast<std::ptrdiff_t>(x) * view.colStride * size;
            row[x].r = toGrid(loadSample<T>(px, view.swapped), k);
            row[x].g = toGrid(loadSample<T>(px + channel, view.swapped), k);
            row[x].b = toGrid(loadSample<T>(px + 2 * channel, view.swapped), k);
        }
    }
}

template <typename T, typename Convert>
void storeTo(const zGrid& grid, const zImageView& view, Convert convert) {
    unsigned char* base = static_cast<unsigned char*>(view.data);
    const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(sizeof(T));
    const std::ptrdiff_t channel = view.channelStride * size;
    for (int y = 0; y < view.rows; ++y) {
        const zPixelRec* row = grid.zRow(y);
        unsigned char* line = base + static_cast<std::ptrdiff_t>(y) * view.rowStride * size;
        for (int x = 0; x < view.cols; ++x) {
            unsigned char* px = line + static_cast<std::ptrdiff_t>(x) * view.colStride * size;
            storeSample<T>(px, convert(row[x].r), view.swapped);
            storeSample<T>(px + channel, convert(row[x].g), view.swapped);
            storeSample<T>(px + 2 * channel, convert(row[x].b), view.swapped);
        }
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
    zAssert(view.data!=0 && view.rows>0 && view.cols>0 && view.white>0.0f && std::isfinite(view.white));
    grid.zAllocate(view.rows, view.cols);
    switch (view.type) {
        case zSampleType::Double: fillFrom<double>(view, grid); break;
        case zSampleType::Float: fillFrom<float>(view, grid); break;
        case zSampleType::Uint8: fillFrom<std::uint8_t>(view, grid); break;
        case zSampleType::Uint16: fillFrom<std::uint16_t>(view, grid); break;
    }
    return 0;
}

int zGridToView(const zGrid& grid, const zImageView& view) {
    zAssert(view.data!=0 && view.rows==grid.zGetMaxY() && view.cols==grid.zGetMaxX() && view.white>0.0f &&
            std::isfinite(view.white));
    const Scaling k = scalingFor(view.white);
    const double white = static_cast<double>(view.white);
    switch (view.type) {
        case zSampleType::Double:
            storeTo<double>(grid, view, [&](float v) { return fromGrid<double>(v, k); });
            break;
        case zSampleType::Float:
            storeTo<float>(grid, view, [&](float v) { return fromGrid<float>(v, k); });
            break;
        case zSampleType::Uint8:
            storeTo<std::uint8_t>(grid, view, [&](float v) { return integerFromGrid<std::uint8_t>(v, white, 255.0); });
            break;
        case zSampleType::Uint16:
            storeTo<std::uint16_t>(grid, view,
                                   [&](float v) { return integerFromGrid<std::uint16_t>(v, white, 65535.0); });
            break;
    }
    return 0;
}
