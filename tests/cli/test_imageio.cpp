// The tool's image readers and writers: what each format's samples become
// on the core's 0-255 scale, what the writers store, and the refusals.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <fstream>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <thread>

#include "cli_test_support.h"
#include "file_io.h"
#include "handmade.h"
#include "escaped_text.h"
#include "image.h"
#include "input_file.h"

namespace {

using namespace clitest;
using orvanel::ImageError;

Image decode(Format f, const Bytes& b) { return orvanel::decodeImage(f, b.data(), b.size()); }

// The pattern, as files made independently of the tool's writers, reads
// back with every sample where it belongs.
TEST(Readers, HandMadeFilesGiveThePatternInPlace) {
    ScratchDir dir;
    const int w = 7, h = 5;
    struct Case {
        std::string what;
        Format format;
        Bytes bytes;
        Depth depth;
        bool alpha;
    };
    auto tiff = [&](TiffLayout s, bool wide, bool alpha) {
        s.w = w;
        s.h = h;
        s.bits = wide ? 16 : 8;
        s.spp = alpha ? 4 : 3;
        return makeTiff(dir / "t.tif", s, patternValues(w, h, wide, alpha));
    };
    TiffLayout separate;
    separate.planar = PLANARCONFIG_SEPARATE;
    TiffLayout tiled;
    tiled.tile = 16;
    TiffLayout tiledSeparate = tiled;
    tiledSeparate.planar = PLANARCONFIG_SEPARATE;
    TiffLayout deflate;
    deflate.compression = COMPRESSION_ADOBE_DEFLATE;
    deflate.rowsPerStrip = 3;
    std::vector<int> ppm8, ppm16;
    for (int v : patternValues(w, h, false, false)) ppm8.push_back(v);
    for (int v : patternValues(w, h, true, false)) ppm16.push_back(v);
    std::vector<Case> cases = {
        {"png 8 rgb", Format::Png, makePng(w, h, 8, 2, patternPngRows(w, h, false, false)), Depth::U8, false},
        {"png 8 rgba", Format::Png, makePng(w, h, 8, 6, patternPngRows(w, h, false, true)), Depth::U8, true},
        {"png 16 rgb", Format::Png, makePng(w, h, 16, 2, patternPngRows(w, h, true, false)), Depth::U16, false},
        {"png 16 rgba", Format::Png, makePng(w, h, 16, 6, patternPngRows(w, h, true, true)), Depth::U16, true},
        {"tiff 8 contiguous", Format::Tiff, tiff({}, false, false), Depth::U8, false},
        {"tiff 16 contiguous rgba", Format::Tiff, tiff({}, true, true), Depth::U16, true},
        {"tiff 8 separate planes", Format::Tiff, tiff(separate, false, false), Depth::U8, false},
        {"tiff 16 separate planes rgba", Format::Tiff, tiff(separate, true, true), Depth::U16, true},
        {"tiff 8 tiled", Format::Tiff, tiff(tiled, false, true), Depth::U8, true},
        {"tiff 16 tiled separate", Format::Tiff, tiff(tiledSeparate, true, false), Depth::U16, false},
        {"tiff 16 deflate", Format::Tiff, tiff(deflate, true, false), Depth::U16, false},
        {"ppm 255", Format::Ppm, makePpm("P6\n7 5\n255\n", ppm8, false), Depth::U8, false},
        {"ppm 65535, comments", Format::Ppm, makePpm("P6 # made by hand\n7\t5 #size\n65535\n", ppm16, true), Depth::U16,
         false},
    };
    // 16-bit TIFF samples in either byte order, whatever the host's: one of
    // the two is not the host's on any machine.
    const std::pair<const char*, TiffLayout> wideLayouts[] = {{"strips rgba", {}},
                                                              {"separate planes rgba", separate},
                                                              {"tiled separate rgba", tiledSeparate},
                                                              {"deflate rgba", deflate}};
    for (char order : {'l', 'b'})
        for (const auto& [what, layout] : wideLayouts) {
            TiffLayout s = layout;
            s.byteOrder = order;
            Bytes bytes = tiff(s, true, true);
            const char mark = order == 'l' ? 'I' : 'M';
            ASSERT_TRUE(bytes.size() > 2 && bytes[0] == mark && bytes[1] == mark) << what;
            cases.push_back({std::string("tiff 16 ") + (order == 'l' ? "II " : "MM ") + what, Format::Tiff, bytes,
                             Depth::U16, true});
        }
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Image im = decode(k.format, k.bytes);
        EXPECT_EQ(im.depth, k.depth);
        EXPECT_TRUE(sameSamples(im, pattern(w, h, k.depth, k.alpha)));
    }
}

TEST(Readers, PfmRowsRunBottomToTopInEitherByteOrder) {
    // Row 0 of the picture is the file's last row.
    std::vector<float> top = {1.5f, -2.0f, 300.25f, 4.0f,   5.0f, 6.0f,  // top row, two pixels
                              7.0f, 8.0f,  9.0f,    1e-40f, 0.0f, -0.0f};
    for (bool little : {true, false}) {
        SCOPED_TRACE(little ? "little-endian" : "big-endian");
        Image im = decode(Format::Pfm, makePfm(2, 2, top, little));
        ASSERT_EQ(im.width, 2);
        ASSERT_EQ(im.height, 2);
        EXPECT_EQ(im.depth, Depth::Float);
        for (std::size_t i = 0; i < top.size(); ++i) EXPECT_EQ(bitsOf(im.rgb[i]), bitsOf(top[i])) << i;
    }
}

TEST(Readers, PaletteAndTransparencyBecomeRgbAndAlpha) {
    // Two palette entries, the second half transparent; a 3x2 image.
    Bytes plte = {10, 20, 30, 200, 100, 50};
    Bytes trns = {255, 128};
    Image im = decode(Format::Png, makePng(3, 2, 8, 3, {{0, 1, 1}, {1, 0, 0}}, plte, trns));
    ASSERT_TRUE(im.hasAlpha);
    EXPECT_EQ(im.depth, Depth::U8);
    const float expectRgb[] = {10, 20, 30, 200, 100, 50, 200, 100, 50, 200, 100, 50, 10, 20, 30, 10, 20, 30};
    const float expectAlpha[] = {255, 128, 128, 128, 255, 255};
    for (int i = 0; i < 18; ++i) EXPECT_EQ(im.rgb[i], expectRgb[i]) << i;
    for (int i = 0; i < 6; ++i) EXPECT_EQ(im.alpha[i], expectAlpha[i]) << i;
}

TEST(Readers, PpmMaxvalsOtherThan255And65535AreScaled) {
    struct Case {
        const char* header;
        std::vector<int> samples;
        bool wide;
        Depth depth;
        float expect[3];
    } cases[] = {
        {"P6 1 1 15\n", {0, 15, 5}, false, Depth::U8, {0.0f, 255.0f, 85.0f}},
        {"P6 1 1 1023\n", {1023, 0, 341}, true, Depth::U16, {255.0f, 0.0f, 85.0f}},
        {"P6 1 1 255\n", {0, 255, 77}, false, Depth::U8, {0.0f, 255.0f, 77.0f}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.header);
        Image im = decode(Format::Ppm, makePpm(k.header, k.samples, k.wide));
        EXPECT_EQ(im.depth, k.depth);
        for (int c = 0; c < 3; ++c) EXPECT_EQ(im.rgb[c], k.expect[c]);
    }
}

// Every 16-bit value reaches the core as float(v) / 257.0f, bit for bit,
// from each 16-bit format.
TEST(Readers, SixteenBitValuesAreDividedBy257InSinglePrecision) {
    ScratchDir dir;
    const int w = 256, h = 86;  // 3 * 256 * 86 samples cover 0..65535
    std::vector<int> words;
    for (int i = 0; i < w * h * 3; ++i) words.push_back(i % 65536);
    std::vector<Bytes> pngRows;
    for (int y = 0; y < h; ++y) {
        Bytes r;
        for (int i = 0; i < w * 3; ++i) {
            int v = words[static_cast<std::size_t>(y) * w * 3 + i];
            r.push_back(static_cast<std::uint8_t>(v >> 8));
            r.push_back(static_cast<std::uint8_t>(v & 0xFF));
        }
        pngRows.push_back(r);
    }
    TiffLayout little;
    little.w = w;
    little.h = h;
    little.bits = 16;
    little.byteOrder = 'l';
    TiffLayout big = little;
    big.byteOrder = 'b';
    struct Case {
        const char* what;
        Format format;
        Bytes bytes;
    } cases[] = {
        {"ppm", Format::Ppm, makePpm("P6\n256 86\n65535\n", words, true)},
        {"png", Format::Png, makePng(w, h, 16, 2, pngRows)},
        {"tiff II", Format::Tiff, makeTiff(dir / "w.tif", little, words)},
        {"tiff MM", Format::Tiff, makeTiff(dir / "w.tif", big, words)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Image im = decode(k.format, k.bytes);
        ASSERT_EQ(im.rgb.size(), words.size());
        int wrong = 0;
        for (std::size_t i = 0; i < words.size(); ++i) {
            const float expect = static_cast<float>(words[i]) / 257.0f;
            if (bitsOf(im.rgb[i]) != bitsOf(expect) && ++wrong <= 3)
                ADD_FAILURE() << "word " << words[i] << " gave " << im.rgb[i];
        }
    }
}

TEST(SampleConversion, ByteAndWordRoundingAndClamping) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float v;
        int byte;
        int word;
    } cases[] = {
        {0.0f, 0, 0},          {-0.0f, 0, 0},        {-3.0f, 0, 0},        {0.49f, 0, 126},  // 125.93 rounds up
        {0.5f, 1, 129},                               // halves go away from zero: 128.5 -> 129
        {0.49999997f, 0, 128},                        // just below a half: no float-addition rounding slip
        {1.0f, 1, 257},        {127.5f, 128, 32768},  // 32767.5 -> 32768
        {254.5f, 255, 65407},                         // 65406.5 -> 65407
        {254.99f, 255, 65532}, {255.0f, 255, 65535}, {255.5f, 255, 65535}, {1e30f, 255, 65535},
        {nan, 0, 0},           {inf, 0, 0},          {-inf, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.v);
        EXPECT_EQ(orvanel::toByte(k.v), k.byte);
        EXPECT_EQ(orvanel::toWord(k.v), k.word);
    }
}

