// The fast engine against the literal one, bit for bit: the result grid
// (colours, labels, flags), the dark marks left on the input, the
// specular-free image handed to the sink, the trace with every dot, and
// the per-pass progress. The inputs are chosen to reach every branch of
// the method on the fast engine's shortcuts: tiny and thin images, the
// special values, equal neighbouring sums, grey and dark pixels, and
// photo-like images large enough for the sparse sweeps, the remembered
// refusals and the wavefront on several threads.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <cstdio>
#include <cstdlib>

#if defined(__linux__)
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "busy_loops.h"
#endif

#include "photo_like.h"
#include "test_support.h"
#include "zEngines.h"
#include "zFastKernels.h"
#include "zFastRemoval.h"
#include "zAllDark.h"
#include "zImageView.h"

namespace {

// What a removal gives: the result grid, the input with its dark marks,
// and everything the sink was handed.
struct Removal {
    zGrid src, out;
    RecordingSink sink;  // everything the removal handed over
};

void runLiteral(const zGrid& input, Removal& r) {
    r.src.zCopy(input);
    zHighlightRemoval literal(r.src, r.out, r.sink);
}

// Runs the fast engine on a copy of `input` and expects what the literal
// engine gave.
void expectSameAs(const Removal& literal, const zGrid& input, int threads) {
    Removal fast;
    fast.src.zCopy(input);
    zFastRemoveHighlights(fast.src, fast.out, fast.sink, threads);
    ASSERT_TRUE(sameBits(literal.out, fast.out)) << "result grid differs";
    ASSERT_TRUE(sameBits(literal.src, fast.src)) << "dark marks on the input differ";
    ASSERT_EQ(fast.sink.specularFreeCalls, 1);
    ASSERT_TRUE(sameBits(literal.sink.specularFree, fast.sink.specularFree)) << "specular-free image differs";
    ASSERT_EQ(literal.sink.trace, fast.sink.trace);
    ASSERT_EQ(literal.sink.passLog, fast.sink.passLog);
}

// Runs both engines on copies of `input` and expects the same of them.
void expectSameAsLiteral(const zGrid& input, int threads) {
    Removal literal;
    runLiteral(input, literal);
    expectSameAs(literal, input, threads);
}

// A small deterministic generator (the tests must not depend on the
// library's random engines, which differ between standard libraries).
struct Rng {
    std::uint64_t s;
    explicit Rng(std::uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
    std::uint32_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<std::uint32_t>(s >> 16);
    }
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint32_t>(n)); }
};

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Component values where the method's tests sit on an edge: zero and
// negative zero, the dark limit and either side of it, the clipping
// limits, fractions, negatives, the extremes and the special values.
const float kEdgeValues[] = {0.0f,   -0.0f,  0.5f,    1.0f,   9.0f,    9.99f,  10.0f,  10.5f,  20.0f,
                             64.0f,  100.0f, 127.5f,  200.0f, 254.99f, 255.0f, 256.0f, 300.0f, -1.0f,
                             -20.0f, 1e-30f, FLT_MIN, 1e30f,  kInf,    -kInf,  kNaN};

float pickValue(Rng& rng, int style) {
    switch (style) {
        case 0:  // anything from the edge values
            return kEdgeValues[rng.below(static_cast<int>(sizeof kEdgeValues / sizeof kEdgeValues[0]))];
        case 1:  // whole numbers, as 8-bit images give
            return static_cast<float>(rng.below(256));
        case 2:  // few distinct values, so that sums repeat
            return static_cast<float>(10 * rng.below(4) + 5);
        default:  // fractions
            return static_cast<float>(rng.below(25600)) / 100.0f;
    }
}

// A random image of the given size in one of several styles; some pixels
// are made grey, dark, copies of a neighbour or highlight-white.
void randomImage(zGrid& g, int rows, int cols, Rng& rng) {
    g.zAllocate(rows, cols);
    const int style = rng.below(4);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            zPixelRec& p = g.zAt(y, x);
            p.r = pickValue(rng, style);
            p.g = pickValue(rng, style);
            p.b = pickValue(rng, style);
            switch (rng.below(8)) {
                case 0:
                    p.g = p.b = p.r;  // grey
                    break;
                case 1:
                    p.r = static_cast<float>(rng.below(10));  // dark
                    p.g = static_cast<float>(rng.below(10));
                    p.b = static_cast<float>(rng.below(10));
                    break;
                case 2:
                    if (x > 0) p = g.zAt(y, x - 1);  // equal sums to the left
                    break;
                case 3:
                    if (y > 0) {  // the same sum as above, another colour
                        const zPixelRec& q = g.zAt(y - 1, x);
                        p.r = q.g;
                        p.g = q.b;
                        p.b = q.r;
                    }
                    break;
                case 4:
                    p.r = std::fmin(255.0f, p.r + 120.0f);  // a highlight
                    p.g = std::fmin(255.0f, p.g + 120.0f);
                    p.b = std::fmin(255.0f, p.b + 120.0f);
                    break;
                default:
                    break;
            }
            if (rng.below(16) == 0) p.flag = true;  // flags ride along
        }
}

