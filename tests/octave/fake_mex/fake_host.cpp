/*
 * Stands in for the MEX host so that a test can call mexFunction in an ordinary program and see
 * what it did. A test builds its arguments with makeArray or makeString, sets up failures with
 * arm, interruptAfter or catchSignal, and calls invoke, which enters mexFunction through
 * runGateway. Errors come back by longjmp with their text in static buffers, exceptions by a catch
 * that notes their kind. The replaced operator new and delete count the gateway's allocations,
 * while the fake's own bookkeeping hides behind Suspend. All of this is global state without
 * locks, and reset clears the host settings but not the allocation or array counts.
 */
#include "fake_host.h"

#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>

#ifdef ORVANEL_FAKE_OCTAVE
#include "octave/quit.h"
#endif

// One array of the fake host. The shape and the stored values are independent: an array can claim
// huge dimensions and hold no data. The complex and sparse flags are just reported back; no
// imaginary part or index list is stored.
struct mxArray {
    mxClassID cls;
    bool complex;
    bool sparse;
    std::vector<mwSize> dims;
    std::vector<double> data;
};

namespace {

// failAt and cap are the limits set by arm; calls includes the requests that were refused, live
// counts counted blocks not yet freed.
struct AllocationState {
    bool armed = false;
    int suspended = 0;
    long calls = 0;
    long failAt = 0;
    long live = 0;
    std::size_t cap = 0;
};

// A local static, usable even when another file's static initializer allocates first. It holds
// plain numbers, so creating it cannot re-enter operator new.
AllocationState& state() {
    static AllocationState s;
    return s;
}

// Keeps the fake's own allocations out of the counts.
struct Suspend {
    // A counter and not a flag, so that nested Suspends work: counting resumes when the outermost
    // one ends.
    Suspend() { ++state().suspended; }
    ~Suspend() { --state().suspended; }
};

// Arrays made minus arrays destroyed; a test compares it before and after a call to find leaked
// ones.
int arrays = 0;

// Where mexErrMsgIdAndTxt jumps to, and what it leaves there: plain
// buffers, since nothing with a destructor may live across the jump.
std::jmp_buf errorJump;
char errorId[256];
char errorText[4096];

// What left mexFunction by an exception, as CallResult::escaped says it.
const char* escapedAs = "";

// Only trivially destructible objects in this frame: longjmp lands here.
bool runGateway(int nlhs, mxArray** plhs, int nrhs, const mxArray** prhs) {
    escapedAs = "";
    // setjmp gives 0 on the direct call and 1 when an error jumps back, so false means that the
    // gateway reported an error. An escaped exception returns true and is told apart by escapedAs.
    if (setjmp(errorJump) != 0) return false;
    try {
        mexFunction(nlhs, plhs, nrhs, prhs);
#ifdef ORVANEL_FAKE_OCTAVE
    } catch (const octave::interrupt_exception&) {
        escapedAs = "interrupt";
        return true;
#endif
    } catch (...) {
        escapedAs = "other";
        return true;
    }
    return true;
}

long interruptQuiet = -1;  // answers before the first "pending"; negative: never
long interruptAsked = 0;
bool signalInterrupts = false;
int signalsHandledCount = 0;

// Each block carries a header saying whether it was counted, so that a
// block made before arming can be freed while armed and the reverse.
constexpr std::size_t kHeader = alignof(std::max_align_t);
constexpr std::size_t kCounted = 0x6f7276616e656cULL;

// Counted requests are numbered from 1 after arm. With failAt 3, two succeed, the third fails and
// the fourth succeeds again; failAt 0 matches no request, which leaves just the size cap.
void* allocate(std::size_t size, bool nothrow) {
    AllocationState& s = state();
    const bool counted = s.armed && s.suspended == 0;
    if (counted) {
        ++s.calls;
        if (s.calls == s.failAt || size > s.cap) {
            if (nothrow) return nullptr;
            throw std::bad_alloc();
        }
    }
    void* block = std::malloc(size + kHeader);
    if (block == nullptr) {
        if (nothrow) return nullptr;
        throw std::bad_alloc();
    }
    *static_cast<std::size_t*>(block) = counted ? kCounted : 0;
    if (counted) ++s.live;
    // The header is as long as the strictest fundamental alignment, so the address handed out is
    // as well aligned as malloc's own.
    return static_cast<char*>(block) + kHeader;
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    char* block = static_cast<char*>(p) - kHeader;
    // The block's own mark decides, not the armed flag: a counted block freed after disarm still
    // lowers live.
    if (*reinterpret_cast<std::size_t*>(block) == kCounted) --state().live;
    std::free(block);
}

const char* className(mxClassID cls) {
    switch (cls) {
        case mxCELL_CLASS:
            return "cell";
        case mxSTRUCT_CLASS:
            return "struct";
        case mxLOGICAL_CLASS:
            return "logical";
        case mxCHAR_CLASS:
            return "char";
        case mxDOUBLE_CLASS:
            return "double";
        case mxSINGLE_CLASS:
            return "single";
        case mxINT32_CLASS:
            return "int32";
        case mxUINT8_CLASS:
            return "uint8";
        case mxUINT16_CLASS:
            return "uint16";
        default:
            return "unknown";
    }
}

}  // namespace

