// The WebAssembly module's side of the browser front end: it takes the
// samples the JavaScript wrapper (orvanel-api.js) has put into the module's
// memory, runs one removal and keeps what came out until the wrapper has
// copied it and asks for it to be released. Everything the user can get
// wrong is checked in the wrapper, where the message can name the argument;
// what reaches this file is a well-formed request.
//
// One removal at a time: the module runs on one calling thread (a Web
// Worker in the page, the main thread under node), and the result lives
// here between orvanel_remove and orvanel_release.

#include <emscripten.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "byte_image.h"
#include "image.h"
#include "zAllDark.h"
#include "zEngines.h"
#include "zFastRemoval.h"
#include "zGlobal.h"
#include "zHighlightRemoval.h"

namespace {

// The side output kept in memory: the page has no current directory to
// write "specular_free.ppm" to, and the trace goes back as text.
class WebSink : public zRemovalSink {
public:
    WebSink(bool keepTrace, bool keepSpecularFree) : keepTrace_(keepTrace), keepSpecularFree_(keepSpecularFree) {}

    void zTrace(const char* text) override {
        if (keepTrace_) trace += text;
    }

    // The wrapper's progress callback; a callback that throws stops the
    // removal at the next sweep through zCancelRequested.
    void zPassDone(int pass, int passes) override {
        // clang-format off
        const int stop = EM_ASM_INT({ return Module["orvanelPassDone"]($0, $1); }, pass, passes);
        // clang-format on
        if (stop != 0) cancelled_ = true;
    }

    // The bytes of the side file as the other front ends write it: the P6
    // header and each component as zComponentByte stores it.
    void zSpecularFree(zGrid& sf) override {
        if (!keepSpecularFree_) return;
        const int rows = sf.zGetMaxY(), cols = sf.zGetMaxX();
        const std::string header = "P6\n" + std::to_string(cols) + " " + std::to_string(rows) + "\n255\n";
        specularFree.reserve(header.size() + static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) * 3);
        specularFree.assign(header.begin(), header.end());
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) {
                const zPixelRec& p = sf.zAt(y, x);
                specularFree.push_back(zComponentByte(p.r));
                specularFree.push_back(zComponentByte(p.g));
                specularFree.push_back(zComponentByte(p.b));
            }
    }

    bool zCancelRequested() override { return cancelled_; }

    std::string trace;
    std::vector<std::uint8_t> specularFree;

private:
    bool keepTrace_;
    bool keepSpecularFree_;
    bool cancelled_ = false;
};

// What the last removal left for the wrapper to copy out.
struct Outcome {
    float* samples = nullptr;       // rows*cols*3 floats (outputBytes == 0)
    std::uint8_t* bytes = nullptr;  // rows*cols*3 bytes (outputBytes == 1)
    std::string trace;
    std::vector<std::uint8_t> specularFree;
    bool allDark = false;
    std::string error;
};

Outcome gOutcome;

void releaseOutcome() {
    std::free(gOutcome.samples);
    std::free(gOutcome.bytes);
    gOutcome = Outcome();
}

}  // namespace