TEST(SampleConversion, EveryWordSurvivesTheTripThroughTheCoreScale) {
    for (int w = 0; w <= 65535; ++w) {
        const std::uint16_t word = static_cast<std::uint16_t>(w);
        ASSERT_EQ(orvanel::toWord(orvanel::fromWord(word)), word) << w;
        ASSERT_EQ(orvanel::toByte(orvanel::fromWord(word)), static_cast<int>(std::lround(w / 257.0))) << w;
    }
    for (int b = 0; b <= 255; ++b) ASSERT_EQ(orvanel::toWord(static_cast<float>(b)), b * 257);
}

// What each writer stores, checked on the bytes for the netpbm formats and
// through libtiff's own reading for TIFF.
TEST(Writers, PpmAndPfmBytes) {
    Image im;
    orvanel::allocateImage(im, 2, 1, false, Depth::U8);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    im.rgb = {-3.0f, 300.0f, nan, 12.5f, 1.0f, 254.5f};
    EXPECT_EQ(orvanel::encodePpm(im, Depth::U8), makePpm("P6\n2 1\n255\n", {0, 255, 0, 13, 1, 255}, false));
    EXPECT_EQ(orvanel::encodePpm(im, Depth::U16), makePpm("P6\n2 1\n65535\n", {0, 65535, 0, 3213, 257, 65407}, true));
    // PFM stores the floats as they are, NaN and all, rows bottom first.
    Image two;
    orvanel::allocateImage(two, 1, 2, false, Depth::Float);
    two.rgb = {-3.0f, 300.0f, nan, 1e-40f, -0.0f, 7.25f};
    EXPECT_EQ(orvanel::encodePfm(two), makePfm(1, 2, two.rgb, true));
}

TEST(Writers, TiffStoresSamplesLibtiffReadsBack) {
    ScratchDir dir;
    for (Depth depth : {Depth::U8, Depth::U16})
        for (bool alpha : {false, true}) {
            SCOPED_TRACE(std::string(orvanel::depthName(depth)) + (alpha ? " rgba" : " rgb"));
            Image im = pattern(7, 5, depth, alpha);
            writeBytes(dir / "o.tif", orvanel::encodeTiff(im, depth));
            TIFF* t = TIFFOpen((dir / "o.tif").c_str(), "r");
            ASSERT_NE(t, nullptr);
            std::uint32_t w = 0, h = 0;
            std::uint16_t spp = 0, bits = 0, extraCount = 0;
            std::uint16_t* extra = nullptr;
            TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
            TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
            TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
            TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
            EXPECT_EQ(w, 7u);
            EXPECT_EQ(h, 5u);
            EXPECT_EQ(spp, alpha ? 4 : 3);
            EXPECT_EQ(bits, depth == Depth::U16 ? 16 : 8);
            if (alpha) {
                ASSERT_TRUE(TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &extraCount, &extra));
                EXPECT_EQ(extra[0], EXTRASAMPLE_UNASSALPHA);
            }
            std::vector<int> expect = patternValues(7, 5, depth == Depth::U16, alpha);
            std::vector<std::uint8_t> line(static_cast<std::size_t>(TIFFScanlineSize(t)));
            for (std::uint32_t y = 0; y < h; ++y) {
                ASSERT_GE(TIFFReadScanline(t, line.data(), y, 0), 0);
                for (std::uint32_t i = 0; i < w * spp; ++i) {
                    int v = line[i];
                    if (bits == 16) {
                        std::uint16_t u;
                        std::memcpy(&u, line.data() + 2 * i, 2);
                        v = u;
                    }
                    EXPECT_EQ(v, expect[y * w * spp + i]) << "row " << y << " sample " << i;
                }
            }
            TIFFClose(t);
        }
}

// Lossless formats give back exactly what was written, at every depth
// they store; depth and alpha survive.
TEST(RoundTrip, LosslessFormatsAtEveryDepth) {
    struct Case {
        Format format;
        Depth depth;
        bool alpha;
    } cases[] = {
        {Format::Png, Depth::U8, false},    {Format::Png, Depth::U8, true},   {Format::Png, Depth::U16, false},
        {Format::Png, Depth::U16, true},    {Format::Tiff, Depth::U8, false}, {Format::Tiff, Depth::U8, true},
        {Format::Tiff, Depth::U16, true},   {Format::Ppm, Depth::U8, false},  {Format::Ppm, Depth::U16, false},
        {Format::Pfm, Depth::Float, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(orvanel::formatName(k.format)) + " " + orvanel::depthName(k.depth) +
                     (k.alpha ? " alpha" : ""));
        Image im = pattern(7, 5, k.depth, k.alpha);
        Image back = decode(k.format, orvanel::encodeImage(k.format, im, k.depth));
        EXPECT_EQ(back.depth, k.depth);
        EXPECT_TRUE(sameSamples(back, im));
    }
}

TEST(RoundTrip, TiffKeepsPremultipliedAlphaMarked) {
    Image im = pattern(3, 2, Depth::U8, true);
    im.alphaAssociated = true;
    Image back = decode(Format::Tiff, orvanel::encodeTiff(im, Depth::U8));
    EXPECT_TRUE(back.alphaAssociated);
    im.alphaAssociated = false;
    EXPECT_FALSE(decode(Format::Tiff, orvanel::encodeTiff(im, Depth::U8)).alphaAssociated);
}

TEST(RoundTrip, JpegKeepsSizeOrientationAndColourWithinItsLoss) {
    // Large, asymmetric colour steps: any swap or flip is far outside the
    // loss of quality-95 4:4:4 coding.
    Image im = pattern(7, 5, Depth::U8);
    Image back = decode(Format::Jpeg, orvanel::encodeJpeg(im));
    ASSERT_EQ(back.width, 7);
    ASSERT_EQ(back.height, 5);
    EXPECT_FALSE(back.hasAlpha);
    for (std::size_t i = 0; i < im.rgb.size(); ++i) EXPECT_NEAR(back.rgb[i], im.rgb[i], 8.0f) << i;
}

// A JPEG carries a profile in at most 255 APP2 segments of 65,519 bytes,
// numbered in one byte. A larger one (a TIFF's may be any size) is left
// out with a warning rather than written with numbers that wrap round; one
// of just that size goes through whole.
TEST(Writers, JpegLeavesOutAProfileTooLargeForItWithAWarning) {
    const std::size_t most = 255 * std::size_t{65519};
    for (std::size_t size : {most, most + 1, std::size_t{20} << 20}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        Image im = pattern(3, 2, Depth::U8);
        im.icc = makeIccProfile("huge");
        im.icc.resize(size, 0x5A);
        std::vector<std::string> warnings;
        const Bytes jpeg = orvanel::encodeJpeg(im, orvanel::kDefaultJpegQuality, &warnings);
        const Image back = decode(Format::Jpeg, jpeg);
        EXPECT_TRUE(back.warnings.empty()) << back.warnings.front();
        if (size <= most) {
            EXPECT_TRUE(warnings.empty());
            EXPECT_TRUE(back.icc == im.icc);
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0], "the ICC colour profile (" + std::to_string(size) +
                                       " bytes) is larger than a JPEG file can carry (16707345 bytes), so this "
                                       "output has none");
            EXPECT_TRUE(back.icc.empty());
            EXPECT_LT(jpeg.size(), 4096u);
        }
    }
}

TEST(Limits, SizesThatOverflowTheCoresIndexingAreRefused) {
    const unsigned long long third = INT_MAX / 3;  // 715827882
    struct Case {
        unsigned long long w, h;
        bool ok;
    } cases[] = {
        {1, 1, true},
        {third, 1, true},
        {1, third, true},
        {third + 1, 1, false},
        {1, third + 1, false},
        {26755, 26754, true},             // 715803270 pixels, 3x that still fits
        {26755, 26755, false},            // fewer than INT_MAX pixels, but 3x does not fit
        {46341, 46341, false},            // more than INT_MAX pixels
        {1ULL << 32, 1ULL << 32, false},  // a product that wraps in 64 bits
        {0, 5, false},
        {5, 0, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.w) + "x" + std::to_string(k.h));
        if (k.ok) EXPECT_NO_THROW(orvanel::checkDimensions(k.w, k.h));
        else EXPECT_THROW(orvanel::checkDimensions(k.w, k.h), ImageError);
    }
}

// A header of a huge size in a tiny file: refused from the header with the
// reason, not by failing to allocate (which would throw bad_alloc, or
// worse, succeed).
TEST(Limits, HugeHeadersAreRefusedBeforeAllocating) {
    ScratchDir dir;
    // A 1x1 JPEG whose frame header is patched to say 50000x50000.
    Bytes jpeg = orvanel::encodeJpeg(pattern(1, 1, Depth::U8));
    setJpegSize(jpeg, 50000, 50000);
    // A 1x1 TIFF whose width and length entries are patched to 50000.
    TiffLayout layout;
    layout.w = layout.h = 1;
    Bytes tiff = makeTiff(dir / "h.tif", layout, {1, 2, 3});
    setTiffTags(tiff, {{256, 50000}, {257, 50000}});
    struct Case {
        const char* what;
        Format format;
        Bytes bytes;
    } cases[] = {
        {"ppm", Format::Ppm, textBytes("P6\n50000 50000\n255\n\x01\x02\x03")},
        {"ppm beyond any int", Format::Ppm, textBytes("P6\n99999999999999999999 3\n255\n\x01\x02\x03")},
        {"pfm", Format::Pfm, textBytes("PF\n50000 50000\n-1.0\n\x01\x02\x03\x04")},
        {"png", Format::Png, makePng(50000, 50000, 8, 2, {{1, 2, 3}})},
        {"jpeg", Format::Jpeg, jpeg},
        {"tiff", Format::Tiff, tiff},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        try {
            decode(k.format, k.bytes);
            ADD_FAILURE() << "accepted";
        } catch (const ImageError& e) {
            EXPECT_NE(std::string(e.what()).find("too large"), std::string::npos) << e.what();
        } catch (const std::bad_alloc&) {
            ADD_FAILURE() << "tried to allocate the pixels";
        }
    }
}

// The outcome of decoding `bytes` in a child process that may take at most
// `budget` bytes of address space beyond what it has at the start.
enum class Bounded { Refused, Accepted, OutOfMemory, Other };

