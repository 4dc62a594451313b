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
// work that owns C++ objects lives in removeInto(), which turns the core's
// exceptions into a status and a report copied into a plain buffer; the
// error is raised here, in mexFunction, once every object is gone.
//
// Ctrl-C: the removal asks its sink between sweeps whether to stop, and the
// sink asks the host, as far as the host lets a MEX file see a pending
// interrupt (see HostInterruptSink). A stopped removal leaves the same way
// as a failed one, with every grid released: Octave's own interrupt is
// raised again as it is, other hosts get the error Orvanel:interrupted.

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "mex.h"
#include "zFastRemoval.h"
#include "zHighlightRemoval.h"

// HAVE_OCTAVE comes from Octave's own mex.h: the module is built by
// mkoctfile and linked against Octave's libraries, whose interrupt state
// it can read. Elsewhere the host's check is looked up at run time, so
// that neither the build script nor the Windows module has to link a
// library for it.
#if defined(HAVE_OCTAVE)
#include <octave/quit.h>
#elif defined(_WIN32)
// After the core's headers, so that its min and max macros reach no
// code that could mistake them for std::min and std::max.
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

enum { IMG_IN = 0, NUM_IN };
enum { IMG_OUT = 0, NUM_OUT };

enum RunStatus { RUN_OK, RUN_OUT_OF_MEMORY, RUN_INTERNAL, RUN_INTERRUPTED };

#if !defined(HAVE_OCTAVE)
// MATLAB's interrupt check, utIsInterruptPending in its libut: not part of
// the documented interface, but the one way a MEX file can see Ctrl-C
// there. Null in a host without it, which then cannot interrupt a call.
typedef bool (*InterruptPendingFn)();

InterruptPendingFn lookUpInterruptPending() {
#if defined(_WIN32)
    const HMODULE ut = GetModuleHandleA("libut.dll");
    if (ut == nullptr) return nullptr;
    // Through the generic function type, which compilers accept between
    // any two function pointer types without a warning.
    return reinterpret_cast<InterruptPendingFn>(reinterpret_cast<void (*)()>(GetProcAddress(ut, "utIsInterruptPending")));
#else
    // MATLAB has libut loaded before any MEX file, with its symbols global.
    void* found = dlsym(RTLD_DEFAULT, "utIsInterruptPending");
    InterruptPendingFn f = nullptr;
    static_assert(sizeof f == sizeof found, "a function pointer held in a data pointer");
    std::memcpy(&f, &found, sizeof f);
    return f;
#endif
}
#endif

// The default sink (trace on standard output, specular_free.ppm in the
// current folder) that also stops the removal when the host has an
// interrupt pending. Asked on the calling thread, the host's own.
class HostInterruptSink : public zRemovalSink {
public:
    bool zCancelRequested() override {
#if defined(HAVE_OCTAVE)
        // Octave's signal handler only raises a flag; octave_quit() makes
        // the interpreter respond to what it caught (any signal), and for
        // Ctrl-C it throws octave::interrupt_exception, as every loop of
        // Octave's own does. That exception is kept and thrown again once
        // the grids are gone; any other signal is handled and the removal
        // goes on.
        if (!octave_signal_caught) return false;
        try {
            octave_quit();
        } catch (...) {
            hostException = std::current_exception();
            return true;
        }
        return false;
#else
        static const InterruptPendingFn pending = lookUpInterruptPending();
        return pending != nullptr && pending();
#endif
    }

    // Octave's own interrupt (or whatever it threw), to be rethrown.
    std::exception_ptr hostException;
};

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
RunStatus removeInto(const mxArray* img, mxArray*& out, char* report, HostInterruptSink& sink) {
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
        // sink writes the threshold trace to standard output and
        // "specular_free.ppm" to the current folder, as the literal engine.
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
    } catch (const zRemovalCancelled&) {
        return RUN_INTERRUPTED;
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

// removeInto with the host's interrupt: an exception the host threw for it
// (Octave's) is thrown again here, after the grids and any output array
// are gone, and leaves through mexFunction, which owns nothing to release.
RunStatus runRemoval(const mxArray* img, mxArray*& out, char* report) {
    HostInterruptSink sink;
    const RunStatus status = removeInto(img, out, report, sink);
    if (status == RUN_INTERRUPTED && sink.hostException) {
        if (out != nullptr) mxDestroyArray(out);
        out = nullptr;
        std::rethrow_exception(sink.hostException);
    }
    return status;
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
        if (status == RUN_INTERRUPTED) {
            std::snprintf(message, sizeof message,
                          "Interrupted (Ctrl-C) while removing the highlights of a %s image; nothing was returned.",
                          shape);
            mexErrMsgIdAndTxt("Orvanel:interrupted", "%s", message);
        } else if (status == RUN_OUT_OF_MEMORY) {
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
