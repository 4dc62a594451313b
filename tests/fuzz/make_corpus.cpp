// Writes the fuzz targets' seed corpora: small valid files of each layout
// the readers handle (so that fuzzing starts deep inside every decoder),
// a few refused ones, and tiny images for the removal.
//
//   fuzz_make_corpus DIR     (DIR/<target>/<name> for every seed)
//
// The committed corpus/ is this program's output; run
// `cmake --build build-asan --target fuzz-corpus` to remake it.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "handmade.h"
#include "image.h"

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

    // JPEG
    put("fuzz_jpeg", "baseline_444_7x5.jpg", orvanel::encodeJpeg(pattern(7, 5, Depth::U8)));
    put("fuzz_jpeg", "progressive_420_17x9.jpg", progressiveJpeg(17, 9));
    put("fuzz_jpeg", "grey_8x8.jpg", makeGreyJpeg());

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
        std::remove(scratch.c_str());
        put("fuzz_tiff", "written_deflate_rgba8.tif",
            orvanel::encodeTiff(pattern(3, 2, Depth::U8, true), Depth::U8));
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

    // PFM
    std::vector<float> floats;
    for (int i = 0; i < 3 * 2 * 3; ++i) floats.push_back(static_cast<float>(i) * 13.25f - 7.0f);
    put("fuzz_pfm", "little_3x2.pfm", makePfm(3, 2, floats, true));
    put("fuzz_pfm", "big_3x2.pfm", makePfm(3, 2, floats, false));

    // Removal: a highlight on one material, a flat image, a dark one, and
    // one made of special values.
    put("fuzz_removal", "highlight_3x3",
        removalImage(3, 3, 1, {200, 80, 40, 200, 81, 40, 200, 85, 40, 200, 80, 40, 255, 150, 110,
                               210, 90, 50, 200, 80, 40, 200, 80, 40, 200, 90, 40}));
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
    put("fuzz_removal", "dark_and_bright_2x6", removalImage(2, 6, 2, {3, 4, 5, 250, 251, 252, 9, 9, 9, 10, 10, 10,
                                                                    200, 100, 50, 0, 0, 0, 255, 255, 255, 40, 20,
                                                                    10, 9, 200, 9, 1, 2, 3, 77, 66, 55, 12, 11, 10}));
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
