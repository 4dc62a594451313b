// The MATLAB/Octave gateway: diffuse = Orvanel(img, Name, Value, ...).
//
// A thin translator between the host's column-major M-by-N-by-3 array
// (double, single, uint8 or uint16) and the core's row-major
// single-precision grid. It validates the arguments, converts the image,
// runs the fast engine (which gives the literal engine's result bit for
// bit, on the threads that pay for the image's size), and converts the
// result back to a double array (or the image's class); all the method
// lives in the core. Two options say how the values are read and handed
// back ('Range' for a 0-1 image, 'OutputClass'), by the rules every front
// end shares (zImageView.h); the others only choose what the call prints
// and writes, and how many threads it uses: never the result.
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
#include <string>

#include "mex.h"
#include "zAllDark.h"
#include "zEngines.h"  // zUsableThreads
#include "zFastRemoval.h"
#include "zFileReplacement.h"
#include "zHighlightRemoval.h"
#include "zImageView.h"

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

enum { IMG_IN = 0, FIRST_OPTION_IN };
enum { IMG_OUT = 0, NUM_OUT };

// The longest SpecularFree file name taken, with its terminating zero.
const std::size_t kPathSize = 4096;
// Long enough for any zAssertionError report (expression, header, line).
const std::size_t kReportSize = 1024;
// Why a side file was not written ("cannot create a file in DIR: ...").
const std::size_t kReasonSize = kPathSize + 256;
// Room for a message with a file name and its reason in it, escaped.
const std::size_t kMessageSize = 4 * kPathSize + kReasonSize + 512;

// What the name-value options ask for. Plain data: it lives in
// mexFunction's frame, which an error may leave by a longjmp. The defaults
// are the call without options: the threads that pay for the size, the trace on
// standard output, the five console messages, specular_free.ppm in the
// current folder, values on 0-255 and a double result.
struct CallOptions {
    int threads;
    bool trace;
    bool messages;
    char specularFree[kPathSize];  // empty: no file
    bool specularFreeGiven;        // named by the caller, not the default
    // The value that stands for white in a double or single image and its
    // result: 255, or 1 for a 0-1 image ('Range', 1).
    float range;
    // 'OutputClass', 'input': the result in the image's own class.
    bool inputClass;
};

void setDefaults(CallOptions& o) {
    o.threads = 0;
    o.trace = true;
    o.messages = true;
    std::snprintf(o.specularFree, sizeof o.specularFree, "%s", "specular_free.ppm");
    o.specularFreeGiven = false;
    o.range = 255.0f;
    o.inputClass = false;
}

// The rules for the side file (zFileReplacement.h). The default name in
// whatever folder the session is in replaces whatever has taken it (a
// link planted there is never written through). A name the caller gives
// is the caller's: a link is written through as cp does, and a device or
// FIFO ('/dev/null' to throw the file away) is written into, never
// replaced by a plain file.
const zReplaceRules kGivenNameRules = {zLinkRule::WriteThrough, zSpecialFileRule::WriteInto};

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
    return reinterpret_cast<InterruptPendingFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(ut, "utIsInterruptPending")));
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
// current folder), as the options shape it, that also stops the removal
// when the host has an interrupt pending. Asked on the calling thread, the
// host's own.
class HostInterruptSink : public zRemovalSink {
public:
    // `failure` (kReasonSize bytes, in mexFunction's frame) receives why a
    // side file the caller named was not written, else stays empty.
    HostInterruptSink(const CallOptions& options, char* failure) : options_(options), failure_(failure) {}

    void zTrace(const char* text) override {
        if (options_.trace) zRemovalSink::zTrace(text);
    }

    // Complete, through a temporary file renamed over the name, or not at
    // all; the default name silently, as it always was.
    void zSpecularFree(zGrid& sf) override {
        if (options_.specularFree[0] == '\0') return;
        if (!options_.specularFreeGiven) {
            sf.zSavePPM(options_.specularFree);
            return;
        }
        std::string why;
        if (!sf.zSavePPM(options_.specularFree, kGivenNameRules, why))
            std::snprintf(failure_, kReasonSize, "%s", why.empty() ? "it could not be written" : why.c_str());
    }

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

private:
    const CallOptions& options_;
    char* failure_;
};

