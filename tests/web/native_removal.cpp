// The native side of the browser module's tests: one removal by this
// build's core of an image given as raw floats, with everything it gives
// written out for the test to compare byte for byte with the module's.
//
//   web_native_removal ENGINE THREADS ROWS COLS INPUT.f32 PREFIX
//
// INPUT.f32 holds ROWS*COLS*3 floats (RGB interleaved, top row first, in
// the machine's byte order). Writes PREFIX.diffuse.f32 (the same layout),
// PREFIX.trace (the threshold trace) and PREFIX.sf.ppm (the side file as
// the core writes it), and prints "all_dark 0|1" and "seconds S" (the
// removal alone, for the speed comparison).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "zAllDark.h"
#include "zEngines.h"
#include "zGlobal.h"
#include "zHighlightRemoval.h"

namespace {

struct KeepingSink : zRemovalSink {
    std::string trace;
    std::string sideFile;
    void zTrace(const char* text) override { trace += text; }
    void zSpecularFree(zGrid& sf) override { sf.zSavePPM(sideFile); }
};

bool writeFile(const std::string& name, const void* data, std::size_t size) {
    std::FILE* f = std::fopen(name.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: web_native_removal ENGINE THREADS ROWS COLS INPUT.f32 PREFIX\n");
        return 2;
    }
    try {
        const std::string engine = argv[1], prefix = argv[6];
        const int threads = std::atoi(argv[2]), rows = std::atoi(argv[3]), cols = std::atoi(argv[4]);
        const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) * 3;
        std::vector<float> samples(n);
        std::FILE* in = std::fopen(argv[5], "rb");
        if (in == nullptr || std::fread(samples.data(), sizeof(float), n, in) != n) {
            std::fprintf(stderr, "web_native_removal: cannot read %zu floats from %s\n", n, argv[5]);
            return 1;
        }
        std::fclose(in);

        zGrid src, diffuse;
        src.zAllocate(rows, cols);
        for (std::size_t i = 0; i < n / 3; ++i) {
            src.p[i].r = samples[3 * i];
            src.p[i].g = samples[3 * i + 1];
            src.p[i].b = samples[3 * i + 2];
        }
        KeepingSink sink;
        sink.sideFile = prefix + ".sf.ppm";
        const auto began = std::chrono::steady_clock::now();
        zRunEngine(engine, threads, src, diffuse, sink);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        for (std::size_t i = 0; i < n / 3; ++i) {
            samples[3 * i] = diffuse.p[i].r;
            samples[3 * i + 1] = diffuse.p[i].g;
            samples[3 * i + 2] = diffuse.p[i].b;
        }
        if (!writeFile(prefix + ".diffuse.f32", samples.data(), n * sizeof(float)) ||
            !writeFile(prefix + ".trace", sink.trace.data(), sink.trace.size())) {
            std::fprintf(stderr, "web_native_removal: cannot write %s.*\n", prefix.c_str());
            return 1;
        }
        std::printf("all_dark %d\nseconds %.6f\n", zAllDark(src) ? 1 : 0, seconds);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "web_native_removal: %s\n", e.what());
        return 1;
    }
}
