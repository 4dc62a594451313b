// One image reader of the command-line tool on arbitrary bytes. Built once
// per format (ORVANEL_FUZZ_FORMAT names it). Whatever the bytes, the reader
// must either refuse them with an ImageError that says why, or return an
// image whose buffers hold exactly the pixels its header promised, within
// the core's limits, and on the scale the tool expects. Any other exception,
// a crash or a sanitizer report is a fault.
//
// Small images also go back through the format's writer and reader: what
// the tool reads it must be able to write, and a lossless format must give
// the same samples back. And the same bytes read as a file (the tool's
// way, on demand through the file's descriptor) must give the same image,
// or the same refusal, as read from memory; and so must they as a stream
// (standard input, a FIFO), through a pipe.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <string>

#include "exact_compare.h"  // sameBits
#include "image.h"
#include "input_file.h"

using orvanel::Depth;
using orvanel::Format;
using orvanel::Image;
using orvanel::ImageError;

namespace {

const Format kFormat = Format::ORVANEL_FUZZ_FORMAT;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fuzz_reader(%s): %s\n", orvanel::formatName(kFormat), what);
    std::abort();
}

void require(bool condition, const char* what) {
    if (!condition) fault(what);
}

void checkShape(const Image& im) {
    require(im.width >= 1 && im.height >= 1, "an image without pixels was accepted");
    const unsigned long long pixels =
        static_cast<unsigned long long>(im.width) * static_cast<unsigned long long>(im.height);
    require(pixels <= static_cast<unsigned long long>(INT_MAX) / 3, "an image beyond the core's limit was accepted");
    require(im.rgb.size() == pixels * 3, "the colour samples do not match the stated size");
    require(im.alpha.size() == (im.hasAlpha ? pixels : 0), "the alpha samples do not match the stated size");
    require(orvanel::formatStoresDepth(kFormat, im.depth), "a depth the format cannot store");
    require(!im.hasAlpha || orvanel::formatStoresAlpha(kFormat), "alpha from a format without it");
    require(!im.alphaAssociated || im.hasAlpha, "associated alpha without alpha");
    // Integer formats land on the 0-255 scale; PFM floats are taken as
    // stored, whatever they are. Reading every sample also lets the
    // sanitizers see any that was never written.
    if (im.depth != Depth::Float) {
        for (float v : im.rgb) require(v >= 0.0f && v <= 255.0f, "a colour sample off the 0-255 scale");
        for (float v : im.alpha) require(v >= 0.0f && v <= 255.0f, "an alpha sample off the 0-255 scale");
    }
}

void checkRoundTrip(const Image& im) {
    const std::vector<std::uint8_t> bytes = orvanel::encodeImage(kFormat, im, im.depth);
    Image back = orvanel::decodeImage(kFormat, bytes.data(), bytes.size());
    require(back.width == im.width && back.height == im.height, "the written image reads back at another size");
    require(back.hasAlpha == im.hasAlpha, "the written image reads back with other channels");
    require(back.depth == im.depth, "the written image reads back at another depth");
    if (kFormat == Format::Jpeg) return;  // lossy
    // Samples that the depth cannot hold (a PPM maxval other than 255 or
    // 65535 scales to fractions) come back as the writer quantised them.
    auto stored = [&](float v) {
        if (im.depth == Depth::U8) return static_cast<float>(orvanel::toByte(v));
        if (im.depth == Depth::U16) return orvanel::fromWord(orvanel::toWord(v));
        return v;
    };
    for (std::size_t i = 0; i < im.rgb.size(); ++i)
        if (!sameBits(back.rgb[i], stored(im.rgb[i]))) fault("a lossless format gave other colour samples back");
    for (std::size_t i = 0; i < im.alpha.size(); ++i)
        if (!sameBits(back.alpha[i], stored(im.alpha[i]))) fault("a lossless format gave other alpha samples back");
}

