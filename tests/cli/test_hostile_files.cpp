// Hostile input files given to the tool: headers that claim far more than
// the data holds (with the file padded out so that its size does not give
// them away), files cut short, and huge files of nothing. Each is refused
// with its reason, and the tool's peak memory, measured from outside by the
// kernel's count of its resident pages, stays within a few megabytes of
// what refusing a file of a dozen bytes takes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli_test_support.h"
#include "handmade.h"
#include "image.h"

namespace {

using namespace clitest;

using ToolRun = PeakRun;

// The tool on `input` (in `dir`, writing out.png there), through
// peak_memory, with `standardInput` as its standard input.
ToolRun runTool(const ScratchDir& dir, const std::string& input, const std::string& standardInput = "/dev/null") {
    return runUnderPeakMemory(dir, {"-q", input, "out.png"}, standardInput);
}

// A file of `size` bytes that begins with `head`, holds `tail` at
// `tailAt`, and is zeros elsewhere, made sparse so that it costs no disk.
void writeSparse(const std::string& path, const Bytes& head, off_t size, off_t tailAt = 0, const Bytes& tail = {}) {
    writeBytes(path, head);
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
    if (tail.empty()) return;
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), tailAt), static_cast<ssize_t>(tail.size()));
    ::close(fd);
}

// Bytes of zeros; padding that makes a file as large as its header needs.
Bytes zeros(std::size_t n) { return Bytes(n, 0); }

// A 40000x17000 RGB PNG header (2 GB of samples, 8 GB as the tool's floats)
// over 100-odd bytes of image data, and 2 MB of something else.
Bytes lyingPng(const std::string& padding, bool interlaced) {
    const Bytes data = deflated(zeros(100000));  // a hundred-odd bytes
    std::vector<std::pair<std::string, Bytes>> chunks;
    if (padding == "ancillary before") chunks.push_back({"tEXt", zeros(2 << 20)});
    chunks.push_back({"IDAT", data});
    if (padding == "ancillary after") chunks.push_back({"prVt", zeros(2 << 20)});
    chunks.push_back({"IEND", {}});
    Bytes png = makePngChunks(40000, 17000, 8, 2, interlaced, chunks);
    if (padding == "after IEND") png.insert(png.end(), 2 << 20, 0);
    return png;
}

// A small arithmetic-coded JPEG whose frame header says 8000x8000: a
// thousand bytes that decode to 64 megapixels of whatever zeros make.
Bytes lyingArithmeticJpeg(bool progressive) {
    JpegCoding arithmetic;
    arithmetic.arithmetic = true;
    Bytes jpeg = makeJpeg(40, 24, 3, progressive, photoSample, arithmetic);
    setJpegSize(jpeg, 8000, 8000);
    return jpeg;
}

// A 640x480 arithmetic-coded JPEG cut at 40%, with an end marker after
// the cut: what the rest decodes to would be made up.
Bytes cutArithmeticJpeg(bool progressive) {
    JpegCoding arithmetic;
    arithmetic.arithmetic = true;
    const Bytes jpeg = makeJpeg(640, 480, 3, progressive, photoSample, arithmetic);
    return cutJpeg(jpeg, jpeg.size() * 40 / 100);
}

// The same, sequential with a scan per component: a frame read whole
// before its rows are made.
Bytes lyingScanPerComponentJpeg() {
    JpegCoding arithmetic;
    arithmetic.arithmetic = true;
    arithmetic.scans = scanPerComponent(3);
    Bytes jpeg = makeJpeg(40, 24, 3, false, photoSample, arithmetic);
    setJpegSize(jpeg, 8000, 8000);
    return jpeg;
}

// A legal progressive JPEG of `scans` scans (a scan per coefficient and
// bit): as many passes over the picture. The scans are counted ahead of
// the decoder, and the file is refused before its coefficients (15 MB for
// 1600x1600) are filled in.
Bytes jpegOfManyScans(int side, int scans) {
    JpegCoding coding;
    coding.fullChroma = true;
    coding.scans = progressionOfScans(scans);
    return makeJpeg(side, side, 3, true, photoSample, coding);
}

// A 16x16 JPEG after `count` copies of `segment`.
Bytes afterSegments(const Bytes& segment, std::size_t count) {
    Bytes segments;
    segments.reserve(segment.size() * count);
    for (std::size_t i = 0; i < count; ++i) segments.insert(segments.end(), segment.begin(), segment.end());
    return withJpegSegments(makeJpeg(16, 16, 3, false, photoSample), segments);
}

