// Writes the fuzz targets' seed corpora: small valid files of each layout
// the readers handle (so that fuzzing starts deep inside every decoder),
// a few refused ones, and tiny images for the removal.
//
//   fuzz_make_corpus DIR     (DIR/<target>/<name> for every seed)
//
// The committed corpus/ is this program's output; run
// `cmake --build build-asan --target orvanel_fuzz_corpus` to remake it.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "handmade.h"
#include "image.h"

#ifdef ORVANEL_WITH_WEBP
#include <webp/encode.h>
#include <webp/mux.h>
#endif

using namespace clitest;

namespace {

std::string root;

void put(const std::string& target, const std::string& name, const Bytes& bytes) {
    const std::string dir = root + "/" + target;
    ::mkdir(root.c_str(), 0777);
    ::mkdir(dir.c_str(), 0777);
    const std::string path = dir + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

Bytes progressiveJpeg(int w, int h) {
    return makeJpeg(w, h, 3, true, [](int x, int y, int k) { return byteAt(x % 7, y % 5, k); });
}

// The removal's input bytes: rows, columns, threads, then per component a
// kind byte (below 144: the next byte is the value) and its payload.
Bytes removalImage(int rows, int cols, int threads, const std::vector<int>& rgb) {
    Bytes b = {static_cast<std::uint8_t>(rows - 1), static_cast<std::uint8_t>(cols - 1),
               static_cast<std::uint8_t>(threads - 1)};
    for (int v : rgb) {
        b.push_back(0);
        b.push_back(static_cast<std::uint8_t>(v));
    }
    return b;
}

#ifdef ORVANEL_WITH_WEBP
// A lossless animation of `frames` 6x4 images (libwebp's animation
// encoder), each a shifted copy of the pattern.
Bytes webpAnimation(int frames) {
    WebPAnimEncoderOptions options;
    WebPAnimEncoderOptionsInit(&options);
    WebPAnimEncoder* enc = WebPAnimEncoderNew(6, 4, &options);
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = 1;
    for (int f = 0; f < frames; ++f) {
        std::vector<std::uint8_t> rgba;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 6; ++x) {
                for (int c = 0; c < 3; ++c) rgba.push_back(static_cast<std::uint8_t>(byteAt((x + f) % 7, y, c)));
                rgba.push_back(255);
            }
        WebPPicture pic;
        WebPPictureInit(&pic);
        pic.width = 6;
        pic.height = 4;
        pic.use_argb = 1;
        WebPPictureImportRGBA(&pic, rgba.data(), 6 * 4);
        WebPAnimEncoderAdd(enc, &pic, 100 * f, &config);
        WebPPictureFree(&pic);
    }
    WebPAnimEncoderAdd(enc, nullptr, 100 * frames, nullptr);
    WebPData data;
    WebPDataInit(&data);
    WebPAnimEncoderAssemble(enc, &data);
    Bytes out(data.bytes, data.bytes + data.size);
    WebPDataClear(&data);
    WebPAnimEncoderDelete(enc);
    return out;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_make_corpus DIR\n");
        return 2;
    }
    root = argv[1];
    const std::string scratch = root + "/.scratch.tif";

