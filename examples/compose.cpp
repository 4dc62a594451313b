// Puts images of one size side by side, each under a caption, into an
// 8-bit PNG, and makes the map of what a removal changed:
//
//   orvanel-compose [--crop X,Y,W,H] [--shrink N] [--zoom N] OUT.png CAPTION IMAGE [CAPTION IMAGE]...
//   orvanel-compose --changed OUT.png BEFORE AFTER
//
// --crop takes the same rectangle of every image (X, Y: its top left
// corner), --shrink then averages N x N blocks into one pixel, --zoom
// repeats every pixel N x N times (to show single pixels).
//
// The map has BEFORE's size: a pixel whose value differs at all between
// BEFORE and AFTER is yellow, an unchanged one that the removal counts as
// dark (all three samples below 10) blue, every other unchanged one a grey
// that follows its brightness. Compare exact values: give AFTER as the
// tool's PFM output written with --float-range 255, which holds the
// removal's result as computed (an 8-bit output rounds small changes away).
//
// Captions are drawn with a small built-in font (capital letters, digits,
// a little punctuation and spaces), so the picture needs no font installed.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "file_io.h"
#include "image.h"
#include "load_image.h"

namespace {

using namespace orvanel;

const int kGap = 6;    // between panels and around the edge
const int kScale = 2;  // font pixels per glyph dot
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
    {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}}, {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}}, {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}},
    {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}}, {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x0A, 0x04, 0x04, 0x04, 0x04}}, {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}}, {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {',', {0x00, 0x00, 0x00, 0x00, 0x0C, 0x04, 0x08}}, {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {'(', {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02}}, {')', {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08}},
    {'/', {0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x10}}, {'%', {0x18, 0x19, 0x02, 0x04, 0x08, 0x13, 0x03}},
};

const Glyph* glyphOf(char c) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const Glyph& g : kFont)
        if (g.c == c) return &g;
    return nullptr;  // a space, or a character the font lacks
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

float& at(Image& im, int y, int x, int c) { return im.rgb[(static_cast<std::size_t>(y) * im.width + x) * 3 + c]; }
float at(const Image& im, int y, int x, int c) { return im.rgb[(static_cast<std::size_t>(y) * im.width + x) * 3 + c]; }

Image blank(int w, int h) {
    Image out;
    allocateImage(out, static_cast<unsigned long long>(w), static_cast<unsigned long long>(h), false, Depth::U8);
    return out;
}

struct View {
    int x = 0, y = 0, w = 0, h = 0;  // w == 0: the whole image
    int shrink = 1, zoom = 1;
};

// The panel an image gives under the view: cropped, then shrunk, then zoomed.
Image framed(const Image& in, const View& v, const std::string& name) {
    int x0 = 0, y0 = 0, w = in.width, h = in.height;
    if (v.w > 0) {
        if (v.x + v.w > in.width || v.y + v.h > in.height)
            throw ImageError(name + ": the crop reaches beyond its " + std::to_string(in.width) + "x" +
                             std::to_string(in.height) + " pixels");
        x0 = v.x, y0 = v.y, w = v.w, h = v.h;
    }
    const int sw = w / v.shrink, sh = h / v.shrink;
    if (sw < 1 || sh < 1) throw ImageError(name + ": nothing left after --shrink");
    Image out = blank(sw * v.zoom, sh * v.zoom);
    const float area = static_cast<float>(v.shrink * v.shrink);
    for (int y = 0; y < sh; ++y)
        for (int x = 0; x < sw; ++x)
            for (int c = 0; c < 3; ++c) {
                float sum = 0.0f;
                for (int dy = 0; dy < v.shrink; ++dy)
                    for (int dx = 0; dx < v.shrink; ++dx)
                        sum += at(in, y0 + y * v.shrink + dy, x0 + x * v.shrink + dx, c);
                const float value = sum / area;
                for (int zy = 0; zy < v.zoom; ++zy)
                    for (int zx = 0; zx < v.zoom; ++zx) at(out, y * v.zoom + zy, x * v.zoom + zx, c) = value;
            }
    return out;
}

