#ifndef ORVANEL_CLI_HANDMADE_H
#define ORVANEL_CLI_HANDMADE_H

// Image files built without the tool's writers: PNG chunk by chunk with
// zlib, TIFF with libtiff directly, greyscale JPEG with libjpeg, netpbm
// files by hand. Reading these checks the readers against the formats
// themselves, not against the tool's own writers (which could share a
// mistake with its readers).

#include <tiffio.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// jpeglib.h needs FILE and size_t first.
#include <jpeglib.h>

#include "cli_test_support.h"

namespace clitest {

inline void putBE32(Bytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

inline void pngChunk(Bytes& out, const char* type, const Bytes& data) {
    putBE32(out, static_cast<std::uint32_t>(data.size()));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    putBE32(out, static_cast<std::uint32_t>(crc32(0L, body.data(), static_cast<uInt>(body.size()))));
}

// A PNG of the given IHDR whose rows are `rows` (each one unfiltered row of
// raw samples, big-endian for 16-bit); PLTE and tRNS when given.
inline Bytes makePng(std::uint32_t w, std::uint32_t h, int bitDepth, int colourType, const std::vector<Bytes>& rows,
                     const Bytes& plte = {}, const Bytes& trns = {}) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    putBE32(ihdr, w);
    putBE32(ihdr, h);
    ihdr.push_back(static_cast<std::uint8_t>(bitDepth));
    ihdr.push_back(static_cast<std::uint8_t>(colourType));
    ihdr.push_back(0);
    ihdr.push_back(0);
    ihdr.push_back(0);
    pngChunk(out, "IHDR", ihdr);
    if (!plte.empty()) pngChunk(out, "PLTE", plte);
    if (!trns.empty()) pngChunk(out, "tRNS", trns);
    Bytes raw;
    for (const Bytes& r : rows) {
        raw.push_back(0);  // filter type None
        raw.insert(raw.end(), r.begin(), r.end());
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes z(size);
    if (compress(z.data(), &size, raw.data(), static_cast<uLong>(raw.size())) != Z_OK) throw std::runtime_error("zlib");
    z.resize(size);
    pngChunk(out, "IDAT", z);
    pngChunk(out, "IEND", {});
    return out;
}

// The pattern's rows as raw PNG samples (RGB or RGBA, 8 or 16 bits).
inline std::vector<Bytes> patternPngRows(int w, int h, bool wide, bool alpha) {
    std::vector<Bytes> rows;
    for (int y = 0; y < h; ++y) {
        Bytes r;
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < (alpha ? 4 : 3); ++c) {
                int v = c < 3 ? (wide ? wordAt(x, y, c) : byteAt(x, y, c)) : (wide ? alphaWordAt(x, y) : alphaByteAt(x, y));
                if (wide) r.push_back(static_cast<std::uint8_t>(v >> 8));
                r.push_back(static_cast<std::uint8_t>(v & 0xFF));
            }
        rows.push_back(r);
    }
    return rows;
}

// A TIFF written by libtiff from interleaved samples `values` (spp per
// pixel), stored contiguously or as separate planes, in strips or tiles.
struct TiffLayout {
    std::uint32_t w = 0, h = 0;
    std::uint16_t spp = 3, bits = 8;
    std::uint16_t photometric = PHOTOMETRIC_RGB;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    std::uint16_t compression = COMPRESSION_NONE;
    std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;  // for the fourth sample
    std::uint32_t tile = 0;                        // tile side (a multiple of 16), 0 for strips
    std::uint32_t rowsPerStrip = 2;
};

inline Bytes makeTiff(const std::string& path, const TiffLayout& s, const std::vector<int>& values) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (t == nullptr) throw std::runtime_error("TIFFOpen");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s.w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, s.h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.spp);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.bits);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, s.planar);
    TIFFSetField(t, TIFFTAG_COMPRESSION, s.compression);
    if (s.spp == 4 || s.spp == 2) TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &s.extra);
    const int bytes = s.bits / 8;
    const int planes = s.planar == PLANARCONFIG_SEPARATE ? s.spp : 1;
    const int perPixel = s.planar == PLANARCONFIG_SEPARATE ? 1 : s.spp;
    auto store = [&](std::uint8_t* at, int v) {
        if (bytes == 2) {
            std::uint16_t u = static_cast<std::uint16_t>(v);
            std::memcpy(at, &u, 2);
        } else {
            *at = static_cast<std::uint8_t>(v);
        }
    };
    if (s.tile != 0) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, s.tile);
        TIFFSetField(t, TIFFTAG_TILELENGTH, s.tile);
        std::vector<std::uint8_t> buf(static_cast<std::size_t>(TIFFTileSize(t)));
        for (int plane = 0; plane < planes; ++plane)
            for (std::uint32_t ty = 0; ty < s.h; ty += s.tile)
                for (std::uint32_t tx = 0; tx < s.w; tx += s.tile) {
                    std::fill(buf.begin(), buf.end(), 0);
                    for (std::uint32_t y = ty; y < ty + s.tile && y < s.h; ++y)
                        for (std::uint32_t x = tx; x < tx + s.tile && x < s.w; ++x)
                            for (int k = 0; k < perPixel; ++k) {
                                int sample = planes > 1 ? plane : k;
                                store(buf.data() + (((y - ty) * s.tile + (x - tx)) * perPixel + k) * bytes,
                                      values[(y * s.w + x) * s.spp + sample]);
                            }
                    TIFFWriteTile(t, buf.data(), tx, ty, 0, static_cast<std::uint16_t>(plane));
                }
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, s.rowsPerStrip);
        std::vector<std::uint8_t> line(static_cast<std::size_t>(s.w) * perPixel * bytes);
        for (int plane = 0; plane < planes; ++plane)
            for (std::uint32_t y = 0; y < s.h; ++y) {
                for (std::uint32_t x = 0; x < s.w; ++x)
                    for (int k = 0; k < perPixel; ++k) {
                        int sample = planes > 1 ? plane : k;
                        store(line.data() + (x * perPixel + k) * bytes, values[(y * s.w + x) * s.spp + sample]);
                    }
                TIFFWriteScanline(t, line.data(), y, static_cast<std::uint16_t>(plane));
            }
    }
    TIFFClose(t);
    return readBytes(path);
}

