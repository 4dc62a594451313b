// Puts images of one size side by side, each under a caption, into an
// 8-bit PNG:
//
//   orvanel-compose OUT.png CAPTION IMAGE [CAPTION IMAGE]...
//
// Captions are drawn with a small built-in font (capital letters and
// spaces), so the picture needs no font installed.
#include <cctype>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "file_io.h"
#include "image.h"
#include "load_image.h"

namespace {

using namespace orvanel;

const int kGap = 6;       // between panels and around the edge
const int kScale = 2;     // font pixels per glyph dot
const int kCaption = 7 * kScale + 2 * kGap;
const float kBackground = 40.0f;

struct Glyph {
    char c;
    unsigned char rows[7];  // five dots per row, the leftmost in bit 4
};

const Glyph kFont[] = {
    {'D', {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E}}, {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}}, {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'N', {0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x11}}, {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}}, {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}}, {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}}, {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x1B, 0x11}},
};

const Glyph* glyphOf(char c) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const Glyph& g : kFont)
        if (g.c == c) return &g;
    return nullptr;  // a space, or a letter the font lacks
}

void drawText(Image& out, int left, int top, const std::string& text) {
    int x = left;
    for (char c : text) {
        if (const Glyph* g = glyphOf(c))
            for (int r = 0; r < 7; ++r)
                for (int b = 0; b < 5; ++b)
                    if (g->rows[r] & (0x10 >> b))
                        for (int dy = 0; dy < kScale; ++dy)
                            for (int dx = 0; dx < kScale; ++dx) {
                                int px = x + b * kScale + dx, py = top + r * kScale + dy;
                                if (px < 0 || px >= out.width || py < 0 || py >= out.height) continue;
                                std::size_t i = (static_cast<std::size_t>(py) * out.width + px) * 3;
                                out.rgb[i] = out.rgb[i + 1] = out.rgb[i + 2] = 235.0f;
                            }
        x += 6 * kScale;
    }
}

Image load(const std::string& path) { return loadExampleImage(path); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || (argc - 2) % 2 != 0) {
        std::fprintf(stderr, "usage: orvanel-compose OUT.png CAPTION IMAGE [CAPTION IMAGE]...\n");
        return 2;
    }
    try {
        std::vector<std::string> captions;
        std::vector<Image> panels;
        for (int i = 2; i + 1 < argc; i += 2) {
            captions.push_back(argv[i]);
            panels.push_back(load(argv[i + 1]));
            if (panels.back().width != panels[0].width || panels.back().height != panels[0].height)
                throw ImageError(std::string(argv[i + 1]) + ": differs in size from " + argv[3]);
        }
        const int w = panels[0].width, h = panels[0].height, n = static_cast<int>(panels.size());
        Image out;
        allocateImage(out, static_cast<unsigned long long>(n * w + (n + 1) * kGap),
                      static_cast<unsigned long long>(h + kCaption + kGap), false, Depth::U8);
        for (float& v : out.rgb) v = kBackground;
        for (int k = 0; k < n; ++k) {
            const int left = kGap + k * (w + kGap);
            drawText(out, left, kGap, captions[k]);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    for (int c = 0; c < 3; ++c)
                        out.rgb[(static_cast<std::size_t>(y + kCaption) * out.width + left + x) * 3 + c] =
                            panels[k].rgb[(static_cast<std::size_t>(y) * w + x) * 3 + c];
        }
        OutputSet files;
        files.stage(argv[1], encodePng(out, Depth::U8));
        files.commit();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvanel-compose: %s\n", e.what());
        return 1;
    }
    return 0;
}
