// zImageView: the one conversion between a strided image of any element
// type and the grid. Every layout must put the same bits on the grid, the
// 16-bit rule must be v / 257 in single precision for every value, and
// the way back must round and clamp as the image library's writers do.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "test_support.h"
#include "zImageView.h"

namespace {

// The sample at (y, x, c) of a test image: values of every kind the
// type can hold, different in every position and channel.
double valueAt(zSampleType type, int y, int x, int c) {
    const int i = (y * 7 + x) * 3 + c;
    switch (type) {
        case zSampleType::Uint8:
            return static_cast<double>((i * 37 + 11) % 256);
        case zSampleType::Uint16:
            return static_cast<double>((i * 9973 + 65535) % 65536);
        case zSampleType::Float:
        case zSampleType::Double: {
            const double specials[] = {0.0, -0.0, 254.99, 0.1, 1e-40, -3.5, 255.0, 1e30, 187.5, 10.0};
            return specials[i % 10] + (type == zSampleType::Double ? 1e-9 * i : 0.0);
        }
    }
    return 0.0;
}

// What the core must see for a sample of `type`, on the grid's scale.
float expectedOnGrid(zSampleType type, double v) {
    switch (type) {
        case zSampleType::Uint16:
            return static_cast<float>(v) / 257.0f;
        default:
            return static_cast<float>(v);
    }
}

std::size_t sizeOf(zSampleType type) {
    switch (type) {
        case zSampleType::Double:
            return 8;
        case zSampleType::Float:
            return 4;
        case zSampleType::Uint8:
            return 1;
        case zSampleType::Uint16:
            return 2;
    }
    return 0;
}

void store(zSampleType type, unsigned char* at, double v, bool swapped) {
    unsigned char bytes[8];
    const std::size_t n = sizeOf(type);
    if (type == zSampleType::Double) std::memcpy(bytes, &v, 8);
    if (type == zSampleType::Float) {
        const float f = static_cast<float>(v);
        std::memcpy(bytes, &f, 4);
    }
    if (type == zSampleType::Uint8) bytes[0] = static_cast<unsigned char>(v);
    if (type == zSampleType::Uint16) {
        const std::uint16_t w = static_cast<std::uint16_t>(v);
        std::memcpy(bytes, &w, 2);
    }
    for (std::size_t i = 0; i < n; ++i) at[i] = bytes[swapped ? n - 1 - i : i];
}

struct Layout {
    const char* name;
    // Strides in elements for an image of rows x cols with `channels`
    // channels, and the element offset of sample (0, 0, 0) in a buffer of
    // rows*cols*channels*2 elements.
    std::ptrdiff_t (*rowStride)(int rows, int cols, int channels);
    std::ptrdiff_t (*colStride)(int rows, int cols, int channels);
    std::ptrdiff_t (*channelStride)(int rows, int cols, int channels);
    std::ptrdiff_t (*origin)(int rows, int cols, int channels);
    int channels;
    bool swapped;
    std::size_t misalign;  // bytes the buffer's start is moved by
};

const Layout kLayouts[] = {
    {"column-major (MATLAB)", [](int, int, int) -> std::ptrdiff_t { return 1; },
     [](int r, int, int) -> std::ptrdiff_t { return r; }, [](int r, int c, int) -> std::ptrdiff_t { return r * c; },
     [](int, int, int) -> std::ptrdiff_t { return 0; }, 3, false, 0},
    {"interleaved RGB", [](int, int c, int) -> std::ptrdiff_t { return c * 3; },
     [](int, int, int) -> std::ptrdiff_t { return 3; }, [](int, int, int) -> std::ptrdiff_t { return 1; },
     [](int, int, int) -> std::ptrdiff_t { return 0; }, 3, false, 0},
    {"interleaved RGBA", [](int, int c, int) -> std::ptrdiff_t { return c * 4; },
     [](int, int, int) -> std::ptrdiff_t { return 4; }, [](int, int, int) -> std::ptrdiff_t { return 1; },
     [](int, int, int) -> std::ptrdiff_t { return 0; }, 4, false, 0},
    {"planes", [](int, int c, int) -> std::ptrdiff_t { return c; }, [](int, int, int) -> std::ptrdiff_t { return 1; },
     [](int r, int c, int) -> std::ptrdiff_t { return r * c; }, [](int, int, int) -> std::ptrdiff_t { return 0; }, 3,
     false, 0},
    {"mirrored on every axis", [](int, int c, int) -> std::ptrdiff_t { return -c * 3; },
     [](int, int, int) -> std::ptrdiff_t { return -3; }, [](int, int, int) -> std::ptrdiff_t { return -1; },
     [](int r, int c, int) -> std::ptrdiff_t { return r * c * 3 - 1; }, 3, false, 0},
    {"every second row and column of a larger image", [](int, int c, int) -> std::ptrdiff_t { return 2 * c * 3; },
     [](int, int, int) -> std::ptrdiff_t { return 6; }, [](int, int, int) -> std::ptrdiff_t { return 1; },
     [](int, int, int) -> std::ptrdiff_t { return 0; }, 3, false, 0},
    {"the other byte order", [](int, int c, int) -> std::ptrdiff_t { return c * 3; },
     [](int, int, int) -> std::ptrdiff_t { return 3; }, [](int, int, int) -> std::ptrdiff_t { return 1; },
     [](int, int, int) -> std::ptrdiff_t { return 0; }, 3, true, 0},
    {"at an odd address", [](int, int, int) -> std::ptrdiff_t { return 1; },
     [](int r, int, int) -> std::ptrdiff_t { return r; }, [](int r, int c, int) -> std::ptrdiff_t { return r * c; },
     [](int, int, int) -> std::ptrdiff_t { return 0; }, 3, false, 1},
};

TEST(ImageView, EveryLayoutOfEveryTypePutsTheSameBitsOnTheGrid) {
    const int rows = 5, cols = 7;
    for (zSampleType type : {zSampleType::Double, zSampleType::Float, zSampleType::Uint8, zSampleType::Uint16}) {
        const float white = type == zSampleType::Uint16 ? 65535.0f : 255.0f;
        for (const Layout& l : kLayouts) {
            SCOPED_TRACE(std::string(l.name) + ", element size " + std::to_string(sizeOf(type)));
            const std::size_t n = sizeOf(type);
            std::vector<unsigned char> buffer(static_cast<std::size_t>(rows * cols * l.channels * 2) * n + 8, 0xAB);
            unsigned char* base = buffer.data() + l.misalign;
            zImageView view;
            view.type = type;
            view.rows = rows;
            view.cols = cols;
            view.rowStride = l.rowStride(rows, cols, l.channels);
            view.colStride = l.colStride(rows, cols, l.channels);
            view.channelStride = l.channelStride(rows, cols, l.channels);
            view.white = white;
            view.swapped = l.swapped;
            unsigned char* origin = base + l.origin(rows, cols, l.channels) * static_cast<std::ptrdiff_t>(n);
            view.data = origin;
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < cols; ++x)
                    for (int c = 0; c < 3; ++c)
                        store(type,
                              origin + (y * view.rowStride + x * view.colStride + c * view.channelStride) *
                                           static_cast<std::ptrdiff_t>(n),
                              valueAt(type, y, x, c), l.swapped);
            zGrid grid;
            ASSERT_EQ(zGridFromView(view, grid), 0);
            ASSERT_EQ(grid.zGetMaxY(), rows);
            ASSERT_EQ(grid.zGetMaxX(), cols);
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < cols; ++x) {
                    const zPixelRec& p = grid.zAt(y, x);
                    EXPECT_EQ(bitsOf(p.r), bitsOf(expectedOnGrid(type, valueAt(type, y, x, 0)))) << y << "," << x;
                    EXPECT_EQ(bitsOf(p.g), bitsOf(expectedOnGrid(type, valueAt(type, y, x, 1)))) << y << "," << x;
                    EXPECT_EQ(bitsOf(p.b), bitsOf(expectedOnGrid(type, valueAt(type, y, x, 2)))) << y << "," << x;
                    EXPECT_EQ(p.label, 0.0f);
                    EXPECT_FALSE(p.flag);
                }
            // And back into the same layout (floating-point types, which
            // hold every grid value): the same bytes, alpha untouched.
            if (type == zSampleType::Double || type == zSampleType::Float) {
                const std::vector<unsigned char> before = buffer;
                for (int y = 0; y < rows; ++y)
                    for (int x = 0; x < cols; ++x)
                        for (int c = 0; c < 3; ++c)
                            store(type,
                                  origin + (y * view.rowStride + x * view.colStride + c * view.channelStride) *
                                               static_cast<std::ptrdiff_t>(n),
                                  0.0, false);
                ASSERT_EQ(zGridToView(grid, view), 0);
                if (type == zSampleType::Float) {
                    EXPECT_TRUE(buffer == before);
                }
            }
        }
    }
}