// The bytes as a file of their own (in memory, never on disk), read by
// the tool's file reader: the same outcome as from memory.
void checkFileRead(const std::uint8_t* data, std::size_t size, const Image* fromMemory, const std::string& refusal) {
    static int fd = -1;
    if (fd < 0) fd = ::memfd_create("fuzz-input", 0);
    if (fd < 0) fault("no memory file");
    if (::ftruncate(fd, 0) != 0 || (size > 0 && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)))
        fault("cannot write the memory file");
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    Image im;
    std::string reason;
    try {
        im = orvanel::readImageFile(path, kFormat);
    } catch (const ImageError& e) {
        reason = e.what();
    }
    if (reason != refusal) fault("a file and its bytes in memory are refused differently");
    if (fromMemory == nullptr) return;
    if (im.width != fromMemory->width || im.height != fromMemory->height || im.depth != fromMemory->depth ||
        im.hasAlpha != fromMemory->hasAlpha || im.alphaAssociated != fromMemory->alphaAssociated ||
        im.rgb.size() != fromMemory->rgb.size() || im.alpha.size() != fromMemory->alpha.size())
        fault("a file and its bytes in memory read as different images");
    auto same = [](const std::vector<float>& a, const std::vector<float>& b) {
        return a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
    };
    if (!same(im.rgb, fromMemory->rgb) || !same(im.alpha, fromMemory->alpha))
        fault("a file and its bytes in memory read as different samples");
}

// The bytes through a pipe, read as a stream: the same image as from
// memory, and a refusal where memory refuses. The reasons are the same
// too, but for PPM and PFM: a stream is read as it comes, so a sample
// above maxval in a file that is also cut short is found before the cut,
// where a file's length tells of the cut first. Inputs larger than the
// pipe can hold at once are left to the file check.
void checkStreamRead(const std::uint8_t* data, std::size_t size, const Image* fromMemory, const std::string& refusal) {
    if (size == 0) return;  // an empty stream has its own reason
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fault("no pipe");
    const int capacity = ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    if (capacity < 0 || static_cast<std::size_t>(capacity) < size) {
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    if (::write(fds[1], data, size) != static_cast<ssize_t>(size)) fault("cannot fill the pipe");
    ::close(fds[1]);
    Image im;
    std::string reason;
    Format format = kFormat;
    try {
        im = orvanel::readImageStream(fds[0], orvanel::StreamKind::StandardInput, "-", format, false);
    } catch (const ImageError& e) {
        reason = e.what();
    }
    ::close(fds[0]);
    const bool pnm = kFormat == Format::Ppm || kFormat == Format::Pfm;
    if (reason.empty() != refusal.empty()) fault("a stream and its bytes in memory are not both refused");
    if (!pnm && reason != refusal) fault("a stream and its bytes in memory are refused differently");
    if (fromMemory == nullptr) return;
    if (im.width != fromMemory->width || im.height != fromMemory->height || im.depth != fromMemory->depth ||
        im.hasAlpha != fromMemory->hasAlpha || im.rgb.size() != fromMemory->rgb.size() ||
        im.alpha.size() != fromMemory->alpha.size())
        fault("a stream and its bytes in memory read as different images");
    if (!im.rgb.empty() && std::memcmp(im.rgb.data(), fromMemory->rgb.data(), im.rgb.size() * sizeof(float)) != 0)
        fault("a stream and its bytes in memory read as different samples");
    if (!im.alpha.empty() &&
        std::memcmp(im.alpha.data(), fromMemory->alpha.data(), im.alpha.size() * sizeof(float)) != 0)
        fault("a stream and its bytes in memory read as different alpha samples");
}

}  // namespace

// libjpeg keeps a progressive JPEG's coefficients for the whole picture,
// as its header states it, before any data is read. A user can cap that
// memory with JPEGMEM; so does the fuzzer, so that a header claiming a
// huge progressive image is an error here (as under any real memory
// limit) rather than a run out of the fuzzer's memory.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (kFormat == Format::Jpeg) setenv("JPEGMEM", "256m", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Image im;
    try {
        im = orvanel::decodeImage(kFormat, data, size);
    } catch (const ImageError& e) {
        require(e.what()[0] != '\0', "an ImageError without a reason");
        checkFileRead(data, size, nullptr, e.what());
        checkStreamRead(data, size, nullptr, e.what());
        return 0;
    }
    checkShape(im);
    checkFileRead(data, size, &im, "");
    checkStreamRead(data, size, &im, "");
    // PPM and PFM store their samples raw: the file must have held them.
    if (kFormat == Format::Ppm || kFormat == Format::Pfm)
        require(size >= im.rgb.size() * (im.depth == Depth::U16     ? 2
                                         : im.depth == Depth::Float ? 4
                                                                    : 1),
                "more samples than the file holds");
    if (im.pixelCount() <= 4096) checkRoundTrip(im);
    return 0;
}
