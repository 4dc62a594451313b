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

inline Bytes deflated(const Bytes& raw) {
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes z(size);
    if (compress(z.data(), &size, raw.data(), static_cast<uLong>(raw.size())) != Z_OK) throw std::runtime_error("zlib");
    z.resize(size);
    return z;
}

// A PNG signature and IHDR followed by the given chunks as they are (the
// caller adds IDAT and IEND, or leaves them out): files whose header claims
// what their chunks do not hold.
inline Bytes makePngChunks(std::uint32_t w, std::uint32_t h, int bitDepth, int colourType, bool interlaced,
                           const std::vector<std::pair<std::string, Bytes>>& chunks) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    putBE32(ihdr, w);
    putBE32(ihdr, h);
    ihdr.push_back(static_cast<std::uint8_t>(bitDepth));
    ihdr.push_back(static_cast<std::uint8_t>(colourType));
    ihdr.push_back(0);
    ihdr.push_back(0);
    ihdr.push_back(interlaced ? 1 : 0);
    pngChunk(out, "IHDR", ihdr);
    for (const auto& c : chunks) pngChunk(out, c.first.c_str(), c.second);
    return out;
}

// A PNG of the given IHDR whose rows are `rows` (each one unfiltered row of
// raw samples, big-endian for 16-bit); PLTE and tRNS when given.
inline Bytes makePng(std::uint32_t w, std::uint32_t h, int bitDepth, int colourType, const std::vector<Bytes>& rows,
                     const Bytes& plte = {}, const Bytes& trns = {}) {
    Bytes raw;
    for (const Bytes& r : rows) {
        raw.push_back(0);  // filter type None
        raw.insert(raw.end(), r.begin(), r.end());
    }
    std::vector<std::pair<std::string, Bytes>> chunks;
    if (!plte.empty()) chunks.push_back({"PLTE", plte});
    if (!trns.empty()) chunks.push_back({"tRNS", trns});
    chunks.push_back({"IDAT", deflated(raw)});
    chunks.push_back({"IEND", {}});
    return makePngChunks(w, h, bitDepth, colourType, false, chunks);
}

// The same rows as an Adam7-interlaced PNG: the seven passes' pixels, each
// pass's rows unfiltered, in one deflate stream.
inline Bytes makeInterlacedPng(std::uint32_t w, std::uint32_t h, int bitDepth, int colourType,
                               const std::vector<Bytes>& rows) {
    static const int x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1};
    static const int dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
    const std::size_t pixelBytes = rows.empty() ? 0 : rows[0].size() / w;
    Bytes raw;
    for (int p = 0; p < 7; ++p) {
        if (static_cast<std::uint32_t>(x0[p]) >= w) continue;  // an empty pass has no rows at all
        for (std::uint32_t y = y0[p]; y < h; y += dy[p]) {
            raw.push_back(0);
            for (std::uint32_t x = x0[p]; x < w; x += dx[p])
                raw.insert(raw.end(), rows[y].begin() + x * pixelBytes, rows[y].begin() + (x + 1) * pixelBytes);
        }
    }
    return makePngChunks(w, h, bitDepth, colourType, true, {{"IDAT", deflated(raw)}, {"IEND", {}}});
}

// The pattern's rows as raw PNG samples (RGB or RGBA, 8 or 16 bits).
inline std::vector<Bytes> patternPngRows(int w, int h, bool wide, bool alpha) {
    std::vector<Bytes> rows;
    for (int y = 0; y < h; ++y) {
        Bytes r;
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < (alpha ? 4 : 3); ++c) {
                int v =
                    c < 3 ? (wide ? wordAt(x, y, c) : byteAt(x, y, c)) : (wide ? alphaWordAt(x, y) : alphaByteAt(x, y));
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
    std::uint16_t sampleFormat = SAMPLEFORMAT_UINT;
    Bytes icc;                      // an ICC profile (tag 34675), when not empty
    std::uint16_t orientation = 0;  // tag 274, when not 0
    char byteOrder = 0;             // 'l' little-endian (II), 'b' big-endian (MM), 0 the host's
    bool append = false;            // add a page to the file at the path, instead of a new file
};

inline Bytes makeTiff(const std::string& path, const TiffLayout& s, const std::vector<int>& values) {
    const char mode[3] = {s.append ? 'a' : 'w', s.byteOrder, '\0'};
    TIFF* t = TIFFOpen(path.c_str(), mode);
    if (t == nullptr) throw std::runtime_error("TIFFOpen");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s.w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, s.h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.spp);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.bits);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, s.planar);
    TIFFSetField(t, TIFFTAG_COMPRESSION, s.compression);
    // YCbCr JPEG from RGB samples: libjpeg converts and subsamples.
    if (s.compression == COMPRESSION_JPEG && s.photometric == PHOTOMETRIC_YCBCR)
        TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    if (s.sampleFormat != SAMPLEFORMAT_UINT) TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, s.sampleFormat);
    if (!s.icc.empty()) TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(s.icc.size()), s.icc.data());
    if (s.orientation != 0) TIFFSetField(t, TIFFTAG_ORIENTATION, s.orientation);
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