// These forms must be replaced together: release steps back over a header, so it can take only
// pointers that allocate returned.
void* operator new(std::size_t size) { return allocate(size, false); }
void* operator new[](std::size_t size) { return allocate(size, false); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, true); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, true); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace fake {

std::function<void(const std::string&)> onPrint;

CallResult invoke(int nlhs, int nrhs, const mxArray* prhs[]) {
    mxArray* plhs[1] = {nullptr};
    const bool completed = runGateway(nlhs, plhs, nrhs, prhs);
    // Begins after the gateway has run, so that its allocations are counted and those of the
    // result's strings are not.
    Suspend quiet;
    CallResult r{!completed, "", "", plhs[0], escapedAs};
    if (!completed) {
        r.id = errorId;
        r.message = errorText;
    }
    return r;
}

bool warningsLeave = false;

void warningsAsErrors(bool on) { warningsLeave = on; }

std::vector<std::string>& warnings() {
    static std::vector<std::string> lines;
    return lines;
}

mxArray* makeString(const std::string& text) {
    // Empty text becomes a 0x0 array, "abc" a 1x3 one.
    mxArray* a = makeArray(mxCHAR_CLASS, {text.empty() ? 0 : 1, static_cast<long long>(text.size())});
    // Through unsigned char, so that a byte such as 0xE9 is stored as 233 and not as a negative
    // number.
    for (std::size_t i = 0; i < text.size(); ++i) a->data[i] = static_cast<unsigned char>(text[i]);
    return a;
}

std::vector<std::string>& printed() {
    static std::vector<std::string> lines;
    return lines;
}

// The caller owns the array and ends it with mxDestroyArray. Shape {2, 3} with data gets six
// zeros; a zero dimension gives no elements, and data then returns null.
mxArray* makeArray(mxClassID cls, const std::vector<long long>& shape, bool withData, bool complex, bool sparse) {
    Suspend quiet;
    mxArray* a = new mxArray{cls, complex, sparse, {}, {}};
    // Shapes without data may be far too large to count (the size checks'
    // test cases): the count is formed only for arrays that get data.
    std::size_t count = 1;
    for (long long d : shape) {
        a->dims.push_back(static_cast<mwSize>(d));
        if (withData) count *= static_cast<std::size_t>(d);
    }
    if (withData) a->data.assign(count, 0.0);
    ++arrays;
    return a;
}

double* data(mxArray* array) { return array->data.empty() ? nullptr : array->data.data(); }

std::vector<long long> dims(const mxArray* array) {
    Suspend quiet;
    return std::vector<long long>(array->dims.begin(), array->dims.end());
}

int liveArrays() { return arrays; }

void arm(long failAt, std::size_t cap) {
    AllocationState& s = state();
    s.calls = 0;
    s.live = 0;
    s.failAt = failAt;
    s.cap = cap;
    s.armed = true;
}

// The live count is a snapshot: blocks the test still holds on purpose are in it too.
Allocations disarm() {
    AllocationState& s = state();
    s.armed = false;
    return {s.calls, s.live};
}

void interruptAfter(long queries) {
    interruptQuiet = queries;
    interruptAsked = 0;
}

long interruptQueries() { return interruptAsked; }

// Just records the signal; nothing happens until the gateway calls octave_quit. With interrupt
// false, that call handles the signal and returns normally.
void catchSignal(bool interrupt) {
    signalInterrupts = interrupt;
#ifdef ORVANEL_FAKE_OCTAVE
    octave_signal_caught = 1;
#endif
}

int signalsHandled() { return signalsHandledCount; }

bool signalPending() {
#ifdef ORVANEL_FAKE_OCTAVE
    return octave_signal_caught != 0;
#else
    return false;
#endif
}

void reset() {
    Suspend quiet;
    printed().clear();
    warnings().clear();
    warningsLeave = false;
    onPrint = nullptr;
    interruptAfter(-1);
    signalInterrupts = false;
    signalsHandledCount = 0;
#ifdef ORVANEL_FAKE_OCTAVE
    octave_signal_caught = 0;
#endif
}

}  // namespace fake

