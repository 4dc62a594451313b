#ifndef ORVANEL_TEST_SUPPORT_H
#define ORVANEL_TEST_SUPPORT_H

#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "zGlobal.h"
#include "zHighlightRemoval.h"

// Builds a grid from rows of {r, g, b} triples.
struct RGB {
    float r, g, b;
};

inline void fillGrid(zGrid& g, int rows, int cols, std::initializer_list<RGB> pixels) {
    g.zAllocate(rows, cols);
    int i = 0;
    for (const RGB& c : pixels) {
        zPixelRec& px = g.zAt(i / cols, i % cols);
        px.r = c.r;
        px.g = c.g;
        px.b = c.b;
        ++i;
    }
}

inline std::uint32_t bitsOf(float v) {
    std::uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True when two grids hold the same records bit for bit.
inline bool sameBits(const zGrid& a, const zGrid& b) {
    if (a.maxY != b.maxY || a.maxX != b.maxX) return false;
    for (int y = 0; y < a.maxY; ++y)
        for (int x = 0; x < a.maxX; ++x) {
            const zPixelRec& p = a.zAt(y, x);
            const zPixelRec& q = b.zAt(y, x);
            if (bitsOf(p.r) != bitsOf(q.r) || bitsOf(p.g) != bitsOf(q.g) || bitsOf(p.b) != bitsOf(q.b) ||
                bitsOf(p.label) != bitsOf(q.label) || p.flag != q.flag)
                return false;
        }
    return true;
}

// A sink that prints nothing and saves no file.
struct QuietSink : zRemovalSink {
    void zTrace(const char*) override {}
    void zSpecularFree(zGrid&) override {}
};

// A sink that records the trace.
struct RecordingSink : zRemovalSink {
    std::string trace;
    int passes = 0;
    void zTrace(const char* text) override { trace += text; }
    void zPassDone(int pass, int) override { passes = pass; }
    void zSpecularFree(zGrid&) override {}
};

// The removal's operations are members; constructing the object runs a
// removal, so tests share one built on a 1x1 image.
inline zHighlightRemoval& quietEngine() {
    static zGrid src, out;
    static QuietSink sink;
    static zHighlightRemoval removal = [] {
        src.zAllocate(1, 1);
        return zHighlightRemoval(src, out, sink);
    }();
    return removal;
}

#endif