// Rewrites the values of tags in a TIFF's first directory, in the file's
// byte order, as a SHORT or a LONG as the entry holds it (a SHORT entry
// becomes a LONG for a value beyond 16 bits): headers that claim sizes the
// writer would never produce (tags 256/257 image, 322/323 tile width and
// length).
inline void setTiffTags(Bytes& tiff, std::initializer_list<std::pair<std::uint16_t, std::uint32_t>> tags) {
    if (tiff.size() < 8 || tiff[0] != tiff[1] || (tiff[0] != 'I' && tiff[0] != 'M'))
        throw std::runtime_error("setTiffTags: not a TIFF");
    const bool little = tiff[0] == 'I';
    auto get = [&](std::size_t at, int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) v |= std::uint32_t(tiff.at(at + i)) << 8 * (little ? i : n - 1 - i);
        return v;
    };
    auto put = [&](std::size_t at, int n, std::uint32_t v) {
        for (int i = 0; i < n; ++i) tiff.at(at + i) = static_cast<std::uint8_t>(v >> 8 * (little ? i : n - 1 - i));
    };
    const std::uint32_t ifd = get(4, 4);
    const std::uint32_t n = get(ifd, 2);
    for (std::uint32_t e = 0; e < n; ++e) {
        const std::size_t entry = ifd + 2 + 12u * e;
        const std::uint32_t tag = get(entry, 2), type = get(entry + 2, 2);
        for (const auto& t : tags) {
            if (t.first != tag) continue;
            // A SHORT sits in the first two bytes of the value field.
            if (type == 3 && t.second <= 0xFFFF) {
                put(entry + 8, 2, t.second);
            } else {
                if (type == 3) put(entry + 2, 2, 4);
                put(entry + 8, 4, t.second);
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
// sample(x, y, k) giving each sample; Huffman-coded with 4:2:0 chroma by
// default, arithmetic-coded and with full-resolution chroma when asked.
struct JpegCoding {
    bool arithmetic = false;
    bool fullChroma = false;
    bool restarts = false;  // a restart marker after every MCU row
    int quality = 75;
    std::vector<jpeg_scan_info> scans;  // a scan script of one's own, when not empty
};

// A sequential scan script with a scan for each of the components, in
// order or last first.
inline std::vector<jpeg_scan_info> scanPerComponent(int components, bool lastFirst = false) {
    std::vector<jpeg_scan_info> scans(static_cast<std::size_t>(components));
    for (int k = 0; k < components; ++k) {
        jpeg_scan_info& s = scans[static_cast<std::size_t>(k)];
        s.comps_in_scan = 1;
        s.component_index[0] = lastFirst ? components - 1 - k : k;
        s.Ss = 0;
        s.Se = 63;
        s.Ah = s.Al = 0;
    }
    return scans;
}

// A legal progressive script for three components of exactly `total`
// scans (190 to 2647): the DC terms in one scan, then every AC coefficient
// of every component in a band of its own, sent a bit or more at a time
// (each band's first scan, then a refinement scan per further bit).
inline std::vector<jpeg_scan_info> progressionOfScans(int total) {
    const int bands = 3 * 63, extra = total - 1 - bands;
    if (extra < 0 || extra > bands * 13) throw std::runtime_error("progressionOfScans: no such script");
    std::vector<jpeg_scan_info> scans;
    jpeg_scan_info dc = {};
    dc.comps_in_scan = 3;
    for (int k = 0; k < 3; ++k) dc.component_index[k] = k;
    scans.push_back(dc);
    for (int b = 0; b < bands; ++b) {
        const int bits = extra / bands + (b < extra % bands ? 1 : 0);  // refinements after the first
        jpeg_scan_info s = {};
        s.comps_in_scan = 1;
        s.component_index[0] = b / 63;
        s.Ss = s.Se = 1 + b % 63;
        s.Ah = 0;
        s.Al = bits;
        scans.push_back(s);
        for (int al = bits - 1; al >= 0; --al) {
            s.Ah = al + 1;
            s.Al = al;
            scans.push_back(s);
        }
    }
    return scans;
}

template <typename Sample>
Bytes makeJpeg(int w, int h, int components, bool progressive, Sample sample, JpegCoding coding = {}) {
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
    jpeg_set_quality(&c, coding.quality, TRUE);
    if (coding.fullChroma)
        for (int i = 0; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    if (progressive) jpeg_simple_progression(&c);
    c.arith_code = coding.arithmetic ? TRUE : FALSE;
    if (coding.restarts) c.restart_in_rows = 1;
    if (!coding.scans.empty()) {
        c.scan_info = coding.scans.data();
        c.num_scans = static_cast<int>(coding.scans.size());
    }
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

// Rewrites the size in a JPEG's frame header (any SOFn: baseline,
// progressive, arithmetic-coded), as a header that claims what the data
// does not hold.
inline void setJpegSize(Bytes& jpeg, unsigned width, unsigned height) {
    auto isFrame = [](std::uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; };
    for (std::size_t i = 0; i + 8 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && isFrame(jpeg[i + 1])) {
            jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<std::uint8_t>(height & 0xFF);
            jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<std::uint8_t>(width & 0xFF);
            return;
        }
    throw std::runtime_error("setJpegSize: no frame header");
}

// The first `keep` bytes of a file, and then the end marker a careless
// copy or a cut transfer might still add.
inline Bytes cutJpeg(const Bytes& jpeg, std::size_t keep, bool endMarker = true) {
    Bytes out(jpeg.begin(), jpeg.begin() + static_cast<long>(keep));
    if (endMarker) {
        out.push_back(0xFF);
        out.push_back(0xD9);
    }
    return out;
}

// Where each scan of a JPEG starts (its SOS marker), in file order.
inline std::vector<std::size_t> jpegScanStarts(const Bytes& jpeg) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 2; i + 3 < jpeg.size();) {
        if (jpeg[i] != 0xFF) {
            ++i;
            continue;
        }
        const std::uint8_t m = jpeg[i + 1];
        if (m == 0x00 || m == 0xFF || (m >= 0xD0 && m <= 0xD7)) {  // stuffing, fill, restarts
            ++i;
            continue;
        }
        if (m == 0xD9) break;
        if (m == 0xDA) starts.push_back(i);
        // Past the marker's segment; a scan's coded data is then stepped
        // through byte by byte, to the next marker.
        i += 2 + (jpeg[i + 2] << 8 | jpeg[i + 3]);
    }
    return starts;
}

// A photo-like RGB sample: smooth shading, fine texture and edges, so that
// every scan of a JPEG carries data down to the last block.
inline int photoSample(int x, int y, int k) {
    const int shade = (x * 3 + y * 2 + k * 40) % 200;
    const int texture = ((x * 7919 + y * 104729 + k * 31) >> 3) % 37;
    const int edge = ((x / 11 + y / 7) % 2) * 30;
    return 10 + (shade + texture + edge) % 240;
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
    Bytes out =
        textBytes("PF\n" + std::to_string(w) + " " + std::to_string(h) + (littleEndian ? "\n-1.0\n" : "\n1.0\n"));
    for (int y = h - 1; y >= 0; --y)
        for (int i = 0; i < w * 3; ++i) {
            std::uint32_t u = bitsOf(topFirst[static_cast<std::size_t>(y) * w * 3 + i]);
            for (int b = 0; b < 4; ++b)
                out.push_back(static_cast<std::uint8_t>(u >> (littleEndian ? 8 * b : 24 - 8 * b)));
        }
    return out;
}

// A small ICC profile: a display RGB profile's 128-byte header (D50
// illuminant, as readers check), no tags and 168 bytes of noise after
// them (libpng wants a compressed profile of some length), and `mark` in
// the creator field, so that one profile can be told from another.
inline Bytes makeIccProfile(const char mark[4]) {
    Bytes p(300, 0);
    for (std::size_t i = 132; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>((i * 193 + mark[0] * 7) % 251);
    auto put = [&](std::size_t at, const char* four) { std::memcpy(&p[at], four, 4); };
    p[2] = 300 >> 8;  // size
    p[3] = 300 & 0xFF;
    p[8] = 0x02;  // version 2.1
    p[9] = 0x10;
    put(12, "mntr");
    put(16, "RGB ");
    put(20, "XYZ ");
    put(36, "acsp");
    const std::uint8_t d50[12] = {0, 0, 0xF6, 0xD6, 0, 1, 0, 0, 0, 0, 0xD3, 0x2D};
    std::memcpy(&p[68], d50, 12);
    put(80, mark);
    return p;
}

// An EXIF block (the TIFF structure) whose first directory holds a
// software tag and then the orientation, in either byte order.
inline Bytes makeExif(int orientation, bool little) {
    auto u16 = [&](Bytes& b, unsigned v) {
        const std::uint8_t low = static_cast<std::uint8_t>(v & 0xFF), high = static_cast<std::uint8_t>(v >> 8);
        if (little) {
            b.push_back(low);
            b.push_back(high);
        } else {
            b.push_back(high);
            b.push_back(low);
        }
    };
    auto u32 = [&](Bytes& b, std::uint32_t v) {
        if (little) {
            u16(b, v & 0xFFFF);
            u16(b, v >> 16);
        } else {
            u16(b, v >> 16);
            u16(b, v & 0xFFFF);
        }
    };
    Bytes b = little ? Bytes{'I', 'I'} : Bytes{'M', 'M'};
    u16(b, 42);
    u32(b, 8);
    u16(b, 2);
    u16(b, 305);  // Software, ASCII, 4 bytes in the entry: "cam"
    u16(b, 2);
    u32(b, 4);
    b.insert(b.end(), {'c', 'a', 'm', 0});
    u16(b, 274);
    u16(b, 3);
    u32(b, 1);
    u16(b, static_cast<unsigned>(orientation));
    u16(b, 0);
    u32(b, 0);
    return b;
}

// A JPEG marker segment: the marker, its length, the body.
inline Bytes jpegSegment(std::uint8_t marker, const Bytes& body) {
    const std::size_t length = 2 + body.size();
    Bytes out(4 + body.size());
    out[0] = 0xFF;
    out[1] = marker;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length & 0xFF);
    std::copy(body.begin(), body.end(), out.begin() + 4);
    return out;
}

// The body of an APP2 segment holding chunk `seq` of `count` of an ICC
// profile.
inline Bytes iccChunk(int seq, int count, const Bytes& data) {
    Bytes body = textBytes(std::string("ICC_PROFILE") + '\0');
    body.push_back(static_cast<std::uint8_t>(seq));
    body.push_back(static_cast<std::uint8_t>(count));
    body.insert(body.end(), data.begin(), data.end());
    return body;
}

// A JPEG with `segments` (whole marker segments) put in after its SOI.
inline Bytes withJpegSegments(Bytes jpeg, const Bytes& segments) {
    jpeg.insert(jpeg.begin() + 2, segments.begin(), segments.end());
    return jpeg;
}

// A JPEG with an APP1 EXIF and an APP2 ICC segment put in after its SOI.
inline Bytes withJpegMetadata(Bytes jpeg, const Bytes& exif, const Bytes& icc) {
    Bytes segments;
    auto segment = [&](std::uint8_t marker, const Bytes& head, const Bytes& body) {
        const std::size_t length = 2 + head.size() + body.size();
        segments.insert(segments.end(), {0xFF, marker, static_cast<std::uint8_t>(length >> 8),
                                         static_cast<std::uint8_t>(length & 0xFF)});
        segments.insert(segments.end(), head.begin(), head.end());
        segments.insert(segments.end(), body.begin(), body.end());
    };
    segment(0xE1, Bytes{'E', 'x', 'i', 'f', 0, 0}, exif);
    Bytes iccHead = textBytes(std::string("ICC_PROFILE") + '\0');
    iccHead.push_back(1);  // the first of one segment
    iccHead.push_back(1);
    segment(0xE2, iccHead, icc);
    jpeg.insert(jpeg.begin() + 2, segments.begin(), segments.end());
    return jpeg;
}

// --- TIFF holding JPEG, many pages, huge tiles ---

// Where strip or tile `index` of the TIFF at `path` lies: offset and byte count.
inline std::pair<std::uint64_t, std::uint64_t> tiffStrile(const std::string& path, std::uint32_t index) {
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (t == nullptr) throw std::runtime_error("TIFFOpen");
    const std::pair<std::uint64_t, std::uint64_t> at(TIFFGetStrileOffset(t, index), TIFFGetStrileByteCount(t, index));
    TIFFClose(t);
    return at;
}

// A JPEG-compressed (7) TIFF whose strips (or tiles, when `tile` is not 0)
// are the given JPEG streams as they are, each complete with its tables:
// streams no TIFF writer would make (progressive, arithmetic-coded, cut)
// placed where libtiff looks for a strip's JPEG image.
inline Bytes tiffOfJpegs(const std::string& path, std::uint32_t w, std::uint32_t h, std::uint16_t photometric,
                         std::uint32_t rowsPerStrip, const std::vector<Bytes>& streams, std::uint32_t tile = 0) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (t == nullptr) throw std::runtime_error("TIFFOpen");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    TIFFSetField(t, TIFFTAG_JPEGTABLESMODE, 0);  // every stream carries its own tables
    if (tile != 0) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, tile);
        TIFFSetField(t, TIFFTAG_TILELENGTH, tile);
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    }
    for (std::size_t i = 0; i < streams.size(); ++i) {
        Bytes copy = streams[i];
        const tmsize_t n = static_cast<tmsize_t>(copy.size());
        const tmsize_t written = tile != 0 ? TIFFWriteRawTile(t, static_cast<std::uint32_t>(i), copy.data(), n)
                                           : TIFFWriteRawStrip(t, static_cast<std::uint32_t>(i), copy.data(), n);
        if (written != n) throw std::runtime_error("TIFFWriteRaw");
    }
    TIFFClose(t);
    return readBytes(path);
}

