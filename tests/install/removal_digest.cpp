// A program that uses the library as an outside project does: the umbrella
// header and nothing else. It removes the highlights from a small synthetic
// image that no symmetry can hide a transposed or mirrored index in, with
// both engines, and prints digests of what came out. Built in the tree and
// against an installed copy (CMake package, pkg-config, static and shared),
// it must print the same lines everywhere.
#include <orvanel/orvanel.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The library's FNV-1a digest (zDigest.h) over the bit patterns, so that
// -0.0f and 0.0f or two NaNs differ.
struct Digest : zDigest {
    void add(const void* data, std::size_t n) { zAdd(data, n); }
    void add(float v) { zAddFloat(v); }
};

std::uint64_t colours(const zGrid& g) {
    Digest d;
    for (int y = 0; y < g.zGetMaxY(); ++y)
        for (int x = 0; x < g.zGetMaxX(); ++x) {
            const zPixelRec& p = g.zAt(y, x);
            d.add(p.r);
            d.add(p.g);
            d.add(p.b);
        }
    return d.h;
}

std::uint64_t labels(const zGrid& g) {
    Digest d;
    for (int y = 0; y < g.zGetMaxY(); ++y)
        for (int x = 0; x < g.zGetMaxX(); ++x) d.add(g.zAt(y, x).label);
    return d.h;
}

// Keeps the trace and the specular-free image instead of printing the one
// and writing the other to a file.
struct KeepingSink : zRemovalSink {
    std::string trace;
    std::uint64_t specularFree = 0;
    void zTrace(const char* text) override { trace += text; }
    void zSpecularFree(zGrid& sf) override { specularFree = colours(sf); }
};

// Two matte colours split by a slanted edge, a highlight off the centre, a
// dark corner and a gradient: 13 rows by 17 columns, 0-255.
void makeImage(zGrid& g) {
    const int rows = 13, cols = 17;
    g.zAllocate(rows, cols);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            zPixelRec& p = g.zAt(y, x);
            const bool left = 3 * x + y < 26;
            p.r = left ? 150.0f + 2.0f * static_cast<float>(y) : 40.0f + static_cast<float>(x);
            p.g = left ? 60.0f + static_cast<float>(x) : 120.0f + 3.0f * static_cast<float>(y);
            p.b = left ? 30.0f : 90.0f - static_cast<float>(x + y);
            const int dy = y - 4, dx = x - 11;
            const int d2 = dy * dy + 2 * dx * dx;
            if (d2 < 20) {
                const float white = 100.0f - 5.0f * static_cast<float>(d2);
                p.r = p.r + white;
                p.g = p.g + white;
                p.b = p.b + white;
            }
            if (y >= 10 && x <= 2) p.r = p.g = p.b = 5.0f;
        }
}

}  // namespace

int main() {
    std::printf("version %s %d.%d.%d\n", ORVANEL_VERSION, ORVANEL_VERSION_MAJOR, ORVANEL_VERSION_MINOR,
                ORVANEL_VERSION_PATCH);

    // The headers' inline measures, compiled in this program.
    zGrid input;
    makeImage(input);
    Digest measures;
    for (int y = 0; y < input.zGetMaxY(); ++y)
        for (int x = 0; x < input.zGetMaxX(); ++x) {
            const zPixelRec& p = input.zAt(y, x);
            measures.add(zMaxChromaticity(p));
            measures.add(zSpecularAmount(p, zFixedChromaticity));
        }
    std::printf("measures %016llx\n", static_cast<unsigned long long>(measures.h));

    for (const std::string& engine : zEngineNames()) {
        zGrid src, diffuse;
        makeImage(src);
        KeepingSink sink;
        zRunEngine(engine, 2, src, diffuse, sink);
        Digest trace;
        trace.add(sink.trace.data(), sink.trace.size());
        std::printf("%s: diffuse %016llx labels %016llx specular-free %016llx trace %016llx dark %s\n", engine.c_str(),
                    static_cast<unsigned long long>(colours(diffuse)), static_cast<unsigned long long>(labels(diffuse)),
                    static_cast<unsigned long long>(sink.specularFree), static_cast<unsigned long long>(trace.h),
                    zAllDark(src) ? "all" : "some");
    }
    return 0;
}