Bounded decodeWithin(Format format, const Bytes& bytes, std::size_t budget, std::string& reason) {
    int fds[2];
    if (::pipe(fds) != 0) return Bounded::Other;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        std::size_t used = 0;
        {
            std::ifstream status("/proc/self/status");
            std::string line;
            while (std::getline(status, line))
                if (line.compare(0, 7, "VmSize:") == 0) used = std::stoull(line.substr(7)) * 1024;
        }
        struct rlimit lim = {used + budget, used + budget};
        ::setrlimit(RLIMIT_AS, &lim);
        // Exit codes apart from the 1 of a sanitizer's report.
        int code = 13;
        std::string text;
        try {
            decode(format, bytes);
            code = 11;
        } catch (const ImageError& e) {
            code = 10;
            text = e.what();
        } catch (const std::bad_alloc&) {
            code = 12;
        }
        if (!text.empty() && ::write(fds[1], text.data(), text.size()) < 0) code = 13;
        ::_exit(code);
    }
    ::close(fds[1]);
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) reason.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status)) return Bounded::Other;
    switch (WEXITSTATUS(status)) {
        case 10:
            return Bounded::Refused;
        case 11:
            return Bounded::Accepted;
        case 12:
            return Bounded::OutOfMemory;
        default:
            return Bounded::Other;  // crashed, or a sanitizer ran out of memory
    }
}

// A header within the core's limits but far beyond what the file's data
// can hold: refused as truncated or corrupt while taking little memory,
// not after allocating (and zeroing) gigabytes for pixels that are not
// there. Each image claims 200-600 million pixels (2.4-7.2 GB of samples);
// the reader gets 256 MiB.
TEST(Limits, HeadersClaimingMoreThanTheDataHoldsTakeLittleMemory) {
    ScratchDir dir;
    Bytes jpeg = orvanel::encodeJpeg(pattern(1, 1, Depth::U8));
    setJpegSize(jpeg, 60000, 10000);
    // The same frame marked progressive: libjpeg would keep coefficients
    // for all of it.
    Bytes progressive = jpeg;
    for (std::size_t i = 0; i + 1 < progressive.size(); ++i)
        if (progressive[i] == 0xFF && progressive[i + 1] == 0xC0) {
            progressive[i + 1] = 0xC2;
            break;
        }
    TiffLayout layout;
    layout.w = layout.h = 1;
    Bytes tiff = makeTiff(dir / "h.tif", layout, {1, 2, 3});
    setTiffTags(tiff, {{256, 50000}, {257, 10000}});
    // A 16x16-tiled TIFF whose image and tile are both said to be 50000x10000.
    TiffLayout tiled;
    tiled.w = tiled.h = 16;
    tiled.tile = 16;
    Bytes tiles = makeTiff(dir / "t.tif", tiled, std::vector<int>(16 * 16 * 3, 9));
    setTiffTags(tiles, {{256, 50000}, {257, 10000}, {322, 50000}, {323, 10000}});
    // Rows of gigabytes: tiles said to be 700000000 pixels wide (as a fuzzer
    // found), and an image of that width in one strip.
    Bytes wideTiles = tiles;
    setTiffTags(wideTiles, {{256, 239}, {257, 16}, {322, 700000000}, {323, 16}});
    Bytes wideStrip = tiff;
    setTiffTags(wideStrip, {{256, 700000000}, {257, 1}});
    // PNG headers over a little image data, with the file padded out (after
    // IEND, or in an ancillary chunk) past what a size check from the
    // file's length would take for data.
    auto paddedPng = [](bool interlaced, const char* where) {
        std::vector<std::pair<std::string, Bytes>> chunks;
        if (std::string(where) == "text") chunks.push_back({"tEXt", Bytes(2 << 20, 'x')});
        chunks.push_back({"IDAT", deflated(Bytes(100000, 0))});
        chunks.push_back({"IEND", {}});
        Bytes png = makePngChunks(40000, 17000, 8, 2, interlaced, chunks);
        if (std::string(where) == "after") png.insert(png.end(), 2 << 20, 0);
        return png;
    };
    // A small arithmetic-coded JPEG whose frame header claims far more.
    auto arithmetic = [](bool inScans, unsigned side) {
        JpegCoding coding;
        coding.arithmetic = true;
        Bytes small = makeJpeg(40, 24, 3, inScans, photoSample, coding);
        setJpegSize(small, side, side);
        return small;
    };
    struct Case {
        const char* what;
        Format format;
        Bytes bytes;
    } cases[] = {
        {"png 40000x17000, 2 MB after IEND", Format::Png, paddedPng(false, "after")},
        {"png 40000x17000, 2 MB of text", Format::Png, paddedPng(false, "text")},
        {"interlaced png 40000x17000, 2 MB after IEND", Format::Png, paddedPng(true, "after")},
        {"arithmetic jpeg 8000x8000", Format::Jpeg, arithmetic(false, 8000)},
        {"progressive arithmetic jpeg 4000x4000", Format::Jpeg, arithmetic(true, 4000)},
        {"png of one 700000000-pixel row, 6 MB after IEND", Format::Png,
         [] {
             Bytes png = makePngChunks(700000000, 1, 16, 6, false, {{"IDAT", deflated(Bytes(1000, 0))}, {"IEND", {}}});
             png.insert(png.end(), 6 << 20, 0);
             return png;
         }()},
        {"tiff tiles 700000000 wide", Format::Tiff, wideTiles},
        {"tiff of one 700000000-pixel row", Format::Tiff, wideStrip},
        {"tiff 50000x10000 in one tile", Format::Tiff, tiles},
        {"png 20000x20000, one row of data", Format::Png, makePng(20000, 20000, 8, 2, {Bytes(60000, 7)})},
        {"png 16-bit 20000x10000, no rows", Format::Png, makePng(20000, 10000, 16, 6, {})},
        {"jpeg 60000x10000", Format::Jpeg, jpeg},
        {"progressive jpeg 60000x10000", Format::Jpeg, progressive},
        {"tiff 50000x10000", Format::Tiff, tiff},
        {"ppm 20000x20000", Format::Ppm, textBytes("P6\n20000 20000\n255\n\x01\x02\x03")},
        {"pfm 20000x20000", Format::Pfm, textBytes("PF\n20000 20000\n-1.0\n\x01\x02\x03\x04")},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::string reason;
        const Bounded outcome = decodeWithin(k.format, k.bytes, 256u << 20, reason);
        const char* names[] = {"refused", "accepted", "out of memory", "died"};
        EXPECT_EQ(outcome, Bounded::Refused) << names[static_cast<int>(outcome)];
        EXPECT_TRUE(reason.find("truncated") != std::string::npos || reason.find("corrupt") != std::string::npos)
            << reason;
    }
}

// Tiles larger than the first piece the reader decodes (a megabyte) come
// out whole: the pieces grow until the tile is complete.
TEST(Readers, LargeTilesAreReadWhole) {
    ScratchDir dir;
    struct Case {
        const char* what;
        std::uint16_t compression, bits;
    } cases[] = {
        {"uncompressed, 8 bits", COMPRESSION_NONE, 8},
        {"deflate, 16 bits", COMPRESSION_ADOBE_DEFLATE, 16},
        {"lzw, 8 bits", COMPRESSION_LZW, 8},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TiffLayout s;
        s.w = 1000;
        s.h = 700;
        s.tile = 768;  // one tile of 768x768, at 8 bits 1.7 MB, cut by the image's edges
        s.bits = k.bits;
        s.compression = k.compression;
        const int top = k.bits == 16 ? 65536 : 256;
        std::vector<int> values;
        for (std::uint32_t y = 0; y < s.h; ++y)
            for (std::uint32_t x = 0; x < s.w; ++x)
                for (int c = 0; c < 3; ++c) values.push_back(static_cast<int>((x * 7 + y * 13 + c * 101) % top));
        Image im = decode(Format::Tiff, makeTiff(dir / "big.tif", s, values));
        ASSERT_EQ(im.width, 1000);
        ASSERT_EQ(im.height, 700);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < values.size(); ++i) {
            const float expected =
                k.bits == 16 ? orvanel::fromWord(static_cast<std::uint16_t>(values[i])) : static_cast<float>(values[i]);
            if (bitsOf(im.rgb[i]) != bitsOf(expected)) ++wrong;
        }
        EXPECT_EQ(wrong, 0u);
    }
}