// The JPEG stream that libtiff decodes for strip `index` of a JPEG TIFF
// written with its tables in the JPEGTables tag: the tables, then the
// strip after its SOI marker. Saved as .jpg, it is the same data for the
// JPEG reader.
inline Bytes jpegOfTiffStrip(const std::string& path, std::uint32_t index) {
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (t == nullptr) throw std::runtime_error("TIFFOpen");
    std::uint32_t size = 0;
    void* tables = nullptr;
    Bytes out;
    if (TIFFGetField(t, TIFFTAG_JPEGTABLES, &size, &tables) && size > 2) {
        const std::uint8_t* p = static_cast<const std::uint8_t*>(tables);
        out.assign(p, p + size - 2);  // without its EOI
    }
    TIFFClose(t);
    const Bytes file = readBytes(path);
    const std::pair<std::uint64_t, std::uint64_t> at = tiffStrile(path, index);
    const std::size_t from = static_cast<std::size_t>(at.first) + (out.empty() ? 0 : 2);
    out.insert(out.end(), file.begin() + static_cast<long>(from),
               file.begin() + static_cast<long>(at.first + at.second));
    return out;
}

// A w x h RGB TIFF (at most 16x16) stored in one deflated tile of side
// `tile`: the image's rows and then zeros to the tile's end, deflated a
// piece at a time (run-length), so that a tile of hundreds of megabytes
// costs the test no more than its compressed size.
inline Bytes tiffInOneHugeTile(const std::string& path, std::uint32_t w, std::uint32_t h, std::uint32_t tile,
                               const std::vector<int>& values) {
    TiffLayout small;
    small.w = w;
    small.h = h;
    small.tile = 16;
    small.compression = COMPRESSION_ADOBE_DEFLATE;
    Bytes tiff = makeTiff(path, small, values);
    z_stream z = {};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_RLE) != Z_OK) throw std::runtime_error("zlib");
    Bytes data, piece(1 << 16), row(static_cast<std::size_t>(tile) * 3, 0);
    auto feed = [&](const Bytes& in, int flush) {
        z.next_in = const_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(in.size());
        do {
            z.next_out = piece.data();
            z.avail_out = static_cast<uInt>(piece.size());
            deflate(&z, flush);
            data.insert(data.end(), piece.data(), piece.data() + (piece.size() - z.avail_out));
        } while (z.avail_out == 0);
    };
    for (std::uint32_t y = 0; y < tile; ++y) {
        std::fill(row.begin(), row.begin() + 3 * 16, 0);
        if (y < h)
            for (std::uint32_t i = 0; i < 3 * w; ++i) row[i] = static_cast<std::uint8_t>(values[y * 3 * w + i]);
        feed(row, y + 1 == tile ? Z_FINISH : Z_NO_FLUSH);
    }
    deflateEnd(&z);
    setTiffTags(tiff, {{322, tile},
                       {323, tile},
                       {324, static_cast<std::uint32_t>(tiff.size())},
                       {325, static_cast<std::uint32_t>(data.size())}});
    tiff.insert(tiff.end(), data.begin(), data.end());
    return tiff;
}

}  // namespace clitest

#endif
