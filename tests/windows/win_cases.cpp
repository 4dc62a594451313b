// The Linux side of the wine check of Orvanel.mexw64: writes the test
// images in the host's layout and what the Linux library makes of them.
//
//   orvanel_win_cases DIR
//
// For every case NAME it writes into DIR/NAME/
//   input.bin           M*N*3 little-endian doubles, column-major, the red
//                       plane, then green, then blue (what the host hands
//                       to mexFunction)
//   expected.bin        the literal engine's diffuse image, same layout
//   expected.ppm        its "specular_free.ppm"
//   expected_trace.txt  its threshold trace, as printed on standard output
// and lists the cases in DIR/cases.txt, one "NAME MxNx3" a line.

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "photo_like.h"
#include "test_support.h"  // RecordingSink
#include "zHighlightRemoval.h"

namespace {

// An image in the host's layout.
struct HostImage {
    int M = 0, N = 0;
    std::vector<double> data;  // M*N*3, column-major, plane after plane
    double& at(int y, int x, int k) {
        return data[static_cast<std::size_t>(k) * M * N + static_cast<std::size_t>(x) * M + y];
    }
};

HostImage blank(int M, int N) {
    HostImage h;
    h.M = M;
    h.N = N;
    h.data.assign(static_cast<std::size_t>(M) * N * 3, 0.0);
    return h;
}

HostImage fromGrid(const zGrid& g) {
    HostImage h = blank(g.zGetMaxY(), g.zGetMaxX());
    for (int y = 0; y < h.M; ++y)
        for (int x = 0; x < h.N; ++x) {
            const zPixelRec& p = g.zAt(y, x);
            h.at(y, x, 0) = p.r;
            h.at(y, x, 1) = p.g;
            h.at(y, x, 2) = p.b;
        }
    return h;
}

HostImage photo(int M, int N, std::uint32_t seed) {
    zGrid g;
    orvanel_bench::makePhotoLike(g, M, N, seed);
    return fromGrid(g);
}

// Each pixel, each channel its own value: a value that a float cannot hold
// exactly (a tenth), coloured and with a bright spot, so that rows, columns
// and planes swapped anywhere show. `salt` varies the image.
HostImage distinct(int M, int N, std::uint32_t salt) {
    HostImage h = blank(M, N);
    for (int y = 0; y < M; ++y)
        for (int x = 0; x < N; ++x)
            for (int k = 0; k < 3; ++k) {
                const double noise = orvanel_bench::unit(static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(x),
                                                         salt * 3 + static_cast<std::uint32_t>(k));
                const double base = 40.0 + 60.0 * k + 30.0 * noise + 0.1;
                const double spot = (y == M / 2 && x == N / 3) ? 120.0 : 0.0;
                h.at(y, x, k) = std::fmin(base + spot, 255.0);
            }
    return h;
}

// The values a host array can carry that a photo never does: signed zeros,
// NaN, infinities, a double subnormal (zero as a float), a double too large
// for a float, negatives, and the scale's ends.
HostImage special() {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double values[] = {0.0,   -0.0, nan,  inf,  -inf, 4.9e-324, 1e300, -12.5,   255.0,
                             254.9, 9.99, 10.0, 1e30, 0.5,  128.3,    200.7, 3.0e-39, 100.0};
    const int count = static_cast<int>(sizeof values / sizeof values[0]);
    HostImage h = distinct(5, 6, 9);
    int i = 0;
    for (int y = 0; y < h.M; ++y)
        for (int x = 0; x < h.N; ++x)
            if ((x + 2 * y) % 3 == 0) h.at(y, x, (x + y) % 3) = values[i++ % count];
    return h;
}

bool writeFile(const std::string& path, const void* data, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

void writeCase(const std::string& dir, const std::string& name, HostImage h, std::FILE* list) {
    const std::string at = dir + "/" + name;
    if (mkdir(at.c_str(), 0777) != 0 && errno != EEXIST) throw std::runtime_error("cannot create " + at);
    const std::size_t bytes = h.data.size() * sizeof(double);
    if (!writeFile(at + "/input.bin", h.data.data(), bytes)) throw std::runtime_error("cannot write " + at);

    // Narrowed on entry, removed, widened on exit: what the gateway does,
    // with the reference engine.
    zGrid src, diffuse;
    src.zAllocate(h.M, h.N);
    for (int y = 0; y < h.M; ++y)
        for (int x = 0; x < h.N; ++x) {
            zPixelRec& p = src.zAt(y, x);
            p.r = static_cast<float>(h.at(y, x, 0));
            p.g = static_cast<float>(h.at(y, x, 1));
            p.b = static_cast<float>(h.at(y, x, 2));
        }
    // The trace and the specular-free image go to the case's files, never
    // to this process's standard output or current folder.
    RecordingSink sink(at + "/expected.ppm");
    zHighlightRemoval removal(src, diffuse, sink);
    for (int y = 0; y < h.M; ++y)
        for (int x = 0; x < h.N; ++x) {
            const zPixelRec& p = diffuse.zAt(y, x);
            h.at(y, x, 0) = static_cast<double>(p.r);
            h.at(y, x, 1) = static_cast<double>(p.g);
            h.at(y, x, 2) = static_cast<double>(p.b);
        }
    if (!writeFile(at + "/expected.bin", h.data.data(), bytes) ||
        !writeFile(at + "/expected_trace.txt", sink.trace.data(), sink.trace.size()))
        throw std::runtime_error("cannot write " + at);
    std::fprintf(list, "%s %dx%dx3\n", name.c_str(), h.M, h.N);
}

}  // namespace

int main(int argc, char** argv) {
    static_assert(sizeof(double) == 8, "the files hold IEEE doubles");
    const std::uint32_t one = 1;
    if (*reinterpret_cast<const unsigned char*>(&one) != 1) {
        std::fprintf(stderr, "orvanel_win_cases: the files are little-endian; this machine is not\n");
        return 2;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: orvanel_win_cases DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    std::FILE* list = std::fopen((dir + "/cases.txt").c_str(), "w");
    if (list == nullptr) {
        std::fprintf(stderr, "orvanel_win_cases: cannot create %s/cases.txt\n", dir.c_str());
        return 1;
    }
    try {
        // Photo-like scenes: wider than tall, taller than wide, and one
        // large enough (over 400,000 pixels) for the fast engine to sweep
        // on two threads or more.
        writeCase(dir, "photo_120x160", photo(120, 160, 1), list);
        writeCase(dir, "photo_61x23", photo(61, 23, 4), list);
        writeCase(dir, "photo_500x820", photo(500, 820, 3), list);
        // Small, every value distinct: axes or planes swapped show here.
        writeCase(dir, "distinct_5x8", distinct(5, 8, 1), list);
        writeCase(dir, "distinct_9x4", distinct(9, 4, 2), list);
        // Fewer than three rows or columns: no candidate at all.
        writeCase(dir, "strip_1x9", distinct(1, 9, 3), list);
        writeCase(dir, "strip_9x1", distinct(9, 1, 4), list);
        writeCase(dir, "strip_2x7", distinct(2, 7, 5), list);
        writeCase(dir, "strip_7x2", distinct(7, 2, 6), list);
        writeCase(dir, "pixel_1x1", distinct(1, 1, 7), list);
        writeCase(dir, "special_5x6", special(), list);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvanel_win_cases: %s\n", e.what());
        std::fclose(list);
        return 1;
    }
    if (std::fclose(list) != 0) {
        std::fprintf(stderr, "orvanel_win_cases: cannot write %s/cases.txt\n", dir.c_str());
        return 1;
    }
    return 0;
}
