#ifndef ORVANEL_TEST_SUPPORT_H
#define ORVANEL_TEST_SUPPORT_H

#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "exact_compare.h"
#include "zGlobal.h"
#include "zHighlightRemoval.h"

// What the core's test suites share: grids built from pixel lists, the
// bit-for-bit comparison of grids, and the two sinks every test that runs
// a removal needs (a silent one and one that records every report).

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

// A sink that prints nothing; it saves the specular-free image as an 8-bit
// PPM only when given a path.
struct QuietSink : zRemovalSink {
    QuietSink() = default;
    explicit QuietSink(std::string ppmPath) : ppm(std::move(ppmPath)) {}
    std::string ppm;
    void zTrace(const char*) override {}
    void zSpecularFree(zGrid& sf) override {
        if (!ppm.empty()) sf.zSavePPM(ppm);
    }
};

// A sink that records every report of a removal: the trace, the pass
// reports (the last pass, and all of them as "pass/total " in order), and a
// copy of the specular-free image with how often it was handed over. Given
// a path, it also saves that image as an 8-bit PPM.
struct RecordingSink : zRemovalSink {
    RecordingSink() = default;
    explicit RecordingSink(std::string ppmPath) : ppm(std::move(ppmPath)) {}
    std::string ppm;
    std::string trace;
    int passes = 0;
    std::string passLog;
    zGrid specularFree;
    int specularFreeCalls = 0;
    void zTrace(const char* text) override { trace += text; }
    void zPassDone(int pass, int total) override {
        passes = pass;
        passLog += std::to_string(pass) + "/" + std::to_string(total) + " ";
    }
    void zSpecularFree(zGrid& sf) override {
        ++specularFreeCalls;
        specularFree.zCopy(sf);
        if (!ppm.empty()) sf.zSavePPM(ppm);
    }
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
