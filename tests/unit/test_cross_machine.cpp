// Recorded digests of complete removals: the diffuse colours and labels,
// the bytes of the specular-free PPM and the trace. Every compiler and
// machine must reproduce them bit for bit; a change here means results
// differ from those users already have.
//
// The test images are made with integer arithmetic only, so that the
// inputs themselves cannot depend on the platform's maths library.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "byte_image.h"
#include "test_support.h"
#include "zHighlightRemoval.h"

namespace {

struct Fnv64 {
    std::uint64_t h = 1469598103934665603ull;
    void byte(unsigned char c) {
        h ^= c;
        h *= 1099511628211ull;
    }
    void word(std::uint32_t w) {
        for (int i = 0; i < 4; ++i) byte(static_cast<unsigned char>(w >> (8 * i)));
    }
    void text(const std::string& s) {
        for (char c : s) byte(static_cast<unsigned char>(c));
    }
};

struct Lcg {
    std::uint32_t s;
    explicit Lcg(std::uint32_t seed) : s(seed) {}
    std::uint32_t next() {
        s = s * 1664525u + 1013904223u;
        return s >> 8;
    }
};

// Coloured shaded objects with white glossy spots and a little texture.
void glossy(zGrid& g, int rows, int cols, std::uint32_t seed) {
    Lcg rng(seed);
    g.zAllocate(rows, cols);
    const int cy = rows / 3, cx = (2 * cols) / 3, rad2 = (rows * rows) / 16 + 4;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            zPixelRec& p = g.zAt(y, x);
            int shade = 60 + (140 * (x + y)) / (rows + cols);
            bool left = x < cols / 2;
            int r = left ? shade : shade / 3;
            int gr = left ? shade / 2 : shade;
            int b = left ? shade / 4 : shade / 2;
            int dy = y - cy, dx = x - cx, d2 = dy * dy + dx * dx;
            int spot = d2 < rad2 ? (200 * (rad2 - d2)) / rad2 : 0;
            int dy2 = y - (3 * rows) / 4, dx2 = x - cols / 4, e2 = dy2 * dy2 + dx2 * dx2;
            spot += e2 < 9 ? 30 * (9 - e2) : 0;
            int t = static_cast<int>(rng.next() % 5u);
            p.r = static_cast<float>(r + spot + t > 255 ? 255 : r + spot + t);
            p.g = static_cast<float>(gr + spot + t > 255 ? 255 : gr + spot + t);
            p.b = static_cast<float>(b + spot > 255 ? 255 : b + spot);
            if ((x * 5 + y * 11) % 37 == 0) p.r = p.g = p.b = 3;
        }
}

// Values chosen to reach every branch: zero, negative and fractional
// components, dark pixels, grey pixels, saturation, equal sums.
void hostile(zGrid& g, int rows, int cols, std::uint32_t seed) {
    const float palette[][3] = {
        {0, 0, 0},          {255, 255, 255},   {9.99f, 9.99f, 9.99f}, {10, 0, 0},       {200, 100, 50},
        {120, 60, 30},      {100, 100, 100},   {20, -20, 0},          {-3.5f, 40, 80},  {0.25f, 250, 7},
        {300, 20, 10},      {50, 50, 49.5f},   {60, 30, 30},          {30, 60, 30},     {30, 30, 60},
        {1e-3f, 12, 200},   {128, 128, 127},   {255, 0, 255},         {5, 4, 3},        {0, 0, 10},
    };
    const int n = static_cast<int>(sizeof palette / sizeof palette[0]);
    Lcg rng(seed);
    g.zAllocate(rows, cols);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            const float* c = palette[rng.next() % static_cast<std::uint32_t>(n)];
            zPixelRec& p = g.zAt(y, x);
            p.r = c[0];
            p.g = c[1];
            p.b = c[2];
        }
}

struct Digest {
    // diffuse: the colours and labels of the result; labels: the labels
    // alone, so that a mismatch says whether the labelling went another way
    std::uint64_t diffuse, specularFree, trace, labels;
    int changed;  // pixels whose colour the removal changed
};

