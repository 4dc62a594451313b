// Runs the literal and the fast engine on the same photo-like images and
// prints, per engine and thread count: the time of the removal, the ratio
// to the literal engine, the peak memory of the process during the removal,
// and whether the outputs are identical (result grid, dark marks on the
// input, specular-free image and trace, compared through digests).
//
//   engine_bench [--sizes WxH,WxH...] [--threads N,N...] [--repeat N]
//
// Defaults: 1280x960 (1.2 megapixels) and 4000x3000 (12 megapixels), 1 and
// 2 threads, the fast engine's best of 3 runs. The literal engine needs
// about 20 microseconds a pixel: the 12-megapixel image costs it minutes.
//
// Each removal runs in a child process of its own, so that its peak memory
// is its own (Linux: the peak is reset after the image is made, through
// /proc/self/clear_refs, and read as VmHWM). Not a test: nothing here
// fails on a slow machine.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "photo_like.h"
#include "zEngines.h"

namespace {

struct Digest {
    std::uint64_t h = 1469598103934665603ull;
    void add(const void* data, std::size_t size) {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) {
            h ^= p[i];
            h *= 1099511628211ull;
        }
    }
    void add(const zGrid& g) {
        for (int y = 0; y < g.maxY; ++y)
            for (int x = 0; x < g.maxX; ++x) {
                const zPixelRec& p = g.zAt(y, x);
                add(&p.r, sizeof p.r);
                add(&p.g, sizeof p.g);
                add(&p.b, sizeof p.b);
                add(&p.label, sizeof p.label);
                add(&p.flag, sizeof p.flag);
            }
    }
};

// Keeps a digest of what the removal hands over instead of printing it or
// writing a file.
struct DigestSink : zRemovalSink {
    Digest trace, sf;
    void zTrace(const char* text) override { trace.add(text, std::strlen(text)); }
    void zSpecularFree(zGrid& g) override { sf.add(g); }
};

long statusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n + 1);
    return -1;
}

struct Result {
    double seconds = 0;
    long peakKiB = -1;
    std::uint64_t digest = 0;
    bool ok = false;
};

// One removal in a child process.
Result runChild(const std::string& engine, int threads, int rows, int cols) {
    int fd[2];
    Result r;
    if (pipe(fd) != 0) return r;
    pid_t pid = fork();
    if (pid < 0) return r;
    if (pid == 0) {
        close(fd[0]);
        zGrid src, out;
        orvanel_bench::makePhotoLike(src, rows, cols, 1);
        {
            std::ofstream reset("/proc/self/clear_refs");
            reset << "5";  // reset the peak resident size to the current one
        }
        DigestSink sink;
        auto t0 = std::chrono::steady_clock::now();
        zRunEngine(engine, threads, src, out, sink);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        long peak = statusKiB("VmHWM:");
        Digest d;
        d.add(out);
        d.add(src);
        d.add(&sink.trace.h, sizeof sink.trace.h);
        d.add(&sink.sf.h, sizeof sink.sf.h);
        char line[128];
        int len = std::snprintf(line, sizeof line, "%.6f %ld %llu\n", s, peak, static_cast<unsigned long long>(d.h));
        ssize_t written = write(fd[1], line, static_cast<std::size_t>(len));
        _exit(written == len ? 0 : 1);
    }
    close(fd[1]);
    char buf[128] = {0};
    ssize_t got = read(fd[0], buf, sizeof buf - 1);
    close(fd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    unsigned long long digest = 0;
    if (got > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
        std::sscanf(buf, "%lf %ld %llu", &r.seconds, &r.peakKiB, &digest) == 3) {
        r.digest = digest;
        r.ok = true;
    }
    return r;
}

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= s.size()) {
        std::size_t comma = s.find(',', start);
        if (comma == std::string::npos) comma = s.size();
        if (comma > start) parts.push_back(s.substr(start, comma - start));
        start = comma + 1;
    }
    return parts;
}

int usage() {
    std::fprintf(stderr, "usage: engine_bench [--sizes WxH,...] [--threads N,...] [--repeat N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::pair<int, int>> sizes = {{1280, 960}, {4000, 3000}};
    std::vector<int> threadCounts = {1, 2};
    int repeat = 3;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        std::string v = argv[++i];
        if (a == "--sizes") {
            sizes.clear();
            for (const std::string& s : split(v)) {
                int w = 0, h = 0;
                if (std::sscanf(s.c_str(), "%dx%d", &w, &h) != 2 || w < 1 || h < 1) return usage();
                sizes.push_back({w, h});
            }
        } else if (a == "--threads") {
            threadCounts.clear();
            for (const std::string& s : split(v)) {
                int t = std::atoi(s.c_str());
                if (t < 1) return usage();
                threadCounts.push_back(t);
            }
        } else if (a == "--repeat") {
            repeat = std::atoi(v.c_str());
            if (repeat < 1) return usage();
        } else {
            return usage();
        }
    }

    std::printf("Orvanel engines on photo-like images (%u hardware threads; fast engine: best of %d)\n",
                std::thread::hardware_concurrency(), repeat);
    bool allIdentical = true;
    for (const auto& size : sizes) {
        const int cols = size.first, rows = size.second;
        std::printf("\n%dx%d (%.2f megapixels)\n", cols, rows, cols * static_cast<double>(rows) / 1e6);
        std::printf("  %-10s %7s %11s %10s %13s %10s\n", "engine", "threads", "time", "ratio", "peak memory",
                    "identical");
        std::fflush(stdout);
        Result ref = runChild("reference", 1, rows, cols);
        if (!ref.ok) {
            std::printf("  reference run failed\n");
            return 1;
        }
        std::printf("  %-10s %7d %9.3f s %9.1fx %9.1f MiB %10s\n", "reference", 1, ref.seconds, 1.0,
                    static_cast<double>(ref.peakKiB) / 1024.0, "-");
        std::fflush(stdout);
        for (int t : threadCounts) {
            Result best;
            bool same = true;
            for (int k = 0; k < repeat; ++k) {
                Result r = runChild("fast", t, rows, cols);
                if (!r.ok) {
                    std::printf("  fast run failed\n");
                    return 1;
                }
                same = same && r.digest == ref.digest;
                if (!best.ok || r.seconds < best.seconds) best = r;
            }
            allIdentical = allIdentical && same;
            std::printf("  %-10s %7d %9.3f s %9.1fx %9.1f MiB %10s\n", "fast", t, best.seconds,
                        ref.seconds / best.seconds, static_cast<double>(best.peakKiB) / 1024.0, same ? "yes" : "NO");
            std::fflush(stdout);
        }
    }
    return allIdentical ? 0 : 1;
}