    // PNG
    put("fuzz_png", "rgb8_7x5.png", makePng(7, 5, 8, 2, patternPngRows(7, 5, false, false)));
    put("fuzz_png", "rgba16_3x2.png", makePng(3, 2, 16, 6, patternPngRows(3, 2, true, true)));
    put("fuzz_png", "palette_trns_2x2.png",
        makePng(2, 2, 4, 3, {{0x01}, {0x23}}, {10, 20, 30, 200, 100, 50, 5, 250, 128, 40, 40, 40}, {255, 0, 128}));
    put("fuzz_png", "grey_2x1.png", makePng(2, 1, 8, 0, {{1, 2}}));
    put("fuzz_png", "written_rgb8_7x5.png", orvanel::encodePng(pattern(7, 5, Depth::U8), Depth::U8));
    put("fuzz_png", "interlaced_rgba8_9x6.png", makeInterlacedPng(9, 6, 8, 6, patternPngRows(9, 6, false, true)));
    put("fuzz_png", "text_chunk_rgb8_3x2.png",
        makePngChunks(3, 2, 8, 2, false,
                      {{"tEXt", textBytes(std::string("Comment\0") + std::string(300, 'x'))},
                       {"IDAT", deflated({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 9, 8, 7, 6, 5, 4, 3, 2, 1})},
                       {"IEND", {}}}));
    // Headers over a little image data, the file padded past a size check
    // from its length (after IEND; in a private chunk; interlaced).
    put("fuzz_png", "header_3000x3000_padded_after_iend.png", [] {
        Bytes png = makePngChunks(3000, 3000, 8, 2, false, {{"IDAT", deflated(Bytes(4000, 0))}, {"IEND", {}}});
        png.insert(png.end(), 30000, 0);
        return png;
    }());
    put("fuzz_png", "header_3000x3000_padded_chunk.png",
        makePngChunks(3000, 3000, 8, 2, false,
                      {{"IDAT", deflated(Bytes(4000, 0))}, {"prVt", Bytes(30000, 0)}, {"IEND", {}}}));
    put("fuzz_png", "interlaced_header_3000x3000_padded.png", [] {
        Bytes png = makePngChunks(3000, 3000, 8, 2, true, {{"IDAT", deflated(Bytes(4000, 0))}, {"IEND", {}}});
        png.insert(png.end(), 30000, 0);
        return png;
    }());

    // JPEG
    put("fuzz_jpeg", "baseline_444_7x5.jpg", orvanel::encodeJpeg(pattern(7, 5, Depth::U8)));
    put("fuzz_jpeg", "progressive_420_17x9.jpg", progressiveJpeg(17, 9));
    put("fuzz_jpeg", "grey_8x8.jpg", makeGreyJpeg());
    // Arithmetic coding: whole, cut short with an end marker after the
    // cut, and a small one whose frame header claims 3000x3000.
    {
        JpegCoding arithmetic;
        arithmetic.arithmetic = true;
        const Bytes baseline = makeJpeg(40, 24, 3, false, photoSample, arithmetic);
        const Bytes progressive = makeJpeg(17, 9, 3, true, photoSample, arithmetic);
        arithmetic.fullChroma = true;
        put("fuzz_jpeg", "arithmetic_444_40x24.jpg", makeJpeg(40, 24, 3, false, photoSample, arithmetic));
        put("fuzz_jpeg", "arithmetic_420_40x24.jpg", baseline);
        put("fuzz_jpeg", "arithmetic_progressive_17x9.jpg", progressive);
        put("fuzz_jpeg", "arithmetic_cut_at_half_with_end_marker.jpg", cutJpeg(baseline, baseline.size() / 2));
        Bytes claims = baseline;
        setJpegSize(claims, 3000, 3000);
        put("fuzz_jpeg", "arithmetic_40x24_claims_3000x3000.jpg", claims);
    }
    // A progressive JPEG cut between two scans, with its end marker.
    {
        const Bytes whole = progressiveJpeg(17, 9);
        const std::vector<std::size_t> scans = jpegScanStarts(whole);
        put("fuzz_jpeg", "progressive_cut_before_last_scan.jpg", cutJpeg(whole, scans.back()));
    }
    // A scan per component, in either coding.
    {
        JpegCoding coding;
        coding.scans = scanPerComponent(3);
        put("fuzz_jpeg", "scan_per_component_40x24.jpg", makeJpeg(40, 24, 3, false, photoSample, coding));
        coding.arithmetic = true;
        put("fuzz_jpeg", "arithmetic_scan_per_component_40x24.jpg", makeJpeg(40, 24, 3, false, photoSample, coding));
        // More scans than the reader takes (arithmetic: no tables per scan).
        JpegCoding many;
        many.arithmetic = true;
        many.scans = progressionOfScans(1001);
        put("fuzz_jpeg", "arithmetic_progressive_1001_scans_8x8.jpg", makeJpeg(8, 8, 3, true, photoSample, many));
    }
    // APP1 and APP2 segments: empty ones, EXIF blocks (the first is read),
    // XMP, a profile in three chunks out of order; and damaged profiles
    // (a chunk missing, a chunk twice), which are dropped.
    {
        const Bytes small = makeJpeg(8, 8, 3, false, photoSample);
        const Bytes profile = makeIccProfile("fuzz");
        const Bytes a(profile.begin(), profile.begin() + 100), b(profile.begin() + 100, profile.begin() + 200),
            c(profile.begin() + 200, profile.end());
        Bytes exif = textBytes(std::string("Exif") + '\0' + '\0');
        const Bytes block = makeExif(6, true);
        exif.insert(exif.end(), block.begin(), block.end());
        Bytes segments;
        auto add = [&](const Bytes& segment) { segments.insert(segments.end(), segment.begin(), segment.end()); };
        for (int i = 0; i < 50; ++i) add({0xFF, static_cast<std::uint8_t>(i % 2 ? 0xE1 : 0xE2), 0x00, 0x02});
        add(jpegSegment(0xE1, textBytes(std::string("http://ns.adobe.com/xap/1.0/") + '\0' + "<x/>")));
        add(jpegSegment(0xE1, exif));
        add(jpegSegment(0xE1, exif));
        add(jpegSegment(0xE2, iccChunk(3, 3, c)));
        add(jpegSegment(0xE2, iccChunk(1, 3, a)));
        add(jpegSegment(0xE2, iccChunk(2, 3, b)));
        put("fuzz_jpeg", "segments_exif_and_profile_in_three_8x8.jpg", withJpegSegments(small, segments));
        put("fuzz_jpeg", "icc_chunk_1_of_2_only_8x8.jpg",
            withJpegSegments(small, jpegSegment(0xE2, iccChunk(1, 2, a))));
        Bytes twice = jpegSegment(0xE2, iccChunk(1, 1, a));
        const Bytes again = twice;
        twice.insert(twice.end(), again.begin(), again.end());
        put("fuzz_jpeg", "icc_chunk_1_twice_8x8.jpg", withJpegSegments(small, twice));
    }