// Damaged, foreign and greyscale files: each refused with its reason.
TEST(Readers, BadFilesAreRefusedWithTheReason) {
    ScratchDir dir;
    const Image rgb = pattern(7, 5, Depth::U8);
    const Bytes png = orvanel::encodePng(rgb, Depth::U8);
    const Bytes jpeg = orvanel::encodeJpeg(rgb);
    const Bytes tiff = orvanel::encodeTiff(rgb, Depth::U8);
    const Bytes ppm = orvanel::encodePpm(rgb, Depth::U8);
    const Bytes pfm = orvanel::encodePfm(pattern(7, 5, Depth::Float));
    auto cut = [](const Bytes& b, std::size_t keep) { return Bytes(b.begin(), b.begin() + static_cast<long>(keep)); };
    auto damaged = [](Bytes b, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to && i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(b[i] ^ 0x5A);
        return b;
    };
    TiffLayout greyTiff;
    greyTiff.w = 2;
    greyTiff.h = 2;
    greyTiff.spp = 1;
    greyTiff.photometric = PHOTOMETRIC_MINISBLACK;
    TiffLayout cmykTiff;
    cmykTiff.w = 1;
    cmykTiff.h = 1;
    cmykTiff.bits = 8;
    cmykTiff.photometric = PHOTOMETRIC_SEPARATED;  // CMYK-style ink separations
    cmykTiff.spp = 4;
    TiffLayout signedTiff;
    signedTiff.w = signedTiff.h = 1;
    signedTiff.sampleFormat = SAMPLEFORMAT_INT;
    TiffLayout floatTiff;
    floatTiff.w = floatTiff.h = 1;
    floatTiff.bits = 32;
    floatTiff.sampleFormat = SAMPLEFORMAT_IEEEFP;
    const std::string grey = "greyscale image; highlight removal needs a colour image";
    struct Case {
        const char* what;
        Format format;
        Bytes bytes;
        std::string reason;
    } cases[] = {
        {"empty png", Format::Png, {}, "empty"},
        {"empty ppm", Format::Ppm, {}, "empty"},
        {"png cut short", Format::Png, cut(png, png.size() / 2), "truncated"},
        {"png with a damaged image chunk", Format::Png, damaged(png, 45, 60), "corrupt"},
        {"jpeg cut short", Format::Jpeg, cut(jpeg, jpeg.size() / 2), "truncated"},
        {"jpeg with damaged data", Format::Jpeg, damaged(jpeg, jpeg.size() - 120, jpeg.size() - 2), "corrupt"},
        {"tiff cut short", Format::Tiff, cut(tiff, tiff.size() / 2), "corrupt or truncated"},
        {"ppm cut short", Format::Ppm, cut(ppm, ppm.size() - 1), "truncated"},
        {"ppm header only", Format::Ppm, textBytes("P6\n7 5\n"), "truncated"},
        {"pfm cut short", Format::Pfm, cut(pfm, pfm.size() - 3), "truncated"},
        {"text named png", Format::Png, textBytes("hello, world\n"), "not a PNG"},
        {"png named jpeg", Format::Jpeg, png, "not a JPEG"},
        {"png named tiff", Format::Tiff, png, "not a TIFF"},
        {"png named ppm", Format::Ppm, png, "not a PPM"},
        {"ppm named pfm", Format::Pfm, ppm, "not a PFM"},
        {"pfm named ppm", Format::Ppm, pfm, "PFM file"},
        {"ascii ppm", Format::Ppm, textBytes("P3\n1 1\n255\n1 2 3\n"), "P3"},
        {"maxval 0", Format::Ppm, textBytes("P6\n1 1\n0\n\0\0\0"), "maxval 0"},
        {"maxval over 65535", Format::Ppm, textBytes("P6\n1 1\n65536\n\0\0\0\0\0\0"), "maxval"},
        {"sample over maxval", Format::Ppm, makePpm("P6\n1 1\n100\n", {1, 101, 2}, false), "above maxval"},
        {"bad width", Format::Ppm, textBytes("P6\n7x 5\n255\n"), "width"},
        {"pfm scale 0", Format::Pfm, textBytes("PF\n1 1\n0.0\n000000000000"), "scale"},
        {"pfm scale not a number", Format::Pfm, textBytes("PF\n1 1\nabc\n000000000000"), "scale"},
        {"no whitespace after the header", Format::Ppm, textBytes("P6\n1 1\n255"), "truncated"},
        {"grey png", Format::Png, makePng(2, 1, 8, 0, {{1, 2}}), grey},
        {"grey+alpha png", Format::Png, makePng(1, 1, 8, 4, {{1, 2}}), grey},
        {"grey jpeg", Format::Jpeg, makeGreyJpeg(), grey},
        {"grey tiff", Format::Tiff, makeTiff(dir / "g.tif", greyTiff, {1, 2, 3, 4}), grey},
        {"pgm", Format::Ppm, textBytes("P5\n1 1\n255\n\x01"), grey},
        {"grey pfm", Format::Pfm, textBytes("Pf\n1 1\n-1.0\n\0\0\0\0"), grey},
        {"cmyk tiff", Format::Tiff, makeTiff(dir / "c.tif", cmykTiff, {1, 2, 3, 4}), "not supported"},
        {"signed tiff", Format::Tiff, makeTiff(dir / "s.tif", signedTiff, {1, 2, 3}),
         "signed samples are not supported"},
        {"float tiff", Format::Tiff, makeTiff(dir / "f.tif", floatTiff, {1, 2, 3}), "non-integer samples"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        try {
            decode(k.format, k.bytes);
            ADD_FAILURE() << "accepted";
        } catch (const ImageError& e) {
            EXPECT_NE(std::string(e.what()).find(k.reason), std::string::npos) << e.what();
        }
    }
}

// Arithmetic and Huffman coding are two lossless codings of the same
// quantised coefficients: the same picture reads back the same, bit for
// bit, whichever it is stored with, in every layout, down to images of one
// block or one MCU across, and with restart markers.
TEST(Readers, ArithmeticCodedJpegsReadAsTheirHuffmanTwins) {
    struct Size {
        int w, h;
    } sizes[] = {{1, 1}, {7, 5}, {8, 200}, {200, 8}, {17, 9}, {160, 120}};
    for (const Size& z : sizes)
        for (bool progressive : {false, true})
            for (int layout = 0; layout < 3; ++layout) {
                const bool fullChroma = layout == 1, restarts = layout == 2;
                SCOPED_TRACE(std::to_string(z.w) + "x" + std::to_string(z.h) + (progressive ? " progressive" : "") +
                             (fullChroma ? " 4:4:4" : " 4:2:0") + (restarts ? ", restarts" : ""));
                JpegCoding huffman, arithmetic;
                huffman.fullChroma = arithmetic.fullChroma = fullChroma;
                huffman.restarts = arithmetic.restarts = restarts;
                arithmetic.arithmetic = true;
                const Image expect = decode(Format::Jpeg, makeJpeg(z.w, z.h, 3, progressive, photoSample, huffman));
                const Image got = decode(Format::Jpeg, makeJpeg(z.w, z.h, 3, progressive, photoSample, arithmetic));
                EXPECT_TRUE(sameSamples(got, expect));
            }
}

// An arithmetic encoder leaves out the zero bytes that end a scan, and a
// flat stretch at the bottom of a picture codes to nothing but zeros: a
// complete file's data can end well before its image does. Such files are
// read, as their Huffman twins are, whatever the quality: a photo with a
// black band below it (as a fundus photo has) and black sky with a few
// specks (as a deep-field photo has), on 16 to 45 % of the rows.
TEST(Readers, ArithmeticCodedJpegsWithAFlatEndReadInFull) {
    auto flatBelow = [](int from, bool specks) {
        return [from, specks](int x, int y, int k) {
            if (y < from) return photoSample(x, y, k);
            if (specks && (x * 7 + y * 13) % 97 == 0) return 200 + 20 * k;
            return 3 * k;
        };
    };
    for (int quality : {10, 30, 50, 75})
        for (bool progressive : {false, true})
            for (bool specks : {false, true})
                for (int flatRows : {20, 36, 54}) {
                    SCOPED_TRACE("quality " + std::to_string(quality) + (progressive ? " progressive" : "") +
                                 (specks ? ", specks" : "") + ", flat below row " + std::to_string(120 - flatRows));
                    JpegCoding huffman, arithmetic;
                    huffman.quality = arithmetic.quality = quality;
                    arithmetic.arithmetic = true;
                    const auto sample = flatBelow(120 - flatRows, specks);
                    const Image expect = decode(Format::Jpeg, makeJpeg(160, 120, 3, progressive, sample, huffman));
                    const Image got = decode(Format::Jpeg, makeJpeg(160, 120, 3, progressive, sample, arithmetic));
                    EXPECT_TRUE(sameSamples(got, expect));
                }
}

// In a sequential frame of a scan per component the last scan is a colour
// channel alone, and a photo's colour is often flat where its detail is
// not (a grey wall, a sky): the channel's data can end with most of it to
// come. Such files are read as their Huffman twins are.
TEST(Readers, ArithmeticCodedJpegsInAScanPerComponentWithFlatColourReadInFull) {
    auto greyBelow = [](int from) {
        return [from](int x, int y, int k) {
            if (y < from) return photoSample(x, y, k);
            return (photoSample(x, y, 0) + photoSample(x, y, 1) + photoSample(x, y, 2)) / 3;  // grey, with detail
        };
    };
    for (int quality : {30, 75, 95})
        for (bool fullChroma : {false, true})
            for (int greyRows : {40, 80, 110}) {
                SCOPED_TRACE("quality " + std::to_string(quality) + (fullChroma ? " 4:4:4" : " 4:2:0") +
                             ", grey below row " + std::to_string(120 - greyRows));
                JpegCoding huffman, arithmetic;
                huffman.quality = arithmetic.quality = quality;
                huffman.fullChroma = arithmetic.fullChroma = fullChroma;
                huffman.scans = arithmetic.scans = scanPerComponent(3);
                arithmetic.arithmetic = true;
                const auto sample = greyBelow(120 - greyRows);
                const Image expect = decode(Format::Jpeg, makeJpeg(160, 120, 3, false, sample, huffman));
                Image got;
                ASSERT_NO_THROW(got = decode(Format::Jpeg, makeJpeg(160, 120, 3, false, sample, arithmetic)));
                EXPECT_TRUE(sameSamples(got, expect));
            }
}

// Each scan is a pass over its components' blocks. A legal progressive file
// may have thousands (a scan per coefficient and bit) and take many times
// as long as any ordinary encoding; more than 1000 are refused, in either
// coding, with the limit named.
TEST(Readers, JpegsOfMoreThanAThousandScansAreRefused) {
    for (bool arith : {false, true})
        for (int scans : {1000, 1001, 2080}) {
            SCOPED_TRACE(std::string(arith ? "arithmetic, " : "huffman, ") + std::to_string(scans) + " scans");
            JpegCoding coding;
            coding.arithmetic = arith;
            coding.scans = progressionOfScans(scans);
            const Bytes file = makeJpeg(16, 16, 3, true, photoSample, coding);
            ASSERT_EQ(jpegScanStarts(file).size(), static_cast<std::size_t>(scans));
            if (scans <= 1000) {
                EXPECT_NO_THROW(decode(Format::Jpeg, file));
                continue;
            }
            try {
                decode(Format::Jpeg, file);
                ADD_FAILURE() << "accepted";
            } catch (const ImageError& e) {
                EXPECT_NE(std::string(e.what()).find("more than 1000 scans"), std::string::npos) << e.what();
            }
        }
}

// APP1 and APP2 segments are read as they stream past, keeping only what
// the outputs carry: the first EXIF block's orientation and the ICC
// profile, its chunks joined by their numbers in whatever order they come,
// among segments of other kinds (XMP in APP1, FlashPix in APP2, empty ones
// by the hundred thousand) that are skipped.
TEST(Readers, JpegSegmentsGiveTheFirstOrientationAndTheProfile) {
    const Bytes plainFile = makeJpeg(24, 16, 3, false, photoSample);
    const Image plain = decode(Format::Jpeg, plainFile);
    const Bytes profile = makeIccProfile("segs");
    const Bytes a(profile.begin(), profile.begin() + 100), b(profile.begin() + 100, profile.begin() + 250),
        c(profile.begin() + 250, profile.end());
    auto exif = [](int orientation) {
        Bytes body = textBytes(std::string("Exif") + '\0' + '\0');
        const Bytes block = makeExif(orientation, orientation % 2 == 0);
        body.insert(body.end(), block.begin(), block.end());
        return jpegSegment(0xE1, body);
    };
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const Bytes xmp = jpegSegment(0xE1, textBytes(std::string("http://ns.adobe.com/xap/1.0/") + '\0' + "<x/>"));
    const Bytes fpxr = jpegSegment(0xE2, textBytes(std::string("FPXR") + '\0' + std::string(40, 'f')));
    Bytes empties;
    for (int i = 0; i < 100000; ++i)
        empties.insert(empties.end(), {0xFF, static_cast<std::uint8_t>(i % 2 ? 0xE1 : 0xE2), 0, 2});
    struct Case {
        const char* what;
        Bytes segments;
        int orientation;
        bool profile;
    } cases[] = {
        {"exif, then another", cat({exif(6), exif(3)}), 6, false},
        {"xmp before the exif", cat({xmp, exif(8)}), 8, false},
        {"an empty exif before one", cat({jpegSegment(0xE1, textBytes(std::string("Exif") + '\0' + '\0')), exif(5)}), 5,
         false},
        {"profile in one", jpegSegment(0xE2, iccChunk(1, 1, profile)), 0, true},
        {"profile in three, out of order, among others",
         cat({jpegSegment(0xE2, iccChunk(3, 3, c)), fpxr, jpegSegment(0xE2, iccChunk(1, 3, a)), xmp,
              jpegSegment(0xE2, iccChunk(2, 3, b))}),
         0, true},
        {"100000 empty segments around both",
         cat({empties, exif(7), empties, jpegSegment(0xE2, iccChunk(1, 1, profile))}), 7, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const Image im = decode(Format::Jpeg, withJpegSegments(plainFile, k.segments));
        EXPECT_TRUE(sameSamples(im, plain));
        EXPECT_EQ(im.orientation, k.orientation);
        EXPECT_TRUE(im.icc == (k.profile ? profile : Bytes()));
        EXPECT_TRUE(im.warnings.empty());
    }
}

// A profile whose chunks do not make one (one missing, one twice, numbers
// that disagree or are out of range, no data at all) says nothing about the
// pixels: they are read, the profile is dropped, and a warning says why.
TEST(Readers, JpegsWithADamagedProfileAreReadWithoutItAndAWarning) {
    const Bytes plainFile = makeJpeg(24, 16, 3, false, photoSample);
    const Image plain = decode(Format::Jpeg, plainFile);
    const Bytes half(150, 0x33);
    auto chunk = [&](int seq, int count) { return jpegSegment(0xE2, iccChunk(seq, count, half)); };
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct Case {
        Bytes segments;
        std::string why;
    } cases[] = {
        {chunk(1, 2), "incomplete (segment 2 of 2 is missing)"},
        {cat({chunk(2, 3), chunk(3, 3)}), "incomplete (segment 1 of 3 is missing)"},
        {cat({chunk(1, 1), chunk(1, 1)}), "damaged (segment 1 of 1 appears twice)"},
        {cat({chunk(1, 2), chunk(1, 2), chunk(2, 2)}), "damaged (segment 1 of 2 appears twice)"},
        {cat({chunk(1, 2), chunk(2, 3)}), "damaged (its segments disagree on how many there are)"},
        {chunk(0, 1), "damaged (a segment is numbered 0 of 1)"},
        {cat({chunk(1, 2), chunk(3, 2)}), "damaged (a segment is numbered 3 of 2)"},
        {chunk(1, 0), "damaged (a segment is numbered 1 of 0)"},
        {jpegSegment(0xE2, iccChunk(1, 1, {})), "empty"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.why);
        Image im;
        ASSERT_NO_THROW(im = decode(Format::Jpeg, withJpegSegments(plainFile, k.segments)));
        EXPECT_TRUE(sameSamples(im, plain));
        EXPECT_TRUE(im.icc.empty());
        ASSERT_EQ(im.warnings.size(), 1u);
        EXPECT_EQ(im.warnings[0], "the ICC colour profile is " + k.why +
                                      "; the pixels are read without it, and the outputs carry no profile");
    }
}

// The reader reads a frame of several scans whole before making rows (to
// see where the scans end); the rows are what libjpeg's plain way of
// decoding gives, bit for bit.
TEST(Readers, JpegsInSeveralScansGiveLibjpegsOwnRows) {
    for (bool arith : {false, true})
        for (int layout = 0; layout < 3; ++layout) {
            // Progressive; sequential with a scan per component (the Huffman
            // decoder keeps one decode routine for all its scans), last first.
            const bool progressive = layout == 0;
            SCOPED_TRACE(std::string(arith ? "arithmetic" : "huffman") + (progressive ? " progressive"
                                                                          : layout == 1
                                                                              ? " scan per component"
                                                                              : " scan per component, last first"));
            JpegCoding coding;
            coding.arithmetic = arith;
            if (!progressive) coding.scans = scanPerComponent(3, layout == 2);
            const Bytes file = makeJpeg(61, 43, 3, progressive, photoSample, coding);
            jpeg_decompress_struct d;
            jpeg_error_mgr err;
            d.err = jpeg_std_error(&err);
            jpeg_create_decompress(&d);
            jpeg_mem_src(&d, file.data(), static_cast<unsigned long>(file.size()));
            jpeg_read_header(&d, TRUE);
            d.out_color_space = JCS_RGB;
            jpeg_start_decompress(&d);
            std::vector<unsigned char> rows(static_cast<std::size_t>(d.output_width) * d.output_height * 3);
            while (d.output_scanline < d.output_height) {
                JSAMPROW row = rows.data() + static_cast<std::size_t>(d.output_scanline) * d.output_width * 3;
                jpeg_read_scanlines(&d, &row, 1);
            }
            jpeg_finish_decompress(&d);
            jpeg_destroy_decompress(&d);
            const Image im = decode(Format::Jpeg, file);
            ASSERT_EQ(im.rgb.size(), rows.size());
            for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(im.rgb[i], static_cast<float>(rows[i])) << i;
        }
}

// A JPEG cut short is refused, whatever its coding and wherever the cut:
// with the end marker that a cut copy may still get, without it, and (for
// a progressive one) exactly between two scans. An arithmetic decoder
// reads zeros past the end of a scan's data without a word, and would make
// up the rest of the picture from them.
TEST(Readers, JpegsCutShortAreRefusedWhateverTheCoding) {
    for (bool arith : {false, true})
        for (int layout = 0; layout < 4; ++layout) {
            const bool progressive = layout == 1;
            JpegCoding coding;
            coding.arithmetic = arith;
            coding.restarts = layout == 2;
            if (layout == 3) coding.scans = scanPerComponent(3);
            const Bytes whole = makeJpeg(240, 160, 3, progressive, photoSample, coding);
            const std::string kind = std::string(arith ? "arithmetic" : "huffman") +
                                     (progressive ? " progressive" : "") + (coding.restarts ? " with restarts" : "") +
                                     (layout == 3 ? " scan per component" : "");
            ASSERT_NO_THROW(decode(Format::Jpeg, whole)) << kind;
            std::vector<std::pair<std::string, Bytes>> cuts;
            for (int percent : {20, 40, 60, 80, 95})
                for (bool marker : {true, false})
                    cuts.push_back({std::to_string(percent) + "%" + (marker ? " + end marker" : ""),
                                    cutJpeg(whole, whole.size() * percent / 100, marker)});
            const std::vector<std::size_t> scans = jpegScanStarts(whole);
            for (std::size_t i = 1; i < scans.size(); ++i)
                cuts.push_back({"before scan " + std::to_string(i + 1) + " of " + std::to_string(scans.size()),
                                cutJpeg(whole, scans[i])});
            // Inside the last scan, where what is left to decode is all the
            // reader has to go by.
            for (int percent : {10, 30, 50, 70, 90})
                cuts.push_back({std::to_string(percent) + "% into the last scan",
                                cutJpeg(whole, scans.back() + (whole.size() - scans.back()) * percent / 100)});
            for (const auto& c : cuts) {
                SCOPED_TRACE(kind + ", cut at " + c.first);
                try {
                    decode(Format::Jpeg, c.second);
                    ADD_FAILURE() << "accepted";
                } catch (const ImageError& e) {
                    const std::string reason = e.what();
                    EXPECT_TRUE(reason.find("truncated") != std::string::npos ||
                                reason.find("premature end") != std::string::npos)
                        << reason;
                }
            }
        }
}

// Interlaced PNGs are read whole (the last pass completes the rows) and
// give what the same rows give plain, for sizes where passes are empty.
TEST(Readers, InterlacedPngsReadAsTheirPlainTwins) {
    struct Case {
        int w, h;
        bool wide, alpha;
    } cases[] = {{1, 1, false, false}, {3, 2, true, true}, {7, 5, false, true}, {5, 7, true, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.w) + "x" + std::to_string(k.h));
        const std::vector<Bytes> rows = patternPngRows(k.w, k.h, k.wide, k.alpha);
        const int type = k.alpha ? 6 : 2, bits = k.wide ? 16 : 8;
        const Image plain = decode(Format::Png, makePng(k.w, k.h, bits, type, rows));
        EXPECT_TRUE(sameSamples(decode(Format::Png, makeInterlacedPng(k.w, k.h, bits, type, rows)), plain));
    }
}

// A file is decoded as its bytes are, by the same decoder: the same image
// or the same refusal. What is wrong with the file itself (missing, a
// folder, not a regular file) is a FileError naming it.
TEST(Readers, FilesReadAsTheirBytes) {
    ScratchDir dir;
    const Image rgb = pattern(7, 5, Depth::U8);
    const Bytes png8 = orvanel::encodePng(rgb, Depth::U8);
    struct Case {
        const char* name;
        Format format;
        Bytes bytes;
    } cases[] = {
        {"a.png", Format::Png, orvanel::encodePng(rgb, Depth::U16)},
        {"a.jpg", Format::Jpeg, orvanel::encodeJpeg(rgb)},
        {"p.jpg", Format::Jpeg, makeJpeg(33, 17, 3, true, photoSample)},
        {"a.tif", Format::Tiff, orvanel::encodeTiff(pattern(7, 5, Depth::U8, true), Depth::U8)},
        {"a.ppm", Format::Ppm, orvanel::encodePpm(rgb, Depth::U16)},
        {"a.pfm", Format::Pfm, orvanel::encodePfm(pattern(7, 5, Depth::Float))},
        {"cut.png", Format::Png, Bytes(png8.begin(), png8.begin() + 40)},
        {"cut.ppm", Format::Ppm, textBytes("P6 7 5 255\n\x01\x02")},
        {"grey.jpg", Format::Jpeg, makeGreyJpeg()},
        {"empty.tif", Format::Tiff, {}},
        {"text.pfm", Format::Pfm, textBytes("hello")},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        writeBytes(dir / k.name, k.bytes);
        std::string fromBytes, fromFile;
        Image a, b;
        try {
            a = decode(k.format, k.bytes);
        } catch (const ImageError& e) {
            fromBytes = e.what();
        }
        try {
            b = orvanel::readImageFile(dir / k.name, k.format);
        } catch (const ImageError& e) {
            fromFile = e.what();
        }
        EXPECT_EQ(fromFile, fromBytes);
        if (fromBytes.empty()) {
            EXPECT_TRUE(sameSamples(b, a));
        }
    }
    ASSERT_EQ(::mkdir((dir / "folder.png").c_str(), 0755), 0);
    struct Refusal {
        const char* name;
        std::string reason;
    } refusals[] = {
        {"missing.png", "cannot open: No such file or directory"},
        {"folder.png", "it is a directory, not an image file"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        try {
            orvanel::readImageFile(dir / r.name, Format::Png);
            ADD_FAILURE() << "accepted";
        } catch (const orvanel::FileError& e) {
            EXPECT_EQ(e.path(), dir / r.name);
            EXPECT_EQ(std::string(e.what()), r.reason);
        }
    }
    // A FIFO is read as a stream (see Streams.*): with no writer, it is an
    // empty input at once, instead of an open() that waits for ever.
    ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0644), 0);
    try {
        orvanel::readImageFile(dir / "fifo.png", Format::Png);
        ADD_FAILURE() << "accepted";
    } catch (const ImageError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "it is a FIFO, and nothing was written to it (no program had it open for writing)");
    }
}

