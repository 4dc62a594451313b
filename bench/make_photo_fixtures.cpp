// Makes the small real-photo fixtures of the unit tests (tests/unit/photos)
// from the photos of bench/photos: for each photo, a 128x96 crop around its
// brightest stretch (the window with the most near-white pixels, where the
// highlights and their edges are) and the whole photo box-downscaled to at
// most 128 pixels a side. Written as binary PPM (8-bit), so that the unit
// tests need no image library.
//
//   make_photo_fixtures OUTPUT_FOLDER [PHOTO...]
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "file_io.h"
#include "image.h"

#ifndef ORVANEL_BENCH_PHOTOS
#define ORVANEL_BENCH_PHOTOS "bench/photos"
#endif

namespace {

struct Rgb8 {
    int w = 0, h = 0;
    // Interleaved R, G, B bytes, row after row from the top with no padding, which is the order
    // the binary PPM body needs, so writePpm can append them unchanged.
    std::vector<unsigned char> px;  // w*h*3
};

// Ends the whole program with status 1 on failure instead of throwing, so the handler in main
// never sees a write error.
void writePpm(const std::string& path, const Rgb8& im) {
    std::string out = "P6\n" + std::to_string(im.w) + " " + std::to_string(im.h) + "\n255\n";
    out.append(reinterpret_cast<const char*>(im.px.data()), im.px.size());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // The close is part of the check because buffered bytes may reach the disk only then, and a
    // full disk can show up that late.
    if (!f || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "make_photo_fixtures: %s: cannot write\n", path.c_str());
        std::exit(1);
    }
    std::printf("%s: %dx%d\n", path.c_str(), im.w, im.h);
}

// No bounds check: callers keep x and y inside the image and c within 0 to 2.
float sample(const orvanel::Image& im, int x, int y, int c) {
    return im.rgb[3 * (static_cast<std::size_t>(y) * im.width + x) + c];
}

Rgb8 crop(const orvanel::Image& im, int cw, int ch) {
    cw = std::min(cw, im.width);
    ch = std::min(ch, im.height);
    int bestX = 0, bestY = 0;
    // Below any possible count, so the first window is taken even when no pixel in the photo is
    // bright.
    long best = -1;
    for (int y0 = 0; y0 + ch <= im.height; y0 += 8)
        for (int x0 = 0; x0 + cw <= im.width; x0 += 8) {
            long n = 0;
            for (int y = y0; y < y0 + ch; y += 2)
                for (int x = x0; x < x0 + cw; x += 2)
                    n += sample(im, x, y, 0) + sample(im, x, y, 1) + sample(im, x, y, 2) > 600.0f;
            // Strictly greater, so among equal windows the topmost, then leftmost, wins and the
            // fixture stays reproducible.
            if (n > best) {
                best = n;
                bestX = x0;
                bestY = y0;
            }
        }
    Rgb8 out;
    out.w = cw;
    out.h = ch;
    for (int y = bestY; y < bestY + ch; ++y)
        for (int x = bestX; x < bestX + cw; ++x)
            for (int c = 0; c < 3; ++c) out.px.push_back(orvanel::toByte(sample(im, x, y, c)));
    return out;
}

Rgb8 downscale(const orvanel::Image& im, int most) {
    // Division rounded up, so the longer side never exceeds the limit: 640x427 with 128 gives (640
    // + 127) / 128 = 5, hence 128x85, and the last 2 rows are left out. A photo already small
    // enough gets 1 and keeps its size.
    const int f = std::max(1, (std::max(im.width, im.height) + most - 1) / most);
    Rgb8 out;
    out.w = im.width / f;
    out.h = im.height / f;
    for (int y = 0; y < out.h; ++y)
        for (int x = 0; x < out.w; ++x)
            for (int c = 0; c < 3; ++c) {
                float s = 0;
                for (int dy = 0; dy < f; ++dy)
                    for (int dx = 0; dx < f; ++dx) s += sample(im, x * f + dx, y * f + dy, c);
                // Averages before converting, so each sample is turned into a byte only once.
                out.px.push_back(orvanel::toByte(s / static_cast<float>(f * f)));
            }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_photo_fixtures OUTPUT_FOLDER [PHOTO...]\n");
        return 2;
    }
    const std::string folder = argv[1];
    std::vector<std::string> photos(argv + 2, argv + argc);
    if (photos.empty())
        for (const char* f : {"rocket.jpg", "hubble_deep_field.jpg", "retina.jpg", "ihc.png"})
            photos.push_back(std::string(ORVANEL_BENCH_PHOTOS) + "/" + f);
    for (const std::string& p : photos) {
        try {
            orvanel::Format format;
            if (!orvanel::formatFromPath(p, format)) throw orvanel::ImageError("unknown image format");
            const std::vector<std::uint8_t> bytes = orvanel::readWholeFile(p);
            const orvanel::Image im = orvanel::decodeImage(format, bytes.data(), bytes.size());
            // Without a slash, npos + 1 wraps to 0 and the whole path is kept.
            std::string stem = p.substr(p.find_last_of('/') + 1);
            // Cuts at the first dot, so photos in one run need names that differ before it, or the
            // later one overwrites the earlier one's fixtures.
            stem = stem.substr(0, stem.find('.'));
            writePpm(folder + "/" + stem + "_crop.ppm", crop(im, 128, 96));
            writePpm(folder + "/" + stem + "_small.ppm", downscale(im, 128));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "make_photo_fixtures: %s: %s\n", p.c_str(), e.what());
            // Stops at the first bad photo; fixtures already written stay in the folder.
            return 1;
        }
    }
    return 0;
}