Image changedMap(const Image& before, const Image& after) {
    Image out = blank(before.width, before.height);
    for (int y = 0; y < before.height; ++y)
        for (int x = 0; x < before.width; ++x) {
            bool changed = false, dark = true;
            for (int c = 0; c < 3; ++c) {
                if (at(before, y, x, c) != at(after, y, x, c)) changed = true;
                if (!(at(before, y, x, c) < 10.0f)) dark = false;
            }
            // Mid grey and up, so that an unchanged pixel stands apart from
            // the background even where the photo is black.
            const float grey = 70.0f + 0.5f * (at(before, y, x, 0) + at(before, y, x, 1) + at(before, y, x, 2)) / 3.0f;
            const float colour[3] = {changed ? 255.0f
                                     : dark  ? 40.0f
                                             : grey,
                                     changed ? 220.0f
                                     : dark  ? 90.0f
                                             : grey,
                                     changed ? 40.0f
                                     : dark  ? 230.0f
                                             : grey};
            for (int c = 0; c < 3; ++c) at(out, y, x, c) = colour[c];
        }
    return out;
}

int positive(const std::string& option, const char* text) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < 1 || v > 64) throw ImageError(option + ": expected a count 1-64");
    return static_cast<int>(v);
}

const char* const kUsage =
    "usage: orvanel-compose [--crop X,Y,W,H] [--shrink N] [--zoom N] OUT.png CAPTION IMAGE [CAPTION IMAGE]...\n"
    "       orvanel-compose --changed OUT.png BEFORE AFTER\n";

}  // namespace

int main(int argc, char** argv) {
    try {
        std::vector<std::string> args(argv + 1, argv + argc);
        if (!args.empty() && args[0] == "--changed") {
            if (args.size() != 4) {
                std::fputs(kUsage, stderr);
                return 2;
            }
            Image before = load(args[2]), after = load(args[3]);
            if (after.width != before.width || after.height != before.height)
                throw ImageError(args[3] + ": differs in size from " + args[2]);
            OutputSet files;
            files.stage(args[1], encodePng(changedMap(before, after), Depth::U8));
            files.commit();
            return 0;
        }
        View view;
        std::size_t i = 0;
        while (i + 1 < args.size() && args[i].size() > 2 && args[i].compare(0, 2, "--") == 0) {
            const std::string& option = args[i];
            const char* value = args[i + 1].c_str();
            if (option == "--crop") {
                if (std::sscanf(value, "%d,%d,%d,%d", &view.x, &view.y, &view.w, &view.h) != 4 || view.x < 0 ||
                    view.y < 0 || view.w < 1 || view.h < 1)
                    throw ImageError("--crop: expected X,Y,W,H (a corner and a size in pixels)");
            } else if (option == "--shrink") {
                view.shrink = positive(option, value);
            } else if (option == "--zoom") {
                view.zoom = positive(option, value);
            } else {
                std::fputs(kUsage, stderr);
                return 2;
            }
            i += 2;
        }
        args.erase(args.begin(), args.begin() + static_cast<long>(i));
        if (args.size() < 3 || (args.size() - 1) % 2 != 0) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        std::vector<std::string> captions;
        std::vector<Image> panels;
        for (std::size_t k = 1; k + 1 < args.size(); k += 2) {
            captions.push_back(args[k]);
            panels.push_back(framed(load(args[k + 1]), view, args[k + 1]));
            if (panels.back().width != panels[0].width || panels.back().height != panels[0].height)
                throw ImageError(args[k + 1] + ": differs in size from " + args[2]);
        }
        const int w = panels[0].width, h = panels[0].height, n = static_cast<int>(panels.size());
        Image out = blank(n * w + (n + 1) * kGap, h + kCaption + kGap);
        for (float& v : out.rgb) v = kBackground;
        for (int k = 0; k < n; ++k) {
            const int left = kGap + k * (w + kGap);
            drawText(out, left, kGap, captions[k]);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    for (int c = 0; c < 3; ++c) at(out, y + kCaption, left + x, c) = at(panels[k], y, x, c);
        }
        OutputSet files;
        files.stage(args[0], encodePng(out, Depth::U8));
        files.commit();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvanel-compose: %s\n", e.what());
        return 1;
    }
    return 0;
}