TEST(FastEngine, TinyImagesOfEverySizeUpToFourByFour) {
    Rng rng(1);
    for (int rows = 1; rows <= 4; ++rows)
        for (int cols = 1; cols <= 4; ++cols)
            for (int k = 0; k < 150; ++k) {
                SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols) + " #" + std::to_string(k));
                zGrid img;
                randomImage(img, rows, cols, rng);
                expectSameAsLiteral(img, 1 + k % 3);
            }
}

TEST(FastEngine, ThinStripsAndSmallBlocks) {
    Rng rng(2);
    struct Size {
        int rows, cols;
    };
    const Size sizes[] = {{1, 9}, {9, 1}, {2, 9}, {9, 2}, {3, 17}, {17, 3}, {5, 6}, {6, 5}, {7, 7}, {4, 65}, {3, 130}};
    for (const Size& s : sizes)
        for (int k = 0; k < 60; ++k) {
            SCOPED_TRACE(std::to_string(s.rows) + "x" + std::to_string(s.cols) + " #" + std::to_string(k));
            zGrid img;
            randomImage(img, s.rows, s.cols, rng);
            expectSameAsLiteral(img, 1 + k % 4);
        }
}

// Uniform, all-zero, all-dark and grey images: the passes with the fewest
// sweeps and the labels that never change.
TEST(FastEngine, FlatGreyAndDarkImages) {
    struct Flat {
        const char* name;
        float r, g, b;
    };
    const Flat flats[] = {{"uniform", 120, 60, 30}, {"zero", 0, 0, 0}, {"dark", 5, 9, 2}, {"white", 255, 255, 255}};
    for (const Flat& f : flats) {
        SCOPED_TRACE(f.name);
        zGrid img;
        img.zAllocate(6, 7);
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 7; ++x) {
                img.zAt(y, x).r = f.r;
                img.zAt(y, x).g = f.g;
                img.zAt(y, x).b = f.b;
            }
        expectSameAsLiteral(img, 2);
    }
    zGrid grey;
    grey.zAllocate(8, 9);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 9; ++x) {
            const float v = static_cast<float>((x * 37 + y * 11) % 200);
            grey.zAt(y, x).r = grey.zAt(y, x).g = grey.zAt(y, x).b = v;
        }
    expectSameAsLiteral(grey, 3);
}

// Noisy images of a few hundred pixels: many candidates, shifts that are
// refused and refused again, outcomes taken back when a neighbour moves.
TEST(FastEngine, NoisyMediumImages) {
    Rng rng(3);
    for (int k = 0; k < 120; ++k) {
        const int rows = 8 + rng.below(17), cols = 8 + rng.below(17);
        SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols) + " #" + std::to_string(k));
        zGrid img;
        randomImage(img, rows, cols, rng);
        expectSameAsLiteral(img, 1 + k % 4);
    }
}

// Photo-like images (sensor noise, highlights that clip, textures, soft
// shadows): the sparse sweeps and the wavefront over many rows, with more
// threads than the machine may have.
TEST(FastEngine, PhotoLikeImagesOnSeveralThreads) {
    struct Case {
        int rows, cols;
        std::uint32_t seed;
        int threads;
    };
    // The last two are wide enough for the threads to take strips of
    // several rows (2 and 5) and run each as a staircase.
    const Case cases[] = {{48, 64, 1, 1},   {48, 64, 2, 2},   {61, 97, 3, 3},  {97, 61, 4, 5},
                          {120, 160, 5, 2}, {120, 160, 5, 8}, {40, 600, 6, 2}, {24, 1300, 7, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols) + " seed " + std::to_string(c.seed) +
                     " threads " + std::to_string(c.threads));
        zGrid img;
        orvanel_bench::makePhotoLike(img, c.rows, c.cols, c.seed);
        expectSameAsLiteral(img, c.threads);
    }
}