// The 16-bit rule is one division in single precision for each of the
// 65,536 values, zWordSample; and the view with white 65535 gives it.
TEST(ImageView, TheSixteenBitRuleIsOneDivisionInSinglePrecision) {
    std::vector<std::uint16_t> all(65536);
    for (std::size_t v = 0; v < all.size(); ++v) all[v] = static_cast<std::uint16_t>(v);
    // One row of 65536 grey pixels: channel stride 0.
    zImageView view = zInterleavedView(all.data(), zSampleType::Uint16, 1, 65536, 1, 65535.0f);
    view.channelStride = 0;
    zGrid grid;
    zGridFromView(view, grid);
    for (int v = 0; v < 65536; ++v) {
        const float expected = static_cast<float>(v) / 257.0f;
        ASSERT_EQ(bitsOf(zWordSample(static_cast<std::uint16_t>(v))), bitsOf(expected)) << v;
        ASSERT_EQ(bitsOf(grid.zAt(0, v).r), bitsOf(expected)) << v;
    }
}

// Other scales: 0-1 floats with white 1 are multiplied by 255 in single
// precision (as the tool scales a PFM), and the way back divides.
TEST(ImageView, AZeroToOneScaleIsTimes255InSinglePrecision) {
    const float samples[] = {0.0f, 1.0f, 0.5f, 0.1f, 0.7f, 1e-7f, 0.99999994f, 2.0f, -0.25f};
    const int n = static_cast<int>(sizeof samples / sizeof samples[0]);
    zImageView view = zInterleavedView(samples, zSampleType::Float, 1, n, 1, 1.0f);
    view.channelStride = 0;
    zGrid grid;
    zGridFromView(view, grid);
    for (int i = 0; i < n; ++i) {
        float expected = samples[i];
        expected = expected * 255.0f;
        EXPECT_EQ(bitsOf(grid.zAt(0, i).r), bitsOf(expected)) << samples[i];
    }
    std::vector<float> back(static_cast<std::size_t>(n) * 3);
    zGridToView(grid, zInterleavedView(back.data(), zSampleType::Float, 1, n, 3, 1.0f));
    for (int i = 0; i < n; ++i) EXPECT_EQ(bitsOf(back[3 * i]), bitsOf(grid.zAt(0, i).r / 255.0f));
}

