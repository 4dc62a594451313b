// The MATLAB/Octave gateway: diffuse = Orvanel(img).
//
// A thin translator between the host's column-major M-by-N-by-3 double
// array and the core's row-major single-precision grid. It validates the
// argument, converts it, runs the fast engine (which gives the literal
// engine's result bit for bit, on every core of the machine), and converts
// the result back; all the method lives in the core.
//
// Written against the classic mex.h interface only, so that one file builds
// with Octave's mkoctfile --mex and with MATLAB's mex -compatibleArrayDims
// (where mwSize is a 32-bit int) as well as with 64-bit mwSize hosts. Sizes
// are therefore checked in 64-bit arithmetic before anything narrows them.
//
// Errors: the host's mexErrMsgIdAndTxt leaves this frame by a longjmp
// (MATLAB) or by a foreign exception (Octave). Neither may skip the release
// of the grids, and no exception of the core may reach the host. So the
// work that owns C++ objects lives in runRemoval(), which turns the core's
// exceptions into a status and a report copied into a plain buffer; the
// error is raised here, in mexFunction, once every object is gone.

#include <climits>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <new>

#include "mex.h"
#include "zFastRemoval.h"
#include "zHighlightRemoval.h"

namespace {

enum { IMG_IN = 0, NUM_IN };
enum { IMG_OUT = 0, NUM_OUT };

enum RunStatus { RUN_OK, RUN_OUT_OF_MEMORY, RUN_INTERNAL };

// Long enough for any zAssertionError report (expression, header, line).
const std::size_t kReportSize = 1024;
const std::size_t kMessageSize = 1536;

void copyReport(char* report, const char* text) {
    std::snprintf(report, kReportSize, "%s", text != nullptr ? text : "");
}

// "7x11x4": the dimension vector as the host prints it.
void formatDims(char* buf, std::size_t size, mwSize rank, const mwSize* dims) {
    std::size_t used = 0;
    buf[0] = '\0';
    for (mwSize i = 0; i < rank && used < size; ++i) {
        int n = std::snprintf(buf + used, size - used, i == 0 ? "%llu" : "x%llu",
                              static_cast<unsigned long long>(dims[i]));
        if (n < 0) break;
        used += static_cast<std::size_t>(n);
    }
}

// Runs the removal on a validated image and stores the new result array in
// `out`. The grids live in the try block, so every one of them is released
// before a handler runs. A host failure inside mxCreateNumericArray that
// Octave reports as a std::exception (bad_alloc, or its own error type) is
// turned into an Orvanel error like the core's; the function is still not
// noexcept, so that a host's unwinding of another kind (MATLAB's) passes
// through instead of terminating the session.
RunStatus runRemoval(const mxArray* img, mxArray*& out, char* report) {
    try {
        zGrid result;
        zGrid input;
        const mwSize rank = mxGetNumberOfDimensions(img);
        const mwSize* dims = mxGetDimensions(img);
        const int M = static_cast<int>(dims[0]);
        const int N = static_cast<int>(dims[1]);
        mexPrintf("Specularity removal is started\r");
        const double* data = mxGetPr(img);

        // mexFunction has checked that M*N*3 fits a 32-bit signed int, so
        // the plane size and every linear index below do too.
        result.zAllocate(M, N);
        const int plane = M * N;
        input.zAllocate(M, N);
        for (int x = 0; x < N; ++x) {
            for (int y = 0; y < M; ++y) {
                const int k = M * x + y;
                zPixelRec& px = input.zRow(y)[x];
                px.r = static_cast<float>(data[k]);
                px.g = static_cast<float>(data[k + plane]);
                px.b = static_cast<float>(data[k + 2 * plane]);
            }
        }
        mexPrintf("Ready to be processd\r");

        // The removal keeps nothing once it returns; the input grid and
        // then the result grid are released at the end of this block. The
        // default sink writes the threshold trace to standard output and
        // "specular_free.ppm" to the current folder, as the literal engine.
        zRemovalSink sink;
        zFastRemoveHighlights(input, result, sink, 0);
        mexPrintf("Specular has been removed\r");

        out = mxCreateNumericArray(rank, dims, mxDOUBLE_CLASS, mxREAL);
        double* diffuse = mxGetPr(out);
        mexPrintf("Array has been formed\r");
        for (int x = 0; x < N; ++x) {
            for (int y = 0; y < M; ++y) {
                const int k = M * x + y;
                const zPixelRec& px = result.zRow(y)[x];
                diffuse[k] = static_cast<double>(px.r);
                diffuse[k + plane] = static_cast<double>(px.g);
                diffuse[k + 2 * plane] = static_cast<double>(px.b);
            }
        }
        mexPrintf("Specularity removal is finished\r");
        return RUN_OK;
    } catch (const std::bad_alloc& e) {
        copyReport(report, e.what());
        return RUN_OUT_OF_MEMORY;
    } catch (const zAssertionError& e) {
        copyReport(report, e.what());
        return RUN_INTERNAL;
    } catch (const std::exception& e) {
        copyReport(report, e.what());
        return RUN_INTERNAL;
    }
}

}  // namespace