// Many small photo-like scenes: enough seeds that the rarer interplays of
// the shortcuts turn up (a fault in how a left-alone neighbour and a
// taken-back outcome met showed only at 32x48, seed 55).
TEST(FastEngine, ManySmallPhotoLikeScenes) {
    for (int size = 0; size < 2; ++size)
        for (std::uint32_t seed = 1; seed <= 60; ++seed) {
            const int rows = size == 0 ? 24 : 32, cols = size == 0 ? 32 : 48;
            SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols) + " seed " + std::to_string(seed));
            zGrid img;
            orvanel_bench::makePhotoLike(img, rows, cols, seed);
            expectSameAsLiteral(img, 1 + static_cast<int>(seed % 3));
        }
}

// A grid that arrives carrying labels (only a library caller can make one)
// gets them read as the literal engine reads them.
TEST(FastEngine, GridsArrivingWithLabelsAreRunAsTheLiteralEngineRunsThem) {
    zGrid img;
    orvanel_bench::makePhotoLike(img, 12, 14, 7);
    img.zAt(0, 3).label = CandidateX;  // a border pixel the sweep would reconcile
    img.zAt(5, 5).label = Uniform;     // an inner pixel the first labelling keeps
    img.zAt(7, 2).label = 12.5f;
    expectSameAsLiteral(img, 2);
}

// The automatic thread count: one thread for small images, where a second
// costs more than it saves; two, then three, as the size makes each pay;
// never more than the process may use (its CPU affinity).
TEST(FastEngine, AutomaticThreadsGrowWithTheImageAndStopAtThree) {
    const int cores = zUsableThreads();
    struct Case {
        int rows, cols, threads;
    };
    const Case cases[] = {{1, 1, 1},       {240, 320, 1},   {299, 400, 1},    {300, 400, 2},
                          {427, 640, 2},   {872, 1000, 2},  {999, 1500, 2},   {1000, 1500, 3},
                          {1411, 1411, 3}, {3000, 4000, 3}, {20000, 30000, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols));
        const int expect = cores > 0 && c.threads > cores ? cores : c.threads;
        EXPECT_EQ(zFastAutomaticThreads(c.rows, c.cols), expect);
    }
}

TEST(FastEngine, IsTheDefaultEngineAndTakesEveryThreadCount) {
    EXPECT_EQ(zEngineDefault(), "fast");
    zGrid img;
    orvanel_bench::makePhotoLike(img, 30, 40, 9);
    zGrid srcL, outL;
    srcL.zCopy(img);
    QuietSink quiet;
    { zHighlightRemoval literal(srcL, outL, quiet); }
    for (int threads : {0, 1, 2, 7, 64}) {
        SCOPED_TRACE(threads);
        zGrid src, out;
        src.zCopy(img);
        zRunEngine("fast", threads, src, out, quiet);
        EXPECT_TRUE(sameBits(out, outL));
    }
}

// A sink that asks to stop at its k-th check and records what came before.
struct CancellingSink : RecordingSink {
    int checks = 0;
    int stopAt;
    explicit CancellingSink(int k) : stopAt(k) {}
    bool zCancelRequested() override { return ++checks >= stopAt; }
};

// Cancelled at the same check, both engines stop at the same point of the
// run: the same trace so far, zRemovalCancelled, and the result grid left
// as it was. Checks 1 and 2 fall before the first pass (after the
// specular-free image, before the first sweep); later ones between sweeps,
// on one thread and on several.
TEST(FastEngine, BothEnginesStopAtTheSameCheckWhenTheSinkCancels) {
    zGrid img;
    orvanel_bench::makePhotoLike(img, 40, 140, 11);
    for (int stopAt : {1, 2, 3, 17, 200}) {
        for (int threads : {1, 3}) {
            SCOPED_TRACE("check " + std::to_string(stopAt) + ", threads " + std::to_string(threads));
            zGrid srcL, srcF, outL, outF;
            srcL.zCopy(img);
            srcF.zCopy(img);
            outL.zAllocate(1, 2);
            outF.zAllocate(1, 2);
            CancellingSink sinkL(stopAt), sinkF(stopAt);
            EXPECT_THROW({ zHighlightRemoval literal(srcL, outL, sinkL); }, zRemovalCancelled);
            EXPECT_THROW(zFastRemoveHighlights(srcF, outF, sinkF, threads), zRemovalCancelled);
            EXPECT_EQ(sinkL.checks, stopAt);
            EXPECT_EQ(sinkF.checks, stopAt);
            EXPECT_EQ(sinkL.trace, sinkF.trace);
            EXPECT_EQ(sinkL.passLog, sinkF.passLog);
            EXPECT_EQ(sinkF.specularFreeCalls, 1);
            EXPECT_TRUE(sameBits(sinkL.specularFree, sinkF.specularFree));
            // The result grids were not touched.
            EXPECT_EQ(outL.maxY, 1);
            EXPECT_EQ(outF.maxX, 2);
            EXPECT_EQ(outF.zAt(0, 1).r, 0.0f);
        }
    }
}