extern "C" {

// Runs one removal of the rows x cols image whose samples (RGB interleaved,
// top row first) are at `input`, a buffer the wrapper allocated with
// malloc; it is freed here as soon as it has been copied into the grid, so
// that the input is not held twice during the removal.
//
// engine: 0 fast, 1 reference. range: 255 (as stored) or 1 (multiplied by
// 255 on entry, the result divided by 255, in single precision, as the tool
// does for PFM). outputBytes: 1 gives the result as bytes, rounded as the
// tool rounds an 8-bit file, from the 0-255 result. Returns 0, 1 when the
// removal failed (orvanel_error says why) or 2 when the progress callback
// stopped it.
EMSCRIPTEN_KEEPALIVE int orvanel_remove(float* input, int rows, int cols, int engine, int threads, int range,
                                        int outputBytes, int keepTrace, int keepSpecularFree) {
    releaseOutcome();
    try {
        zGrid src, diffuse;
        src.zAllocate(rows, cols);
        const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
        for (std::size_t i = 0; i < n; ++i) {
            zPixelRec& p = src.p[i];
            const float* s = input + 3 * i;
            if (range == 1) {
                p.r = s[0] * 255.0f;
                p.g = s[1] * 255.0f;
                p.b = s[2] * 255.0f;
            } else {
                p.r = s[0];
                p.g = s[1];
                p.b = s[2];
            }
        }
        std::free(input);
        input = nullptr;

        WebSink sink(keepTrace != 0, keepSpecularFree != 0);
        zRunEngine(engine == 1 ? "reference" : "fast", threads, src, diffuse, sink);
        gOutcome.allDark = zAllDark(src);
        src.zRelease();

        if (outputBytes != 0) {
            gOutcome.bytes = static_cast<std::uint8_t*>(std::malloc(n * 3));
            if (gOutcome.bytes == nullptr) throw std::bad_alloc();
            for (std::size_t i = 0; i < n; ++i) {
                const zPixelRec& p = diffuse.p[i];
                gOutcome.bytes[3 * i] = orvanel::toByte(p.r);
                gOutcome.bytes[3 * i + 1] = orvanel::toByte(p.g);
                gOutcome.bytes[3 * i + 2] = orvanel::toByte(p.b);
            }
        } else {
            gOutcome.samples = static_cast<float*>(std::malloc(n * 3 * sizeof(float)));
            if (gOutcome.samples == nullptr) throw std::bad_alloc();
            for (std::size_t i = 0; i < n; ++i) {
                const zPixelRec& p = diffuse.p[i];
                float* d = gOutcome.samples + 3 * i;
                if (range == 1) {
                    d[0] = p.r / 255.0f;
                    d[1] = p.g / 255.0f;
                    d[2] = p.b / 255.0f;
                } else {
                    d[0] = p.r;
                    d[1] = p.g;
                    d[2] = p.b;
                }
            }
        }
        gOutcome.trace.swap(sink.trace);
        gOutcome.specularFree.swap(sink.specularFree);
        return 0;
    } catch (const zRemovalCancelled&) {
        std::free(input);
        releaseOutcome();
        return 2;
    } catch (const std::bad_alloc&) {
        std::free(input);
        releaseOutcome();
        gOutcome.error = "out of memory: the image needs more memory than the browser gives this page";
        return 1;
    } catch (const std::exception& e) {
        std::free(input);
        releaseOutcome();
        gOutcome.error = e.what();
        return 1;
    }
}

EMSCRIPTEN_KEEPALIVE float* orvanel_result_samples() { return gOutcome.samples; }
EMSCRIPTEN_KEEPALIVE std::uint8_t* orvanel_result_bytes() { return gOutcome.bytes; }
EMSCRIPTEN_KEEPALIVE const char* orvanel_trace() { return gOutcome.trace.c_str(); }
EMSCRIPTEN_KEEPALIVE int orvanel_trace_length() { return static_cast<int>(gOutcome.trace.size()); }
EMSCRIPTEN_KEEPALIVE const std::uint8_t* orvanel_specular_free() { return gOutcome.specularFree.data(); }
EMSCRIPTEN_KEEPALIVE int orvanel_specular_free_length() { return static_cast<int>(gOutcome.specularFree.size()); }
EMSCRIPTEN_KEEPALIVE int orvanel_all_dark() { return gOutcome.allDark ? 1 : 0; }
EMSCRIPTEN_KEEPALIVE const char* orvanel_error() { return gOutcome.error.c_str(); }
EMSCRIPTEN_KEEPALIVE void orvanel_release() { releaseOutcome(); }

// The thread count the fast engine would pick for the size (threads = 0).
EMSCRIPTEN_KEEPALIVE int orvanel_automatic_threads(int rows, int cols) { return zFastAutomaticThreads(rows, cols); }

}  // extern "C"
