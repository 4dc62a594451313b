// TIFF through libtiff, read from an InputSource and written to memory. libtiff reports problems through
// process-wide handlers that print to stderr by default; ours keep the last
// error for the message we give. Warnings are dropped (unknown tags and the
// like, which do not affect the pixels), except while the JPEG data of a
// JPEG-compressed file is decoded: there a warning is libjpeg's report of
// damaged data, which it papers over with made-up pixels, and it refuses
// the file as the JPEG reader refuses a damaged .jpg.
#include <tiffio.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "image.h"
#include "input_file.h"

namespace orvanel {

namespace {

thread_local char tiffMessage[512];
// While JPEG data is decoded: whether warnings count, and the first one.
thread_local bool jpegWatched = false;
thread_local char jpegWarning[512];

void tiffError(const char* module, const char* format, va_list args) {
    char text[400];
    std::vsnprintf(text, sizeof text, format, args);
    if (module != nullptr && module[0] != '\0') std::snprintf(tiffMessage, sizeof tiffMessage, "%s: %s", module, text);
    else std::snprintf(tiffMessage, sizeof tiffMessage, "%s", text);
}

void tiffWarning(const char* module, const char* format, va_list args) {
    if (!jpegWatched || jpegWarning[0] != '\0') return;
    char text[400];
    std::vsnprintf(text, sizeof text, format, args);
    // A last strip whose JPEG image still has the full strip's height:
    // libtiff reads the rows the image has and stops, the pixels intact.
    if (std::strncmp(text, "JPEG strip size exceeds expected dimensions", 43) == 0) return;
    if (module != nullptr && std::strcmp(module, "JPEGLib") != 0 && module[0] != '\0')
        std::snprintf(jpegWarning, sizeof jpegWarning, "%s: %s", module, text);
    else std::snprintf(jpegWarning, sizeof jpegWarning, "%s", text);
}

void installHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(tiffError);
        TIFFSetWarningHandler(tiffWarning);
    });
    tiffMessage[0] = '\0';
    jpegWatched = false;
    jpegWarning[0] = '\0';
}

// Watches for libjpeg's warnings for as long as it lives.
struct JpegWatch {
    explicit JpegWatch(bool on) {
        jpegWatched = on;
        jpegWarning[0] = '\0';
    }
    ~JpegWatch() { jpegWatched = false; }
    JpegWatch(const JpegWatch&) = delete;
    JpegWatch& operator=(const JpegWatch&) = delete;
};

// A file for libtiff's client interface: read from a source, or written to
// a growing buffer. No callback may throw into libtiff.
struct MemoryFile {
    InputSource* source = nullptr;
    std::vector<std::uint8_t>* writeData = nullptr;
    std::uint64_t pos = 0;
    bool outOfMemory = false;

    std::uint64_t size() const { return writeData ? writeData->size() : source->size(); }
};

tmsize_t memRead(thandle_t h, void* buf, tmsize_t n) {
    auto* f = static_cast<MemoryFile*>(h);
    if (n <= 0 || f->pos >= f->size()) return 0;
    std::size_t count;
    if (f->writeData != nullptr) {
        const std::uint64_t avail = f->size() - f->pos;
        count = static_cast<std::size_t>(static_cast<std::uint64_t>(n) < avail ? static_cast<std::uint64_t>(n) : avail);
        std::memcpy(buf, f->writeData->data() + f->pos, count);
    } else {
        count = f->source->readAt(f->pos, buf, static_cast<std::size_t>(n));
    }
    f->pos += count;
    return static_cast<tmsize_t>(count);
}

tmsize_t memWrite(thandle_t h, void* buf, tmsize_t n) {
    auto* f = static_cast<MemoryFile*>(h);
    if (f->writeData == nullptr || n < 0) return -1;
    try {
        const std::uint64_t end = f->pos + static_cast<std::uint64_t>(n);
        if (end > f->writeData->size()) f->writeData->resize(static_cast<std::size_t>(end));
        std::memcpy(f->writeData->data() + f->pos, buf, static_cast<std::size_t>(n));
        f->pos = end;
        return n;
    } catch (...) {
        f->outOfMemory = true;
        return -1;
    }
}

