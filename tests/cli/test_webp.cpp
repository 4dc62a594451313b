// WebP: the format as the image library knows it, its round trips (exact
// when lossless, 16-bit and float sources rounded as every 8-bit output is),
// the colour profile and orientation carried through the file's chunks,
// animations, hostile files, and the tool end to end. The independent
// fixtures (animations, files with chunks of other writers' shapes) are
// made with libwebp's own encoder and muxer.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <webp/encode.h>
#include <webp/mux.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli_test_support.h"
#include "image.h"

namespace {

using namespace clitest;
using orvanel::ImageError;

Image decode(const Bytes& bytes) { return orvanel::decodeImage(Format::Webp, bytes.data(), bytes.size()); }

// The reason the reader gives for `bytes`, or "" when it reads them.
std::string refusal(const Bytes& bytes) {
    try {
        decode(bytes);
    } catch (const ImageError& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("not an ImageError: ") + e.what();
    }
    return "";
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::uint32_t le32(const Bytes& b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}
void setLe32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void setLe24(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 3; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::string fourcc(const Bytes& b, std::size_t at) { return std::string(b.begin() + at, b.begin() + at + 4); }

// A w x h image of hash-like noise (which no coder shrinks much), 8-bit.
Image noise(int w, int h, bool alpha = false, std::uint32_t seed = 1) {
    Image im;
    orvanel::allocateImage(im, w, h, alpha, Depth::U8);
    std::uint32_t s = seed;
    auto next = [&]() {
        s = s * 1664525u + 1013904223u;
        return static_cast<float>(s >> 24);
    };
    for (float& v : im.rgb) v = next();
    for (float& v : im.alpha) v = next();
    return im;
}

// RGBA bytes of an 8-bit image (opaque when it has no alpha).
Bytes rgbaOf(const Image& im) {
    Bytes out;
    for (std::size_t p = 0; p < im.pixelCount(); ++p) {
        for (int c = 0; c < 3; ++c) out.push_back(orvanel::toByte(im.rgb[3 * p + c]));
        out.push_back(im.hasAlpha ? orvanel::toByte(im.alpha[p]) : 255);
    }
    return out;
}

// A still lossless WebP of `im` by libwebp's one-call encoder.
Bytes libwebpLossless(const Image& im) {
    const Bytes rgba = rgbaOf(im);
    std::uint8_t* out = nullptr;
    const std::size_t n = WebPEncodeLosslessRGBA(rgba.data(), im.width, im.height, im.width * 4, &out);
    Bytes b(out, out + n);
    WebPFree(out);
    return b;
}

// An animation of `frames` (all of the canvas's size) by libwebp's
// animation encoder, lossless.
Bytes animation(const std::vector<Image>& frames) {
    WebPAnimEncoderOptions options;
    WebPAnimEncoderOptionsInit(&options);
    WebPAnimEncoder* enc = WebPAnimEncoderNew(frames[0].width, frames[0].height, &options);
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = 1;
    config.exact = 1;
    int timestamp = 0;
    for (const Image& f : frames) {
        WebPPicture pic;
        WebPPictureInit(&pic);
        pic.width = f.width;
        pic.height = f.height;
        pic.use_argb = 1;
        const Bytes rgba = rgbaOf(f);
        WebPPictureImportRGBA(&pic, rgba.data(), f.width * 4);
        EXPECT_TRUE(WebPAnimEncoderAdd(enc, &pic, timestamp, &config));
        WebPPictureFree(&pic);
        timestamp += 100;
    }
    WebPAnimEncoderAdd(enc, nullptr, timestamp, nullptr);
    WebPData data;
    WebPDataInit(&data);
    EXPECT_TRUE(WebPAnimEncoderAssemble(enc, &data));
    Bytes b(data.bytes, data.bytes + data.size);
    WebPDataClear(&data);
    WebPAnimEncoderDelete(enc);
    return b;
}

// An animation on a canvasW x canvasH canvas whose frames (still WebP
// files) sit at the given offsets, put together by the muxer.
struct Placed {
    Bytes still;
    int x, y;
};
Bytes muxedAnimation(int canvasW, int canvasH, const std::vector<Placed>& frames) {
    WebPMux* mux = WebPMuxNew();
    for (const Placed& f : frames) {
        WebPMuxFrameInfo info = {};
        info.bitstream = {f.still.data(), f.still.size()};
        info.x_offset = f.x;
        info.y_offset = f.y;
        info.duration = 100;
        info.id = WEBP_CHUNK_ANMF;
        info.dispose_method = WEBP_MUX_DISPOSE_NONE;
        info.blend_method = WEBP_MUX_NO_BLEND;
        EXPECT_EQ(WebPMuxPushFrame(mux, &info, 1), WEBP_MUX_OK);
    }
    WebPMuxAnimParams params = {0, 0};
    EXPECT_EQ(WebPMuxSetAnimationParams(mux, &params), WEBP_MUX_OK);
    EXPECT_EQ(WebPMuxSetCanvasSize(mux, canvasW, canvasH), WEBP_MUX_OK);
    WebPData data;
    WebPDataInit(&data);
    EXPECT_EQ(WebPMuxAssemble(mux, &data), WEBP_MUX_OK);
    Bytes b(data.bytes, data.bytes + data.size);
    WebPDataClear(&data);
    WebPMuxDelete(mux);
    return b;
}

// `still` with the chunk `id` holding `payload` added by the muxer.
Bytes withChunk(const Bytes& still, const char* id, const Bytes& payload) {
    const WebPData in = {still.data(), still.size()};
    WebPMux* mux = WebPMuxCreate(&in, 1);
    const WebPData chunk = {payload.data(), payload.size()};
    EXPECT_EQ(WebPMuxSetChunk(mux, id, &chunk, 1), WEBP_MUX_OK);
    WebPData data;
    WebPDataInit(&data);
    EXPECT_EQ(WebPMuxAssemble(mux, &data), WEBP_MUX_OK);
    Bytes b(data.bytes, data.bytes + data.size);
    WebPDataClear(&data);
    WebPMuxDelete(mux);
    return b;
}

// The samples an 8-bit output holds for `im`: each rounded by toByte.
Image asStored(Image im) {
    for (float& v : im.rgb) v = static_cast<float>(orvanel::toByte(v));
    for (float& v : im.alpha) v = static_cast<float>(orvanel::toByte(v));
    im.depth = Depth::U8;
    return im;
}

TEST(WebpFormat, IsKnownByNameExtensionAndSignature) {
    Format f = Format::Png;
    EXPECT_TRUE(orvanel::formatFromName("WebP", f));
    EXPECT_EQ(f, Format::Webp);
    f = Format::Png;
    EXPECT_TRUE(orvanel::formatFromPath("dir.png/photo.WEBP", f));
    EXPECT_EQ(f, Format::Webp);
    EXPECT_STREQ(orvanel::formatName(Format::Webp), "WebP");
    EXPECT_STREQ(orvanel::formatExtension(Format::Webp), ".webp");
    // RIFF holds other kinds too (WAVE, AVI): only WEBP is WebP.
    const Bytes webp = orvanel::encodeImage(Format::Webp, pattern(3, 2, Depth::U8), Depth::U8);
    f = Format::Png;
    EXPECT_TRUE(orvanel::formatFromSignature(webp.data(), webp.size(), f));
    EXPECT_EQ(f, Format::Webp);
    const Bytes wave = textBytes(std::string("RIFF\x24\0\0\0WAVEfmt ", 16));
    EXPECT_FALSE(orvanel::formatFromSignature(wave.data(), wave.size(), f));
    EXPECT_FALSE(orvanel::formatFromSignature(webp.data(), 11, f));
    // 8-bit only, with alpha.
    EXPECT_TRUE(orvanel::formatStoresDepth(Format::Webp, Depth::U8));
    EXPECT_FALSE(orvanel::formatStoresDepth(Format::Webp, Depth::U16));
    EXPECT_FALSE(orvanel::formatStoresDepth(Format::Webp, Depth::Float));
    EXPECT_TRUE(orvanel::formatStoresAlpha(Format::Webp));
    for (Depth d : {Depth::U8, Depth::U16, Depth::Float})
        EXPECT_EQ(orvanel::defaultOutputDepth(Format::Webp, d), Depth::U8);
    // The lists users are shown, from the one list of names.
    EXPECT_EQ(orvanel::formatExtensionList(), ".png .jpg .jpeg .tif .tiff .ppm .pfm .webp");
    EXPECT_EQ(orvanel::formatNameList(), "png, jpg, jpeg, tif, tiff, ppm, pfm or webp");
    EXPECT_EQ(orvanel::formatKindList(), "PNG, JPEG, TIFF, PPM, PFM or WebP");
}

// Without --quality the file is lossless: every sample, alpha included
// (and the colour under fully transparent pixels), reads back as written;
// 16-bit and float sources are rounded as every 8-bit output rounds them.
TEST(WebpRoundTrip, LosslessGivesTheSamplesBackAndWiderSourcesAreRoundedByToByte) {
    Image clear = pattern(7, 5, Depth::U8, true);
    for (int x = 0; x < 7; ++x) clear.alpha[x] = 0.0f;  // a transparent top row over distinct colours
    Image halves = pattern(7, 5, Depth::Float);
    halves.rgb[0] = 2.5f;    // a half: away from zero
    halves.rgb[1] = 300.0f;  // clamped
    halves.rgb[2] = -4.0f;
    struct Case {
        const char* name;
        Image image;
    } cases[] = {
        {"8-bit", pattern(7, 5, Depth::U8)},
        {"8-bit with alpha", pattern(7, 5, Depth::U8, true)},
        {"transparent pixels", clear},
        {"16-bit", pattern(7, 5, Depth::U16)},
        {"16-bit with alpha", pattern(7, 5, Depth::U16, true)},
        {"float", halves},
        {"one pixel", pattern(1, 1, Depth::U8)},
        {"noise", noise(61, 37)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Bytes bytes = orvanel::encodeImage(Format::Webp, k.image, Depth::U8);
        ASSERT_GE(bytes.size(), 20u);
        EXPECT_EQ(fourcc(bytes, 12), "VP8L");  // lossless
        const Image back = decode(bytes);
        EXPECT_EQ(back.depth, Depth::U8);
        EXPECT_TRUE(sameSamples(back, asStored(k.image)));
        EXPECT_TRUE(back.warnings.empty());
    }
    // What libwebp's own lossless encoder wrote, read back. (It keeps the
    // colour under opaque pixels only, so none is fully transparent.)
    Image n = noise(13, 9, true);
    for (float& v : n.alpha) v = v < 1.0f ? 1.0f : v;
    EXPECT_TRUE(sameSamples(decode(libwebpLossless(n)), n));
}

// libwebp writes an alpha channel only for an image that is not opaque
// everywhere; the reader says the same of what it reads (whatever the
// header's flag), so that a file reads the same after it is written again.
TEST(WebpRoundTrip, AnOpaqueAlphaChannelIsNoAlpha) {
    Image opaque = pattern(7, 5, Depth::U8, true);
    opaque.alpha.assign(opaque.pixelCount(), 255.0f);
    Image rgb = pattern(7, 5, Depth::U8);
    for (int quality : {orvanel::kQualityNotGiven, 80}) {
        SCOPED_TRACE(quality);
        const Image back = decode(orvanel::encodeImage(Format::Webp, opaque, Depth::U8, quality));
        EXPECT_FALSE(back.hasAlpha);
        EXPECT_TRUE(back.alpha.empty());
    }
    // A header that announces alpha over an opaque image (as the fuzzer
    // found: the written file then read back without it).
    rgb.icc = Bytes(8, 1);
    Bytes flagged = orvanel::encodeImage(Format::Webp, rgb, Depth::U8);
    ASSERT_EQ(fourcc(flagged, 12), "VP8X");
    flagged[20] |= 0x10;  // the alpha flag
    const Image back = decode(flagged);
    EXPECT_FALSE(back.hasAlpha);
    rgb.icc.clear();
    EXPECT_TRUE(sameSamples(back, rgb));
}

// With a quality the file is lossy (the VP8 coder) at that quality; the
// alpha stays exact.
TEST(WebpRoundTrip, AQualityWritesLossyAtThatQuality) {
    Image im = highlightScene();
    im.hasAlpha = true;
    im.alpha.assign(im.pixelCount(), 255.0f);
    im.alpha[3] = 0.0f;
    im.alpha[10] = 128.0f;
    Bytes low, high;
    for (int q : {10, 90}) {
        SCOPED_TRACE(q);
        const Bytes bytes = orvanel::encodeImage(Format::Webp, im, Depth::U8, q);
        ASSERT_GE(bytes.size(), 20u);
        EXPECT_EQ(fourcc(bytes, 12), "VP8X");
        EXPECT_TRUE(contains(std::string(bytes.begin(), bytes.end()), "VP8 "));
        const Image back = decode(bytes);
        ASSERT_EQ(back.width, 7);
        ASSERT_EQ(back.height, 5);
        ASSERT_TRUE(back.hasAlpha);
        EXPECT_EQ(back.alpha, im.alpha);
        (q == 10 ? low : high) = bytes;
    }
    EXPECT_NE(low, high);
    // Nearer the image at the higher quality.
    auto error = [&](const Bytes& file) {
        const Image back = decode(file);
        double sum = 0.0;
        for (std::size_t i = 0; i < im.rgb.size(); ++i) sum += std::fabs(back.rgb[i] - im.rgb[i]);
        return sum / static_cast<double>(im.rgb.size());
    };
    EXPECT_LT(error(high), error(low));
    EXPECT_THROW(orvanel::encodeWebp(im, 101), ImageError);
}

// The colour profile and the orientation go into ICCP and EXIF chunks and
// come back; an EXIF chunk written with JPEG's "Exif\0\0" in front, or in
// little-endian order, is read too.
TEST(WebpMetadata, ProfileAndOrientationTravelThroughTheChunks) {
    Bytes profile(3000);
    for (std::size_t i = 0; i < profile.size(); ++i) profile[i] = static_cast<std::uint8_t>(i * 7 + 3);
    for (bool lossy : {false, true})
        for (int orientation : {0, 1, 6, 8}) {
            SCOPED_TRACE(std::string(lossy ? "lossy" : "lossless") + " orientation " + std::to_string(orientation));
            Image im = pattern(5, 4, Depth::U8, true);
            im.icc = profile;
            im.orientation = orientation;
            const Image back =
                decode(orvanel::encodeImage(Format::Webp, im, Depth::U8, lossy ? 75 : orvanel::kQualityNotGiven));
            EXPECT_EQ(back.icc, profile);
            // 1 is the default and needs no chunk: it reads back as "none".
            EXPECT_EQ(back.orientation, orientation == 1 ? 0 : orientation);
            if (!lossy) {
                EXPECT_TRUE(sameSamples(back, im));
            }
        }
    // Neither: the plain (simple) file, no extended header.
    const Bytes plain = orvanel::encodeImage(Format::Webp, pattern(5, 4, Depth::U8), Depth::U8);
    EXPECT_EQ(fourcc(plain, 12), "VP8L");

    Bytes big = orvanel::exifWithOrientation(5);
    Bytes little = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0};
    Bytes prefixed = textBytes(std::string("Exif\0\0", 6));
    prefixed.insert(prefixed.end(), big.begin(), big.end());
    const Bytes still = libwebpLossless(pattern(4, 3, Depth::U8));
    struct Case {
        const char* name;
        Bytes exif;
        int orientation;
    } cases[] = {
        {"big-endian", big, 5},
        {"little-endian", little, 3},
        {"after Exif\\0\\0", prefixed, 5},
        {"not EXIF", textBytes("hello, world"), 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Image back = decode(withChunk(still, "EXIF", k.exif));
        EXPECT_EQ(back.orientation, k.orientation);
        EXPECT_TRUE(sameSamples(back, pattern(4, 3, Depth::U8)));
    }
}

// An animation gives its first frame, as a viewer shows it before the
// second: on a transparent canvas where it does not cover it, with a
// warning that the others are left out.
TEST(WebpAnimation, GivesTheFirstFrameWithAWarning) {
    const Image first = noise(8, 6, false, 3), second = noise(8, 6, false, 4);
    const Image back = decode(animation({first, second, first}));
    EXPECT_TRUE(sameSamples(back, [&] {
        Image opaque = first;
        if (back.hasAlpha) {
            opaque.hasAlpha = true;
            opaque.alpha.assign(first.pixelCount(), 255.0f);
        }
        return opaque;
    }()));
    ASSERT_EQ(back.warnings.size(), 1u);
    EXPECT_EQ(back.warnings[0], "it is an animation of 3 frames; only the first is read");

    // A first frame of 2x2 at (2, 2) on a 6x5 canvas, a second elsewhere.
    const Image small = pattern(2, 2, Depth::U8);
    const Bytes placed = muxedAnimation(6, 5, {{libwebpLossless(small), 2, 2}, {libwebpLossless(noise(2, 2)), 0, 0}});
    const Image canvas = decode(placed);
    ASSERT_EQ(canvas.width, 6);
    ASSERT_EQ(canvas.height, 5);
    ASSERT_TRUE(canvas.hasAlpha);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x) {
            const std::size_t p = static_cast<std::size_t>(y) * 6 + x;
            const bool inside = x >= 2 && x < 4 && y >= 2 && y < 4;
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(canvas.rgb[3 * p + c], inside ? static_cast<float>(byteAt(x - 2, y - 2, c)) : 0.0f)
                    << x << "," << y;
            EXPECT_EQ(canvas.alpha[p], inside ? 255.0f : 0.0f) << x << "," << y;
        }
    EXPECT_EQ(canvas.warnings.size(), 1u);

    // Lossy frames with alpha: each frame an ALPH and a VP8 chunk.
    const Image seeThrough = pattern(4, 4, Depth::U8, true);
    const Bytes lossyFrame = orvanel::encodeImage(Format::Webp, seeThrough, Depth::U8, 90);
    const Image lossy = decode(muxedAnimation(4, 4, {{lossyFrame, 0, 0}, {lossyFrame, 0, 0}}));
    ASSERT_TRUE(lossy.hasAlpha);
    EXPECT_EQ(lossy.alpha, seeThrough.alpha);
}

// Files cut short, at every kind of place, are refused as truncated, with
// the RIFF length left as it was (the file is shorter than it says) or set
// to the cut (the container agrees, the image data ends early). A cut in
// the last byte or two may leave every pixel decoded: then the image must
// be the whole one.
TEST(WebpHostile, CutFilesAreRefusedOrGiveTheWholeImage) {
    const Image im = noise(48, 32, true);
    Image orientated = im;
    orientated.icc = Bytes(500, 7);
    orientated.orientation = 3;
    struct Case {
        const char* name;
        Bytes file;
    } cases[] = {
        {"lossless", orvanel::encodeImage(Format::Webp, im, Depth::U8)},
        {"lossy", orvanel::encodeImage(Format::Webp, noise(48, 32), Depth::U8, 80)},
        {"lossy with alpha", orvanel::encodeImage(Format::Webp, im, Depth::U8, 80)},
        {"with chunks", orvanel::encodeImage(Format::Webp, orientated, Depth::U8)},
        {"animation", animation({noise(16, 8, false, 5), noise(16, 8, false, 6)})},
    };
    for (const Case& k : cases) {
        ASSERT_NO_THROW(decode(k.file)) << k.name;
        const std::size_t size = k.file.size();
        for (std::size_t cut : {std::size_t(1), std::size_t(11), std::size_t(12), std::size_t(16), std::size_t(21),
                                std::size_t(30), size / 4, size / 2, size * 3 / 4, size - 2, size - 1}) {
            SCOPED_TRACE(std::string(k.name) + " cut to " + std::to_string(cut) + " of " + std::to_string(size));
            const Bytes kept(k.file.begin(), k.file.begin() + static_cast<std::ptrdiff_t>(cut));
            const std::string why = refusal(kept);
            if (cut >= 12) EXPECT_TRUE(contains(why, "truncated")) << why;
            else EXPECT_TRUE(contains(why, "not a WebP file")) << why;
            // A plain file whose RIFF and chunk lengths are made to agree
            // with the cut (padded to even, as RIFF chunks are): only its
            // image data ends early.
            if (cut < 21 || fourcc(k.file, 12) == "VP8X") continue;
            Bytes agreed = kept;
            setLe32(agreed, 16, static_cast<std::uint32_t>(cut - 20));
            if (agreed.size() % 2 != 0) agreed.push_back(0);
            setLe32(agreed, 4, static_cast<std::uint32_t>(agreed.size() - 8));
            const std::string agreedWhy = refusal(agreed);
            // Within the last bytes the decoder may not need what was cut
            // (or may not see that it lacks it: the format has no check
            // of its data, as it has none against a changed byte); before
            // them it always runs out.
            if (cut < size - 2)
                EXPECT_TRUE(contains(agreedWhy, "truncated") || contains(agreedWhy, "corrupt")) << agreedWhy;
            else EXPECT_FALSE(contains(agreedWhy, "not an ImageError")) << agreedWhy;
        }
    }
}

TEST(WebpHostile, BadChunksAndClaimsAreRefusedWithTheirReason) {
    Image tagged = pattern(4, 3, Depth::U8);
    tagged.icc = Bytes(40, 1);
    const Bytes extended = orvanel::encodeImage(Format::Webp, tagged, Depth::U8);  // VP8X, ICCP, VP8L
    ASSERT_EQ(fourcc(extended, 12), "VP8X");
    const Bytes simple = orvanel::encodeImage(Format::Webp, noise(40, 30), Depth::U8);
    ASSERT_EQ(fourcc(simple, 12), "VP8L");

    Bytes longRiff = simple;
    setLe32(longRiff, 4, le32(simple, 4) + 1000);
    Bytes shortRiff = simple;
    setLe32(shortRiff, 4, 4);
    Bytes chunkPastEnd = extended;
    setLe32(chunkPastEnd, 12 + 18 + 4, 0x7ffffff0u);  // the ICCP chunk's length
    Bytes wideCanvas = extended;
    setLe24(wideCanvas, 24, 4);  // canvas 5 wide, image 4
    Bytes unknownOnly = textBytes(std::string("RIFF\x14\0\0\0WEBPVP8Q\x08\0\0\0abcdefgh", 28));
    Bytes badSignature = simple;
    badSignature[20] = 0x2e;  // the lossless stream's signature byte is 0x2f
    const Bytes frame = libwebpLossless(pattern(2, 2, Depth::U8));
    Bytes wideAnimation = muxedAnimation(2, 2, {{frame, 0, 0}, {frame, 0, 0}});
    ASSERT_EQ(fourcc(wideAnimation, 12), "VP8X");
    setLe24(wideAnimation, 24, 19999);  // a 20000x2 canvas
    Bytes hugeCanvas = muxedAnimation(2, 2, {{frame, 0, 0}, {frame, 0, 0}});
    setLe24(hugeCanvas, 24, 16382);  // a 16383x16383 canvas under a 2x2 frame: 1 GB of floats made up
    setLe24(hugeCanvas, 27, 16382);
    Bytes outsideCanvas = muxedAnimation(4, 4, {{frame, 2, 2}, {frame, 0, 0}});
    setLe24(outsideCanvas, 24, 2);  // a 3x4 canvas under a frame at x 2-3
    struct Case {
        const char* name;
        Bytes file;
        const char* says;
    } cases[] = {
        {"RIFF longer than the file", longRiff, "truncated"},
        {"RIFF too short", shortRiff, "corrupt"},
        {"a chunk past the end", chunkPastEnd, "corrupt"},
        {"canvas wider than the image", wideCanvas, "corrupt"},
        {"no image chunk", unknownOnly, "corrupt"},
        {"bad lossless signature", badSignature, "corrupt"},
        {"animation canvas 20000 wide", wideAnimation, "at most 16383 a side"},
        {"a 2x2 frame on a 16383x16383 canvas", hugeCanvas,
         "animations whose first frame (2x2) covers less than a quarter of a canvas of more than 4 megapixels "
         "(16383x16383) are not supported"},
        {"frame outside the canvas", outsideCanvas, "corrupt"},
        {"not RIFF", textBytes(std::string("RIFX\x04\0\0\0WEBP", 12)), "not a WebP file"},
        {"RIFF of another kind", textBytes(std::string("RIFF\x0c\0\0\0WAVEfmt \0\0\0\0", 20)), "not a WebP file"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string why = refusal(k.file);
        EXPECT_TRUE(contains(why, k.says)) << why;
    }
    // The writer's limit, before anything is encoded.
    Image wide;
    orvanel::allocateImage(wide, 16384, 1, false, Depth::U8);
    try {
        orvanel::encodeImage(Format::Webp, wide, Depth::U8);
        ADD_FAILURE() << "a 16384-wide image was written as WebP";
    } catch (const ImageError& e) {
        EXPECT_STREQ(e.what(), "WebP holds at most 16383x16383 pixels, and the image is 16384x1");
    }
}

// The tool on arguments, in `dir`, through peak_memory.
using ToolRun = PeakRun;
ToolRun runTool(const ScratchDir& dir, std::vector<std::string> args, const std::string& stdinFile = "/dev/null") {
    return runUnderPeakMemory(dir, std::move(args), stdinFile);
}

// End to end: a WebP output without --quality holds exactly the samples
// of the PNG output of the same run, with the input's profile and
// orientation; a 16-bit input is rounded as its 8-bit PNG output is; the
// WebP is read back as an input; --quality makes it lossy.
TEST(WebpTool, WritesAndReadsWebpAsTheOtherFormats) {
    ScratchDir dir;
    Image scene = highlightScene();
    scene.icc = Bytes(200, 9);
    scene.orientation = 6;
    // TIFF carries any profile as it is (libpng would judge this one).
    writeBytes(dir / "in.tif", orvanel::encodeImage(Format::Tiff, scene, Depth::U8));
    Image wide = highlightScene();
    for (float& v : wide.rgb) v = orvanel::fromWord(static_cast<std::uint16_t>(v * 257.0f + 100.0f));
    wide.depth = Depth::U16;
    writeBytes(dir / "in16.png", orvanel::encodeImage(Format::Png, wide, Depth::U16));

    ASSERT_EQ(runTool(dir, {"-q", "in.tif", "out.png", "--specular-free", "sf.png"}).code, 0);
    ToolRun w = runTool(dir, {"-q", "in.tif", "out.webp", "--specular-free", "sf.webp"});
    ASSERT_EQ(w.code, 0) << w.err;
    EXPECT_EQ(w.err, "");
    const Image png = decodeFile(dir / "out.png"), webp = decodeFile(dir / "out.webp");
    EXPECT_TRUE(sameSamples(webp, png));
    EXPECT_TRUE(sameSamples(decodeFile(dir / "sf.webp"), decodeFile(dir / "sf.png")));
    EXPECT_EQ(webp.icc, scene.icc);
    EXPECT_EQ(webp.orientation, 6);
    EXPECT_EQ(fourcc(readBytes(dir / "out.webp"), 12), "VP8X");

    ASSERT_EQ(runTool(dir, {"-q", "--depth", "8", "in16.png", "out16.png"}).code, 0);
    ASSERT_EQ(runTool(dir, {"-q", "in16.png", "out16.webp"}).code, 0);
    EXPECT_TRUE(sameSamples(decodeFile(dir / "out16.webp"), decodeFile(dir / "out16.png")));

    // Read back: the same as reading the PNG of the same samples.
    ASSERT_EQ(runTool(dir, {"-q", "out.webp", "again.png"}).code, 0);
    ASSERT_EQ(runTool(dir, {"-q", "out.png", "again-from-png.png"}).code, 0);
    EXPECT_EQ(readBytes(dir / "again.png"), readBytes(dir / "again-from-png.png"));
    // From standard input, by its signature.
    ASSERT_EQ(runTool(dir, {"-q", "-", "stdin.png"}, dir / "out.webp").code, 0);
    EXPECT_EQ(readBytes(dir / "stdin.png"), readBytes(dir / "again.png"));

    ASSERT_EQ(runTool(dir, {"-q", "--quality", "60", "in.tif", "lossy.webp"}).code, 0);
    const Bytes lossy = readBytes(dir / "lossy.webp");
    EXPECT_TRUE(contains(std::string(lossy.begin(), lossy.end()), "VP8 "));
    EXPECT_EQ(decodeFile(dir / "lossy.webp").icc, scene.icc);
    // A batch by --format.
    ASSERT_EQ(runTool(dir, {"-q", "-o", "batch", "--format", "webp", "in.tif"}).code, 0);
    EXPECT_EQ(readBytes(dir / "batch/in.webp"), readBytes(dir / "out.webp"));
}

TEST(WebpTool, RefusalsNameTheFileAndWhatIsExpected) {
    ScratchDir dir;
    writeBytes(dir / "in.png", orvanel::encodeImage(Format::Png, highlightScene(), Depth::U8));
    writeBytes(dir / "anim.webp", animation({noise(8, 6, false, 1), noise(8, 6, false, 2)}));
    Image wide;
    orvanel::allocateImage(wide, 16384, 2, false, Depth::U8);
    for (float& v : wide.rgb) v = 120.0f;
    writeBytes(dir / "wide.png", orvanel::encodeImage(Format::Png, wide, Depth::U8));
    writeText(dir / "notes.txt", "hello");
    writeBytes(dir / "cut.webp", textBytes(std::string("RIFF\x40\0\0\0WEBPVP8L", 16)));

    ToolRun anim = runTool(dir, {"-q", "anim.webp", "anim.png"});
    EXPECT_EQ(anim.code, 0);
    EXPECT_EQ(anim.err, "orvanel: warning: anim.webp: it is an animation of 2 frames; only the first is read\n");
    EXPECT_TRUE(exists(dir / "anim.png"));

    struct Case {
        std::vector<std::string> args;
        int code;
        const char* says;
        const char* absent;  // the output that must not appear
    } cases[] = {
        {{"--depth", "16", "in.png", "o16.webp"}, 2, "WebP stores only 8-bit samples: o16.webp", "o16.webp"},
        {{"--depth", "float", "in.png", "of.webp"}, 2, "--depth float needs a .pfm output", "of.webp"},
        {{"-o", "b", "--format", "gif", "in.png"}, 2, "(use png, jpg, jpeg, tif, tiff, ppm, pfm or webp)", "b"},
        {{"in.png", "o.gif"},
         2,
         "o.gif: unknown output format (use .png .jpg .jpeg .tif .tiff .ppm .pfm .webp)",
         "o.gif"},
        {{"notes.txt", "o.png"},
         1,
         "notes.txt: unsupported file type (use .png .jpg .jpeg .tif .tiff .ppm .pfm .webp)",
         "o.png"},
        {{"cut.webp", "o.png"}, 1, "orvanel: error: cut.webp: the file is truncated", "o.png"},
        {{"wide.png", "big.webp"},
         1,
         "big.webp: WebP holds at most 16383x16383 pixels, and the image is 16384x2",
         "big.webp"},
    };
    for (const Case& k : cases) {
        std::string line;
        for (const std::string& a : k.args) line += a + " ";
        SCOPED_TRACE(line);
        std::vector<std::string> args = {"-q"};
        args.insert(args.end(), k.args.begin(), k.args.end());
        const ToolRun r = runTool(dir, args);
        EXPECT_EQ(r.code, k.code);
        EXPECT_TRUE(contains(r.err, k.says)) << r.err;
        EXPECT_FALSE(exists(dir / k.absent));
    }
    // Refused before the removal: it prints no trace, and no temporary
    // file is left.
    const ToolRun big = runTool(dir, {"--trace", "wide.png", "big.webp"});
    EXPECT_EQ(big.code, 1);
    EXPECT_EQ(big.out, "");
    const ToolRun fits = runTool(dir, {"-q", "--trace", "in.png", "fits.webp"});
    EXPECT_EQ(fits.code, 0);
    EXPECT_NE(fits.out, "");
    for (const std::string& name : dir.list()) EXPECT_EQ(name.find(".orvanel-"), std::string::npos) << name;
}

// A header that claims 16383x16383 over the data of a small image is
// refused when that data runs out, at a cost of the pages really decoded,
// not of the claimed image's (a gigabyte of RGBA, four of the tool's
// floats).
TEST(WebpTool, HugeClaimsCostNoMoreThanTheirData) {
    ScratchDir dir;
    writeText(dir / "tiny.webp", "hello, world");
    const ToolRun tiny = runTool(dir, {"-q", "tiny.webp", "out.png"});
    ASSERT_EQ(tiny.code, 1) << tiny.err;
    // Under the address sanitizer, libwebp's buffers for the claimed image
    // (untouched otherwise) cost their shadow, an eighth of their size.
    const long budgetKiB = tiny.peakKiB + 8 * 1024 + (kAddressSanitizer ? 320 * 1024 : 0);

    Bytes lossless = orvanel::encodeImage(Format::Webp, noise(64, 48), Depth::U8);
    // VP8L: signature byte, then 14 bits of width-1, 14 of height-1.
    const std::uint32_t dims = 16382u | 16382u << 14;
    const std::uint32_t word = le32(lossless, 21);
    setLe32(lossless, 21, (word & ~((1u << 28) - 1)) | dims);
    Bytes lossy = orvanel::encodeImage(Format::Webp, noise(64, 48), Depth::U8, 80);
    ASSERT_EQ(fourcc(lossy, 12), "VP8 ");
    // VP8: the frame tag (3 bytes), the start code (3), then 14-bit sides.
    lossy[20 + 6] = 0xff;
    lossy[20 + 7] = 0x3f;
    lossy[20 + 8] = 0xff;
    lossy[20 + 9] = 0x3f;
    for (const auto& [name, file] : {std::pair<const char*, Bytes>{"lossless.webp", lossless}, {"lossy.webp", lossy}}) {
        SCOPED_TRACE(name);
        writeBytes(dir / name, file);
        const ToolRun r = runTool(dir, {"-q", name, "out.png"});
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_TRUE(contains(r.err, "truncated") || contains(r.err, "corrupt")) << r.err;
        EXPECT_LE(r.peakKiB, budgetKiB) << r.err;
        EXPECT_FALSE(exists(dir / "out.png"));
    }
}

}  // namespace