TEST(HostileFiles, AreRefusedWithinAFewMegabytesOfTheToolsOwnSize) {
    ScratchDir dir;
    writeText(dir / "tiny.png", "hello, world");
    const ToolRun tiny = runTool(dir, "tiny.png");
    ASSERT_EQ(tiny.code, 1) << tiny.err;
    ASSERT_GT(tiny.peakKiB, 0);
    const long budgetKiB = tiny.peakKiB + 8 * 1024;

    // A TIFF that claims 50000x10000 in one deflated strip of 2 GB, at the
    // end of a file of 1 GiB that is nothing but its header until then.
    TiffLayout strip;
    strip.w = strip.h = 16;
    strip.rowsPerStrip = 16;
    strip.compression = COMPRESSION_ADOBE_DEFLATE;
    const Bytes small = makeTiff(dir / "t.tif", strip, std::vector<int>(16 * 16 * 3, 9));
    const off_t gib = off_t(1) << 30;
    Bytes tiff = small;
    setTiffTags(
        tiff,
        {{256, 50000}, {257, 10000}, {278, 10000}, {279, 0x7fffffffu}, {273, static_cast<std::uint32_t>(gib - 4096)}});
    const Bytes stripStart(small.begin() + 8, small.begin() + 8 + 64);
    // Rows of 2.1 GB: an image 700000000 pixels wide in a strip, and tiles
    // of that width.
    Bytes wideStrip = small;
    setTiffTags(wideStrip, {{256, 700000000}, {257, 1}, {278, 1}});
    TiffLayout tiled;
    tiled.w = tiled.h = 16;
    tiled.tile = 16;
    Bytes wideTiles = makeTiff(dir / "t.tif", tiled, std::vector<int>(16 * 16 * 3, 9));
    setTiffTags(wideTiles, {{322, 700000000}});
    struct Case {
        const char* name;
        Bytes head;
        off_t size;  // 0: the head is the file
        const char* reason;
        off_t tailAt;
        Bytes tail;
    } cases[] = {
        {"padded_after_iend.png", lyingPng("after IEND", false), 0, "not enough image data", 0, {}},
        {"padded_text_chunk.png", lyingPng("ancillary before", false), 0, "not enough image data", 0, {}},
        {"padded_private_chunk.png", lyingPng("ancillary after", false), 0, "not enough image data", 0, {}},
        {"padded_interlaced.png", lyingPng("after IEND", true), 0, "truncated", 0, {}},
        {"arithmetic_cut_at_40_percent.jpg", cutArithmeticJpeg(false), 0, "truncated", 0, {}},
        {"arithmetic_progressive_cut_at_40_percent.jpg", cutArithmeticJpeg(true), 0, "truncated", 0, {}},
        {"arithmetic_8000x8000.jpg", lyingArithmeticJpeg(false), 0, "truncated", 0, {}},
        {"arithmetic_progressive_8000x8000.jpg", lyingArithmeticJpeg(true), 0, "truncated", 0, {}},
        {"arithmetic_scan_per_component_8000x8000.jpg", lyingScanPerComponentJpeg(), 0, "truncated", 0, {}},
        {"progressive_2080_scans.jpg", jpegOfManyScans(256, 2080), 0, "more than 1000 scans", 0, {}},
        {"progressive_1600x1600_1001_scans.jpg", jpegOfManyScans(1600, 1001), 0, "more than 1000 scans", 0, {}},
        {"strip_claims_2gb.tif", tiff, gib, "corrupt", gib - 4096, stripStart},
        {"row_of_700000000_pixels.tif", wideStrip, 0, "corrupt", 0, {}},
        {"tiles_700000000_wide.tif", wideTiles, 0, "corrupt", 0, {}},
        {"gib_of_zeros.png", {}, gib, "not a PNG file", 0, {}},
        {"gib_of_zeros.jpg", {}, gib, "not a JPEG file", 0, {}},
        {"gib_of_zeros.tif", {}, gib, "not a TIFF file", 0, {}},
        {"gib_of_zeros.ppm", {}, gib, "not a PPM file", 0, {}},
        {"gib_of_zeros.pfm", {}, gib, "not a PFM file", 0, {}},
        {"gib_of_zeros_after_a_png_header.png", makePngChunks(20000, 17000, 8, 2, false, {}), gib, "corrupt", 0, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.size == 0) writeBytes(dir / k.name, k.head);
        else writeSparse(dir / k.name, k.head, k.size, k.tailAt, k.tail);
        const ToolRun r = runTool(dir, k.name);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_NE(r.err.find(std::string("orvanel: error: ") + k.name + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(k.reason), std::string::npos) << r.err;
        // libjpeg reserves a progressive frame's coefficients when decoding
        // starts, and the scans touch them only as they fill them; the
        // address sanitizer, though, writes its shadow of all of them (an
        // eighth) at once.
        const bool reservedOnly = std::string(k.name) == "arithmetic_progressive_8000x8000.jpg" ||
                                  std::string(k.name) == "arithmetic_scan_per_component_8000x8000.jpg" ||
                                  std::string(k.name) == "progressive_1600x1600_1001_scans.jpg";
        if (!(kAddressSanitizer && reservedOnly)) {
            EXPECT_LE(r.peakKiB, budgetKiB) << "a file of a dozen bytes is refused in " << tiny.peakKiB << " KiB";
        }
        EXPECT_FALSE(exists(dir / "out.png"));
        ::unlink((dir / k.name).c_str());
    }
}

// --- TIFF: JPEG strips and huge tiles ---

// A JPEG-compressed TIFF whose image and strip frame claim 4000x4000 over
// the 4 KB of a 64x64 strip (read before as 16 megapixels of made-up grey,
// and processed, at 1.3 GB), one whose strip is cut in half (read before
// with the rest made up), and a 16x16 image in one deflated tile of
// 16384x16384 (800 KB, decoded whole before at 1.3 GB): the lying and
// damaged ones are refused, the small image in the huge tile is processed,
// all within a few megabytes of the tool's own size; a narrow image whose
// tile would cost more than the image itself is refused as well.
TEST(HostileFiles, JpegInTiffAndHugeTilesCostWhatTheirPixelsHold) {
    ScratchDir dir;
    writeText(dir / "tiny.png", "hello, world");
    const ToolRun tiny = runTool(dir, "tiny.png");
    ASSERT_EQ(tiny.code, 1) << tiny.err;
    const long budgetKiB = tiny.peakKiB + 8 * 1024;

    std::vector<int> photo;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            for (int c = 0; c < 3; ++c) photo.push_back(photoSample(x, y, c));
    TiffLayout jpeg;
    jpeg.w = jpeg.h = jpeg.rowsPerStrip = 64;
    jpeg.compression = COMPRESSION_JPEG;
    const std::string scratch = dir / "scratch.tif";
    const Bytes intact = makeTiff(scratch, jpeg, photo);
    const std::pair<std::uint64_t, std::uint64_t> strip = tiffStrile(scratch, 0);
    Bytes claims = intact;
    {
        Bytes frame(claims.begin() + static_cast<long>(strip.first),
                    claims.begin() + static_cast<long>(strip.first + strip.second));
        setJpegSize(frame, 4000, 4000);
        std::copy(frame.begin(), frame.end(), claims.begin() + static_cast<long>(strip.first));
        setTiffTags(claims, {{256, 4000}, {257, 4000}, {278, 4000}});
    }
    Bytes cut = intact;
    setTiffTags(cut, {{279, static_cast<std::uint32_t>(strip.second / 2)}});
    const std::vector<int> small(photo.begin(), photo.begin() + 16 * 16 * 3);
    const Bytes hugeTile = tiffInOneHugeTile(scratch, 16, 16, 16384, small);
    Bytes narrow = hugeTile;
    setTiffTags(narrow, {{257, 16384}});
    struct Case {
        const char* name;
        Bytes bytes;
        int code;
        const char* reason;  // for a refusal
    } cases[] = {
        {"jpeg_strip_claims_4000x4000.tif", claims, 1, "truncated"},
        {"jpeg_strip_cut_in_half.tif", cut, 1, "corrupt or truncated (JPEG data of strip 0"},
        {"16x16_in_one_16384_tile.tif", hugeTile, 0, nullptr},
        {"16x16384_in_one_16384_tile.tif", narrow, 1, "not supported"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        writeBytes(dir / k.name, k.bytes);
        const ToolRun r = runTool(dir, k.name);
        EXPECT_EQ(r.code, k.code) << r.err;
        if (k.reason != nullptr) {
            EXPECT_NE(r.err.find(std::string("orvanel: error: ") + k.name + ": "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(k.reason), std::string::npos) << r.err;
            EXPECT_FALSE(exists(dir / "out.png"));
        } else {
            EXPECT_TRUE(exists(dir / "out.png"));
        }
        EXPECT_LE(r.peakKiB, budgetKiB) << "a file of a dozen bytes is refused in " << tiny.peakKiB << " KiB";
        ::unlink((dir / "out.png").c_str());
        ::unlink((dir / k.name).c_str());
    }
}

// Headers that never end and streams of nothing: a PPM or PFM header that
// opens a comment and then is a hole of a gigabyte is refused after a
// megabyte of it (it was read to its end: seconds, and for ever on a
// stream), and standard input is refused from its first bytes (it was read
// whole first: 2 GB for a gigabyte of zeros). A header that lies about the
// size on standard input costs what the stream held.
TEST(HostileFiles, EndlessHeadersAndStreamsAreRefusedFromTheirFirstBytes) {
    ScratchDir dir;
    writeText(dir / "tiny.png", "hello, world");
    const ToolRun tiny = runTool(dir, "tiny.png");
    ASSERT_EQ(tiny.code, 1) << tiny.err;
    const long budgetKiB = tiny.peakKiB + 8 * 1024;
    const off_t gib = off_t(1) << 30;
    const std::string endless = "does not end within its first 1048576 bytes";
    struct Case {
        const char* name;  // the file; the input is "-" when it is standard input
        bool standardInput;
        Bytes head;
        off_t size;
        std::string reason;
    } cases[] = {
        {"comment_then_a_hole.ppm", false, textBytes("P6\n#"), gib, endless},
        {"comment_then_a_hole.pfm", false, textBytes("PF\n#"), gib, endless},
        {"gib_of_zeros",
         true,
         {},
         gib,
         "standard input holds no " + orvanel::formatKindList() + " image (no known signature)"},
        {"comment_then_a_hole", true, textBytes("P6\n#"), gib, endless},
        {"ppm_claims_20000x20000", true, textBytes("P6\n20000 20000\n255\n"), 19 + (1 << 18),
         "the file is truncated (262144 of 1200000000 bytes of pixel data)"},
        {"pfm_claims_20000x20000", true, textBytes("PF\n20000 20000\n-1\n"), 18 + (1 << 18),
         "the file is truncated (262144 of 4800000000 bytes of pixel data)"},
        {"png_header_then_zeros", true, makePngChunks(20000, 17000, 8, 2, false, {}), gib, "corrupt"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        writeSparse(dir / k.name, k.head, k.size);
        const ToolRun r = k.standardInput ? runTool(dir, "-", dir / k.name) : runTool(dir, k.name);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_NE(r.err.find(std::string("orvanel: error: ") + (k.standardInput ? "-" : k.name) + ": "),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(k.reason), std::string::npos) << r.err;
        EXPECT_LE(r.peakKiB, budgetKiB) << "a file of a dozen bytes is refused in " << tiny.peakKiB << " KiB";
        EXPECT_FALSE(exists(dir / "out.png"));
        ::unlink((dir / k.name).c_str());
    }
}

// Files whose pixels are sound behind segments by the hundred thousand or
// by the tens of megabytes (empty ones; EXIF blocks, of which only the
// first is read; the same ICC chunk over and over, which is a damaged
// profile, dropped with a warning) are read, and what they cost stays
// within a few megabytes of the tool's own size: only what the outputs
// carry is kept.
TEST(HostileFiles, SoundFilesBehindHostileSegmentsAreReadWithinAFewMegabytes) {
    ScratchDir dir;
    writeText(dir / "tiny.png", "hello, world");
    const ToolRun tiny = runTool(dir, "tiny.png");
    ASSERT_EQ(tiny.code, 1) << tiny.err;
    const long budgetKiB = tiny.peakKiB + 8 * 1024;
    Bytes exif = textBytes(std::string("Exif") + '\0' + '\0');
    const Bytes block = makeExif(6, true);
    exif.insert(exif.end(), block.begin(), block.end());
    exif.resize(65533, 0);
    struct Case {
        const char* name;
        Bytes file;
        const char* warning;  // nullptr: none
    } cases[] = {
        {"500000_empty_segments.jpg", afterSegments({0xFF, 0xE1, 0x00, 0x02}, 500000), nullptr},
        {"exif_segments_of_48_mb.jpg", afterSegments(jpegSegment(0xE1, exif), 768), nullptr},
        {"icc_chunk_1_of_2_over_48_mb.jpg", afterSegments(jpegSegment(0xE2, iccChunk(1, 2, Bytes(65519, 7))), 768),
         "the ICC colour profile is damaged (segment 1 of 2 appears twice)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        writeBytes(dir / k.name, k.file);
        const ToolRun r = runTool(dir, k.name);
        EXPECT_EQ(r.code, 0) << r.err;
        if (k.warning == nullptr) EXPECT_EQ(r.err, "");
        else
            EXPECT_NE(r.err.find(std::string("orvanel: warning: ") + k.name + ": " + k.warning), std::string::npos)
                << r.err;
        EXPECT_LE(r.peakKiB, budgetKiB) << "a file of a dozen bytes is refused in " << tiny.peakKiB << " KiB";
        EXPECT_TRUE(exists(dir / "out.png"));
        ::unlink((dir / "out.png").c_str());
        ::unlink((dir / k.name).c_str());
    }
}

}  // namespace
