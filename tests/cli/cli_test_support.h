#ifndef ORVANEL_CLI_TEST_SUPPORT_H
#define ORVANEL_CLI_TEST_SUPPORT_H

// Fixtures for the image I/O and command-line tests: small asymmetric
// images (so that flipped rows, swapped channels or transposed axes show),
// image files made independently of the tool's own writers, and a scratch
// folder per test.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "exact_compare.h"  // bitsOf, floatOf
#include "image.h"

namespace clitest {

using orvanel::Depth;
using orvanel::Format;
using orvanel::Image;

using Bytes = std::vector<std::uint8_t>;

// Whether this build runs under the address sanitizer, whose own memory
// the peak-memory checks must allow for.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// An 8-bit value distinct for every (x, y, channel) of images up to 7x5:
// columns step by 29, rows by 5, channels by 2.
inline int byteAt(int x, int y, int c) { return 20 + 29 * x + 5 * y + 2 * c; }
// A 16-bit value distinct for every (x, y, channel) of images up to 7x5,
// mostly not a multiple of 257.
inline int wordAt(int x, int y, int c) { return 1000 + 9001 * x + 1237 * y + 311 * c; }
inline int alphaByteAt(int x, int y) { return 255 - 17 * x - 11 * y; }
inline int alphaWordAt(int x, int y) { return 65535 - 7919 * x - 997 * y; }

// The asymmetric test image of the given size (at most 7x5) and depth,
// with the values above (16-bit ones as v/257, floats off the integers).
inline Image pattern(int w, int h, Depth depth, bool alpha = false) {
    Image im;
    orvanel::allocateImage(im, w, h, alpha, depth);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::size_t p = static_cast<std::size_t>(y) * w + x;
            for (int c = 0; c < 3; ++c) {
                float v = depth == Depth::U16 ? orvanel::fromWord(static_cast<std::uint16_t>(wordAt(x, y, c)))
                          : depth == Depth::U8
                              ? static_cast<float>(byteAt(x, y, c))
                              : static_cast<float>(byteAt(x, y, c)) + 0.375f + 0.0625f * static_cast<float>(c);
                im.rgb[3 * p + c] = v;
            }
            if (alpha)
                im.alpha[p] = depth == Depth::U16 ? orvanel::fromWord(static_cast<std::uint16_t>(alphaWordAt(x, y)))
                                                  : static_cast<float>(alphaByteAt(x, y));
        }
    return im;
}

// A 7x5 8-bit scene the removal really changes: a reddish surface with a
// white highlight across two pixels, beside a greenish one.
inline Image highlightScene() {
    Image im;
    orvanel::allocateImage(im, 7, 5, false, Depth::U8);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x) {
            std::size_t p = static_cast<std::size_t>(y) * 7 + x;
            const float fx = static_cast<float>(x), fy = static_cast<float>(y);
            float r = 150.0f + 4.0f * fx, g = 60.0f + 3.0f * fy, b = 40.0f + fx + fy;
            if (x >= 5) {
                r = 50.0f + fy;
                g = 140.0f + 2.0f * fx;
                b = 60.0f;
            }
            float white = (y == 2 && (x == 2 || x == 3)) ? 60.0f : (y == 1 && x == 2) ? 25.0f : 0.0f;
            im.rgb[3 * p] = r + white;
            im.rgb[3 * p + 1] = g + white;
            im.rgb[3 * p + 2] = b + white;
        }
    return im;
}

// True when two images have the same size, alpha and samples bit for bit.
inline ::testing::AssertionResult sameSamples(const Image& a, const Image& b) {
    if (a.width != b.width || a.height != b.height)
        return ::testing::AssertionFailure()
               << "size " << a.width << "x" << a.height << " vs " << b.width << "x" << b.height;
    if (a.hasAlpha != b.hasAlpha)
        return ::testing::AssertionFailure() << "alpha " << a.hasAlpha << " vs " << b.hasAlpha;
    for (std::size_t i = 0; i < a.rgb.size(); ++i)
        if (bitsOf(a.rgb[i]) != bitsOf(b.rgb[i]))
            return ::testing::AssertionFailure()
                   << "pixel " << i / 3 << " channel " << i % 3 << ": " << a.rgb[i] << " vs " << b.rgb[i];
    for (std::size_t i = 0; i < a.alpha.size(); ++i)
        if (bitsOf(a.alpha[i]) != bitsOf(b.alpha[i]))
            return ::testing::AssertionFailure()
                   << "alpha of pixel " << i << ": " << a.alpha[i] << " vs " << b.alpha[i];
    return ::testing::AssertionSuccess();
}

inline Bytes readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void writeText(const std::string& path, const std::string& text) {
    writeBytes(path, Bytes(text.begin(), text.end()));
}

inline Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

inline Image decodeFile(const std::string& path) {
    Format f;
    if (!orvanel::formatFromPath(path, f)) throw std::runtime_error("no format for " + path);
    Bytes b = readBytes(path);
    return orvanel::decodeImage(f, b.data(), b.size());
}

inline void encodeFile(const std::string& path, const Image& im, Depth depth) {
    Format f;
    if (!orvanel::formatFromPath(path, f)) throw std::runtime_error("no format for " + path);
    writeBytes(path, orvanel::encodeImage(f, im, depth));
}

// A folder of its own for each test (tests run in parallel), removed after.
class ScratchDir {
public:
    ScratchDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/orvanel-cli-test-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = name.data();
    }
    ~ScratchDir() {
        ::nftw(
            path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // The names in a folder of it ("" for itself), sorted.
    std::set<std::string> list(const std::string& sub = "") const;

private:
    std::string path_;
};

#if defined(ORVANEL_PEAK_MEMORY) && defined(ORVANEL_TOOL)
// The tool on `args`, run in `dir` through peak_memory with `stdinFile` as
// its standard input: its exit status, standard output and error, and its
// peak resident memory.
struct PeakRun {
    int code = -1;
    long peakKiB = -1;
    std::string out;  // the tool's standard output
    std::string err;
};

inline PeakRun runUnderPeakMemory(const ScratchDir& dir, std::vector<std::string> args,
                                  const std::string& stdinFile = "/dev/null") {
    args.insert(args.begin(), {ORVANEL_PEAK_MEMORY, ORVANEL_TOOL});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const std::string peakPath = dir / ".peak", errPath = dir / ".stderr";
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
        const int in = ::open(stdinFile.c_str(), O_RDONLY);
        const int out = ::open(peakPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    PeakRun r;
    // peak_memory's line comes after all the tool wrote there.
    const Bytes peak = readBytes(peakPath), err = readBytes(errPath);
    r.out.assign(peak.begin(), peak.end());
    const std::size_t last = r.out.rfind('\n', r.out.size() >= 2 ? r.out.size() - 2 : 0);
    const std::size_t at = last == std::string::npos ? 0 : last + 1;
    if (std::sscanf(r.out.c_str() + at, "%d %ld", &r.code, &r.peakKiB) != 2) r.code = -1;
    r.out.resize(at);
    r.err.assign(err.begin(), err.end());
    return r;
}
#endif

}  // namespace clitest

#include <dirent.h>

inline std::set<std::string> clitest::ScratchDir::list(const std::string& sub) const {
    std::set<std::string> names;
    DIR* d = ::opendir((sub.empty() ? path_ : path_ + "/" + sub).c_str());
    if (d == nullptr) return names;
    while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
    ::closedir(d);
    return names;
}

#endif