// Rewrites the values of tags in a little-endian TIFF's first directory,
// as a SHORT or a LONG as the entry holds it: headers that claim sizes the
// writer would never produce (tags 256/257 image, 322/323 tile width and
// length).
inline void setTiffTags(Bytes& tiff, std::initializer_list<std::pair<std::uint16_t, std::uint32_t>> tags) {
    if (tiff.size() < 8 || tiff[0] != 'I') throw std::runtime_error("setTiffTags: not a little-endian TIFF");
    std::uint32_t ifd;
    std::memcpy(&ifd, &tiff[4], 4);
    std::uint16_t n;
    std::memcpy(&n, &tiff[ifd], 2);
    for (std::uint16_t e = 0; e < n; ++e) {
        std::uint8_t* entry = &tiff[ifd + 2 + 12u * e];
        std::uint16_t tag, type;
        std::memcpy(&tag, entry, 2);
        std::memcpy(&type, entry + 2, 2);
        for (const auto& t : tags) {
            if (t.first != tag) continue;
            if (type == 3) {
                const std::uint16_t v16 = static_cast<std::uint16_t>(t.second);
                std::memcpy(entry + 8, &v16, 2);
            } else {
                std::memcpy(entry + 8, &t.second, 4);
            }
        }
    }
}

// The pattern's samples, interleaved, for makeTiff.
inline std::vector<int> patternValues(int w, int h, bool wide, bool alpha) {
    std::vector<int> v;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 3; ++c) v.push_back(wide ? wordAt(x, y, c) : byteAt(x, y, c));
            if (alpha) v.push_back(wide ? alphaWordAt(x, y) : alphaByteAt(x, y));
        }
    return v;
}

// A baseline or progressive JPEG of `components` (1 grey, 3 RGB) channels,
// sample(x, y, k) giving each sample.
template <typename Sample>
Bytes makeJpeg(int w, int h, int components, bool progressive, Sample sample) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = components;
    c.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&c);
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    std::vector<unsigned char> row(static_cast<std::size_t>(w) * static_cast<std::size_t>(components));
    while (c.next_scanline < c.image_height) {
        const int y = static_cast<int>(c.next_scanline);
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < components; ++k)
                row[static_cast<std::size_t>(components * x + k)] = static_cast<unsigned char>(sample(x, y, k));
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

// An 8x8 greyscale JPEG.
inline Bytes makeGreyJpeg() {
    return makeJpeg(8, 8, 1, false, [](int x, int y, int) { return 16 * x + y; });
}

// Rewrites the size in a baseline JPEG's frame header (SOF0), as a header
// that claims what the data does not hold.
inline void setJpegSize(Bytes& jpeg, unsigned width, unsigned height) {
    for (std::size_t i = 0; i + 8 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<std::uint8_t>(height & 0xFF);
            jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<std::uint8_t>(width & 0xFF);
            return;
        }
    throw std::runtime_error("setJpegSize: no baseline frame header");
}

inline Bytes ppmHeader(const std::string& header) { return textBytes(header); }

// A P6 file: the header text, then the samples (two bytes each, big-endian,
// when `wide`).
inline Bytes makePpm(const std::string& header, const std::vector<int>& samples, bool wide) {
    Bytes out = textBytes(header);
    for (int v : samples) {
        if (wide) out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    }
    return out;
}

// A PF file whose rows are given top first; they are stored bottom first,
// as the format has it, in the byte order the scale's sign says.
inline Bytes makePfm(int w, int h, const std::vector<float>& topFirst, bool littleEndian) {
    Bytes out = textBytes("PF\n" + std::to_string(w) + " " + std::to_string(h) + (littleEndian ? "\n-1.0\n" : "\n1.0\n"));
    for (int y = h - 1; y >= 0; --y)
        for (int i = 0; i < w * 3; ++i) {
            std::uint32_t u = bitsOf(topFirst[static_cast<std::size_t>(y) * w * 3 + i]);
            for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(u >> (littleEndian ? 8 * b : 24 - 8 * b)));
        }
    return out;
}

}  // namespace clitest

#endif