    // TIFF
    {
        TiffLayout s;
        s.w = 7;
        s.h = 5;
        put("fuzz_tiff", "strips_rgb8.tif", makeTiff(scratch, s, patternValues(7, 5, false, false)));
        s.bits = 16;
        s.spp = 4;
        s.planar = PLANARCONFIG_SEPARATE;
        s.extra = EXTRASAMPLE_ASSOCALPHA;
        put("fuzz_tiff", "planes_rgba16.tif", makeTiff(scratch, s, patternValues(7, 5, true, true)));
        TiffLayout t;
        t.w = 7;
        t.h = 5;
        t.tile = 16;
        t.compression = COMPRESSION_LZW;
        put("fuzz_tiff", "tiles_lzw_rgb8.tif", makeTiff(scratch, t, patternValues(7, 5, false, false)));
        TiffLayout p;
        p.w = 7;
        p.h = 5;
        p.compression = COMPRESSION_PACKBITS;
        p.rowsPerStrip = 5;
        put("fuzz_tiff", "packbits_rgb8.tif", makeTiff(scratch, p, patternValues(7, 5, false, false)));
        TiffLayout q;
        q.w = 3;
        q.h = 2;
        q.sampleFormat = SAMPLEFORMAT_INT;
        put("fuzz_tiff", "signed_samples_3x2.tif", makeTiff(scratch, q, patternValues(3, 2, false, false)));
        // One deflated strip that claims 2 GB for a 50000x10000 image.
        TiffLayout lie;
        lie.w = lie.h = 16;
        lie.rowsPerStrip = 16;
        lie.compression = COMPRESSION_ADOBE_DEFLATE;
        Bytes strip = makeTiff(scratch, lie, std::vector<int>(16 * 16 * 3, 9));
        setTiffTags(strip, {{256, 50000}, {257, 10000}, {278, 10000}, {279, 0x7fffffffu}});
        put("fuzz_tiff", "strip_claims_2gb.tif", strip);

        // JPEG inside: strips and tiles as libtiff writes them, a stream
        // of another kind placed whole in a strip, a strip that claims
        // 4000x4000 and one cut in half, and old-style JPEG.
        std::vector<int> photo;
        for (int y = 0; y < 37; ++y)
            for (int x = 0; x < 40; ++x)
                for (int c = 0; c < 3; ++c) photo.push_back(photoSample(x, y, c));
        TiffLayout j;
        j.w = 40;
        j.h = 37;
        j.rowsPerStrip = 16;
        j.compression = COMPRESSION_JPEG;
        const Bytes jpegStrips = makeTiff(scratch, j, photo);
        put("fuzz_tiff", "jpeg_strips_rgb_40x37.tif", jpegStrips);
        j.rowsPerStrip = 37;
        const Bytes jpegStrip = makeTiff(scratch, j, photo);
        const std::pair<std::uint64_t, std::uint64_t> first = tiffStrile(scratch, 0);
        Bytes cut = jpegStrip;
        setTiffTags(cut, {{279, static_cast<std::uint32_t>(first.second / 2)}});
        put("fuzz_tiff", "jpeg_strip_cut_in_half.tif", cut);
        Bytes claims = jpegStrip;
        {
            Bytes frame(claims.begin() + static_cast<long>(first.first),
                        claims.begin() + static_cast<long>(first.first + first.second));
            setJpegSize(frame, 4000, 4000);
            std::copy(frame.begin(), frame.end(), claims.begin() + static_cast<long>(first.first));
            setTiffTags(claims, {{256, 4000}, {257, 4000}, {278, 4000}});
        }
        put("fuzz_tiff", "jpeg_strip_claims_4000x4000.tif", claims);
        Bytes oldStyle = jpegStrips;
        setTiffTags(oldStyle, {{259, COMPRESSION_OJPEG}});
        put("fuzz_tiff", "old_style_jpeg.tif", oldStyle);
        j.photometric = PHOTOMETRIC_YCBCR;
        j.tile = 32;
        put("fuzz_tiff", "jpeg_tiles_ycbcr_40x37.tif", makeTiff(scratch, j, photo));
        put("fuzz_tiff", "progressive_jpeg_in_a_strip.tif",
            tiffOfJpegs(scratch, 16, 16, PHOTOMETRIC_YCBCR, 16, {progressiveJpeg(16, 16)}));
        // Three pages, and a 16x16 image in one tile of 1024x1024.
        TiffLayout page;
        page.w = 3;
        page.h = 2;
        makeTiff(scratch, page, patternValues(3, 2, false, false));
        page.append = true;
        makeTiff(scratch, page, patternValues(3, 2, false, false));
        put("fuzz_tiff", "three_pages.tif", makeTiff(scratch, page, patternValues(3, 2, false, false)));
        put("fuzz_tiff", "16x16_in_a_1024_tile.tif",
            tiffInOneHugeTile(scratch, 16, 16, 1024, std::vector<int>(photo.begin(), photo.begin() + 16 * 16 * 3)));
        std::remove(scratch.c_str());
        put("fuzz_tiff", "written_deflate_rgba8.tif", orvanel::encodeTiff(pattern(3, 2, Depth::U8, true), Depth::U8));
    }

