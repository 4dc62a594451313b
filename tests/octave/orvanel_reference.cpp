// The library's answer for the Octave tests: runs the literal engine on an
// image stored the way the host stores it, so that a test can compare the
// MEX with the core bit for bit.
//
//   orvanel_reference M N input.raw output.raw [specular_free.ppm]
//
// input.raw holds M*N*3 native doubles in column-major order (all of the
// red plane, then green, then blue; rows fastest), as Octave's
// fwrite(fid, img, 'double') writes them; output.raw receives the diffuse
// image in the same layout. The specular-free image goes to the optional
// PPM path and the trace nowhere, so the helper never touches the files of
// the MEX under test.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"  // QuietSink
#include "zHighlightRemoval.h"

namespace {

int fail(const char* what, const char* name) {
    std::fprintf(stderr, "orvanel_reference: %s %s\n", what, name);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: orvanel_reference M N input.raw output.raw [specular_free.ppm]\n");
        return 2;
    }
    const int M = std::atoi(argv[1]);
    const int N = std::atoi(argv[2]);
    if (M < 1 || N < 1) return fail("bad size", argv[1]);
    const std::size_t plane = static_cast<std::size_t>(M) * static_cast<std::size_t>(N);
    std::vector<double> data(plane * 3);

    std::FILE* in = std::fopen(argv[3], "rb");
    if (in == nullptr) return fail("cannot open", argv[3]);
    const std::size_t got = std::fread(data.data(), sizeof(double), data.size(), in);
    const bool extra = std::fgetc(in) != EOF;
    std::fclose(in);
    if (got != data.size() || extra) return fail("wrong size of", argv[3]);

    try {
        zGrid src;
        zGrid diffuse;
        src.zAllocate(M, N);
        for (int x = 0; x < N; ++x) {
            for (int y = 0; y < M; ++y) {
                const std::size_t k =
                    static_cast<std::size_t>(M) * static_cast<std::size_t>(x) + static_cast<std::size_t>(y);
                zPixelRec& px = src.zAt(y, x);
                px.r = static_cast<float>(data[k]);
                px.g = static_cast<float>(data[k + plane]);
                px.b = static_cast<float>(data[k + 2 * plane]);
            }
        }
        QuietSink sink(argc == 6 ? argv[5] : "");
        zHighlightRemoval removal(src, diffuse, sink);
        for (int x = 0; x < N; ++x) {
            for (int y = 0; y < M; ++y) {
                const std::size_t k =
                    static_cast<std::size_t>(M) * static_cast<std::size_t>(x) + static_cast<std::size_t>(y);
                const zPixelRec& px = diffuse.zAt(y, x);
                data[k] = static_cast<double>(px.r);
                data[k + plane] = static_cast<double>(px.g);
                data[k + 2 * plane] = static_cast<double>(px.b);
            }
        }
    } catch (const std::exception& e) {
        return fail("removal failed:", e.what());
    }

    std::FILE* out = std::fopen(argv[4], "wb");
    if (out == nullptr) return fail("cannot create", argv[4]);
    const bool written = std::fwrite(data.data(), sizeof(double), data.size(), out) == data.size();
    if (std::fclose(out) != 0 || !written) return fail("cannot write", argv[4]);
    return 0;
}
