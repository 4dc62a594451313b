// TIFF through libtiff, read from an InputSource and written to memory. libtiff reports problems through
// process-wide handlers that print to stderr by default; ours keep the last
// error for the message we give and drop warnings (unknown tags and the
// like, which do not affect the pixels).
#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "image.h"
#include "input_file.h"

namespace orvanel {

namespace {

thread_local char tiffMessage[512];

void tiffError(const char* module, const char* format, va_list args) {
    char text[400];
    std::vsnprintf(text, sizeof text, format, args);
    if (module != nullptr && module[0] != '\0')
        std::snprintf(tiffMessage, sizeof tiffMessage, "%s: %s", module, text);
    else
        std::snprintf(tiffMessage, sizeof tiffMessage, "%s", text);
}

void installHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(tiffError);
        TIFFSetWarningHandler(nullptr);
    });
    tiffMessage[0] = '\0';
}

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

// Decodes the tile at (x, y) of `plane` into `tile`, which grows only as
// far as the tile's data really reaches: a directory may claim a tile of
// any size, and a buffer for all of it is taken only once its first half
// has decoded. The decoded prefixes are whole rows of the tile, as the
// predictors require. False when the data is missing or corrupt.
bool readTile(TIFF* tif, std::vector<std::uint8_t>& tile, std::uint32_t x, std::uint32_t y, std::uint16_t plane,
              tmsize_t tileSize, std::uint64_t fileSize) {
    const tmsize_t rowSize = TIFFTileRowSize(tif);
    if (rowSize <= 0) return false;
    const tmsize_t first = (tmsize_t(1) << 20) / rowSize + 1;
    const ttile_t index = TIFFComputeTile(tif, x, y, 0, plane);
    requireRowData(tif, index, rowSize, fileSize);
    for (tmsize_t rows = first;; rows *= 2) {
        const tmsize_t want = rows < tileSize / rowSize ? rows * rowSize : tileSize;
        if (static_cast<std::size_t>(want) > tile.size()) tile.resize(static_cast<std::size_t>(want));
        if (TIFFReadEncodedTile(tif, index, tile.data(), want) < 0) return false;
        if (want == tileSize) return true;
    }
}

[[noreturn]] void corrupt() { throw ImageError("the file is corrupt or truncated (" + libraryReason("read error") + ")"); }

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

    if (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) throw ImageError(kGreyscaleReason);
    if (photometric == PHOTOMETRIC_PALETTE) throw ImageError("palette (indexed colour) TIFF is not supported; only RGB");
    if (photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG) {
        // libtiff's JPEG codec converts to RGB itself.
        TIFFSetField(h.tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        photometric = PHOTOMETRIC_RGB;
    }
    if (photometric != PHOTOMETRIC_RGB)
        throw ImageError("TIFF photometric interpretation " + std::to_string(photometric) + " is not supported; only RGB");
    if (samples != 3 && samples != 4)
        throw ImageError("TIFF with " + std::to_string(samples) + " samples per pixel is not supported; only RGB or RGBA");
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
            image.icc.assign(static_cast<const std::uint8_t*>(profile), static_cast<const std::uint8_t*>(profile) + size);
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

    if (TIFFIsTiled(h.tif)) {
        std::uint32_t tw = 0, th = 0;
        TIFFGetField(h.tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(h.tif, TIFFTAG_TILELENGTH, &th);
        const tmsize_t tileSize = TIFFTileSize(h.tif);
        if (tw == 0 || th == 0 || tileSize <= 0) corrupt();
        std::vector<std::uint8_t> tile;
        // Tile positions in 64 bits: a tile side near 2^32 must not wrap.
        const std::uint64_t W = width, H = height;
        for (int plane = 0; plane < planes; ++plane)
            for (std::uint64_t ty = 0; ty < H; ty += th) {
                const std::uint64_t yEnd = ty + th < H ? ty + th : H;
                for (std::uint64_t tx = 0; tx < W; tx += tw) {
                    const std::uint64_t xEnd = tx + tw < W ? tx + tw : W;
                    if (!readTile(h.tif, tile, static_cast<std::uint32_t>(tx), static_cast<std::uint32_t>(ty),
                                  static_cast<std::uint16_t>(plane), tileSize, source.size()))
                        corrupt();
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
        if (lineSize <= 0 || static_cast<std::uint64_t>(lineSize) < static_cast<std::uint64_t>(width) * perPixel * bytes)
            corrupt();
        requireRowData(h.tif, 0, lineSize, source.size());
        std::vector<std::uint8_t> line(static_cast<std::size_t>(lineSize));
        for (int plane = 0; plane < planes; ++plane)
            for (std::uint32_t y = 0; y < height; ++y) {
                if (TIFFReadScanline(h.tif, line.data(), y, static_cast<std::uint16_t>(plane)) < 0) corrupt();
                growImageRows(image, static_cast<int>(y) + 1);
                for (std::uint32_t x = 0; x < width; ++x)
                    for (int s = 0; s < perPixel; ++s)
                        put(x, y, separate ? plane : s, line.data() + (static_cast<std::size_t>(x) * perPixel + s) * bytes);
            }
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
    if (!written || tiffMessage[0] != '\0') throw ImageError("TIFF encoding failed (" + libraryReason("write error") + ")");
    return out;
}

}  // namespace orvanel