toff_t memSeek(thandle_t h, toff_t offset, int whence) {
    auto* f = static_cast<MemoryFile*>(h);
    std::uint64_t base = whence == SEEK_CUR ? f->pos : whence == SEEK_END ? f->size() : 0;
    f->pos = base + offset;
    return f->pos;
}

int memClose(thandle_t) { return 0; }
toff_t memSize(thandle_t h) { return static_cast<MemoryFile*>(h)->size(); }
int memMap(thandle_t, void**, toff_t*) { return 0; }
void memUnmap(thandle_t, void*, toff_t) {}

struct TiffHandle {
    TIFF* tif = nullptr;
    ~TiffHandle() {
        if (tif != nullptr) TIFFClose(tif);
    }
};

std::string libraryReason(const char* fallback) {
    return tiffMessage[0] != '\0' ? std::string(tiffMessage) : std::string(fallback);
}

// More than any of libtiff's codecs expands a byte of data to (deflate
// 1032, LZW some 2700, PackBits 64).
const std::uint64_t kMostExpansion = 4096;

// Before a buffer is taken for a row of `rowBytes` (a directory may claim
// rows of any width), the strip's or tile's data must be able to hold it:
// its byte count, and no more than the file has. Rows of a megabyte or less
// cost too little to ask.
void requireRowData(TIFF* tif, std::uint32_t strile, tmsize_t rowBytes, std::uint64_t fileSize) {
    if (rowBytes <= (tmsize_t(1) << 20)) return;
    std::uint64_t data = TIFFGetStrileByteCount(tif, strile);
    if (data > fileSize) data = fileSize;
    if (static_cast<std::uint64_t>(rowBytes) / kMostExpansion > data)
        throw ImageError("the file is corrupt (a row of " + std::to_string(rowBytes) + " bytes from " +
                         std::to_string(data) + " bytes of data)");
}

// Decodes the rows [0, rowsWanted) of the tile at (x, y) of `plane` into
// `tile`, which grows only as far as the tile's data really reaches: a
// directory may claim a tile of any size, and a buffer for all the rows
// wanted is taken only once their first half has decoded. The decoded
// prefixes are whole rows of the tile, as the predictors require; rows
// below the image's edge are never decoded. False when the data is missing
// or corrupt.
bool readTile(TIFF* tif, std::vector<std::uint8_t>& tile, ttile_t index, tmsize_t rowSize, tmsize_t tileSize,
              std::uint64_t rowsWanted) {
    const tmsize_t first = (tmsize_t(1) << 20) / rowSize + 1;
    const tmsize_t need = static_cast<std::uint64_t>(tileSize / rowSize) < rowsWanted
                              ? tileSize
                              : static_cast<tmsize_t>(rowsWanted) * rowSize;
    for (tmsize_t rows = first;; rows *= 2) {
        const tmsize_t want = rows < need / rowSize ? rows * rowSize : need;
        if (static_cast<std::size_t>(want) > tile.size()) tile.resize(static_cast<std::size_t>(want));
        if (TIFFReadEncodedTile(tif, index, tile.data(), want) < 0) return false;
        if (want == need) return true;
    }
}

// Reads a strip's or tile's bytes in order, never past its byte count or
// the end of the file, a few kilobytes from the source at a time (headers
// are read a byte or two at a time).
class StrileBytes {
public:
    StrileBytes(InputSource& source, std::uint64_t offset, std::uint64_t count) : source_(source), pos_(offset) {
        const std::uint64_t size = source.size();
        end_ = offset >= size ? offset : (count < size - offset ? offset + count : size);
    }
    bool read(std::uint8_t* out, std::size_t n) {
        while (n > 0) {
            if (at_ == have_ && !fill()) return false;
            const std::size_t k = n < have_ - at_ ? n : have_ - at_;
            std::memcpy(out, buffer_ + at_, k);
            at_ += k;
            out += k;
            n -= k;
        }
        return true;
    }
    bool skip(std::uint64_t n) {
        if (n <= have_ - at_) {
            at_ += static_cast<std::size_t>(n);
            return true;
        }
        n -= have_ - at_;
        at_ = have_ = 0;
        if (n > end_ - pos_) return false;
        pos_ += n;
        return true;
    }

private:
    bool fill() {
        if (pos_ >= end_) return false;
        const std::size_t want = end_ - pos_ < sizeof buffer_ ? static_cast<std::size_t>(end_ - pos_) : sizeof buffer_;
        const std::size_t got = source_.readAt(pos_, buffer_, want);
        if (got == 0) return false;
        pos_ += got;
        at_ = 0;
        have_ = got;
        return true;
    }