// The entry on a caller's image (zFastViewRemoval) against the grid
// entry: the same colours through the view, the same specular-free image,
// trace and progress, the dark marks told as zAllDark, on views of every
// shape a front end hands over. The buffers are filled with a pattern
// first, so that a sample written outside the colours (an alpha channel,
// the padding between rows) shows as a difference.
struct Layout {
    const char* name;
    zSampleType type;
    int channels;   // 3, or 4 with an alpha channel the engine leaves alone
    int order;      // 0 interleaved, 1 column-major, 2 planes, 3 interleaved with gaps
    int rowPad;     // elements between rows (interleaved)
    bool mirrored;  // right to left and bottom to top: negative strides
    bool swapped;   // the other byte order
    float white;
};

const Layout kLayouts[] = {
    {"interleaved float", zSampleType::Float, 3, 0, 0, false, false, 255.0f},
    {"RGBA float, padded rows", zSampleType::Float, 4, 0, 5, false, false, 255.0f},
    {"column-major double", zSampleType::Double, 3, 1, 0, false, false, 255.0f},
    {"planes float", zSampleType::Float, 3, 2, 0, false, false, 255.0f},
    {"mirrored interleaved float", zSampleType::Float, 3, 0, 2, true, false, 255.0f},
    {"interleaved uint8", zSampleType::Uint8, 3, 0, 1, false, false, 255.0f},
    {"uint16, other byte order", zSampleType::Uint16, 3, 0, 0, false, true, 65535.0f},
    {"0-1 doubles with gaps, mirrored", zSampleType::Double, 3, 3, 3, true, false, 1.0f},
};

std::size_t sampleSize(zSampleType t) {
    return t == zSampleType::Double ? 8 : t == zSampleType::Float ? 4 : t == zSampleType::Uint16 ? 2 : 1;
}

// A buffer laid out as `l` for rows x cols, and views of it.
struct Buffer {
    std::vector<unsigned char> bytes;
    std::ptrdiff_t origin = 0, rowStride = 0, colStride = 0, channelStride = 0;
    Layout layout{};
    int rows = 0, cols = 0;

    Buffer(const Layout& l, int r, int c) : layout(l), rows(r), cols(c) {
        const std::ptrdiff_t k = l.channels;
        switch (l.order) {
            case 0:
                colStride = k;
                channelStride = 1;
                rowStride = c * k + l.rowPad;
                break;
            case 1:
                rowStride = 1;
                colStride = r;
                channelStride = static_cast<std::ptrdiff_t>(r) * c;
                break;
            case 2:
                colStride = 1;
                rowStride = c;
                channelStride = static_cast<std::ptrdiff_t>(r) * c;
                break;
            default:
                channelStride = 2;
                colStride = 2 * k + 1;
                rowStride = c * colStride + l.rowPad;
                break;
        }
        const std::ptrdiff_t last = (r - 1) * rowStride + (c - 1) * colStride + (k - 1) * channelStride;
        if (l.mirrored) {
            origin = (r - 1) * rowStride + (c - 1) * colStride;
            rowStride = -rowStride;
            colStride = -colStride;
        }
        bytes.assign(static_cast<std::size_t>(last + 1) * sampleSize(l.type), 0x5A);
    }
    zImageView view() {
        zImageView v;
        v.data = bytes.data() + origin * static_cast<std::ptrdiff_t>(sampleSize(layout.type));
        v.type = layout.type;
        v.rows = rows;
        v.cols = cols;
        v.rowStride = rowStride;
        v.colStride = colStride;
        v.channelStride = channelStride;
        v.white = layout.white;
        v.swapped = layout.swapped;
        return v;
    }
};

