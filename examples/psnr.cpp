// Peak signal-to-noise ratio of an image against a reference, over the
// colour samples on the 0-255 scale, peak 255:
//
//   orvanel-psnr [--highlights INPUT] REFERENCE IMAGE
//
// Prints "PSNR <dB>" for the whole image and, with --highlights, also over
// the pixels where INPUT differs from REFERENCE (the highlights, when
// REFERENCE is the diffuse ground truth of INPUT), where the removal's
// effect is not diluted by the untouched rest. Identical images print
// "inf".
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "file_io.h"
#include "image.h"
#include "load_image.h"

namespace {

using namespace orvanel;

Image load(const std::string& path) { return loadExampleImage(path); }

void print(const char* what, double squared, double count) {
    if (count == 0.0) {
        std::printf("%s: no pixels\n", what);
    } else if (squared == 0.0) {
        std::printf("%s inf\n", what);
    } else {
        std::printf("%s %.2f dB\n", what, 10.0 * std::log10(255.0 * 255.0 / (squared / count)));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string highlights;
    if (args.size() == 4 && args[0] == "--highlights") {
        highlights = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: orvanel-psnr [--highlights INPUT] REFERENCE IMAGE\n");
        return 2;
    }
    try {
        Image ref = load(args[0]), img = load(args[1]);
        if (ref.width != img.width || ref.height != img.height) throw ImageError("the images differ in size");
        Image in;
        if (!highlights.empty()) {
            in = load(highlights);
            if (in.width != ref.width || in.height != ref.height) throw ImageError("the images differ in size");
        }
        double all = 0.0, marked = 0.0, markedCount = 0.0;
        for (std::size_t p = 0; p < ref.pixelCount(); ++p) {
            double e = 0.0;
            bool differs = false;
            for (int c = 0; c < 3; ++c) {
                double d = static_cast<double>(img.rgb[3 * p + c]) - ref.rgb[3 * p + c];
                e += d * d;
                if (!highlights.empty() && in.rgb[3 * p + c] != ref.rgb[3 * p + c]) differs = true;
            }
            all += e;
            if (differs) {
                marked += e;
                markedCount += 3.0;
            }
        }
        print("PSNR", all, 3.0 * static_cast<double>(ref.pixelCount()));
        if (!highlights.empty()) print("PSNR over highlight pixels", marked, markedCount);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvanel-psnr: %s\n", e.what());
        return 1;
    }
    return 0;
}