void copyReport(char* report, const char* text) {
    std::snprintf(report, kReportSize, "%s", text != nullptr ? text : "");
}

// "7x11x4": the dimension vector as the host prints it.
void formatDims(char* buf, std::size_t size, mwSize rank, const mwSize* dims) {
    std::size_t used = 0;
    buf[0] = '\0';
    for (mwSize i = 0; i < rank && used < size; ++i) {
        int n =
            std::snprintf(buf + used, size - used, i == 0 ? "%llu" : "x%llu", static_cast<unsigned long long>(dims[i]));
        if (n < 0) break;
        used += static_cast<std::size_t>(n);
    }
}

// The classes an image may have. Each reaches the core's 0-255
// single-precision grid through zGridFromView: double rounded to the
// nearest float (as every value of a double image always was), single as
// it is, uint8 as its value (exactly double(img)), uint16 by the 16-bit
// rule, v / 257 in single precision (zWordSample), as the image library
// and the Python binding convert a 16-bit sample, so that all front ends
// put the same bits on the grid. A double or single image on 0-1 ('Range',
// 1) is float(v) * 255 there, and its result d / 255, both in single
// precision: what the tool does with a 0-1 PFM file.
enum ImageClass { IMAGE_DOUBLE, IMAGE_SINGLE, IMAGE_UINT8, IMAGE_UINT16 };

// The host's column-major M-by-N-by-3 array as the core sees it.
zImageView hostView(const mxArray* img, ImageClass cls, int M, int N, float range) {
    switch (cls) {
        case IMAGE_SINGLE:
            return zColumnMajorView(mxGetData(img), zSampleType::Float, M, N, range);
        case IMAGE_UINT8:
            return zColumnMajorView(mxGetData(img), zSampleType::Uint8, M, N, 255.0f);
        case IMAGE_UINT16:
            return zColumnMajorView(mxGetData(img), zSampleType::Uint16, M, N, 65535.0f);
        case IMAGE_DOUBLE:
            break;
    }
    return zColumnMajorView(mxGetPr(img), zSampleType::Double, M, N, range);
}

// The result array's class, and the view that fills it: a double array
// (each float widened exactly, or divided by 255 first for 'Range', 1)
// unless 'OutputClass' is 'input', which gives single the same values as
// singles, and uint8 and uint16 the values rounded as the image library
// writes an 8-bit or 16-bit file (zByteFromGrid, zWordFromGrid).
mxClassID resultClass(ImageClass cls, const CallOptions& options) {
    if (!options.inputClass) return mxDOUBLE_CLASS;
    switch (cls) {
        case IMAGE_SINGLE:
            return mxSINGLE_CLASS;
        case IMAGE_UINT8:
            return mxUINT8_CLASS;
        case IMAGE_UINT16:
            return mxUINT16_CLASS;
        case IMAGE_DOUBLE:
            break;
    }
    return mxDOUBLE_CLASS;
}

zImageView resultView(mxArray* out, mxClassID id, int M, int N, float range) {
    switch (id) {
        case mxSINGLE_CLASS:
            return zColumnMajorView(mxGetData(out), zSampleType::Float, M, N, range);
        case mxUINT8_CLASS:
            return zColumnMajorView(mxGetData(out), zSampleType::Uint8, M, N, 255.0f);
        case mxUINT16_CLASS:
            return zColumnMajorView(mxGetData(out), zSampleType::Uint16, M, N, 65535.0f);
        default:
            break;
    }
    return zColumnMajorView(mxGetPr(out), zSampleType::Double, M, N, range);
}

void say(const CallOptions& options, const char* text) {
    if (options.messages) mexPrintf("%s", text);
}