// Runs both entries on the image `view` shows and expects the same of
// them; the grid entry runs on the grid the view converts to.
void expectViewSameAsGrid(Buffer& in, int threads) {
    zGrid src, out;
    zGridFromView(in.view(), src);
    RecordingSink gridSink;
    zFastRemoveHighlights(src, out, gridSink, threads);
    Buffer expected = in;
    zGridToView(out, expected.view());

    const std::vector<unsigned char> before = in.bytes;
    Buffer result = in;
    RecordingSink viewSink;
    zFastViewRemoval removal(in.view(), viewSink, threads);
    removal.zRun();
    removal.zStoreResult(result.view());
    ASSERT_TRUE(result.bytes == expected.bytes) << "result differs";
    ASSERT_TRUE(in.bytes == before) << "the input was written";
    ASSERT_EQ(viewSink.specularFreeCalls, 1);
    ASSERT_TRUE(sameBits(gridSink.specularFree, viewSink.specularFree)) << "specular-free image differs";
    ASSERT_EQ(gridSink.trace, viewSink.trace);
    ASSERT_EQ(gridSink.passLog, viewSink.passLog);
    ASSERT_EQ(removal.zAllDark(), zAllDark(src));

    // The result written over the input itself.
    RecordingSink inPlaceSink;
    Buffer same = in;
    zFastRemoveHighlights(same.view(), same.view(), inPlaceSink, threads);
    ASSERT_TRUE(same.bytes == expected.bytes) << "result in place differs";
}

TEST(FastEngine, ViewEntryMatchesTheGridEntryOnEveryLayout) {
    Rng rng(41);
    struct Size {
        int rows, cols;
    };
    // Tiny ones, rows of one and of more than a word of bits, and
    // photo-like scenes large enough for several strips; the narrow shapes
    // the grid entry runs without the engine (two rows, one to three
    // columns) at sizes with several rows' worth of strips.
    const Size sizes[] = {{1, 1}, {2, 3}, {3, 3}, {4, 1}, {9, 17}, {33, 65}, {70, 129}, {2, 70}, {60, 2}, {80, 3}};
    for (const Layout& l : kLayouts)
        for (const Size& z : sizes)
            for (int threads : {1, 3}) {
                SCOPED_TRACE(std::string(l.name) + ", " + std::to_string(z.rows) + "x" + std::to_string(z.cols) +
                             ", threads " + std::to_string(threads));
                zGrid img;
                if (z.rows * z.cols > 1000)
                    orvanel_bench::makePhotoLike(img, z.rows, z.cols, static_cast<std::uint32_t>(z.cols));
                else randomImage(img, z.rows, z.cols, rng);
                Buffer in(l, z.rows, z.cols);
                zGridToView(img, in.view());
                expectViewSameAsGrid(in, threads);
            }
}

// Every pixel dark, and one pixel short of it.
TEST(FastEngine, ViewEntryTellsAnAllDarkInput) {
    zGrid img;
    fillGrid(img, 2, 3, {{1, 2, 3}, {9, 9, 9}, {0, 0, 0}, {9.99f, 0, 5}, {3, 3, 3}, {9, 1, 9}});
    std::vector<float> rgb(18);
    const zImageView v = zInterleavedView(rgb.data(), zSampleType::Float, 2, 3, 3, 255.0f);
    zGridToView(img, v);
    for (bool dark : {true, false}) {
        if (!dark) rgb[16] = 10.0f;  // pixel (1, 2) green at the dark limit
        QuietSink sink;
        zFastViewRemoval removal(v, sink, 1);
        EXPECT_EQ(removal.zAllDark(), dark);
        removal.zRun();
        removal.zStoreResult(v);
    }
}

// A crop is a view into a larger image: its first sample within it, the
// larger image's row stride. The result goes into the crop of another
// copy and nothing around it changes.
TEST(FastEngine, ViewEntryOnCropsOfALargerImage) {
    zGrid big;
    orvanel_bench::makePhotoLike(big, 90, 150, 5);
    const int rows = big.maxY, cols = big.maxX;
    std::vector<float> whole(static_cast<std::size_t>(rows) * cols * 3);
    zGridToView(big, zInterleavedView(whole.data(), zSampleType::Float, rows, cols, 3, 255.0f));
    struct Crop {
        int y, x, rows, cols;
    };
    for (const Crop& c : {Crop{0, 0, 90, 149}, Crop{7, 3, 61, 65}, Crop{1, 80, 88, 70}, Crop{40, 40, 3, 1}}) {
        SCOPED_TRACE(std::to_string(c.y) + "," + std::to_string(c.x) + " " + std::to_string(c.rows) + "x" +
                     std::to_string(c.cols));
        auto cropOf = [&](std::vector<float>& buffer) {
            zImageView v = zInterleavedView(buffer.data(), zSampleType::Float, rows, cols, 3, 255.0f);
            v.data = buffer.data() + (static_cast<std::size_t>(c.y) * cols + c.x) * 3;
            v.rows = c.rows;
            v.cols = c.cols;
            return v;
        };
        zGrid src, out;
        zGridFromView(cropOf(whole), src);
        RecordingSink gridSink, viewSink;
        zFastRemoveHighlights(src, out, gridSink, 2);
        std::vector<float> expected = whole;
        zGridToView(out, cropOf(expected));
        std::vector<float> result = whole;
        zFastRemoveHighlights(cropOf(whole), cropOf(result), viewSink, 2);
        EXPECT_TRUE(std::memcmp(result.data(), expected.data(), result.size() * sizeof(float)) == 0);
        EXPECT_TRUE(sameBits(gridSink.specularFree, viewSink.specularFree));
        EXPECT_EQ(gridSink.trace, viewSink.trace);
    }
}

