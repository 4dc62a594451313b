// WebP through libwebp: the pixels through its decoder and encoder, the
// file's chunks (the frames of an animation, the colour profile, EXIF)
// through its demuxer and muxer. libwebp reports errors by return values,
// so no error crosses its frames; what it allocates is held by the small
// owners below.
//
// Built only with libwebp (ORVANEL_WITH_WEBP); without it this file is
// empty and the format is unknown to the tool.
#ifdef ORVANEL_WITH_WEBP

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cstring>
#include <new>
#include <string>

#include "image.h"
#include "input_file.h"

namespace orvanel {

namespace {

// The largest canvas an animation's first frame may leave mostly uncovered.
constexpr std::uint64_t kMadeUpCanvasPixels = 4000000;

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

struct Demuxer {
    WebPDemuxer* demux = nullptr;
    ~Demuxer() { WebPDemuxDelete(demux); }
};

struct FrameIterator {
    WebPIterator iter;
    bool held = false;
    ~FrameIterator() {
        if (held) WebPDemuxReleaseIterator(&iter);
    }
};

struct ChunkIterator {
    WebPChunkIterator iter;
    bool held = false;
    ~ChunkIterator() {
        if (held) WebPDemuxReleaseChunkIterator(&iter);
    }
};

struct DecodedFrame {
    WebPDecoderConfig config;
    bool held = false;
    ~DecodedFrame() {
        if (held) WebPFreeDecBuffer(&config.output);
    }
};

struct Picture {
    WebPPicture picture;
    bool held = false;
    ~Picture() {
        if (held) WebPPictureFree(&picture);
    }
};

struct MemoryWriter {
    WebPMemoryWriter writer;
    MemoryWriter() { WebPMemoryWriterInit(&writer); }
    ~MemoryWriter() { WebPMemoryWriterClear(&writer); }
};

struct Mux {
    WebPMux* mux = nullptr;
    WebPData assembled = {nullptr, 0};
    ~Mux() {
        WebPMuxDelete(mux);
        WebPDataClear(&assembled);
    }
};

// The reason for a status of libwebp's decoder.
[[noreturn]] void refuse(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_OUT_OF_MEMORY:
            throw std::bad_alloc();
        case VP8_STATUS_NOT_ENOUGH_DATA:
            throw ImageError("the file is truncated (its image data ends before the image does)");
        case VP8_STATUS_UNSUPPORTED_FEATURE:
            throw ImageError("the file uses a WebP feature that libwebp cannot decode");
        default:
            throw ImageError("the file is corrupt (its WebP image data cannot be decoded)");
    }
}

// The fuzz targets have a few hundred megabytes, and libwebp takes the
// frame's whole buffer before it decodes the first row: a frame beyond the
// fuzzing build's sample limit (image.cpp) is refused before that.
void checkFuzzingFrame(int width, int height) {
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    if (static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4 > (std::size_t(4) << 20))
        throw ImageError("the image is larger than the fuzzing build takes");
#else
    (void)width;
    (void)height;
#endif
}

}  // namespace

