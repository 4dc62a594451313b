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
#include "zDigest.h"
#include "test_support.h"
#include "zHighlightRemoval.h"

namespace {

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
        {0, 0, 0},        {255, 255, 255}, {9.99f, 9.99f, 9.99f}, {10, 0, 0},      {200, 100, 50},
        {120, 60, 30},    {100, 100, 100}, {20, -20, 0},          {-3.5f, 40, 80}, {0.25f, 250, 7},
        {300, 20, 10},    {50, 50, 49.5f}, {60, 30, 30},          {30, 60, 30},    {30, 30, 60},
        {1e-3f, 12, 200}, {128, 128, 127}, {255, 0, 255},         {5, 4, 3},       {0, 0, 10},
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
    // The specular-free image as the 8-bit PPM stores it. Words go in
    // least significant byte first, so that the digests are the same on a
    // big-endian machine.
    zDigest sf;
    for (int y = 0; y < sink.specularFree.maxY; ++y)
        for (int x = 0; x < sink.specularFree.maxX; ++x) {
            const zPixelRec& p = sink.specularFree.zAt(y, x);
            sf.zAddByte(zComponentByte(p.r));
            sf.zAddByte(zComponentByte(p.g));
            sf.zAddByte(zComponentByte(p.b));
        }
    zDigest d, l;
    int changed = 0;
    for (int y = 0; y < out.maxY; ++y)
        for (int x = 0; x < out.maxX; ++x) {
            const zPixelRec& p = out.zAt(y, x);
            const zPixelRec& q = before.zAt(y, x);
            if (bitsOf(p.r) != bitsOf(q.r) || bitsOf(p.g) != bitsOf(q.g) || bitsOf(p.b) != bitsOf(q.b)) ++changed;
            d.zAddWord(bitsOf(p.r));
            d.zAddWord(bitsOf(p.g));
            d.zAddWord(bitsOf(p.b));
            d.zAddWord(bitsOf(p.label));
            l.zAddWord(bitsOf(p.label));
        }
    zDigest t;
    t.zAddText(sink.trace.data(), sink.trace.size());
    return {d.h, sf.h, t.h, l.h, changed};
}

// Recorded with zDigest's offset basis 14695981039346656037. Until that
// digest was shared, this file started from a mistyped basis
// (1469598103934665603); the same removals digested that way gave the
// values recorded before, so the results themselves did not change.
TEST(CrossMachine, RecordedDigestsHold) {
    struct Case {
        const char* name;
        void (*make)(zGrid&, int, int, std::uint32_t);
        int rows, cols;
        std::uint32_t seed;
        Digest expected;
    } cases[] = {
        {"glossy 24x31",
         glossy,
         24,
         31,
         1,
         {0x652d9fc625926d1bull, 0x7cf61761ae3c4828ull, 0x801460b723bc960eull, 0x42e6e5605e72b882ull, 0}},
        {"glossy 40x17",
         glossy,
         40,
         17,
         2,
         {0x5bcc5dd17fd97165ull, 0xf4e31fb2fb60f0a8ull, 0x7a57d1c61478ffd4ull, 0x51cda5eb60136355ull, 0}},
        {"hostile 9x10",
         hostile,
         9,
         10,
         3,
         {0x010df49323a92c86ull, 0x6acc8887bb0ca5edull, 0x00cb84614039caf6ull, 0x65f310b6b2ea8a05ull, 0}},
        {"hostile 12x12",
         hostile,
         12,
         12,
         4,
         {0x940d71ba42cc54b1ull, 0x94534e1f4e682d22ull, 0x1f48584836ae15daull, 0xf02f5d4457ec8995ull, 0}},
        {"hostile strip 3x40",
         hostile,
         3,
         40,
         5,
         {0x2300872c5b9d6dbcull, 0x876cbdb6897ede3eull, 0xf8a04422381218f4ull, 0x4404fe8c54fd5d62ull, 0}},
        {"glossy strip 40x3",
         glossy,
         40,
         3,
         6,
         {0xd76546bf930a6511ull, 0xae11bcaaba56a671ull, 0x9c8555126d786b04ull, 0xd130ad739d4a31a2ull, 0}},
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