// Integer samples out of the grid: rounded to the nearest (halves away
// from zero), clamped, NaN and infinities 0, as the image library's
// toByte and toWord (round(v * 257)).
TEST(ImageView, IntegerSamplesOutOfTheGridAreRoundedAndClamped) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float v;
        std::uint8_t byte;
        std::uint16_t word;
    } cases[] = {
        {0.0f, 0, 0},         {-0.0f, 0, 0},         {0.49f, 0, 126},        {0.5f, 1, 129},
        {1.5f, 2, 386},       {2.5f, 3, 643},        {254.5f, 255, 65407},   {254.99f, 255, 65532},
        {255.0f, 255, 65535}, {300.0f, 255, 65535},  {-3.0f, 0, 0},          {inf, 0, 0},
        {-inf, 0, 0},         {std::nanf(""), 0, 0}, {127.498f, 127, 32767}, {1e-30f, 0, 0},
    };
    const int n = static_cast<int>(sizeof cases / sizeof cases[0]);
    zGrid grid;
    grid.zAllocate(1, n);
    for (int i = 0; i < n; ++i) grid.zAt(0, i).r = grid.zAt(0, i).g = grid.zAt(0, i).b = cases[i].v;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n) * 3);
    std::vector<std::uint16_t> words(static_cast<std::size_t>(n) * 3);
    zGridToView(grid, zInterleavedView(bytes.data(), zSampleType::Uint8, 1, n, 3, 255.0f));
    zGridToView(grid, zInterleavedView(words.data(), zSampleType::Uint16, 1, n, 3, 65535.0f));
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(cases[i].v);
        EXPECT_EQ(bytes[3 * i], cases[i].byte);
        EXPECT_EQ(bytes[3 * i + 2], cases[i].byte);
        EXPECT_EQ(words[3 * i], cases[i].word);
    }
}

// A view that does not fit the grid, or has no data, is a programming
// error, reported as the core reports one.
TEST(ImageView, AViewThatDoesNotFitIsAnAssertion) {
    zGrid grid;
    grid.zAllocate(2, 3);
    float samples[18] = {};
    EXPECT_THROW(zGridToView(grid, zInterleavedView(samples, zSampleType::Float, 3, 2, 3, 255.0f)), zAssertionError);
    EXPECT_THROW(zGridFromView(zInterleavedView(nullptr, zSampleType::Float, 2, 3, 3, 255.0f), grid), zAssertionError);
    EXPECT_THROW(zGridFromView(zInterleavedView(samples, zSampleType::Float, 2, 3, 3, 0.0f), grid), zAssertionError);
    EXPECT_THROW(zGridFromView(zInterleavedView(samples, zSampleType::Float, 0, 3, 3, 255.0f), grid), zAssertionError);
}

}  // namespace
