// PNG through libpng, read from an InputSource and written to memory.
// libpng reports errors by longjmp: every
// C++ object that lives across a libpng call is constructed before the
// setjmp in the function that holds it, and no callback lets an exception
// cross libpng's C frames.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include "image.h"
#include "input_file.h"

namespace orvanel {

namespace {

struct PngContext {
    InputSource* source = nullptr;
    std::uint64_t pos = 0;
    std::vector<std::uint8_t>* out = nullptr;
    char message[256] = {0};
};

void pngError(png_structp png, png_const_charp message) {
    auto* ctx = static_cast<PngContext*>(png_get_error_ptr(png));
    if (ctx->message[0] == '\0') std::snprintf(ctx->message, sizeof ctx->message, "%s", message);
    png_longjmp(png, 1);
}

// Warnings are about ancillary chunks libpng has already dealt with (an
// odd colour profile, a bad text chunk); the pixels are intact.
void pngWarning(png_structp, png_const_charp) {}

void pngRead(png_structp png, png_bytep out, std::size_t n) {
    auto* ctx = static_cast<PngContext*>(png_get_io_ptr(png));
    if (ctx->source->readAt(ctx->pos, out, n) != n) {
        std::snprintf(ctx->message, sizeof ctx->message, "the file is truncated");
        png_error(png, ctx->message);
    }
    ctx->pos += n;
}

void pngWrite(png_structp png, png_bytep in, std::size_t n) {
    auto* ctx = static_cast<PngContext*>(png_get_io_ptr(png));
    bool failed = false;
    try {
        ctx->out->insert(ctx->out->end(), in, in + n);
    } catch (...) {
        failed = true;
    }
    // Raised outside the handler: the longjmp must not leave a catch block.
    if (failed) png_error(png, "out of memory");
}

void pngFlush(png_structp) {}

struct ReadHandles {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~ReadHandles() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

struct WriteHandles {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~WriteHandles() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

// The bytes of image data the file holds: the lengths of its IDAT chunks,
// read from the chunk headers alone.
std::uint64_t imageDataBytes(InputSource& source) {
    std::uint64_t total = 0;
    for (std::uint64_t at = 8;;) {
        std::uint8_t head[8];
        if (source.readAt(at, head, 8) != 8) break;
        const std::uint32_t length =
            std::uint32_t(head[0]) << 24 | std::uint32_t(head[1]) << 16 | std::uint32_t(head[2]) << 8 | head[3];
        if (length > 0x7fffffffu) break;  // libpng refuses such a chunk
        if (std::memcmp(head + 4, "IDAT", 4) == 0) total += length;
        if (std::memcmp(head + 4, "IEND", 4) == 0) break;
        at += 12 + std::uint64_t(length);
    }
    return total;
}

// One decoded row, `channels` samples of 8 or 16 bits per pixel, into row
// y of the image.
void storeRow(Image& image, int y, const png_byte* row) {
    const int channels = image.hasAlpha ? 4 : 3;
    const bool wide = image.depth == Depth::U16;
    for (int x = 0; x < image.width; ++x) {
        const std::size_t px = static_cast<std::size_t>(y) * image.width + x;
        for (int c = 0; c < channels; ++c) {
            const std::size_t i = static_cast<std::size_t>(x) * channels + c;
            float v = wide ? fromWord(static_cast<std::uint16_t>(row[2 * i] << 8 | row[2 * i + 1]))
                           : static_cast<float>(row[i]);
            if (c < 3) image.rgb[px * 3 + c] = v;
            else image.alpha[px] = v;
        }
    }
}

std::string cannotHold(png_uint_32 width, png_uint_32 height, std::uint64_t bytes, const char* what) {
    return "the file is truncated (a " + std::to_string(width) + "x" + std::to_string(height) +
           " image needs more data than " + std::to_string(bytes) + what + " can hold)";
}

// Returns false when libpng raised an error (its message is in ctx).
bool readPng(PngContext& ctx, ReadHandles& h, Image& image, std::vector<std::uint8_t>& pixels,
             std::vector<png_bytep>& rows) {
    if (setjmp(png_jmpbuf(h.png))) return false;
    png_set_read_fn(h.png, &ctx, pngRead);
    png_read_info(h.png, h.info);
    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colourType = 0, interlace = 0;
    png_get_IHDR(h.png, h.info, &width, &height, &bitDepth, &colourType, &interlace, nullptr, nullptr);
    if ((colourType & PNG_COLOR_MASK_COLOR) == 0) throw ImageError(kGreyscaleReason);
    checkDimensions(width, height);
    // Deflate turns a byte into at most 1032, so a file too short for the
    // image data is refused from its size at once.
    const int fileChannels = colourType == PNG_COLOR_TYPE_PALETTE ? 1 : (colourType & PNG_COLOR_MASK_ALPHA) ? 4 : 3;
    const unsigned long long dataBytes =
        static_cast<unsigned long long>(width) * height * static_cast<unsigned long long>(fileChannels * bitDepth) / 8;
    if (dataBytes / 1032 > ctx.source->size())
        throw ImageError(cannotHold(width, height, ctx.source->size(), " bytes"));
    // libpng takes buffers for a row as soon as the reading starts, so a
    // row wider than a megabyte must be one the IDAT chunks can hold.
    const unsigned long long rowData = (static_cast<unsigned long long>(width) * fileChannels * bitDepth + 7) / 8;
    const bool interlaced = interlace != PNG_INTERLACE_NONE;
    std::uint64_t idat = 0;
    if (interlaced || rowData > (1u << 20)) {
        idat = imageDataBytes(*ctx.source);
        if (rowData / 1032 > idat)
            throw ImageError("the file is truncated (a row of " + std::to_string(width) +
                             " pixels needs more data than " + std::to_string(idat) + " bytes of image data can hold)");
    }
    if (colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(h.png);
    if (png_get_valid(h.png, h.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(h.png);
    if (interlaced) png_set_interlace_handling(h.png);
    png_read_update_info(h.png, h.info);

    const int channels = png_get_channels(h.png, h.info);
    const int depth = png_get_bit_depth(h.png, h.info);
    if ((channels != 3 && channels != 4) || (depth != 8 && depth != 16))
        throw ImageError("unsupported PNG layout (" + std::to_string(channels) + " channels of " +
                         std::to_string(depth) + " bits)");
    const std::size_t rowBytes = png_get_rowbytes(h.png, h.info);
    if (!interlaced) {
        // Rows are made as they are decoded: only the image data vouches
        // for the image, and a header over a little data (and any amount of
        // anything else) fails when that data runs out, having taken memory
        // for the rows it held.
        startImage(image, width, height, channels == 4, depth == 16 ? Depth::U16 : Depth::U8);
        pixels.resize(rowBytes);
        for (int y = 0; y < image.height; ++y) {
            png_read_row(h.png, pixels.data(), nullptr);
            growImageRows(image, y + 1);
            storeRow(image, y, pixels.data());
        }
    } else {
        // An interlaced image is complete only after its last pass, so all
        // of it is held at once; the IDAT chunks must be able to expand to
        // it before that memory is taken.
        if (dataBytes / 1032 > idat) throw ImageError(cannotHold(width, height, idat, " bytes of image data"));
        allocateImage(image, width, height, channels == 4, depth == 16 ? Depth::U16 : Depth::U8);
        pixels.resize(rowBytes * image.height);
        rows.resize(image.height);
        for (int y = 0; y < image.height; ++y) rows[y] = pixels.data() + rowBytes * y;
        png_read_image(h.png, rows.data());
        for (int y = 0; y < image.height; ++y) storeRow(image, y, rows[y]);
    }
    png_read_end(h.png, nullptr);
    // The profile and the orientation, as the chunks before the image data
    // give them.
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 profileSize = 0;
    if (png_get_iCCP(h.png, h.info, &name, &compression, &profile, &profileSize) != 0 && profileSize > 0)
        image.icc.assign(profile, profile + profileSize);
    png_bytep exif = nullptr;
    png_uint_32 exifSize = 0;
    if (png_get_eXIf_1(h.png, h.info, &exifSize, &exif) != 0) image.orientation = exifOrientation(exif, exifSize);
    return true;
}

bool writePng(PngContext& ctx, WriteHandles& h, const Image& image, bool wide, std::vector<png_bytep>& rows,
              const std::vector<std::uint8_t>& exif) {
    if (setjmp(png_jmpbuf(h.png))) return false;
    png_set_write_fn(h.png, &ctx, pngWrite, pngFlush);
    png_set_IHDR(h.png, h.info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height),
                 wide ? 16 : 8, image.hasAlpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!image.icc.empty()) {
        // The profile is the input's, passed on as it is: libpng's opinion
        // of it must not cost the user the picture. Old sRGB profiles that
        // libpng calls "known incorrect" are still in wide use (photo
        // editors embed them) and are kept; one libpng cannot take at all
        // is left out with a warning (a benign error) instead of failing
        // the write.
        png_set_option(h.png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
        png_set_benign_errors(h.png, 1);
        png_set_iCCP(h.png, h.info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, image.icc.data(),
                     static_cast<png_uint_32>(image.icc.size()));
    }
    if (!exif.empty())
        png_set_eXIf_1(h.png, h.info, static_cast<png_uint_32>(exif.size()), const_cast<png_bytep>(exif.data()));
    png_write_info(h.png, h.info);
    png_write_image(h.png, rows.data());
    png_write_end(h.png, nullptr);
    return true;
}

}  // namespace

Image decodePng(InputSource& source) {
    png_byte signature[8];
    if (source.readAt(0, signature, 8) != 8 || png_sig_cmp(signature, 0, 8) != 0)
        throw ImageError("it is not a PNG file (no PNG signature)");
    PngContext ctx;
    ctx.source = &source;
    Image image;
    std::vector<std::uint8_t> pixels;
    std::vector<png_bytep> rows;
    ReadHandles h;
    h.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &ctx, pngError, pngWarning);
    if (h.png == nullptr) throw std::bad_alloc();
    h.info = png_create_info_struct(h.png);
    if (h.info == nullptr) throw std::bad_alloc();
    // The core's size limits are checked by allocateImage; libpng's own
    // default caps would refuse some sizes first with a vaguer message.
    png_set_user_limits(h.png, 0x7fffffffL, 0x7fffffffL);
    // The ancillary chunks libpng would keep in memory (text, palettes of
    // suggestions) say nothing the tool uses; they are skipped as they are
    // read, whatever their size. The colour profile (iCCP) and EXIF (eXIf)
    // are kept, to be carried to the output; libpng takes no more than its
    // chunk limit (8 MB) for a profile, decompressed.
    static const png_byte kSkipped[] =
        "bKGD\0cHRM\0gAMA\0hIST\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0sCAL\0sPLT\0sRGB\0tEXt\0tIME\0zTXt";
    png_set_keep_unknown_chunks(h.png, PNG_HANDLE_CHUNK_NEVER, kSkipped, static_cast<int>(sizeof kSkipped / 5));
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    // Only in the fuzz targets' own copy of the readers: random mutations
    // almost never keep a chunk's CRC right, and would not get past it.
    png_set_crc_action(h.png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
#endif
    if (!readPng(ctx, h, image, pixels, rows)) {
        if (std::strcmp(ctx.message, "the file is truncated") == 0) throw ImageError(ctx.message);
        // The image data (IDAT) ends before the image does.
        if (std::strcmp(ctx.message, "Not enough image data") == 0)
            throw ImageError("the file is truncated (not enough image data)");
        throw ImageError(std::string("the file is corrupt (") + ctx.message + ")");
    }
    return image;
}

std::vector<std::uint8_t> encodePng(const Image& image, Depth depth) {
    const bool wide = depth == Depth::U16;
    const int channels = image.hasAlpha ? 4 : 3;
    const std::size_t rowBytes = static_cast<std::size_t>(image.width) * channels * (wide ? 2 : 1);
    std::vector<std::uint8_t> pixels(rowBytes * image.height);
    std::vector<png_bytep> rows(image.height);
    for (int y = 0; y < image.height; ++y) {
        rows[y] = pixels.data() + rowBytes * y;
        packRow(image, y, depth, WordOrder::BigEndian, rows[y]);  // PNG's words are big-endian
    }

    std::vector<std::uint8_t> out;
    PngContext ctx;
    ctx.out = &out;
    WriteHandles h;
    h.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &ctx, pngError, pngWarning);
    if (h.png == nullptr) throw std::bad_alloc();
    h.info = png_create_info_struct(h.png);
    if (h.info == nullptr) throw std::bad_alloc();
    // An eXIf chunk for an orientation other than 1 (the default, which
    // needs none), made here: nothing with a destructor may live where
    // libpng can jump out.
    const std::vector<std::uint8_t> exif = image.orientation >= 2 && image.orientation <= 8
                                               ? exifWithOrientation(image.orientation)
                                               : std::vector<std::uint8_t>();
    if (!writePng(ctx, h, image, wide, rows, exif)) {
        if (std::strcmp(ctx.message, "out of memory") == 0) throw std::bad_alloc();
        throw ImageError(std::string("PNG encoding failed (") + ctx.message + ")");
    }
    return out;
}

}  // namespace orvanel