TEST(Formats, NamesExtensionsAndDepths) {
    struct Ext {
        const char* path;
        bool known;
        Format format;
    } exts[] = {
        {"a.png", true, Format::Png},     {"dir.x/A.PNG", true, Format::Png}, {"a.JpEg", true, Format::Jpeg},
        {"a.jpg", true, Format::Jpeg},    {"a.tif", true, Format::Tiff},      {"a.TIFF", true, Format::Tiff},
        {"a.ppm", true, Format::Ppm},     {"a.pfm", true, Format::Pfm},       {"a.bmp", false, Format::Png},
        {"png", false, Format::Png},      {".png", false, Format::Png},       {"dir.png/a", false, Format::Png},
        {"a.png.gz", false, Format::Png}, {"a.", false, Format::Png},
    };
    for (const Ext& e : exts) {
        SCOPED_TRACE(e.path);
        Format f = Format::Ppm;
        EXPECT_EQ(orvanel::formatFromPath(e.path, f), e.known);
        if (e.known) {
            EXPECT_EQ(f, e.format);
        }
    }
    struct Rule {
        Format format;
        Depth input, output;
    } rules[] = {
        {Format::Png, Depth::U8, Depth::U8},     {Format::Png, Depth::U16, Depth::U16},
        {Format::Png, Depth::Float, Depth::U16}, {Format::Tiff, Depth::Float, Depth::U16},
        {Format::Ppm, Depth::Float, Depth::U16}, {Format::Ppm, Depth::U16, Depth::U16},
        {Format::Jpeg, Depth::U16, Depth::U8},   {Format::Jpeg, Depth::Float, Depth::U8},
        {Format::Pfm, Depth::U8, Depth::Float},  {Format::Pfm, Depth::U16, Depth::Float},
    };
    for (const Rule& r : rules) {
        SCOPED_TRACE(std::string(orvanel::formatName(r.format)) + " from " + orvanel::depthName(r.input));
        EXPECT_EQ(orvanel::defaultOutputDepth(r.format, r.input), r.output);
    }
}