    // PPM
    std::vector<int> bytes, words;
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x)
            for (int c = 0; c < 3; ++c) {
                bytes.push_back(byteAt(x, y, c));
                words.push_back(wordAt(x, y, c));
            }
    put("fuzz_ppm", "p6_8bit_7x5.ppm", makePpm("P6\n7 5\n255\n", bytes, false));
    put("fuzz_ppm", "p6_16bit_7x5.ppm", makePpm("P6 7 5 65535\n", words, true));
    put("fuzz_ppm", "p6_maxval100_comment.ppm", makePpm("P6\n# a comment\n1 2\n100\n", {0, 50, 100, 1, 99, 7}, false));
    // Headers as hostile files write them: a long comment that ends, one
    // that never does, and a token of terminal escape sequences (echoed
    // escaped in the reason).
    put("fuzz_ppm", "p6_long_comment.ppm",
        makePpm("P6\n#" + std::string(3000, 'c') + "\n1 1\n255\n", {1, 2, 3}, false));
    put("fuzz_ppm", "p6_comment_without_end.ppm", textBytes("P6\n#" + std::string(3000, 'x')));
    put("fuzz_ppm", "p6_escapes_in_a_token.ppm", textBytes("P6\n\x1b]0;title\x07 1\n255\n\x01\x02\x03"));

    // PFM
    std::vector<float> floats;
    for (int i = 0; i < 3 * 2 * 3; ++i) floats.push_back(static_cast<float>(i) * 13.25f - 7.0f);
    put("fuzz_pfm", "little_3x2.pfm", makePfm(3, 2, floats, true));
    put("fuzz_pfm", "big_3x2.pfm", makePfm(3, 2, floats, false));
    {
        Bytes commented = makePfm(3, 2, floats, true);
        const Bytes comment = textBytes("# a comment\n");
        commented.insert(commented.begin() + 3, comment.begin(), comment.end());
        put("fuzz_pfm", "commented_3x2.pfm", commented);
    }
    {
        Bytes escapes = textBytes("PF\n1 1\n\x1b[2J\xff\n");
        escapes.resize(escapes.size() + 12, 0);
        put("fuzz_pfm", "escapes_in_the_scale.pfm", escapes);
    }

