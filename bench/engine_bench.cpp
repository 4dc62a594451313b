// Runs the engines on real photographs (bench/photos, see its README) and on
// the synthetic photo-like image, and prints per image and thread count: the
// time of each removal, microseconds per pixel, the ratio to the literal
// engine, the peak memory of the process during the removal, and whether the
// outputs are identical to the literal engine's (result grid, dark marks on
// the input, specular-free image and trace, compared through digests).
//
//   engine_bench [--threads N,N...] [--repeat N] [--synthetic WxH,...]  (or --sizes)
//                [--no-reference] [--baseline PROGRAM] [--load] [IMAGE...]
//
// Defaults: the four photos of bench/photos and a 1280x960 synthetic image,
// 1, 2 and 4 threads, the fast engine's best of 3 runs, the literal engine
// once (about 20 microseconds a pixel).
//
// --baseline PROGRAM runs another build of this benchmark (built against
// another version of the core, e.g. in a scratch worktree of an older
// commit) as a second fast engine, alternating with this build's run by
// run, on the same images: the table then shows both, and the speed-up of
// this build over the other (per image and as the geometric mean over the
// photos). Only the other build's "--child" mode is used.
//
// --load runs every fast removal twice: on the machine as it is, and beside
// busy loops, one pinned to each CPU this program may use (started before
// the removal and killed, by their process ids, after it), as another
// program keeping every core busy would. Per condition it prints each time
// as a ratio to the time on one thread under the same condition (the first
// thread count given should then be 1).
//
// Each removal runs in a child process of its own, so that its peak memory
// is its own (Linux: the peak is reset after the image is made, through
// /proc/self/clear_refs, and read as VmHWM). Pin the run with taskset to
// measure on fixed cores; the children inherit it. Not a test: nothing here
// fails on a slow machine.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "file_io.h"
#include "image.h"
#include "busy_loops.h"
#include "photo_like.h"
#include "zDigest.h"
#include "zEngines.h"

#ifndef ORVANEL_BENCH_PHOTOS
#define ORVANEL_BENCH_PHOTOS "bench/photos"
#endif