// Runs the removal on a validated image and stores the new result array in
// `out`; `allDark` tells whether every pixel of the image was dark (and the
// result therefore the image itself). The grids live in the try block, so
// every one of them is released before a handler runs. A host failure
// inside mxCreateNumericArray that Octave reports as a std::exception
// (bad_alloc, or its own error type) is turned into an Orvanel error like
// the core's; the function is still not noexcept, so that a host's
// unwinding of another kind (MATLAB's) passes through instead of
// terminating the session.
RunStatus removeInto(const mxArray* img, ImageClass cls, const CallOptions& options, mxArray*& out, bool& allDark,
                     char* report, HostInterruptSink& sink) {
    try {
        zGrid result;
        zGrid input;
        const mwSize rank = mxGetNumberOfDimensions(img);
        const mwSize* dims = mxGetDimensions(img);
        const int M = static_cast<int>(dims[0]);
        const int N = static_cast<int>(dims[1]);
        say(options, "Specularity removal is started\r");

        // mexFunction has checked that M*N*3 fits a 32-bit signed int.
        result.zAllocate(M, N);
        zGridFromView(hostView(img, cls, M, N, options.range), input);
        say(options, "Ready to be processd\r");

        // The removal keeps nothing once it returns; the input grid and
        // then the result grid are released at the end of this block. The
        // sink writes the threshold trace to standard output and
        // "specular_free.ppm" to the current folder, as the literal engine,
        // unless the options say otherwise.
        // More threads than the CPUs the host may use only wait for one
        // another: the count is capped there (the result does not change).
        const int usable = zUsableThreads();
        zFastRemoveHighlights(input, result, sink, options.threads > usable ? usable : options.threads);
        allDark = zAllDark(input);
        say(options, "Specular has been removed\r");

        const mxClassID id = resultClass(cls, options);
        out = mxCreateNumericArray(rank, dims, id, mxREAL);
        const zImageView diffuse = resultView(out, id, M, N, options.range);
        say(options, "Array has been formed\r");
        zGridToView(result, diffuse);
        say(options, "Specularity removal is finished\r");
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
RunStatus runRemoval(const mxArray* img, ImageClass cls, const CallOptions& options, mxArray*& out, bool& allDark,
                     char* report, char* sideFileFailure) {
    HostInterruptSink sink(options, sideFileFailure);
    const RunStatus status = removeInto(img, cls, options, out, allDark, report, sink);
    if (status == RUN_INTERRUPTED && sink.hostException) {
        if (out != nullptr) mxDestroyArray(out);
        out = nullptr;
        std::rethrow_exception(sink.hostException);
    }
    return status;
}

// The text used for an argument in a message: "the value 3.5" for a real
// numeric or logical scalar, "a 1x3 char array" (or "a 1x1 complex double
// array") for anything else.
void describe(char* buf, std::size_t size, const mxArray* a) {
    const mxClassID cls = mxGetClassID(a);
    const bool scalarKind = cls == mxLOGICAL_CLASS || cls == mxDOUBLE_CLASS || cls == mxSINGLE_CLASS ||
                            cls == mxINT8_CLASS || cls == mxUINT8_CLASS || cls == mxINT16_CLASS ||
                            cls == mxUINT16_CLASS || cls == mxINT32_CLASS || cls == mxUINT32_CLASS ||
                            cls == mxINT64_CLASS || cls == mxUINT64_CLASS;
    if (scalarKind && mxGetNumberOfElements(a) == 1 && !mxIsComplex(a) && !mxIsSparse(a)) {
        std::snprintf(buf, size, "the value %.17g", mxGetScalar(a));
        return;
    }
    char shape[256];
    formatDims(shape, sizeof shape, mxGetNumberOfDimensions(a), mxGetDimensions(a));
    std::snprintf(buf, size, "a %s %s%s array", shape, mxIsComplex(a) ? "complex " : "", mxGetClassName(a));
}

bool isNumericClass(mxClassID cls) {
    return cls == mxDOUBLE_CLASS || cls == mxSINGLE_CLASS || cls == mxINT8_CLASS || cls == mxUINT8_CLASS ||
           cls == mxINT16_CLASS || cls == mxUINT16_CLASS || cls == mxINT32_CLASS || cls == mxUINT32_CLASS ||
           cls == mxINT64_CLASS || cls == mxUINT64_CLASS;
}

// A real, full, numeric or logical scalar; its value in `v`.
bool realScalar(const mxArray* a, bool logicalToo, double& v) {
    const mxClassID cls = mxGetClassID(a);
    if (!(isNumericClass(cls) || (logicalToo && cls == mxLOGICAL_CLASS))) return false;
    if (mxGetNumberOfElements(a) != 1 || mxIsComplex(a) || mxIsSparse(a)) return false;
    v = mxGetScalar(a);
    return true;
}

// A char row vector (or the empty '') of fewer than `size` characters,
// copied into `buf`.
bool charRow(const mxArray* a, char* buf, std::size_t size) {
    if (mxGetClassID(a) != mxCHAR_CLASS) return false;
    const std::size_t count = mxGetNumberOfElements(a);
    if (count == 0) {
        buf[0] = '\0';
        return true;
    }
    if (mxGetNumberOfDimensions(a) != 2 || static_cast<unsigned long long>(mxGetDimensions(a)[0]) != 1) return false;
    if (count >= size) return false;
    return mxGetString(a, buf, static_cast<mwSize>(size)) == 0;
}

// `text` with control characters shown as \xNN, so that a name cannot
// move the cursor or change the colours of the console it is shown on.
void escapeText(char* buf, std::size_t size, const char* text) {
    std::size_t used = 0;
    for (const char* c = text; *c != '\0' && used + 5 < size; ++c) {
        const unsigned char u = static_cast<unsigned char>(*c);
        if (u < 0x20 || u == 0x7F) {
            std::snprintf(buf + used, size - used, "\\x%02X", u);
            used += 4;
        } else {
            buf[used++] = *c;
        }
    }
    buf[used] = '\0';
}

bool sameName(const char* given, const char* name) {
    for (; *given != '\0' && *name != '\0'; ++given, ++name) {
        const char a = (*given >= 'A' && *given <= 'Z') ? static_cast<char>(*given - 'A' + 'a') : *given;
        const char b = (*name >= 'A' && *name <= 'Z') ? static_cast<char>(*name - 'A' + 'a') : *name;
        if (a != b) return false;
    }
    return *given == '\0' && *name == '\0';
}

const char* const kOptionList = "Threads, Trace, SpecularFree, Messages, Range or OutputClass";

// Reads the name-value pairs after the image into `o`. Returns null when
// they are all valid, else the identifier of the refusal, its text in
// `message`. Nothing here raises, so that mexFunction alone does.
const char* parseOptions(int nrhs, const mxArray* prhs[], CallOptions& o, char* message, std::size_t size) {
    char given[512];
    char name[64];
    for (int i = FIRST_OPTION_IN; i < nrhs; i += 2) {
        const int position = i + 1;  // as the caller counts inputs
        if (!charRow(prhs[i], name, sizeof name) || name[0] == '\0') {
            describe(given, sizeof given, prhs[i]);
            std::snprintf(message, size, "Expected an option name (%s) as input %d; got %s.", kOptionList, position,
                          given);
            return "Orvanel:unknownOption";
        }
        const char* canonical = nullptr;
        for (const char* known : {"Threads", "Trace", "SpecularFree", "Messages", "Range", "OutputClass"})
            if (sameName(name, known)) canonical = known;
        if (canonical == nullptr) {
            std::snprintf(message, size, "Unknown option '%s' as input %d; expected one of %s.", name, position,
                          kOptionList);
            return "Orvanel:unknownOption";
        }
        if (i + 1 >= nrhs) {
            std::snprintf(message, size, "Expected a value after the option '%s' (input %d); got none.", canonical,
                          position);
            return "Orvanel:missingValue";
        }
        const mxArray* value = prhs[i + 1];
        double v = 0.0;
        const char* expected = nullptr;
        if (std::strcmp(canonical, "Threads") == 0) {
            if (realScalar(value, false, v) && v >= 0.0 && v <= static_cast<double>(INT_MAX) &&
                v == static_cast<double>(static_cast<long long>(v)))
                o.threads = static_cast<int>(v);
            else expected = "a whole number of at least 0 (0: the number that pays for the image's size)";
        } else if (std::strcmp(canonical, "Trace") == 0 || std::strcmp(canonical, "Messages") == 0) {
            bool& flag = std::strcmp(canonical, "Trace") == 0 ? o.trace : o.messages;
            if (realScalar(value, true, v) && (v == 0.0 || v == 1.0)) flag = v == 1.0;
            else expected = "true or false (a logical or numeric scalar, 1 or 0)";
        } else if (std::strcmp(canonical, "Range") == 0) {
            if (realScalar(value, false, v) && (v == 1.0 || v == 255.0)) o.range = static_cast<float>(v);
            else expected = "1 (a double or single image on a 0-1 scale) or 255 (on 0-255)";
        } else if (std::strcmp(canonical, "OutputClass") == 0) {
            char cls[64];
            const bool text = charRow(value, cls, sizeof cls);
            if (text && (sameName(cls, "double") || sameName(cls, "input"))) {
                o.inputClass = sameName(cls, "input");
            } else if (text) {
                // The word itself says more than "a 1x5 char array".
                char shown[4 * sizeof cls];
                escapeText(shown, sizeof shown, cls);
                std::snprintf(message, size,
                              "Expected the value of 'OutputClass' (input %d) to be 'double' or 'input' (the image's "
                              "own class); got '%s'.",
                              position + 1, shown);
                return "Orvanel:optionValue";
            } else {
                expected = "'double' or 'input' (the image's own class)";
            }
        } else if (charRow(value, o.specularFree, sizeof o.specularFree)) {
            o.specularFreeGiven = true;
        } else {
            expected = "a file name as a char row vector of fewer than 4096 characters, or '' for no file";
        }
        if (expected != nullptr) {
            describe(given, sizeof given, value);
            std::snprintf(message, size, "Expected the value of '%s' (input %d) to be %s; got %s.", canonical,
                          position + 1, expected, given);
            return "Orvanel:optionValue";
        }
    }
    return nullptr;
}

}  // namespace

// Nothing in this frame has a destructor: mexErrMsgIdAndTxt may leave it at
// any of its calls. Each message is formatted here and passed through "%s",
// so no text of ours is ever read as a format.
void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    char message[kMessageSize];
    char shape[256];

    if (nrhs < 1) {
        std::snprintf(message, sizeof message,
                      "Expected the M-by-N-by-3 image, then optional name-value pairs; got %d inputs.", nrhs);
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
    ImageClass cls = IMAGE_DOUBLE;
    if (!mxIsDouble(img)) {
        const mxClassID id = mxGetClassID(img);
        if (id == mxSINGLE_CLASS) {
            cls = IMAGE_SINGLE;
        } else if (id == mxUINT8_CLASS) {
            cls = IMAGE_UINT8;
        } else if (id == mxUINT16_CLASS) {
            cls = IMAGE_UINT16;
        } else {
            std::snprintf(message, sizeof message,
                          "Expected the image as a double or single array on a 0-255 scale, or a uint8 or uint16 "
                          "array; got an array of class %s.",
                          mxGetClassName(img));
            mexErrMsgIdAndTxt("Orvanel:notDouble", "%s", message);
            return;
        }
    }
    if (mxIsSparse(img)) {
        mexErrMsgIdAndTxt("Orvanel:sparse", "%s", "Expected a full M-by-N-by-3 array; got a sparse matrix.");
        return;
    }
    if (mxIsComplex(img)) {
        mexErrMsgIdAndTxt("Orvanel:complex", "%s", "Expected a real M-by-N-by-3 array; got a complex array.");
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
        std::snprintf(message, sizeof message, "Expected an image of at least one row and one column; got a %s array.",
                      shape);
        mexErrMsgIdAndTxt("Orvanel:empty", "%s", message);
        return;
    }
    // Each factor is bounded first, so the 64-bit product cannot wrap.
    const unsigned long long limit = static_cast<unsigned long long>(INT_MAX);
    if (rows > limit || cols > limit || rows * cols > limit / 3) {
        std::snprintf(message, sizeof message, "Expected at most %d values in all (M*N*3); got a %s array.", INT_MAX,
                      shape);
        mexErrMsgIdAndTxt("Orvanel:tooLarge", "%s", message);
        return;
    }

    CallOptions options;
    setDefaults(options);
    if (const char* refused = parseOptions(nrhs, prhs, options, message, sizeof message)) {
        mexErrMsgIdAndTxt(refused, "%s", message);
        return;
    }
    // An integer image has its own scale (0-255, 0-65535): a 0-1 range
    // can only be a mistake about the image.
    if (options.range != 255.0f && (cls == IMAGE_UINT8 || cls == IMAGE_UINT16)) {
        std::snprintf(message, sizeof message,
                      "Expected 'Range', 1 only with a double or single image on a 0-1 scale; got a %s %s image, "
                      "which Orvanel reads on its own scale (leave 'Range' at 255).",
                      shape, mxGetClassName(img));
        mexErrMsgIdAndTxt("Orvanel:rangeOfInteger", "%s", message);
        return;
    }

    mxArray* out = nullptr;
    bool allDark = false;
    char report[kReportSize];
    report[0] = '\0';
    char sideFileFailure[kReasonSize];
    sideFileFailure[0] = '\0';
    const RunStatus status = runRemoval(img, cls, options, out, allDark, report, sideFileFailure);
    if (status != RUN_OK) {
        if (out != nullptr) mxDestroyArray(out);
        if (status == RUN_INTERRUPTED) {
            std::snprintf(message, sizeof message,
                          "Interrupted (Ctrl-C) while removing the highlights of a %s image; nothing was returned.",
                          shape);
            mexErrMsgIdAndTxt("Orvanel:interrupted", "%s", message);
        } else if (status == RUN_OUT_OF_MEMORY) {
            std::snprintf(message, sizeof message, "Not enough memory to remove the highlights of a %s image (%s).",
                          shape, report);
            mexErrMsgIdAndTxt("Orvanel:outOfMemory", "%s", message);
        } else {
            std::snprintf(message, sizeof message, "Internal error in the highlight removal: %s", report);
            mexErrMsgIdAndTxt("Orvanel:internal", "%s", message);
        }
        return;
    }
    plhs[IMG_OUT] = out;
    // Last, with the result in place: a host that turns warnings into
    // errors leaves here with nothing of ours to release.
    if (sideFileFailure[0] != '\0') {
        char name[4 * kPathSize];
        escapeText(name, sizeof name, options.specularFree);
        std::snprintf(message, sizeof message,
                      "The specular-free image was not written to '%s': %s. The diffuse result is not affected.", name,
                      sideFileFailure);
        mexWarnMsgIdAndTxt("Orvanel:sideFileNotWritten", "%s", message);
    }
    if (allDark && options.range != 255.0f) {
        std::snprintf(message, sizeof message,
                      "Every pixel of the %s image is dark (all three channels below 10/255 on the 0-1 scale of "
                      "'Range', 1), so nothing was removed and the result is the image itself.",
                      shape);
        mexWarnMsgIdAndTxt("Orvanel:allDark", "%s", message);
    } else if (allDark) {
        std::snprintf(message, sizeof message,
                      "Every pixel of the %s image is dark (all three channels below 10), so nothing was removed "
                      "and the result is the image itself. Is it on a 0-1 scale (from im2double, say)? Orvanel "
                      "expects 0-255 unless told otherwise: pass the uint8 or uint16 image as imread gives it, "
                      "or a 0-1 image with 'Range', 1.",
                      shape);
        mexWarnMsgIdAndTxt("Orvanel:allDark", "%s", message);
    }
}