Digest run(zGrid& src) {
    zGrid before;
    before.zCopy(src);
    zGrid out;
    RecordingSink sink;
    zHighlightRemoval removal(src, out, sink);
    // The specular-free image as the 8-bit PPM stores it.
    Fnv64 sf;
    for (int y = 0; y < sink.specularFree.maxY; ++y)
        for (int x = 0; x < sink.specularFree.maxX; ++x) {
            const zPixelRec& p = sink.specularFree.zAt(y, x);
            sf.byte(zComponentByte(p.r));
            sf.byte(zComponentByte(p.g));
            sf.byte(zComponentByte(p.b));
        }
    Fnv64 d, l;
    int changed = 0;
    for (int y = 0; y < out.maxY; ++y)
        for (int x = 0; x < out.maxX; ++x) {
            const zPixelRec& p = out.zAt(y, x);
            const zPixelRec& q = before.zAt(y, x);
            if (bitsOf(p.r) != bitsOf(q.r) || bitsOf(p.g) != bitsOf(q.g) || bitsOf(p.b) != bitsOf(q.b)) ++changed;
            d.word(bitsOf(p.r));
            d.word(bitsOf(p.g));
            d.word(bitsOf(p.b));
            d.word(bitsOf(p.label));
            l.word(bitsOf(p.label));
        }
    Fnv64 t;
    t.text(sink.trace);
    return {d.h, sf.h, t.h, l.h, changed};
}

TEST(CrossMachine, RecordedDigestsHold) {
    struct Case {
        const char* name;
        void (*make)(zGrid&, int, int, std::uint32_t);
        int rows, cols;
        std::uint32_t seed;
        Digest expected;
    } cases[] = {
        {"glossy 24x31", glossy, 24, 31, 1, {0xa22be11388bf0a71ull, 0x01975be643f7b336ull, 0x0a81c103dbed87d0ull, 0x70fd6e915d5e9780ull, 0}},
        {"glossy 40x17", glossy, 40, 17, 2, {0xbd62e3c86cd554a7ull, 0xdafb97412795f93eull, 0x7926f5320a830ee6ull, 0xbfae9ac754b12ef3ull, 0}},
        {"hostile 9x10", hostile, 9, 10, 3, {0x52da86d1b90d2a00ull, 0x01a47d8f1034be6full, 0x903d3c86d775cb20ull, 0x54d6c28210bc6923ull, 0}},
        {"hostile 12x12", hostile, 12, 12, 4, {0x1394ff681e8c3ca7ull, 0x4ebc2f20c5852dc8ull, 0x0929b01efde300a4ull, 0x00d8a267a2e614b3ull, 0}},
        {"hostile strip 3x40", hostile, 3, 40, 5, {0xb04023465b620b4aull, 0xfd0439a36ad46df0ull, 0x5c52b87311462a3eull, 0xbc18769a3bcb8660ull, 0}},
        {"glossy strip 40x3", glossy, 40, 3, 6, {0xcddbaf3ac9f0990full, 0x991b7f042b83ea5bull, 0x6a169c322f8536b6ull, 0x6dcc695bb12a7ca0ull, 0}},
    };
    for (const Case& c : cases) {
        zGrid src;
        c.make(src, c.rows, c.cols, c.seed);
        Digest got = run(src);
        char line[200];
        std::snprintf(line, sizeof line, "{0x%016llxull, 0x%016llxull, 0x%016llxull, 0x%016llxull}",
                      static_cast<unsigned long long>(got.diffuse), static_cast<unsigned long long>(got.specularFree),
                      static_cast<unsigned long long>(got.trace), static_cast<unsigned long long>(got.labels));
        SCOPED_TRACE(std::string(c.name) + " gives " + line);
        // Each output by name, so that a run on another machine says which
        // one differs.
        EXPECT_EQ(got.diffuse, c.expected.diffuse) << c.name << ": the diffuse image (colours and labels) differs";
        EXPECT_EQ(got.labels, c.expected.labels) << c.name << ": the labels differ";
        EXPECT_EQ(got.specularFree, c.expected.specularFree) << c.name << ": the specular-free PPM bytes differ";
        EXPECT_EQ(got.trace, c.expected.trace) << c.name << ": the trace differs";
        // a digest of an image the removal leaves alone would prove little
        EXPECT_GT(got.changed, 0);
    }
}

// A sum difference of 390.5 is one where common C libraries' logf is off
// by one ulp; the removal must use the correctly rounded value.
TEST(CrossMachine, LogDifferentialIsCorrectlyRounded) {
    zGrid g;
    fillGrid(g, 1, 2, {{100, 100, 9.5f}, {300, 100, 200}});
    EXPECT_EQ(bitsOf(zLogDifferential(g, 0, 1, 0, 0)), 0x40bef52cu);
    EXPECT_EQ(bitsOf(zLogDifferential(g, 0, 0, 0, 1)), 0x40bef52cu);
}

}  // namespace