    InputSource& source_;
    std::uint64_t pos_, end_;  // the next byte to fetch, and the end
    std::uint8_t buffer_[4096];
    std::size_t at_ = 0, have_ = 0;
};

// What a strip's or tile's JPEG headers say, up to its first scan.
struct JpegFrame {
    std::uint8_t marker = 0;  // the SOFn marker's code
    unsigned precision = 0, width = 0, height = 0, components = 0;
    unsigned h[4] = {}, v[4] = {};  // sampling factors of the first four components
    unsigned scanComponents = 0;    // components in the first scan
};

// The headers of the JPEG image in `in`, from its SOI marker to its first
// SOS; false when they are damaged or end first.
bool readJpegHeaders(StrileBytes& in, JpegFrame& f) {
    std::uint8_t b[6];
    if (!in.read(b, 2) || b[0] != 0xFF || b[1] != 0xD8) return false;
    for (;;) {
        std::uint8_t m = 0;
        if (!in.read(&m, 1) || m != 0xFF) return false;
        do {
            if (!in.read(&m, 1)) return false;
        } while (m == 0xFF);
        if (m == 0x00 || m == 0x01 || m == 0xD8 || m == 0xD9 || (m >= 0xD0 && m <= 0xD7)) return false;
        if (!in.read(b, 2)) return false;
        const unsigned length = static_cast<unsigned>(b[0]) << 8 | b[1];
        if (length < 2) return false;
        const bool frame = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (frame) {
            if (f.marker != 0 || length < 8 || !in.read(b, 6)) return false;
            f.marker = m;
            f.precision = b[0];
            f.height = static_cast<unsigned>(b[1]) << 8 | b[2];
            f.width = static_cast<unsigned>(b[3]) << 8 | b[4];
            f.components = b[5];
            if (length != 8 + 3 * f.components) return false;
            for (unsigned c = 0; c < f.components; ++c) {
                if (!in.read(b, 3)) return false;
                if (c < 4) {
                    f.h[c] = b[1] >> 4;
                    f.v[c] = b[1] & 15u;
                }
            }
        } else if (m == 0xDA) {
            if (f.marker == 0 || length < 3 || !in.read(b, 1)) return false;
            f.scanComponents = b[0];
            return true;
        } else if (!in.skip(length - 2)) {
            return false;
        }
    }
}