// Cancelled at the same check as the grid entry: the same trace so far,
// and nothing written to the result.
TEST(FastEngine, ViewEntryStopsAtTheSameCheckAsTheGridEntry) {
    zGrid img;
    orvanel_bench::makePhotoLike(img, 40, 140, 11);
    std::vector<float> rgb(static_cast<std::size_t>(40) * 140 * 3);
    const zImageView v = zInterleavedView(rgb.data(), zSampleType::Float, 40, 140, 3, 255.0f);
    zGridToView(img, v);
    for (int stopAt : {1, 2, 3, 17}) {
        SCOPED_TRACE("check " + std::to_string(stopAt));
        zGrid src, out;
        src.zCopy(img);
        CancellingSink sinkG(stopAt), sinkV(stopAt);
        EXPECT_THROW(zFastRemoveHighlights(src, out, sinkG, 2), zRemovalCancelled);
        std::vector<float> result(rgb.size(), -1.0f);
        EXPECT_THROW(
            zFastRemoveHighlights(v, zInterleavedView(result.data(), zSampleType::Float, 40, 140, 3, 255.0f), sinkV, 2),
            zRemovalCancelled);
        EXPECT_EQ(sinkV.checks, stopAt);
        EXPECT_EQ(sinkG.trace, sinkV.trace);
        EXPECT_EQ(sinkG.passLog, sinkV.passLog);
        EXPECT_EQ(result, std::vector<float>(rgb.size(), -1.0f));
    }
}

// Sets ORVANEL_SIMD for the removals started while it lives, and puts
// back what was there before.
class SimdSwitch {
public:
    explicit SimdSwitch(const char* value) {
        const char* old = std::getenv("ORVANEL_SIMD");
        had = old != nullptr;
        if (had) before = old;
        if (value) setenv("ORVANEL_SIMD", value, 1);
        else unsetenv("ORVANEL_SIMD");
    }
    ~SimdSwitch() {
        if (had) setenv("ORVANEL_SIMD", before.c_str(), 1);
        else unsetenv("ORVANEL_SIMD");
    }
    SimdSwitch(const SimdSwitch&) = delete;
    SimdSwitch& operator=(const SimdSwitch&) = delete;

private:
    bool had = false;
    std::string before;
};

// The kernels follow the switch: the SSE2 ones wherever the build has them
// unless ORVANEL_SIMD says off or 0, the scalar twins otherwise. The test
// run with ORVANEL_SIMD=off (see tests/CMakeLists.txt) sets it for every
// test; this prints which path each run of the suite took.
TEST(FastEngine, KernelPathFollowsTheSimdSwitch) {
    const char* outside = std::getenv("ORVANEL_SIMD");
    std::printf("fast engine kernels in this run: %s (ORVANEL_SIMD=%s)\n", zfast::kernelPath(),
                outside ? outside : "unset");
    ::testing::Test::RecordProperty("kernels", zfast::kernelPath());
    const std::string built = ORVANEL_FAST_SSE2 ? "sse2" : "scalar";
    for (const char* value : {"off", "0"}) {
        SimdSwitch s(value);
        EXPECT_STREQ(zfast::kernelPath(), "scalar") << value;
    }
    for (const char* value : {static_cast<const char*>(nullptr), "on", "1"}) {
        SimdSwitch s(value);
        EXPECT_EQ(zfast::kernelPath(), built) << (value ? value : "unset");
    }
}

// An 8-bit binary PPM of the real-photo fixtures; see photos/README.md.
bool readPpm(const std::string& path, zGrid& g) {
    const std::string data = readFile(path);
    int w = 0, h = 0, maxval = 0, used = 0;
    if (std::sscanf(data.c_str(), "P6 %d %d %d%n", &w, &h, &maxval, &used) != 3 || maxval != 255) return false;
    const std::size_t start = static_cast<std::size_t>(used) + 1;
    if (w < 1 || h < 1 || data.size() < start + 3 * static_cast<std::size_t>(w) * h) return false;
    g.zAllocate(h, w);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data()) + start;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x, p += 3) {
            zPixelRec& px = g.zAt(y, x);
            px.r = p[0];
            px.g = p[1];
            px.b = p[2];
        }
    return true;
}