mxArray* mxCreateNumericArray(mwSize ndim, const mwSize* dims, mxClassID classid, mxComplexity flag) {
    std::vector<long long> shape;
    {
        // Closed before makeArray, which suspends counting itself; the vector's blocks are marked
        // uncounted, so freeing it later changes nothing.
        Suspend quiet;
        for (mwSize i = 0; i < ndim; ++i) shape.push_back(static_cast<long long>(dims[i]));
    }
    return fake::makeArray(classid, shape, true, flag == mxCOMPLEX, false);
}

void mxDestroyArray(mxArray* array) {
    Suspend quiet;
    delete array;
    --arrays;
}

double* mxGetPr(const mxArray* array) { return fake::data(const_cast<mxArray*>(array)); }
mwSize mxGetNumberOfDimensions(const mxArray* array) { return static_cast<mwSize>(array->dims.size()); }
const mwSize* mxGetDimensions(const mxArray* array) { return array->dims.data(); }
bool mxIsDouble(const mxArray* array) { return array->cls == mxDOUBLE_CLASS; }
bool mxIsComplex(const mxArray* array) { return array->complex; }
bool mxIsSparse(const mxArray* array) { return array->sparse; }
const char* mxGetClassName(const mxArray* array) { return className(array->cls); }
mxClassID mxGetClassID(const mxArray* array) { return array->cls; }
// Image data of other classes than double is tested in a real Octave: here
// every array holds doubles.
void* mxGetData(const mxArray* array) { return fake::data(const_cast<mxArray*>(array)); }
// Computed from the shape, not the storage, so an array made without data still reports its full
// size.
std::size_t mxGetNumberOfElements(const mxArray* array) {
    std::size_t n = 1;
    for (mwSize d : array->dims) n *= static_cast<std::size_t>(d);
    return n;
}
int mxGetString(const mxArray* array, char* buf, mwSize buflen) {
    const std::size_t n = mxGetNumberOfElements(array);
    // The terminator needs room as well: 5 characters take a buflen of 6. On failure buf is left
    // untouched.
    if (array->cls != mxCHAR_CLASS || buflen <= 0 || n >= static_cast<std::size_t>(buflen)) return 1;
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<char>(array->data[i]);
    buf[n] = '\0';
    return 0;
}
double mxGetScalar(const mxArray* array) { return array->data.empty() ? 0.0 : array->data[0]; }

int mexPrintf(const char* format, ...) {
    std::string text;
    {
        Suspend quiet;
        char buffer[4096];
        va_list args;
        va_start(args, format);
        std::vsnprintf(buffer, sizeof buffer, format, args);
        va_end(args);
        text = buffer;
        fake::printed().push_back(text);
    }
    // Called after the Suspend has ended, so what the callback allocates while armed is counted.
    if (fake::onPrint) fake::onPrint(text);
    return static_cast<int>(text.size());
}

void mexErrMsgIdAndTxt(const char* id, const char* format, ...) {
    // The text is formatted before the jump, while the arguments' frames still exist. The jump is
    // valid only while runGateway is active, and a caller here gets no control back.
    std::snprintf(errorId, sizeof errorId, "%s", id);
    va_list args;
    va_start(args, format);
    std::vsnprintf(errorText, sizeof errorText, format, args);
    va_end(args);
    std::longjmp(errorJump, 1);
}

void mexWarnMsgIdAndTxt(const char* id, const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (fake::warningsLeave) {
        std::snprintf(errorId, sizeof errorId, "%s", id);
        std::snprintf(errorText, sizeof errorText, "%s", text);
        std::longjmp(errorJump, 1);
    }
    // Must stay below the jump: longjmp would skip its destructor and leave counting suspended for
    // good.
    Suspend quiet;
    fake::warnings().push_back(std::string(id) + ": " + text);
}

// MATLAB's interrupt check, found by the gateway at run time in the
// executable's exported symbols (the test executables are linked with
// ENABLE_EXPORTS).
extern "C" __attribute__((visibility("default"))) bool utIsInterruptPending() {
    // Counted before the comparison: after interruptAfter(2) the answers are false, false, then
    // true from the third query on.
    ++interruptAsked;
    return interruptQuiet >= 0 && interruptAsked > interruptQuiet;
}

#ifdef ORVANEL_FAKE_OCTAVE
volatile std::sig_atomic_t octave_signal_caught = 0;

void octave_quit() {
    if (octave_signal_caught == 0) return;
    // Cleared before the throw, so that one caught signal is handled once and a later call returns
    // quietly.
    octave_signal_caught = 0;
    ++signalsHandledCount;
    if (signalInterrupts) {
        signalInterrupts = false;
        throw octave::interrupt_exception();
    }
}
#endif