Image decodeWebp(InputSource& source) {
    std::uint8_t head[12];
    if (source.readAt(0, head, 12) != 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WEBP", 4) != 0)
        throw ImageError("it is not a WebP file (no WebP signature)");
    // The RIFF header gives the file's length; libwebp decodes from memory,
    // so that much (and no more: anything after the RIFF data is not part
    // of the image) is read, and only when the file really holds it.
    const std::uint64_t length = std::uint64_t(le32(head + 4)) + 8;
    if (length < 20)
        throw ImageError("the file is corrupt (its RIFF header gives a length of " + std::to_string(length) +
                         " bytes, too short for a WebP image)");
    if (length > source.size())
        throw ImageError("the file is truncated (its RIFF header gives " + std::to_string(length) +
                         " bytes, and it holds " + std::to_string(source.size()) + ")");
    std::vector<std::uint8_t> data(static_cast<std::size_t>(length));
    if (source.readAt(0, data.data(), data.size()) != data.size()) throw ImageError("the file is truncated");

    // The chunks: every one must lie inside the file, in an order libwebp
    // accepts, before anything is decoded.
    WebPData whole = {data.data(), data.size()};
    // (All of the RIFF data is there, so a chunk that runs past its end,
    // like any other fault of their structure, makes this fail.)
    Demuxer d;
    d.demux = WebPDemux(&whole);
    if (d.demux == nullptr) throw ImageError("the file is corrupt (its chunks do not form a WebP file)");
    const std::uint32_t canvasWidth = WebPDemuxGetI(d.demux, WEBP_FF_CANVAS_WIDTH);
    const std::uint32_t canvasHeight = WebPDemuxGetI(d.demux, WEBP_FF_CANVAS_HEIGHT);
    const std::uint32_t flags = WebPDemuxGetI(d.demux, WEBP_FF_FORMAT_FLAGS);
    const std::uint32_t frames = WebPDemuxGetI(d.demux, WEBP_FF_FRAME_COUNT);
    // No frame can be wider or taller than kWebpMaxSide; an animation's
    // canvas can claim far more (2^24 a side), which would be nothing but
    // made-up transparency around its frames, and costs the image's memory
    // at once. Such canvases are refused, as is anything the writer here
    // could not write back.
    if (canvasWidth > static_cast<std::uint32_t>(kWebpMaxSide) ||
        canvasHeight > static_cast<std::uint32_t>(kWebpMaxSide))
        throw ImageError("the file is corrupt (its canvas is " + std::to_string(canvasWidth) + "x" +
                         std::to_string(canvasHeight) + ", and WebP images are at most " +
                         std::to_string(kWebpMaxSide) + " a side)");
    Image image;
    startImage(image, canvasWidth, canvasHeight, false, Depth::U8);

    FrameIterator frame;
    if (!WebPDemuxGetFrame(d.demux, 1, &frame.iter)) throw ImageError("the file is corrupt (it holds no image)");
    frame.held = true;
    if (!frame.iter.complete) throw ImageError("the file is truncated (its first frame is incomplete)");
    const WebPIterator& f = frame.iter;
    if (f.x_offset < 0 || f.y_offset < 0 || std::uint64_t(f.x_offset) + std::uint64_t(f.width) > canvasWidth ||
        std::uint64_t(f.y_offset) + std::uint64_t(f.height) > canvasHeight)
        throw ImageError("the file is corrupt (its first frame lies outside the canvas)");
    // A still image is its one frame: its canvas must be the frame's size.
    const bool animated = (flags & ANIMATION_FLAG) != 0;
    if (!animated && (f.x_offset != 0 || f.y_offset != 0 || static_cast<std::uint32_t>(f.width) != canvasWidth ||
                      static_cast<std::uint32_t>(f.height) != canvasHeight))
        throw ImageError("the file is corrupt (its canvas is " + std::to_string(canvasWidth) + "x" +
                         std::to_string(canvasHeight) + " and its image " + std::to_string(f.width) + "x" +
                         std::to_string(f.height) + ")");
    checkFuzzingFrame(f.width, f.height);
    // An animation's first frame may cover only part of its canvas, and
    // the rest is transparency that no byte of the file holds: a frame of
    // a few pixels on a 16383x16383 canvas would cost gigabytes for
    // nothing. The canvas may be larger than its first frame, but not both
    // large and mostly made up.
    const std::uint64_t canvasPixels = std::uint64_t(canvasWidth) * canvasHeight;
    const std::uint64_t framePixels = std::uint64_t(f.width) * std::uint64_t(f.height);
    if (canvasPixels > kMadeUpCanvasPixels && canvasPixels > 4 * framePixels)
        throw ImageError("animations whose first frame (" + std::to_string(f.width) + "x" + std::to_string(f.height) +
                         ") covers less than a quarter of a canvas of more than " +
                         std::to_string(kMadeUpCanvasPixels / 1000000) + " megapixels (" + std::to_string(canvasWidth) +
                         "x" + std::to_string(canvasHeight) + ") are not supported");

    DecodedFrame decoded;
    if (!WebPInitDecoderConfig(&decoded.config)) throw ImageError("libwebp is not the version this was built with");
    const VP8StatusCode featureStatus = WebPGetFeatures(f.fragment.bytes, f.fragment.size, &decoded.config.input);
    if (featureStatus != VP8_STATUS_OK) refuse(featureStatus);
    if (decoded.config.input.width != f.width || decoded.config.input.height != f.height)
        throw ImageError("the file is corrupt (its frame is " + std::to_string(f.width) + "x" +
                         std::to_string(f.height) + " and its image data " +
                         std::to_string(decoded.config.input.width) + "x" +
                         std::to_string(decoded.config.input.height) + ")");
    // A frame that leaves part of the canvas uncovered shows transparency
    // there, as any viewer draws the first frame.
    const bool covers = f.x_offset == 0 && f.y_offset == 0 && static_cast<std::uint32_t>(f.width) == canvasWidth &&
                        static_cast<std::uint32_t>(f.height) == canvasHeight;
    const bool mayHaveAlpha = (flags & ALPHA_FLAG) != 0 || decoded.config.input.has_alpha != 0 || !covers;
    decoded.config.output.colorspace = mayHaveAlpha ? MODE_RGBA : MODE_RGB;
    decoded.held = true;
    const VP8StatusCode status = WebPDecode(f.fragment.bytes, f.fragment.size, &decoded.config);
    if (status != VP8_STATUS_OK) refuse(status);
    const int channels = mayHaveAlpha ? 4 : 3;
    const WebPRGBABuffer& out = decoded.config.output.u.RGBA;
    // The image has alpha when something in it is not opaque. libwebp
    // writes an alpha channel only then (whatever its input), so a flag or
    // an opaque channel alone is no alpha: the image reads the same after
    // it is written again.
    bool alpha = !covers;
    for (int y = 0; mayHaveAlpha && !alpha && y < f.height; ++y) {
        const std::uint8_t* row = out.rgba + static_cast<std::size_t>(y) * out.stride;
        for (int x = 0; x < f.width && !alpha; ++x) alpha = row[x * 4 + 3] != 255;
    }

    // Decoded whole, so its pixels are real: the image takes its memory now.
    image.hasAlpha = alpha;
    growImageRows(image, image.height);
    for (int y = 0; y < f.height; ++y) {
        const std::uint8_t* row = out.rgba + static_cast<std::size_t>(y) * out.stride;
        for (int x = 0; x < f.width; ++x) {
            const std::size_t px = static_cast<std::size_t>(f.y_offset + y) * image.width + (f.x_offset + x);
            for (int c = 0; c < 3; ++c) image.rgb[px * 3 + c] = static_cast<float>(row[x * channels + c]);
            if (alpha) image.alpha[px] = static_cast<float>(row[x * channels + 3]);
        }
    }
    if (frames > 1)
        image.warnings.push_back("it is an animation of " + std::to_string(frames) + " frames; only the first is read");

    ChunkIterator chunk;
    if (WebPDemuxGetChunk(d.demux, "ICCP", 1, &chunk.iter)) {
        chunk.held = true;
        image.icc.assign(chunk.iter.chunk.bytes, chunk.iter.chunk.bytes + chunk.iter.chunk.size);
        WebPDemuxReleaseChunkIterator(&chunk.iter);
        chunk.held = false;
    }
    if (WebPDemuxGetChunk(d.demux, "EXIF", 1, &chunk.iter)) {
        chunk.held = true;
        // The chunk holds the TIFF structure itself; some writers keep
        // JPEG's "Exif\0\0" in front of it.
        const std::uint8_t* exif = chunk.iter.chunk.bytes;
        std::size_t size = chunk.iter.chunk.size;
        if (size >= 6 && std::memcmp(exif, "Exif\0\0", 6) == 0) {
            exif += 6;
            size -= 6;
        }
        image.orientation = exifOrientation(exif, size);
    }
    return image;
}

std::vector<std::uint8_t> encodeWebp(const Image& image, int quality) {
    if (quality != kQualityNotGiven && (quality < 1 || quality > 100))
        throw ImageError("WebP quality must be 1 to 100");
    checkFormatHolds(Format::Webp, image.width, image.height);
    WebPConfig config;
    if (!WebPConfigInit(&config)) throw ImageError("libwebp is not the version this was built with");
    if (quality == kQualityNotGiven) {
        // Lossless, at libwebp's preset 2 of 0-9: on a 12-megapixel image
        // (smooth shading under sensor-like noise) 3.4 s against 9.5 s for
        // its default (6), for a file 1.4 % larger (and still smaller than
        // the PNG, which takes 1.7 s). Exact: the
        // colour under fully transparent pixels is kept too, so that every
        // sample written reads back as it was.
        if (!WebPConfigLosslessPreset(&config, 2)) throw ImageError("libwebp refuses its own lossless preset");
        config.exact = 1;
    } else {
        config.quality = static_cast<float>(quality);
        // Lossy WebP always halves the chroma resolution; the sharper
        // conversion keeps colour edges (which tell highlights apart)
        // closer to the image's.
        config.use_sharp_yuv = 1;
    }
    if (!WebPValidateConfig(&config)) throw ImageError("WebP encoding failed (a setting libwebp refuses)");

    const int channels = image.hasAlpha ? 4 : 3;
    const std::size_t stride = static_cast<std::size_t>(image.width) * channels;
    std::vector<std::uint8_t> samples(stride * image.height);
    for (int y = 0; y < image.height; ++y) packRow(image, y, Depth::U8, WordOrder::Host, samples.data() + stride * y);

    Picture pic;
    if (!WebPPictureInit(&pic.picture)) throw ImageError("libwebp is not the version this was built with");
    pic.picture.width = image.width;
    pic.picture.height = image.height;
    // ARGB kept until the encoder converts it, so that the lossy encoder's
    // own (sharp) conversion is the one used.
    pic.picture.use_argb = 1;
    pic.held = true;
    const int imported = image.hasAlpha ? WebPPictureImportRGBA(&pic.picture, samples.data(), static_cast<int>(stride))
                                        : WebPPictureImportRGB(&pic.picture, samples.data(), static_cast<int>(stride));
    if (!imported) throw std::bad_alloc();
    std::vector<std::uint8_t>().swap(samples);
    MemoryWriter writer;
    pic.picture.writer = WebPMemoryWrite;
    pic.picture.custom_ptr = &writer.writer;
    if (!WebPEncode(&config, &pic.picture)) {
        if (pic.picture.error_code == VP8_ENC_ERROR_OUT_OF_MEMORY ||
            pic.picture.error_code == VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY)
            throw std::bad_alloc();
        throw ImageError("WebP encoding failed (libwebp error " + std::to_string(pic.picture.error_code) + ")");
    }

    // The colour profile and an orientation other than 1 (the default,
    // which needs none) go into chunks beside the image, through the muxer,
    // which also writes the extended header that announces them.
    const bool orient = image.orientation >= 2 && image.orientation <= 8;
    if (image.icc.empty() && !orient)
        return std::vector<std::uint8_t>(writer.writer.mem, writer.writer.mem + writer.writer.size);
    Mux m;
    const WebPData bitstream = {writer.writer.mem, writer.writer.size};
    m.mux = WebPMuxCreate(&bitstream, 0);
    if (m.mux == nullptr) throw std::bad_alloc();
    const std::vector<std::uint8_t> exif =
        orient ? exifWithOrientation(image.orientation) : std::vector<std::uint8_t>();
    if (!image.icc.empty()) {
        const WebPData icc = {image.icc.data(), image.icc.size()};
        if (WebPMuxSetChunk(m.mux, "ICCP", &icc, 0) != WEBP_MUX_OK) throw std::bad_alloc();
    }
    if (orient) {
        const WebPData chunk = {exif.data(), exif.size()};
        if (WebPMuxSetChunk(m.mux, "EXIF", &chunk, 0) != WEBP_MUX_OK) throw std::bad_alloc();
    }
    const WebPMuxError assembled = WebPMuxAssemble(m.mux, &m.assembled);
    if (assembled == WEBP_MUX_MEMORY_ERROR) throw std::bad_alloc();
    if (assembled != WEBP_MUX_OK) throw ImageError("WebP encoding failed (the file's chunks cannot be put together)");
    return std::vector<std::uint8_t>(m.assembled.bytes, m.assembled.bytes + m.assembled.size);
}

}  // namespace orvanel

#endif  // ORVANEL_WITH_WEBP