std::string fixtureFolder() {
    const std::string here = __FILE__;
    return here.substr(0, here.find_last_of("/\\") + 1) + "photos/";
}

// The view entry on the photo's 8-bit samples, interleaved as a decoder
// gives them, against the literal engine.
void expectViewSameAsLiteral(const Removal& literal, const zGrid& img, int threads) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(img.maxY) * img.maxX * 3);
    const zImageView in = zInterleavedView(bytes.data(), zSampleType::Uint8, img.maxY, img.maxX, 3, 255.0f);
    zGridToView(img, in);
    std::vector<float> result(bytes.size()), expected(bytes.size());
    RecordingSink sink;
    zFastRemoveHighlights(in, zInterleavedView(result.data(), zSampleType::Float, img.maxY, img.maxX, 3, 255.0f), sink,
                          threads);
    zGridToView(literal.out, zInterleavedView(expected.data(), zSampleType::Float, img.maxY, img.maxX, 3, 255.0f));
    ASSERT_TRUE(std::memcmp(result.data(), expected.data(), result.size() * sizeof(float)) == 0)
        << "view entry's result differs";
    ASSERT_TRUE(sameBits(literal.sink.specularFree, sink.specularFree)) << "view entry's specular-free image differs";
    ASSERT_EQ(literal.sink.trace, sink.trace);
    ASSERT_EQ(literal.sink.passLog, sink.passLog);
}

// Crops and downscaled copies of real photos (textures, sensor noise and
// compression artefacts, clipped highlights, black skies), with the
// kernels on and off, on 1 to 8 threads: the wavefront on short strips,
// strips of one row, more threads than the image keeps busy.
class RealPhotoFixture : public ::testing::TestWithParam<const char*> {};

TEST_P(RealPhotoFixture, FastEngineMatchesTheLiteralOneWithSimdOnAndOffOnOneToEightThreads) {
    zGrid img;
    ASSERT_TRUE(readPpm(fixtureFolder() + GetParam() + ".ppm", img)) << GetParam();
    Removal literal;
    runLiteral(img, literal);
    for (const char* simd : {"on", "off"}) {
        SimdSwitch s(simd);
        for (int threads : {1, 2, 3, 4, 5, 8}) {
            SCOPED_TRACE(std::string("kernels ") + zfast::kernelPath() + ", threads " + std::to_string(threads));
            expectSameAs(literal, img, threads);
            expectViewSameAsLiteral(literal, img, threads);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Photos, RealPhotoFixture,
                         ::testing::Values("rocket_crop", "rocket_small", "hubble_deep_field_crop",
                                           "hubble_deep_field_small", "retina_crop", "retina_small", "ihc_crop",
                                           "ihc_small"));

#if defined(__linux__)
// The peak resident size, in KiB, of a removal by `engine` of a photo-like
// image of the given shape, run in a child process of its own (the peak is
// reset once the image is made), or -1.
long removalPeakKiB(const char* engine, int rows, int cols) {
    int fd[2];
    if (::pipe(fd) != 0) return -1;
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::close(fd[0]);
        zGrid src, out;
        orvanel_bench::makePhotoLike(src, rows, cols, 3);
        if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
            std::fputs("5", f);  // the peak is now the current size
            std::fclose(f);
        }
        QuietSink quiet;
        zRunEngine(engine, 1, src, out, quiet);
        long peak = -1;
        if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, f))
                if (std::strncmp(line, "VmHWM:", 6) == 0) peak = std::atol(line + 6);
            std::fclose(f);
        }
        const ssize_t wrote = ::write(fd[1], &peak, sizeof peak);
        ::_exit(wrote == static_cast<ssize_t>(sizeof peak) ? 0 : 1);
    }
    ::close(fd[1]);
    long peak = -1;
    if (::read(fd[0], &peak, sizeof peak) != static_cast<ssize_t>(sizeof peak)) peak = -1;
    ::close(fd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? peak : -1;
}