#ifdef ORVANEL_WITH_WEBP
    // WebP: lossless and lossy, with alpha, with the extended header's
    // chunks (profile, orientation), and an animation.
    {
        const Image plain = pattern(7, 5, Depth::U8), clear = pattern(7, 5, Depth::U8, true);
        Image tagged = pattern(7, 5, Depth::U8);
        tagged.icc = Bytes(64, 3);
        tagged.orientation = 6;
        put("fuzz_webp", "lossless_7x5.webp", orvanel::encodeImage(Format::Webp, plain, Depth::U8));
        put("fuzz_webp", "lossless_alpha_7x5.webp", orvanel::encodeImage(Format::Webp, clear, Depth::U8));
        put("fuzz_webp", "lossy_7x5.webp", orvanel::encodeImage(Format::Webp, plain, Depth::U8, 75));
        put("fuzz_webp", "lossy_alpha_7x5.webp", orvanel::encodeImage(Format::Webp, clear, Depth::U8, 75));
        put("fuzz_webp", "icc_exif_7x5.webp", orvanel::encodeImage(Format::Webp, tagged, Depth::U8));
        put("fuzz_webp", "animation_6x4_3frames.webp", webpAnimation(3));
    }
#endif

    // Removal: a highlight on one material, a flat image, a dark one, and
    // one made of special values.
    put("fuzz_removal", "highlight_3x3",
        removalImage(3, 3, 1, {200, 80,  40, 200, 81,  40, 200, 85,  40, 200, 80,  40, 255, 150,
                               110, 210, 90, 50,  200, 80, 40,  200, 80, 40,  200, 90, 40}));
    {
        std::vector<int> v;
        for (int i = 0; i < 36; ++i) {
            const int y = i / 6, x = i % 6;
            const int glow = (y - 2) * (y - 2) + (x - 3) * (x - 3) < 3 ? 60 : 0;
            v.push_back(150 + glow + x);
            v.push_back(60 + glow + y);
            v.push_back(30 + glow);
        }
        put("fuzz_removal", "highlight_6x6_3threads", removalImage(6, 6, 3, v));
    }
    put("fuzz_removal", "flat_4x5_2threads", removalImage(4, 5, 2, std::vector<int>(60, 120)));
    put("fuzz_removal", "dark_and_bright_2x6",
        removalImage(2, 6, 2, {3,   4,   5,   250, 251, 252, 9, 9,   9, 10, 10, 10, 200, 100, 50, 0,  0,  0,
                               255, 255, 255, 40,  20,  10,  9, 200, 9, 1,  2,  3,  77,  66,  55, 12, 11, 10}));
    {
        Bytes special = {5, 5, 2};
        for (int i = 0; i < 36 * 3; ++i) {
            special.push_back(static_cast<std::uint8_t>(208 + (i * 7) % 32));  // every special value
            special.push_back(static_cast<std::uint8_t>(i));
        }
        put("fuzz_removal", "special_values_6x6", special);
    }
    return 0;
}