// --- TIFF: JPEG inside, later pages, huge tiles ---

// A photo-like w x h RGB image (RGBA with a varying alpha), interleaved.
std::vector<int> photoValues(int w, int h, bool alpha = false) {
    std::vector<int> v;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 3; ++c) v.push_back(photoSample(x, y, c));
            if (alpha) v.push_back(255 - (x * 5 + y * 3) % 200);
        }
    return v;
}

// What libtiff's own RGBA interface makes of the TIFF at `path`, as RGB or
// RGBA samples top row first: libjpeg's decoding of the JPEG data, and its
// YCbCr conversion, with none of the reader's code in between.
std::vector<int> libtiffSamples(const std::string& path, bool alpha) {
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (t == nullptr) return {};
    std::uint32_t w = 0, h = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    std::vector<std::uint32_t> raster(static_cast<std::size_t>(w) * h);
    const int ok = TIFFReadRGBAImageOriented(t, w, h, raster.data(), ORIENTATION_TOPLEFT, 1);
    TIFFClose(t);
    std::vector<int> v;
    if (!ok) return v;
    for (std::uint32_t p : raster) {
        v.push_back(static_cast<int>(TIFFGetR(p)));
        v.push_back(static_cast<int>(TIFFGetG(p)));
        v.push_back(static_cast<int>(TIFFGetB(p)));
        if (alpha) v.push_back(static_cast<int>(TIFFGetA(p)));
    }
    return v;
}

// The image's samples as integers, RGB or RGBA interleaved.
std::vector<int> samplesOf(const Image& im) {
    std::vector<int> v;
    for (std::size_t i = 0; i < im.pixelCount(); ++i) {
        for (int c = 0; c < 3; ++c) v.push_back(static_cast<int>(im.rgb[i * 3 + c]));
        if (im.hasAlpha) v.push_back(static_cast<int>(im.alpha[i]));
    }
    return v;
}

// A sequential Huffman-coded JPEG whose three components are coded in a
// scan each, as `cjpeg -scans` can make it.
Bytes jpegWithAScanPerComponent(int w, int h) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    static jpeg_scan_info scans[3];
    for (int k = 0; k < 3; ++k) scans[k] = {1, {k, 0, 0, 0}, 0, 63, 0, 0};
    c.scan_info = scans;
    c.num_scans = 3;
    jpeg_start_compress(&c, TRUE);
    std::vector<unsigned char> row(static_cast<std::size_t>(w) * 3);
    while (c.next_scanline < c.image_height) {
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < 3; ++k)
                row[static_cast<std::size_t>(3 * x + k)] =
                    static_cast<unsigned char>(photoSample(x, static_cast<int>(c.next_scanline), k));
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

// JPEG-compressed TIFF as libtiff writes it (RGB or YCbCr, strips or tiles,
// contiguous or separate planes, a last strip cut by the image's end or
// one whose JPEG image keeps a full strip's height) reads sample for sample
// as libtiff itself decodes it: the checks made before each strip is
// decoded pass every layout a writer makes.
TEST(TiffJpeg, WrittenLayoutsReadAsLibtiffDecodesThem) {
    ScratchDir dir;
    TiffLayout rgb;
    rgb.w = 40;
    rgb.h = 37;
    rgb.rowsPerStrip = 16;
    rgb.compression = COMPRESSION_JPEG;
    TiffLayout ycbcr = rgb;
    ycbcr.photometric = PHOTOMETRIC_YCBCR;
    TiffLayout oneStrip = ycbcr;
    oneStrip.rowsPerStrip = 37;
    TiffLayout tiles = rgb;
    tiles.tile = 16;
    TiffLayout ycbcrTiles = ycbcr;
    ycbcrTiles.tile = 32;
    TiffLayout planes = rgb;
    planes.planar = PLANARCONFIG_SEPARATE;
    TiffLayout rgba = rgb;
    rgba.spp = 4;
    rgba.extra = EXTRASAMPLE_ASSOCALPHA;
    TiffLayout tall = ycbcr;  // 48 rows written, the image then said to have 37
    tall.h = 48;
    struct Case {
        const char* what;
        TiffLayout layout;
        std::uint32_t sayHeight;  // 0: as written
    } cases[] = {
        {"rgb strips of 16 rows", rgb, 0},    {"ycbcr 4:2:0 strips of 16 rows", ycbcr, 0},
        {"ycbcr in one strip", oneStrip, 0},  {"rgb tiles of 16", tiles, 0},
        {"ycbcr tiles of 32", ycbcrTiles, 0}, {"rgb separate planes", planes, 0},
        {"rgba, premultiplied", rgba, 0},     {"last strip's JPEG image a full strip high", tall, 37},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const bool alpha = k.layout.spp == 4;
        Bytes bytes = makeTiff(dir / "j.tif", k.layout,
                               photoValues(static_cast<int>(k.layout.w), static_cast<int>(k.layout.h), alpha));
        if (k.sayHeight != 0) {
            setTiffTags(bytes, {{257, k.sayHeight}});
            writeBytes(dir / "j.tif", bytes);
        }
        const std::vector<int> expected = libtiffSamples(dir / "j.tif", alpha);
        ASSERT_FALSE(expected.empty());
        const Image im = decode(Format::Tiff, bytes);
        EXPECT_EQ(im.width, 40);
        EXPECT_EQ(im.height, 37);
        EXPECT_EQ(im.hasAlpha, alpha);
        EXPECT_TRUE(im.warnings.empty());
        EXPECT_EQ(samplesOf(im), expected);
    }
}