// JPEG inside TIFF (compression 7): every strip or tile is a JPEG image of
// its own (its tables may sit in the JPEGTables tag), which libtiff hands to
// libjpeg without looking at what it holds. So before a strip or tile is
// decoded, its headers are held to what the JPEG reader would ask of them:
//
// - It is baseline: one sequential, Huffman-coded scan of every component.
//   libtiff reads through libjpeg's scanline interface, which hides the
//   scans: a progressive or multi-scan image cut at the end of a scan (an
//   end marker after it) decodes without a warning to a blurred or
//   discoloured picture, libjpeg takes coefficients for all of it before
//   the first row, and arithmetic decoding goes on with zeros where the
//   data stops. TIFF writers produce baseline JPEG only.
// - Its size is the strip's or tile's (a last strip's may keep a full
//   strip's height, as some writers leave it; its extra rows are not read).
// - Its data can hold the rows to be decoded: Huffman coding takes at least
//   two bits for every 8x8 block (a DC code and an end-of-block code, a bit
//   or more each), so a small strip that claims a huge image is refused
//   before memory is taken for rows that would be made up.
//
// Damage inside the data is libjpeg's to find; see tiffWarning.
void checkJpegStrile(TIFF* tif, InputSource& source, std::uint32_t strile, bool tiled, unsigned components,
                     std::uint32_t width, std::uint32_t height, std::uint32_t tallest, std::uint32_t rows) {
    const std::string where = std::string(tiled ? "tile " : "strip ") + std::to_string(strile);
    const std::uint64_t offset = TIFFGetStrileOffset(tif, strile);
    const std::uint64_t count = TIFFGetStrileByteCount(tif, strile);
    StrileBytes in(source, offset, count);
    JpegFrame f;
    if (!readJpegHeaders(in, f))
        throw ImageError("the file is corrupt or truncated (" + where + " does not hold a whole JPEG header)");
    const char* kind = nullptr;
    switch (f.marker) {
        case 0xC0:
        case 0xC1:
            break;
        case 0xC2:
            kind = "a progressive JPEG";
            break;
        case 0xC9:
            kind = "an arithmetic-coded JPEG";
            break;
        case 0xCA:
            kind = "a progressive, arithmetic-coded JPEG";
            break;
        case 0xC3:
        case 0xC7:
        case 0xCB:
        case 0xCF:
            kind = "a lossless JPEG";
            break;
        default:
            kind = "a hierarchical JPEG";
            break;
    }
    if (kind == nullptr && f.scanComponents != f.components) kind = "a JPEG in several scans";
    if (kind != nullptr)
        throw ImageError("TIFF " + where + " holds " + kind +
                         "; JPEG inside TIFF is read in its baseline form only (one sequential, Huffman-coded scan)");
    if (f.precision != 8 || f.components != components)
        throw ImageError("the file is corrupt (" + where + " holds a " + std::to_string(f.precision) + "-bit JPEG of " +
                         std::to_string(f.components) + " components where an 8-bit one of " +
                         std::to_string(components) + " is expected)");
    if (f.width != width || f.height < height || f.height > tallest)
        throw ImageError("the file is corrupt (" + where + " holds a " + std::to_string(f.width) + "x" +
                         std::to_string(f.height) + " JPEG image where " + std::to_string(width) + "x" +
                         std::to_string(height) + " is expected)");
    unsigned hMax = 0, vMax = 0;
    for (unsigned c = 0; c < components; ++c) {
        if (f.h[c] < 1 || f.h[c] > 4 || f.v[c] < 1 || f.v[c] > 4)
            throw ImageError("the file is corrupt (" + where + " holds a JPEG with bad sampling factors)");
        hMax = f.h[c] > hMax ? f.h[c] : hMax;
        vMax = f.v[c] > vMax ? f.v[c] : vMax;
    }
    std::uint64_t blocks = 0;
    for (unsigned c = 0; c < components; ++c) {
        const std::uint64_t w = (static_cast<std::uint64_t>(f.width) * f.h[c] + hMax - 1) / hMax;
        const std::uint64_t h = (static_cast<std::uint64_t>(rows) * f.v[c] + vMax - 1) / vMax;
        blocks += ((w + 7) / 8) * ((h + 7) / 8);
    }
    const std::uint64_t size = source.size();
    const std::uint64_t data = offset >= size ? 0 : count < size - offset ? count : size - offset;
    if (blocks / 4 > data)
        throw ImageError("the file is truncated (" + where + " holds a " + std::to_string(f.width) + "x" +
                         std::to_string(f.height) + " JPEG image in " + std::to_string(data) +
                         " bytes, too few for its " + std::to_string(blocks) + " blocks of 8x8 samples)");
}

// The first warning libjpeg gave since the watch began, as a refusal.
void refuseOnJpegWarning(std::uint32_t strile, bool tiled) {
    if (jpegWarning[0] == '\0') return;
    throw ImageError(std::string("the file is corrupt or truncated (JPEG data of ") + (tiled ? "tile " : "strip ") +
                     std::to_string(strile) + ": " + jpegWarning + ")");
}

[[noreturn]] void corrupt() {
    throw ImageError("the file is corrupt or truncated (" + libraryReason("read error") + ")");
}

}  // namespace