// Tall images of one to three columns, and images of fewer than three
// rows: the fast engine's costs per row are shared by too few pixels
// there, and a 200,000 by 1 image took it more than three times the
// literal engine's memory (and ten times its time, which is not measured
// here).
TEST(FastEngine, NarrowShapesTakeNoMoreMemoryThanTheLiteralEngine) {
    struct Shape {
        int rows, cols;
    };
    const Shape shapes[] = {{200000, 1}, {100000, 2}, {20000, 3}, {2, 100000}, {1, 200000}};
    for (const Shape& s : shapes) {
        SCOPED_TRACE(std::to_string(s.rows) + "x" + std::to_string(s.cols));
        const long literal = removalPeakKiB("reference", s.rows, s.cols);
        const long fast = removalPeakKiB("fast", s.rows, s.cols);
        ASSERT_GT(literal, 0);
        ASSERT_GT(fast, 0);
        // Within the measurement's noise (a few pages; both engines are
        // the literal one at three columns). The fast engine took 39 % to
        // 180 % more before.
        EXPECT_LE(fast, literal + literal / 50 + 64);
    }
}
#endif

// Long narrow shapes give the literal engine's bits, trace and passes, and
// stop at the same check when cancelled.
TEST(FastEngine, LongNarrowShapesMatchTheLiteralEngine) {
    Rng rng(12);
    struct Shape {
        int rows, cols;
    };
    const Shape shapes[] = {{700, 1}, {700, 2}, {400, 3}, {300, 4}, {2, 700}, {1, 700}, {3, 500}};
    for (const Shape& s : shapes) {
        SCOPED_TRACE(std::to_string(s.rows) + "x" + std::to_string(s.cols));
        zGrid img;
        randomImage(img, s.rows, s.cols, rng);
        expectSameAsLiteral(img, 1);
        expectSameAsLiteral(img, 3);
        for (int stopAt : {1, 2, 40}) {
            zGrid srcL, srcF, outL, outF;
            srcL.zCopy(img);
            srcF.zCopy(img);
            struct Stop : RecordingSink {
                int checks = 0, at = 0;
                bool zCancelRequested() override { return ++checks >= at; }
            } stopL, stopF;
            stopL.at = stopF.at = stopAt;
            EXPECT_THROW({ zHighlightRemoval literal(srcL, outL, stopL); }, zRemovalCancelled);
            EXPECT_THROW(zFastRemoveHighlights(srcF, outF, stopF, 2), zRemovalCancelled);
            EXPECT_EQ(stopL.checks, stopF.checks);
            EXPECT_EQ(stopL.trace, stopF.trace);
            EXPECT_EQ(stopL.passes, stopF.passes);
        }
    }
}

#if defined(__linux__)

// Pins the calling thread (and the threads it starts) to given CPUs while
// it lives.
class Pinned {
public:
    explicit Pinned(const std::vector<int>& cpus) {
        pinned = sched_getaffinity(0, sizeof before, &before) == 0;
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : cpus) CPU_SET(cpu, &set);
        pinned = pinned && sched_setaffinity(0, sizeof set, &set) == 0;
    }
    ~Pinned() {
        if (pinned) sched_setaffinity(0, sizeof before, &before);
    }
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;
    bool ok() const { return pinned; }

private:
    cpu_set_t before;
    bool pinned = false;
};

// Threads that are kept from running: more of the engine's threads than
// CPUs, each CPU also running a busy loop, so that members wait for
// partners that are not running, sleep, are woken, and the team goes on
// with fewer members and tries the whole team again. The bits are the
// literal engine's whatever happened (no time is measured).
TEST(FastEngineUnderLoad, MoreThreadsThanCoresBesideBusyLoopsGiveTheSameBits) {
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c)
        if (CPU_ISSET(c, &mine)) cpus.push_back(c);
    struct Case {
        int rows, cols;
        std::uint32_t seed;
        int threads;
        std::size_t cores;
    };
    const Case cases[] = {{120, 160, 5, 4, 1}, {200, 90, 8, 8, 2}, {61, 300, 9, 3, 1}};
    for (const Case& c : cases) {
        if (c.cores > cpus.size()) continue;
        const std::vector<int> use(cpus.begin(), cpus.begin() + static_cast<std::ptrdiff_t>(c.cores));
        SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols) + ", " + std::to_string(c.threads) +
                     " threads on " + std::to_string(c.cores) + " busy CPU(s)");
        zGrid img;
        orvanel_bench::makePhotoLike(img, c.rows, c.cols, c.seed);
        Removal literal;
        runLiteral(img, literal);
        Pinned pin(use);
        if (!pin.ok()) GTEST_SKIP() << "cannot set the CPU affinity here";
        BusyLoops loops(use);
        ASSERT_EQ(loops.count(), use.size());
        expectSameAs(literal, img, c.threads);
    }
}
#endif

}  // namespace