// A baseline JPEG stream placed whole in a YCbCr TIFF strip (or tile)
// gives the pixels the JPEG reader gives for it as a .jpg, also when a
// comment before its frame header makes the headers longer than the
// pieces in which they are checked.
TEST(TiffJpeg, AStreamInAStripReadsAsTheJpegReaderReadsIt) {
    ScratchDir dir;
    for (int comment : {0, 4090, 20000}) {
        for (bool fullChroma : {false, true}) {
            SCOPED_TRACE(std::string(fullChroma ? "4:4:4" : "4:2:0") + ", a comment of " + std::to_string(comment));
            JpegCoding coding;
            coding.fullChroma = fullChroma;
            Bytes jpeg = makeJpeg(32, 32, 3, false, photoSample, coding);
            if (comment != 0) {
                const unsigned length = static_cast<unsigned>(comment) + 2;
                Bytes com = {0xFF, 0xFE, static_cast<std::uint8_t>(length >> 8),
                             static_cast<std::uint8_t>(length & 0xFF)};
                com.insert(com.end(), static_cast<std::size_t>(comment), 'c');
                jpeg.insert(jpeg.begin() + 2, com.begin(), com.end());
            }
            const Image asJpeg = decode(Format::Jpeg, jpeg);
            const Image inStrip =
                decode(Format::Tiff, tiffOfJpegs(dir / "s.tif", 32, 32, PHOTOMETRIC_YCBCR, 32, {jpeg}));
            EXPECT_TRUE(sameSamples(inStrip, asJpeg));
            const Image inTile =
                decode(Format::Tiff, tiffOfJpegs(dir / "t.tif", 32, 32, PHOTOMETRIC_YCBCR, 0, {jpeg}, 32));
            EXPECT_TRUE(sameSamples(inTile, asJpeg));
        }
    }
}