Image decodeTiff(InputSource& source) {
    std::uint8_t data[4];
    const bool whole = source.readAt(0, data, 4) == 4;
    const bool little = whole && data[0] == 'I' && data[1] == 'I' && (data[2] == 42 || data[2] == 43) && data[3] == 0;
    const bool big = whole && data[0] == 'M' && data[1] == 'M' && data[2] == 0 && (data[3] == 42 || data[3] == 43);
    if (!little && !big) throw ImageError("it is not a TIFF file (no TIFF signature)");
    installHandlers();
    MemoryFile file;
    file.source = &source;
    TiffHandle h;
    // "m": never map the file (memMap declines anyway).
    h.tif = TIFFClientOpen("image", "rm", &file, memRead, memWrite, memSeek, memClose, memSize, memMap, memUnmap);
    if (h.tif == nullptr) throw ImageError("the file is corrupt or truncated (" + libraryReason("cannot open") + ")");

    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 1, samples = 1, photometric = 0, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetField(h.tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(h.tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(h.tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(h.tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(h.tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(h.tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(h.tif, TIFFTAG_COMPRESSION, &compression);
    if (!TIFFGetField(h.tif, TIFFTAG_PHOTOMETRIC, &photometric))
        photometric = samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;

    // Old-style JPEG (compression 6) left the layout of its data to each
    // writer; libtiff reads it by guesswork that cannot tell a damaged file
    // from one of the many layouts, so it is refused rather than made up.
    if (compression == COMPRESSION_OJPEG)
        throw ImageError(
            "old-style JPEG compression in TIFF (compression 6) is not supported; saved again with "
            "the current JPEG compression (7) or a lossless one, the image can be read");
    if (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE)
        throw ImageError(kGreyscaleReason);
    if (photometric == PHOTOMETRIC_PALETTE)
        throw ImageError("palette (indexed colour) TIFF is not supported; only RGB");
    if (photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG && planar == PLANARCONFIG_CONTIG) {
        // libtiff's JPEG codec converts to RGB itself.
        TIFFSetField(h.tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        photometric = PHOTOMETRIC_RGB;
    }
    if (photometric != PHOTOMETRIC_RGB)
        throw ImageError("TIFF photometric interpretation " + std::to_string(photometric) +
                         " is not supported; only RGB");
    if (samples != 3 && samples != 4)
        throw ImageError("TIFF with " + std::to_string(samples) +
                         " samples per pixel is not supported; only RGB or RGBA");
    if (format == SAMPLEFORMAT_INT) throw ImageError("TIFF signed samples are not supported; only unsigned integers");
    if (format != SAMPLEFORMAT_UINT) throw ImageError("TIFF with non-integer samples is not supported");
    if (bits != 8 && bits != 16)
        throw ImageError("TIFF with " + std::to_string(bits) + "-bit samples is not supported; only 8 or 16 bits");
    checkDimensions(width, height);

    bool associated = false;
    if (samples == 4) {
        std::uint16_t count = 0;
        std::uint16_t* kinds = nullptr;
        if (TIFFGetField(h.tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) && count >= 1)
            associated = kinds[0] == EXTRASAMPLE_ASSOCALPHA;
    }

    // Rows are made as strips and tiles are decoded: a directory may claim
    // a size that the file's data cannot hold.
    Image image;
    {
        std::uint32_t size = 0;
        void* profile = nullptr;
        if (TIFFGetField(h.tif, TIFFTAG_ICCPROFILE, &size, &profile) && profile != nullptr && size > 0)
            image.icc.assign(static_cast<const std::uint8_t*>(profile),
                             static_cast<const std::uint8_t*>(profile) + size);
        std::uint16_t orientation = 0;
        if (TIFFGetField(h.tif, TIFFTAG_ORIENTATION, &orientation) && orientation >= 1 && orientation <= 8)
            image.orientation = orientation;
    }
    startImage(image, width, height, samples == 4, bits == 16 ? Depth::U16 : Depth::U8);
    image.alphaAssociated = associated;
    const bool separate = planar == PLANARCONFIG_SEPARATE;
    const int bytes = bits / 8;
    // One sample of channel c at (x, y), raw from the file's buffer.
    auto put = [&](std::uint32_t x, std::uint32_t y, int c, const std::uint8_t* p) {
        float v;
        if (bytes == 2) {
            std::uint16_t w;
            std::memcpy(&w, p, 2);  // libtiff has swapped it to host order
            v = fromWord(w);
        } else {
            v = static_cast<float>(*p);
        }
        const std::size_t px = static_cast<std::size_t>(y) * width + x;
        if (c < 3) image.rgb[px * 3 + c] = v;
        else image.alpha[px] = v;
    };
    const int planes = separate ? samples : 1;
    const int perPixel = separate ? 1 : samples;
    const bool jpeg = compression == COMPRESSION_JPEG;
    const unsigned jpegComponents = separate ? 1u : samples;
    const JpegWatch watch(jpeg);

    if (TIFFIsTiled(h.tif)) {
        std::uint32_t tw = 0, th = 0;
        TIFFGetField(h.tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(h.tif, TIFFTAG_TILELENGTH, &th);
        const tmsize_t tileSize = TIFFTileSize(h.tif);
        const tmsize_t rowSize = TIFFTileRowSize(h.tif);
        if (tw == 0 || th == 0 || tileSize <= 0 || rowSize <= 0) corrupt();
        // A tile is decoded down to the image's last row (or its own), and
        // across its whole width: tiles far wider than the image, or taller
        // than a narrow image is high, cost out of proportion to the pixels
        // they can hold. Such tiles are read while decoding one takes no
        // more than the image's own samples do (or a few megabytes).
        const std::uint64_t imageCost = image.pixelCount() * static_cast<std::uint64_t>(samples) * sizeof(float);
        std::vector<std::uint8_t> tile;
        // Tile positions in 64 bits: a tile side near 2^32 must not wrap.
        const std::uint64_t W = width, H = height;
        for (int plane = 0; plane < planes; ++plane)
            for (std::uint64_t ty = 0; ty < H; ty += th) {
                const std::uint64_t yEnd = ty + th < H ? ty + th : H;
                for (std::uint64_t tx = 0; tx < W; tx += tw) {
                    const std::uint64_t xEnd = tx + tw < W ? tx + tw : W;
                    const std::uint32_t index =
                        TIFFComputeTile(h.tif, static_cast<std::uint32_t>(tx), static_cast<std::uint32_t>(ty), 0,
                                        static_cast<std::uint16_t>(plane));
                    requireRowData(h.tif, index, rowSize, source.size());
                    // (In 64 bits a row of 2^35 bytes times 2^30 rows wraps.)
                    const std::uint64_t row = static_cast<std::uint64_t>(rowSize), rows = yEnd - ty;
                    const std::uint64_t tileCost = row > UINT64_MAX / rows ? UINT64_MAX : row * rows;
                    if (tileCost > (std::uint64_t(16) << 20) && tileCost > imageCost) {
                        const std::string cost =
                            tileCost == UINT64_MAX ? std::string("more than 2^64") : std::to_string(tileCost);
                        throw ImageError("TIFF tiles of " + std::to_string(tw) + "x" + std::to_string(th) + " for a " +
                                         std::to_string(width) + "x" + std::to_string(height) +
                                         " image are not supported: decoding one takes " + cost +
                                         " bytes, more than the whole image");
                    }
                    if (jpeg)
                        checkJpegStrile(h.tif, source, index, true, jpegComponents, tw, th, th,
                                        static_cast<std::uint32_t>(yEnd - ty));
                    if (!readTile(h.tif, tile, index, rowSize, tileSize, yEnd - ty)) corrupt();
                    refuseOnJpegWarning(index, true);
                    growImageRows(image, static_cast<int>(yEnd));
                    for (std::uint64_t y = ty; y < yEnd; ++y)
                        for (std::uint64_t x = tx; x < xEnd; ++x)
                            for (int s = 0; s < perPixel; ++s) {
                                const std::uint64_t at = (((y - ty) * tw + (x - tx)) * perPixel + s) * bytes;
                                if (at + bytes > tile.size()) corrupt();
                                put(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), separate ? plane : s,
                                    tile.data() + at);
                            }
                }
            }
    } else {
        const tmsize_t lineSize = TIFFScanlineSize(h.tif);
        if (lineSize <= 0 ||
            static_cast<std::uint64_t>(lineSize) < static_cast<std::uint64_t>(width) * perPixel * bytes)
            corrupt();
        requireRowData(h.tif, 0, lineSize, source.size());
        std::vector<std::uint8_t> line(static_cast<std::size_t>(lineSize));
        std::uint32_t rowsPerStrip = height;
        TIFFGetFieldDefaulted(h.tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
        if (rowsPerStrip == 0) corrupt();
        std::uint32_t strip = 0;
        for (int plane = 0; plane < planes; ++plane)
            for (std::uint32_t y = 0; y < height; ++y) {
                if (jpeg && y % rowsPerStrip == 0) {
                    strip = TIFFComputeStrip(h.tif, y, static_cast<std::uint16_t>(plane));
                    const std::uint32_t rows = height - y < rowsPerStrip ? height - y : rowsPerStrip;
                    checkJpegStrile(h.tif, source, strip, false, jpegComponents, width, rows, rowsPerStrip, rows);
                }
                if (TIFFReadScanline(h.tif, line.data(), y, static_cast<std::uint16_t>(plane)) < 0) corrupt();
                refuseOnJpegWarning(strip, false);
                growImageRows(image, static_cast<int>(y) + 1);
                for (std::uint32_t x = 0; x < width; ++x)
                    for (int s = 0; s < perPixel; ++s)
                        put(x, y, separate ? plane : s,
                            line.data() + (static_cast<std::size_t>(x) * perPixel + s) * bytes);
            }
    }
    // Pages after the first are not read (a processed photo is one
    // picture), but the user is told that they were there.
    if (!TIFFLastDirectory(h.tif)) {
        const tdir_t pages = TIFFNumberOfDirectories(h.tif);
        image.warnings.push_back(pages > 1 ? "only the first of its " + std::to_string(pages) + " pages was read"
                                           : std::string("only the first page was read; the file links to more"));
    }
    return image;
}

std::vector<std::uint8_t> encodeTiff(const Image& image, Depth depth) {
    installHandlers();
    const bool wide = depth == Depth::U16;
    const int samples = image.hasAlpha ? 4 : 3;
    std::vector<std::uint8_t> out;
    MemoryFile file;
    file.writeData = &out;
    TiffHandle h;
    h.tif = TIFFClientOpen("image", "wm", &file, memRead, memWrite, memSeek, memClose, memSize, memMap, memUnmap);
    if (h.tif == nullptr) {
        if (file.outOfMemory) throw std::bad_alloc();
        throw ImageError("TIFF encoding failed (" + libraryReason("cannot create") + ")");
    }
    TIFFSetField(h.tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(image.width));
    TIFFSetField(h.tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(image.height));
    TIFFSetField(h.tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(samples));
    TIFFSetField(h.tif, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(wide ? 16 : 8));
    TIFFSetField(h.tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    TIFFSetField(h.tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(h.tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(h.tif, TIFFTAG_ORIENTATION,
                 static_cast<std::uint16_t>(image.orientation >= 1 && image.orientation <= 8 ? image.orientation
                                                                                             : ORIENTATION_TOPLEFT));
    if (!image.icc.empty())
        TIFFSetField(h.tif, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(image.icc.size()), image.icc.data());
    TIFFSetField(h.tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    if (image.hasAlpha) {
        std::uint16_t kind = image.alphaAssociated ? EXTRASAMPLE_ASSOCALPHA : EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(h.tif, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    TIFFSetField(h.tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(h.tif, 0));

    std::vector<std::uint8_t> line(static_cast<std::size_t>(image.width) * samples * (wide ? 2 : 1));
    for (int y = 0; y < image.height; ++y) {
        packRow(image, y, depth, WordOrder::Host, line.data());  // host order; libtiff records it
        if (TIFFWriteScanline(h.tif, line.data(), static_cast<std::uint32_t>(y), 0) < 0) break;
    }
    const bool written = tiffMessage[0] == '\0' && TIFFFlush(h.tif) == 1;
    TIFFClose(h.tif);
    h.tif = nullptr;
    if (file.outOfMemory) throw std::bad_alloc();
    if (!written || tiffMessage[0] != '\0')
        throw ImageError("TIFF encoding failed (" + libraryReason("write error") + ")");
    return out;
}

}  // namespace orvanel