// Nothing in this frame has a destructor: mexErrMsgIdAndTxt may leave it at
// any of its calls. Each message is formatted here and passed through "%s",
// so no text of ours is ever read as a format.
void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    char message[kMessageSize];
    char shape[256];

    if (nrhs != NUM_IN) {
        std::snprintf(message, sizeof message,
                      "Expected exactly one input, the M-by-N-by-3 double image; got %d inputs.", nrhs);
        mexErrMsgIdAndTxt("Orvanel:nrhs", "%s", message);
        return;
    }
    if (nlhs > NUM_OUT) {
        std::snprintf(message, sizeof message,
                      "Expected at most one output, the diffuse image; got a request for %d outputs.", nlhs);
        mexErrMsgIdAndTxt("Orvanel:nlhs", "%s", message);
        return;
    }

    const mxArray* img = prhs[IMG_IN];
    if (!mxIsDouble(img)) {
        std::snprintf(message, sizeof message,
                      "Expected the image as a double array on a 0-255 scale; got an array of class %s.",
                      mxGetClassName(img));
        mexErrMsgIdAndTxt("Orvanel:notDouble", "%s", message);
        return;
    }
    if (mxIsSparse(img)) {
        mexErrMsgIdAndTxt("Orvanel:sparse", "%s",
                          "Expected a full M-by-N-by-3 double array; got a sparse matrix.");
        return;
    }
    if (mxIsComplex(img)) {
        mexErrMsgIdAndTxt("Orvanel:complex", "%s",
                          "Expected a real M-by-N-by-3 double array; got a complex array.");
        return;
    }

    const mwSize rank = mxGetNumberOfDimensions(img);
    const mwSize* dims = mxGetDimensions(img);
    formatDims(shape, sizeof shape, rank, dims);
    if (rank != 3 || static_cast<unsigned long long>(dims[2]) != 3) {
        std::snprintf(message, sizeof message,
                      "Expected an M-by-N-by-3 array, one plane per colour channel; got a %s array.", shape);
        mexErrMsgIdAndTxt("Orvanel:notRGB", "%s", message);
        return;
    }

    const unsigned long long rows = static_cast<unsigned long long>(dims[0]);
    const unsigned long long cols = static_cast<unsigned long long>(dims[1]);
    if (rows == 0 || cols == 0) {
        std::snprintf(message, sizeof message,
                      "Expected an image of at least one row and one column; got a %s array.", shape);
        mexErrMsgIdAndTxt("Orvanel:empty", "%s", message);
        return;
    }
    // Each factor is bounded first, so the 64-bit product cannot wrap.
    const unsigned long long limit = static_cast<unsigned long long>(INT_MAX);
    if (rows > limit || cols > limit || rows * cols > limit / 3) {
        std::snprintf(message, sizeof message,
                      "Expected at most %d values in all (M*N*3); got a %s array.", INT_MAX, shape);
        mexErrMsgIdAndTxt("Orvanel:tooLarge", "%s", message);
        return;
    }

    mxArray* out = nullptr;
    char report[kReportSize];
    report[0] = '\0';
    const RunStatus status = runRemoval(img, out, report);
    if (status != RUN_OK) {
        if (out != nullptr) mxDestroyArray(out);
        if (status == RUN_OUT_OF_MEMORY) {
            std::snprintf(message, sizeof message,
                          "Not enough memory to remove the highlights of a %s image (%s).", shape, report);
            mexErrMsgIdAndTxt("Orvanel:outOfMemory", "%s", message);
        } else {
            std::snprintf(message, sizeof message, "Internal error in the highlight removal: %s", report);
            mexErrMsgIdAndTxt("Orvanel:internal", "%s", message);
        }
        return;
    }
    plhs[IMG_OUT] = out;
}