// JPEG data that libjpeg can only read by making pixels up is refused
// with the reason, as the JPEG reader refuses it, and so is JPEG that
// libtiff's decoding cannot check: a strip cut short or half zeroed (the
// same stream saved as .jpg is refused too), a strip whose frame claims
// 4000x4000 in 4 KB, a frame of another size than the strip's, the
// progressive, arithmetic-coded and multi-scan kinds, and old-style JPEG.
// The lying strip takes no memory for rows: the check comes first.
TEST(TiffJpeg, DamagedOrUncheckableJpegDataIsRefused) {
    ScratchDir dir;
    TiffLayout layout;
    layout.w = layout.h = 256;
    layout.rowsPerStrip = 256;
    layout.compression = COMPRESSION_JPEG;
    const std::string path = dir / "j.tif";
    const Bytes whole = makeTiff(path, layout, photoValues(256, 256));
    const std::pair<std::uint64_t, std::uint64_t> strip = tiffStrile(path, 0);
    const std::size_t from = static_cast<std::size_t>(strip.first), count = static_cast<std::size_t>(strip.second);
    Bytes cut = whole;
    setTiffTags(cut, {{279, static_cast<std::uint32_t>(count / 2)}});
    Bytes cutWithEnd = cut;  // an end marker after the cut
    cutWithEnd[from + count / 2 - 2] = 0xFF;
    cutWithEnd[from + count / 2 - 1] = 0xD9;
    Bytes zeroed = whole;
    std::fill(zeroed.begin() + static_cast<long>(from + count / 2),
              zeroed.begin() + static_cast<long>(from + count - 2), 0);
    // A 64x64 JPEG TIFF whose image and strip frame both say 4000x4000.
    TiffLayout small = layout;
    small.w = small.h = small.rowsPerStrip = 64;
    Bytes claims = makeTiff(path, small, photoValues(64, 64));
    Bytes smallFrame = claims;
    {
        const std::pair<std::uint64_t, std::uint64_t> at = tiffStrile(path, 0);
        Bytes frame(claims.begin() + static_cast<long>(at.first),
                    claims.begin() + static_cast<long>(at.first + at.second));
        setJpegSize(frame, 4000, 4000);
        std::copy(frame.begin(), frame.end(), claims.begin() + static_cast<long>(at.first));
        setTiffTags(claims, {{256, 4000}, {257, 4000}, {278, 4000}});
        setTiffTags(smallFrame, {{256, 128}, {257, 128}, {278, 128}});
    }
    Bytes oldStyle = whole;
    setTiffTags(oldStyle, {{259, COMPRESSION_OJPEG}});
    Bytes noHeader = whole;
    std::fill(noHeader.begin() + static_cast<long>(from), noHeader.begin() + static_cast<long>(from + 4), 0);
    JpegCoding arithmetic;
    arithmetic.arithmetic = true;
    const Bytes progressive = makeJpeg(32, 32, 3, true, photoSample);
    const Bytes beforeLastScan = cutJpeg(progressive, jpegScanStarts(progressive).back());
    auto inStrip = [&](const Bytes& jpeg) { return tiffOfJpegs(dir / "s.tif", 32, 32, PHOTOMETRIC_YCBCR, 32, {jpeg}); };
    const char* const libjpeg = "the file is corrupt or truncated (JPEG data of strip 0: ";
    const char* const baseline = "JPEG inside TIFF is read in its baseline form only";
    struct Case {
        const char* what;
        Bytes tiff;
        const char* reason;
        bool asJpegToo;  // the strip's stream as a .jpg is refused as well
    } cases[] = {
        {"strip cut in half", cut, libjpeg, true},
        {"strip cut in half, an end marker after the cut", cutWithEnd, libjpeg, true},
        {"second half of the strip zeroed", zeroed, libjpeg, true},
        {"4000x4000 in 4 KB", claims, "the file is truncated (strip 0 holds a 4000x4000 JPEG image in", false},
        {"a 64x64 frame in a 128x128 strip", smallFrame, "holds a 64x64 JPEG image where 128x128 is expected", false},
        {"strip without a JPEG header", noHeader, "strip 0 does not hold a whole JPEG header", false},
        {"progressive", inStrip(progressive), "strip 0 holds a progressive JPEG", false},
        {"progressive, cut before its last scan", inStrip(beforeLastScan), "strip 0 holds a progressive JPEG", false},
        {"arithmetic-coded", inStrip(makeJpeg(32, 32, 3, false, photoSample, arithmetic)), baseline, false},
        {"a scan per component", inStrip(jpegWithAScanPerComponent(32, 32)), "holds a JPEG in several scans", false},
        {"old-style JPEG", oldStyle, "old-style JPEG compression in TIFF (compression 6) is not supported", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::string reason;
        EXPECT_EQ(decodeWithin(Format::Tiff, k.tiff, 64u << 20, reason), Bounded::Refused);
        EXPECT_NE(reason.find(k.reason), std::string::npos) << reason;
        if (k.asJpegToo) {
            writeBytes(dir / "d.tif", k.tiff);
            EXPECT_THROW(decode(Format::Jpeg, jpegOfTiffStrip(dir / "d.tif", 0)), ImageError);
        }
    }
    // The intact stream, saved as .jpg, is read: the refusals above are of
    // the damage.
    writeBytes(dir / "d.tif", whole);
    EXPECT_EQ(decode(Format::Jpeg, jpegOfTiffStrip(dir / "d.tif", 0)).width, 256);
}

// A multi-page TIFF gives its first page, and says that it had more.
TEST(TiffPages, LaterPagesAreLeftOutWithAWarning) {
    ScratchDir dir;
    const std::string path = dir / "p.tif";
    TiffLayout first;
    first.w = 7;
    first.h = 5;
    const Bytes one = makeTiff(path, first, patternValues(7, 5, false, false));
    TiffLayout later;
    later.w = 3;
    later.h = 2;
    later.append = true;
    makeTiff(path, later, patternValues(3, 2, false, false));
    const Bytes two = makeTiff(path, later, patternValues(3, 2, false, false));
    // The first directory's link to the next, pointed past the file's end.
    Bytes dangling = one;
    {
        const bool little = one[0] == 'I';
        auto get = [&](std::size_t at, int n) {
            std::uint32_t v = 0;
            for (int i = 0; i < n; ++i) v |= std::uint32_t(one.at(at + i)) << 8 * (little ? i : n - 1 - i);
            return v;
        };
        const std::uint32_t ifd = get(4, 4);
        const std::size_t link = ifd + 2 + 12u * get(ifd, 2);
        for (int i = 0; i < 4; ++i) dangling.at(link + i) = 0x7F;
    }
    struct Case {
        const char* what;
        Bytes tiff;
        std::vector<std::string> warnings;
    } cases[] = {
        {"one page", one, {}},
        {"three pages", two, {"only the first of its 3 pages was read"}},
        {"a link to a page past the end", dangling, {"only the first page was read; the file links to more"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const Image im = decode(Format::Tiff, k.tiff);
        EXPECT_TRUE(sameSamples(im, pattern(7, 5, Depth::U8)));
        EXPECT_EQ(im.warnings, k.warnings);
    }
}

// A small image in one huge tile is decoded only down to the image's last
// row: a 16x16 image in a tile of 8192x8192 (200 MB decoded) or 16384x16384
// (800 MB) reads within a few megabytes. A narrow image in a tile whose
// decoding, even cut at the image's end, would cost more than the image
// itself is refused before anything is decoded.
TEST(TiffTiles, HugeTilesCostWhatTheImageTheyHoldCosts) {
    ScratchDir dir;
    const std::vector<int> values = photoValues(16, 16);
    const Bytes huge = tiffInOneHugeTile(dir / "b.tif", 16, 16, 16384, values);
    Bytes narrow = huge;
    setTiffTags(narrow, {{257, 16384}});
    struct Case {
        const char* what;
        Bytes tiff;
        Bounded outcome;
    } cases[] = {
        {"16x16 in an 8192 tile", tiffInOneHugeTile(dir / "a.tif", 16, 16, 8192, values), Bounded::Accepted},
        {"16x16 in a 16384 tile", huge, Bounded::Accepted},
        {"16x16384 in a 16384 tile", narrow, Bounded::Refused},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::string reason;
        EXPECT_EQ(decodeWithin(Format::Tiff, k.tiff, 64u << 20, reason), k.outcome) << reason;
        if (k.outcome == Bounded::Accepted) {
            const Image im = decode(Format::Tiff, k.tiff);
            EXPECT_EQ(samplesOf(im), values);
        } else {
            EXPECT_NE(reason.find("TIFF tiles of 16384x16384 for a 16x16384 image are not supported"),
                      std::string::npos)
                << reason;
        }
    }
}

// ---- Streams: the readers on a pipe, as standard input and FIFOs give it ----

// What a stream of `head` and then `fill` bytes up to `total` reads as,
// and how much of it the writer got into the pipe before the reader
// stopped (it writes on until its writes fail, EPIPE with SIGPIPE blocked
// in its thread, or it has written everything).
struct StreamRead {
    Image image;
    std::string refusal;
    Format format = Format::Png;
    std::size_t written = 0;
};

StreamRead readThroughPipe(const Bytes& head, std::size_t total, std::uint8_t fill, Format format, bool detect,
                           orvanel::StreamKind kind = orvanel::StreamKind::StandardInput) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    StreamRead r;
    std::thread writer([&] {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        const Bytes filler(1 << 16, fill);
        while (r.written < std::max(total, head.size())) {
            const std::uint8_t* from = r.written < head.size() ? head.data() + r.written : filler.data();
            const std::size_t left = std::max(total, head.size()) - r.written;
            const std::size_t n = std::min(left, r.written < head.size() ? head.size() - r.written : filler.size());
            const ssize_t got = ::write(fds[1], from, n);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            r.written += static_cast<std::size_t>(got);
        }
        ::close(fds[1]);
    });
    r.format = format;
    try {
        r.image = orvanel::readImageStream(fds[0], kind, "-", r.format, detect);
    } catch (const ImageError& e) {
        r.refusal = e.what();
    }
    ::close(fds[0]);
    writer.join();
    return r;
}

// Floats of every kind of bit pattern (NaNs, infinities, subnormals),
// for PFM samples that must arrive bit for bit.
std::vector<float> anyFloats(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<float> v(n);
    for (float& f : v) f = floatOf(static_cast<std::uint32_t>(random()));
    return v;
}

std::vector<int> anySamples(std::size_t n, int max, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<int> v(n);
    for (int& x : v) x = static_cast<int>(random() % static_cast<unsigned>(max + 1));
    return v;
}

// Every format read from a pipe gives what its bytes in memory give, bit
// for bit, or the same refusal: PPM and PFM as the data comes (pieces that
// end inside a row and inside a sample's bytes, a stream's megabyte
// pieces let go behind the reader, PFM's rows turned over at the end), the
// others from the whole stream. With no format given, the signature
// decides.
TEST(Streams, EveryFormatFromAPipeReadsAsItsBytes) {
    const Image rgb = pattern(7, 5, Depth::U8);
    const Bytes ppm8 = makePpm("P6\n# made by hand\n700 500\n255\n", anySamples(700 * 500 * 3, 255, 1), false);
    const Bytes pfmBig = makePfm(3, 2, anyFloats(3 * 2 * 3, 2), false);
    const Bytes pfmLarge = makePfm(640, 480, anyFloats(640 * 480 * 3, 3), true);
    struct Case {
        const char* what;
        Format format;
        Bytes bytes;
    } cases[] = {
        {"PPM, 8-bit, 700x500 (a megabyte and more)", Format::Ppm, ppm8},
        {"PPM, 16-bit, one row of 30001 pixels", Format::Ppm,
         makePpm("P6 30001 1 65535\n", anySamples(30001 * 3, 65535, 4), true)},
        {"PPM, maxval 1000, 2 rows of 20000", Format::Ppm,
         makePpm("P6 20000 2 1000\n", anySamples(20000 * 2 * 3, 1000, 5), true)},
        {"PPM, 16-bit pattern", Format::Ppm, orvanel::encodePpm(pattern(7, 5, Depth::U16), Depth::U16)},
        {"PFM, big-endian 3x2", Format::Pfm, pfmBig},
        {"PFM, little-endian 640x480 (3.7 MB)", Format::Pfm, pfmLarge},
        {"PFM, one row", Format::Pfm, makePfm(7, 1, anyFloats(21, 6), true)},
        {"PNG", Format::Png, orvanel::encodePng(rgb, Depth::U16)},
        {"JPEG, progressive", Format::Jpeg, makeJpeg(33, 17, 3, true, photoSample)},
        {"TIFF with alpha", Format::Tiff, orvanel::encodeTiff(pattern(7, 5, Depth::U8, true), Depth::U8)},
        {"PPM cut in its pixel data", Format::Ppm, Bytes(ppm8.begin(), ppm8.begin() + 700000)},
        {"PFM cut in its pixel data", Format::Pfm, Bytes(pfmLarge.begin(), pfmLarge.begin() + 2000001)},
        {"PPM cut in its header", Format::Ppm, textBytes("P6 7")},
        {"PPM with a sample above maxval", Format::Ppm, makePpm("P6 2 1 100\n", {1, 2, 3, 4, 101, 6}, false)},
        {"greyscale PFM", Format::Pfm, textBytes("Pf 1 1 -1\n\0\0\0\0")},
        {"greyscale PPM (P5)", Format::Ppm, textBytes("P5 1 1 255\n\x10")},
    };
    for (const Case& k : cases) {
        for (bool detect : {false, true}) {
            SCOPED_TRACE(std::string(k.what) + (detect ? ", format from the signature" : ""));
            std::string fromMemory;
            Image expect;
            try {
                expect = decode(k.format, k.bytes);
            } catch (const ImageError& e) {
                fromMemory = e.what();
            }
            const StreamRead got = readThroughPipe(k.bytes, 0, 0, detect ? Format::Png : k.format, detect);
            EXPECT_EQ(got.refusal, fromMemory);
            if (!fromMemory.empty()) continue;
            EXPECT_EQ(got.format, k.format);
            EXPECT_EQ(got.image.depth, expect.depth);
            EXPECT_EQ(got.image.rgb.size(), expect.rgb.size());
            EXPECT_TRUE(sameSamples(got.image, expect));
        }
    }
}

// The first bytes decide before anything more is read: a stream with no
// known signature, without the signature of the format its name gives, or
// whose PPM/PFM header does not end, is refused having taken a megabyte
// or so of it, however much more would come. A header that lies about
// the size is refused when the data ends, with the count it really held.
TEST(Streams, AreRefusedFromTheirFirstBytes) {
    const std::size_t endless = std::size_t(256) << 20;  // "endless": more than any of these may read
    const std::size_t taken = std::size_t(4) << 20;
    struct Case {
        const char* what;
        Bytes head;
        std::uint8_t fill;
        Format format;
        bool detect;
        std::string refusal;
    } cases[] = {
        {"zeros",
         {},
         0,
         Format::Png,
         true,
         "standard input holds no " + orvanel::formatKindList() + " image (no known signature)"},
        {"zeros as PNG", {}, 0, Format::Png, false, "it is not a PNG file (no PNG signature)"},
        {"a JPEG's start as TIFF",
         {0xff, 0xd8, 0xff, 0xe0},
         0,
         Format::Tiff,
         false,
         "it is not a TIFF file (no TIFF signature)"},
        {"a PPM comment that never ends", textBytes("P6\n#"), 'x', Format::Ppm, true,
         "the header is corrupt (it does not end within its first 1048576 bytes; a PPM header is a few numbers and "
         "comments)"},
        {"a PFM comment that never ends", textBytes("PF\n#"), 'x', Format::Pfm, false,
         "the header is corrupt (it does not end within its first 1048576 bytes; a PFM header is a few numbers and "
         "comments)"},
        {"endless white space in a PPM header", textBytes("P6 7 5"), ' ', Format::Ppm, false,
         "the header is corrupt (it does not end within its first 1048576 bytes; a PPM header is a few numbers and "
         "comments)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const StreamRead got = readThroughPipe(k.head, endless, k.fill, k.format, k.detect);
        EXPECT_EQ(got.refusal, k.refusal);
        EXPECT_LT(got.written, taken);
    }
    // 20000x20000 claimed, a megabyte there.
    const StreamRead lying = readThroughPipe(textBytes("P6 20000 20000 255\n"), 19 + (1 << 20), 7, Format::Ppm, false);
    EXPECT_EQ(lying.refusal, "the file is truncated (1048576 of 1200000000 bytes of pixel data)");
    struct Empty {
        orvanel::StreamKind kind;
        const char* refusal;
    } empties[] = {
        {orvanel::StreamKind::StandardInput, "standard input is empty"},
        {orvanel::StreamKind::Fifo, "it is a FIFO, and nothing was written to it (no program had it open for writing)"},
        {orvanel::StreamKind::Device, "it is a device, and it gave no data"},
    };
    for (const Empty& e : empties) EXPECT_EQ(readThroughPipe({}, 0, 0, Format::Ppm, false, e.kind).refusal, e.refusal);
}

// A netpbm header is bounded wherever it comes from: a file that opens a
// comment and then is a hole of a gigabyte (4 KB on disk) is refused after
// a megabyte, instead of being scanned to its end; a header just within
// the bound is read.
TEST(Limits, PnmHeadersEndWithinAMegabyte) {
    ScratchDir dir;
    for (const char* magic : {"P6", "PF"}) {
        SCOPED_TRACE(magic);
        const std::string name = dir / (std::string(magic) == "P6" ? "hole.ppm" : "hole.pfm");
        writeText(name, std::string(magic) + "\n#");
        ASSERT_EQ(::truncate(name.c_str(), off_t(1) << 30), 0);
        const Format format = std::string(magic) == "P6" ? Format::Ppm : Format::Pfm;
        try {
            orvanel::readImageFile(name, format);
            ADD_FAILURE() << "accepted";
        } catch (const ImageError& e) {
            EXPECT_NE(std::string(e.what()).find("does not end within its first 1048576 bytes"), std::string::npos)
                << e.what();
        }
    }
    // A long comment that ends, just within the bound.
    std::string header = "P6\n#" + std::string((1 << 20) - 16, 'c') + "\n1 1 255\n";
    ASSERT_LT(header.size(), std::size_t(1) << 20);
    const Bytes fits = makePpm(header, {1, 2, 3}, false);
    const Image im = decode(Format::Ppm, fits);
    EXPECT_EQ(im.rgb, (std::vector<float>{1, 2, 3}));
}

// File text in messages: printable ASCII as it is; control bytes, DEL and
// bytes above 127 as \xNN; the backslash and the double quote escaped.
TEST(EscapedText, LeavesOnlyPrintableCharacters) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"1234", "1234"},
        {"", ""},
        {"\x1b[31m", "\\x1b[31m"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\t\n\r\x07\x7f", "\\x09\\x0a\\x0d\\x07\\x7f"},
        {"caf\xc3\xa9", "caf\\xc3\\xa9"},
        {"\xff", "\\xff"},
        {"say \"hi\" \\ bye", "say \\\"hi\\\" \\\\ bye"},
        {"~ !", "~ !"},
    };
    for (const Case& k : cases) EXPECT_EQ(orvanel::escapedText(k.in), k.out) << k.out;
}

}  // namespace