namespace {

// The project's FNV-1a digest (zDigest.h) over the bytes of the records.
struct Digest : zDigest {
    void add(const void* data, std::size_t size) { zAdd(data, size); }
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

// An image to run on: a file, "synthetic:WxH" for the generator, or
// "tile:CxR:FILE", the file's image repeated C times across and R times
// down (a larger image with the same content).
bool loadImage(const std::string& name, zGrid& g) {
    int w = 0, h = 0, used = 0;
    if (std::sscanf(name.c_str(), "synthetic:%dx%d", &w, &h) == 2) {
        orvanel_bench::makePhotoLike(g, h, w, 1);
        return true;
    }
    if (std::sscanf(name.c_str(), "tile:%dx%d:%n", &w, &h, &used) == 2 && used > 0 && w > 0 && h > 0) {
        zGrid one;
        if (!loadImage(name.substr(static_cast<std::size_t>(used)), one)) return false;
        g.zAllocate(one.maxY * h, one.maxX * w);
        for (int y = 0; y < g.maxY; ++y)
            for (int x = 0; x < g.maxX; ++x) g.zAt(y, x) = one.zAt(y % one.maxY, x % one.maxX);
        return true;
    }
    try {
        orvanel::Format format;
        if (!orvanel::formatFromPath(name, format)) return false;
        const std::vector<std::uint8_t> bytes = orvanel::readWholeFile(name);
        const orvanel::Image im = orvanel::decodeImage(format, bytes.data(), bytes.size());
        g.zAllocate(im.height, im.width);
        for (int y = 0; y < im.height; ++y)
            for (int x = 0; x < im.width; ++x) {
                const float* s = &im.rgb[3 * (static_cast<std::size_t>(y) * im.width + x)];
                zPixelRec& p = g.zAt(y, x);
                p.r = s[0];
                p.g = s[1];
                p.b = s[2];
            }
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "engine_bench: %s: %s\n", name.c_str(), e.what());
        return false;
    }
}

// The child's side: one removal, one line "seconds peakKiB digest pixels".
int child(const std::string& engine, int threads, const std::string& image) {
    zGrid src, out;
    if (!loadImage(image, src)) return 1;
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
    std::printf("%.6f %ld %llu %lld\n", s, peak, static_cast<unsigned long long>(d.h),
                static_cast<long long>(src.maxY) * src.maxX);
    return 0;
}

struct Result {
    double seconds = 0;
    long peakKiB = -1;
    std::uint64_t digest = 0;
    long long pixels = 0;
    bool ok = false;
};

// One removal in a child process: this program (or the baseline) in its
// child mode.
Result runChild(const std::string& program, const std::string& engine, int threads, const std::string& image) {
    int fd[2];
    Result r;
    if (pipe(fd) != 0) return r;
    pid_t pid = fork();
    if (pid < 0) return r;
    if (pid == 0) {
        close(fd[0]);
        dup2(fd[1], 1);
        close(fd[1]);
        const std::string t = std::to_string(threads);
        execl(program.c_str(), program.c_str(), "--child", engine.c_str(), t.c_str(), image.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fd[1]);
    char buf[256] = {0};
    std::size_t got = 0;
    ssize_t k;
    while (got < sizeof buf - 1 && (k = read(fd[0], buf + got, sizeof buf - 1 - got)) > 0)
        got += static_cast<std::size_t>(k);
    close(fd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    unsigned long long digest = 0;
    if (got > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
        std::sscanf(buf, "%lf %ld %llu %lld", &r.seconds, &r.peakKiB, &digest, &r.pixels) == 4) {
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

std::string shortName(const std::string& image) {
    if (image.compare(0, 5, "tile:") == 0) {
        const std::size_t colon = image.find(':', 5);
        if (colon != std::string::npos) return image.substr(0, colon + 1) + shortName(image.substr(colon + 1));
    }
    const std::size_t slash = image.find_last_of('/');
    return slash == std::string::npos ? image : image.substr(slash + 1);
}

int usage() {
    std::fprintf(stderr,
                 "usage: engine_bench [--threads N,...] [--repeat N] [--synthetic WxH,...] [--no-reference]\n"
                 "                    [--baseline PROGRAM] [--load] [IMAGE...]\n");
    return 2;
}

void row(const char* image, const char* engine, int threads, const Result& r, double refSeconds, const char* speedup,
         const char* same) {
    char ratio[32] = "-";
    if (refSeconds > 0) std::snprintf(ratio, sizeof ratio, "%.1fx", refSeconds / r.seconds);
    std::printf("  %-22s %-9s %3d %9.3f s %7.2f %8s %8s %8.1f MiB %5s\n", image, engine, threads, r.seconds,
                r.seconds * 1e6 / static_cast<double>(r.pixels), ratio, speedup,
                static_cast<double>(r.peakKiB) / 1024.0, same);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--child") == 0) return child(argv[2], std::atoi(argv[3]), argv[4]);

    std::vector<int> threadCounts = {1, 2, 4};
    std::vector<std::string> synthetic = {"1280x960"};
    std::vector<std::string> photos;
    int repeat = 3;
    bool reference = true;
    std::string baseline;
    bool load = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--no-reference") {
            reference = false;
            continue;
        }
        if (a == "--load") {
            load = true;
            continue;
        }
        if (a.compare(0, 2, "--") != 0) {
            photos.push_back(a);  // a file, or tile:CxR:FILE
            continue;
        }
        if (i + 1 >= argc) return usage();
        const std::string v = argv[++i];
        if (a == "--synthetic" || a == "--sizes") {  // --sizes: its earlier name
            synthetic.clear();
            for (const std::string& s : split(v)) {
                int w = 0, h = 0;
                if (std::sscanf(s.c_str(), "%dx%d", &w, &h) != 2 || w < 1 || h < 1) return usage();
                synthetic.push_back(s);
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
        } else if (a == "--baseline") {
            baseline = v;
        } else {
            return usage();
        }
    }
    if (photos.empty())
        for (const char* f : {"rocket.jpg", "hubble_deep_field.jpg", "retina.jpg", "ihc.png"})
            photos.push_back(std::string(ORVANEL_BENCH_PHOTOS) + "/" + f);
    struct Entry {
        std::string path;
        bool photo;
    };
    std::vector<Entry> images;
    for (const std::string& p : photos) images.push_back({p, true});
    for (const std::string& s : synthetic) images.push_back({"synthetic:" + s, false});

    const std::string self = "/proc/self/exe";
    char exe[4096] = {0};
    const ssize_t len = readlink(self.c_str(), exe, sizeof exe - 1);
    const std::string program = len > 0 ? std::string(exe, static_cast<std::size_t>(len)) : std::string(argv[0]);

    // The threads this process may use (its CPU affinity: taskset, a
    // cpuset), which the engines' automatic count and the tool follow; the
    // machine's own count only when it is more.
    const int usable = zUsableThreads();
    const unsigned machine = std::thread::hardware_concurrency();
    char threadsLine[96];
    if (machine > static_cast<unsigned>(usable))
        std::snprintf(threadsLine, sizeof threadsLine, "%d usable hardware threads of %u", usable, machine);
    else std::snprintf(threadsLine, sizeof threadsLine, "%d hardware threads", usable);
    std::printf("Orvanel engines (%s; fast engines: best of %d%s)\n", threadsLine, repeat,
                baseline.empty() ? "" : ", this build and the baseline alternating");
    std::printf("  %-22s %-9s %3s %11s %7s %8s %8s %12s %5s\n", "image", "engine", "thr", "time", "us/px", "vs ref",
                "vs base", "peak memory", "same");
    bool allIdentical = true;
    // Per condition (unloaded, loaded) and thread count, the logs of the
    // photos' times: geometric means.
    const int conditions = load ? 2 : 1;
    const std::size_t cells = threadCounts.size() * 2;
    std::vector<double> logNew(cells, 0.0), logBase(cells, 0.0);
    int photoCount = 0;
    for (const Entry& e : images) {
        const std::string name = e.photo ? shortName(e.path) : e.path;
        Result ref;
        if (reference) {
            ref = runChild(program, "reference", 1, e.path);
            if (!ref.ok) {
                std::printf("  %s: reference run failed\n", name.c_str());
                return 1;
            }
            row(name.c_str(), "reference", 1, ref, ref.seconds, "-", "-");
            std::fflush(stdout);
        }
        for (int loaded = 0; loaded < conditions; ++loaded) {
            double oneThread = 0, oneThreadBase = 0;  // this condition's first thread count's times
            for (std::size_t k = 0; k < threadCounts.size(); ++k) {
                const int t = threadCounts[k];
                Result best, bestBase;
                bool same = true, sameBase = true;
                for (int rep = 0; rep < repeat; ++rep) {
                    std::unique_ptr<BusyLoops> loops;
                    if (loaded) loops.reset(new BusyLoops(BusyLoops::allowedCpus()));
                    // Alternating, so that both builds see the same machine.
                    if (!baseline.empty()) {
                        Result b = runChild(baseline, "fast", t, e.path);
                        if (!b.ok) {
                            std::printf("  %s: baseline run failed\n", name.c_str());
                            return 1;
                        }
                        sameBase = sameBase && (!reference || b.digest == ref.digest);
                        if (!bestBase.ok || b.seconds < bestBase.seconds) bestBase = b;
                    }
                    Result r = runChild(program, "fast", t, e.path);
                    if (!r.ok) {
                        std::printf("  %s: fast run failed\n", name.c_str());
                        return 1;
                    }
                    same = same && (reference ? r.digest == ref.digest : (!bestBase.ok || r.digest == bestBase.digest));
                    if (!best.ok || r.seconds < best.seconds) best = r;
                }
                allIdentical = allIdentical && same && sameBase;
                if (k == 0) {
                    oneThread = best.seconds;
                    oneThreadBase = bestBase.seconds;
                }
                char speedup[32] = "-";
                const std::size_t cell = static_cast<std::size_t>(loaded) * threadCounts.size() + k;
                if (!baseline.empty()) {
                    row(name.c_str(), loaded ? "base+load" : "baseline", t, bestBase, ref.seconds, "1.00x",
                        sameBase ? "yes" : "NO");
                    if (load)
                        std::printf("  %50s %.2f x the time on %d thread(s)\n", "", bestBase.seconds / oneThreadBase,
                                    threadCounts[0]);
                    std::snprintf(speedup, sizeof speedup, "%.2fx", bestBase.seconds / best.seconds);
                    if (e.photo) logBase[cell] += std::log(bestBase.seconds);
                }
                row(name.c_str(), loaded ? "fast+load" : "fast", t, best, ref.seconds, speedup, same ? "yes" : "NO");
                if (load)
                    std::printf("  %50s %.2f x the time on %d thread(s)\n", "", best.seconds / oneThread,
                                threadCounts[0]);
                if (e.photo) logNew[cell] += std::log(best.seconds);
                std::fflush(stdout);
            }
        }
        if (e.photo) ++photoCount;
    }
    if (photoCount > 0) {
        std::printf("\nGeometric mean over the %d photos:\n", photoCount);
        for (int loaded = 0; loaded < conditions; ++loaded) {
            const std::size_t c0 = static_cast<std::size_t>(loaded) * threadCounts.size();
            for (std::size_t k = 0; k < threadCounts.size(); ++k) {
                const double fast = std::exp(logNew[c0 + k] / photoCount);
                const double fast1 = std::exp(logNew[c0] / photoCount);
                const char* when = !load ? "" : loaded ? ", beside busy loops" : ", unloaded";
                if (baseline.empty()) {
                    std::printf("  %d thread(s)%s: fast %.3f s (%.2f x one thread's time)\n", threadCounts[k], when,
                                fast, fast / fast1);
                } else {
                    const double base = std::exp(logBase[c0 + k] / photoCount);
                    const double base1 = std::exp(logBase[c0] / photoCount);
                    std::printf("  %d thread(s)%s: baseline %.3f s (%.2f x), fast %.3f s (%.2f x), speed-up %.2fx\n",
                                threadCounts[k], when, base, base / base1, fast, fast / fast1, base / fast);
                }
            }
        }
        if (load)
            std::printf("  (x: the time as a multiple of the time on %d thread(s) under the same condition)\n",
                        threadCounts[0]);
    }
    if (!allIdentical) std::printf("\nSOME OUTPUTS DIFFER\n");
    return allIdentical ? 0 : 1;
}
