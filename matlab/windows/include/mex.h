// The host interface of Orvanel.mexw64, the 64-bit Windows module, in this
// project's own words: only what gateway.cpp uses, declared from what it
// relies on.
//
// The module is linked against the host's classic compatibility interface,
// as MATLAB's -compatibleArrayDims builds are: mwSize is a 32-bit int, and
// the calls that take or give ranks and dimensions are the _700 entry
// points. It imports exactly five functions, mexPrintf from libmex.dll and
// mxGetNumberOfDimensions_700, mxGetDimensions_700, mxGetPr and
// mxCreateNumericArray_700 from libmx.dll (see libmex.def and libmx.def),
// so it loads in any host that provides those five.
//
// The gateway also checks its arguments, reads images of other classes
// than double and the name-value options, and raises errors and warnings,
// for which it calls more functions: mxIsDouble, mxIsSparse, mxIsComplex,
// mxGetClassName, mxDestroyArray and mexErrMsgIdAndTxt, and mxGetClassID,
// mxGetData, mxGetNumberOfElements, mxGetString, mxGetScalar and
// mexWarnMsgIdAndTxt. Importing them
// would make a host without them refuse to load the module at all, so they
// are defined here instead, as small shims that look the real function up
// at run time in the very libmx.dll / libmex.dll the five imports were bound
// to, once, and call it when the host has it. When it does not, each falls
// back to what a host offering only the five can mean:
//
//   mxIsDouble, mxIsSparse, mxIsComplex  such a host only has real, full
//                                        double arrays: true, false, false
//   mxGetClassName                       a fixed text
//   mexErrMsgIdAndTxt                    "Error using Orvanel (ID): TEXT\n"
//                                        through mexPrintf, and return; the
//                                        gateway returns after every error,
//                                        leaving plhs[0] unset
//   mxDestroyArray                       nothing: the host reclaims the
//                                        arrays a call leaves behind
//   mxGetClassID                         unknown (so only a double image
//                                        is taken, and no option name)
//   mxGetData                            mxGetPr
//   mxGetNumberOfElements                the product of the dimensions
//   mxGetString                          failure (1)
//   mxGetScalar                          the first double
//   mexWarnMsgIdAndTxt                   "Warning (ID): TEXT\n" through
//                                        mexPrintf
//
// (The gateway itself looks up one more, MATLAB's interrupt check
// utIsInterruptPending, in the host's libut.dll when that is loaded; it
// is not imported either.)

#ifndef ORVANEL_WINDOWS_MEX_H
#define ORVANEL_WINDOWS_MEX_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

typedef int mwSize;
typedef int mwIndex;

// The host's codes: class 6 is double, complexity 0 is real.
enum mxClassID {
    mxUNKNOWN_CLASS = 0,
    mxCELL_CLASS = 1,
    mxSTRUCT_CLASS = 2,
    mxLOGICAL_CLASS = 3,
    mxCHAR_CLASS = 4,
    mxVOID_CLASS = 5,
    mxDOUBLE_CLASS = 6,
    mxSINGLE_CLASS = 7,
    mxINT8_CLASS = 8,
    mxUINT8_CLASS = 9,
    mxINT16_CLASS = 10,
    mxUINT16_CLASS = 11,
    mxINT32_CLASS = 12,
    mxUINT32_CLASS = 13,
    mxINT64_CLASS = 14,
    mxUINT64_CLASS = 15
};
enum mxComplexity { mxREAL = 0, mxCOMPLEX = 1 };

struct mxArray;

extern "C" {
// The one export (Orvanel.def keeps it the only one, undecorated).
void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// The five imports.
__declspec(dllimport) int mexPrintf(const char* format, ...);
__declspec(dllimport) mwSize mxGetNumberOfDimensions_700(const mxArray* array);
__declspec(dllimport) const mwSize* mxGetDimensions_700(const mxArray* array);
__declspec(dllimport) double* mxGetPr(const mxArray* array);
__declspec(dllimport) mxArray* mxCreateNumericArray_700(mwSize ndim, const mwSize* dims, mxClassID classid,
                                                        mxComplexity flag);
}

#define mxGetNumberOfDimensions mxGetNumberOfDimensions_700
#define mxGetDimensions mxGetDimensions_700
#define mxCreateNumericArray mxCreateNumericArray_700

namespace orvanel_mex_host {

// What the host calls its functions, the real interface's types.
typedef bool (*IsFn)(const mxArray*);
typedef const char* (*ClassNameFn)(const mxArray*);
typedef void (*DestroyFn)(mxArray*);
typedef void (*ErrorFn)(const char*, const char*, ...);
typedef mxClassID (*ClassIdFn)(const mxArray*);
typedef void* (*DataFn)(const mxArray*);
typedef std::size_t (*CountFn)(const mxArray*);
typedef int (*StringFn)(const mxArray*, char*, mwSize);
typedef double (*ScalarFn)(const mxArray*);

struct Extras {
    IsFn isDouble;
    IsFn isSparse;
    IsFn isComplex;
    ClassNameFn className;
    DestroyFn destroy;
    ErrorFn error;
    ClassIdFn classId;
    DataFn data;
    CountFn count;
    StringFn string;
    ScalarFn scalar;
    ErrorFn warning;
};

// The DLL that holds `imported`: the address of an imported function is
// the host's own code, so this is the library the loader bound the module
// to, whatever other copies of that name the process may hold.
inline HMODULE moduleOf(const void* imported) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(imported), &module))
        return nullptr;
    return module;
}

template <typename Fn>
Fn lookUp(HMODULE module, const char* name) {
    if (module == nullptr) return nullptr;
    // Through the generic function type, which GCC accepts between any two
    // function pointer types without a warning.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// Looked up on first use; a static's initialisation is thread-safe, and
// both libraries stay loaded for as long as the module is.
inline const Extras& extras() {
    static const Extras found = [] {
        const HMODULE mx = moduleOf(reinterpret_cast<const void*>(&mxGetPr));
        const HMODULE mex = moduleOf(reinterpret_cast<const void*>(&mexPrintf));
        Extras e;
        e.isDouble = lookUp<IsFn>(mx, "mxIsDouble");
        e.isSparse = lookUp<IsFn>(mx, "mxIsSparse");
        e.isComplex = lookUp<IsFn>(mx, "mxIsComplex");
        e.className = lookUp<ClassNameFn>(mx, "mxGetClassName");
        e.destroy = lookUp<DestroyFn>(mx, "mxDestroyArray");
        e.error = lookUp<ErrorFn>(mex, "mexErrMsgIdAndTxt");
        e.classId = lookUp<ClassIdFn>(mx, "mxGetClassID");
        e.data = lookUp<DataFn>(mx, "mxGetData");
        e.count = lookUp<CountFn>(mx, "mxGetNumberOfElements");
        e.string = lookUp<StringFn>(mx, "mxGetString_700");
        e.scalar = lookUp<ScalarFn>(mx, "mxGetScalar");
        e.warning = lookUp<ErrorFn>(mex, "mexWarnMsgIdAndTxt");
        return e;
    }();
    return found;
}

}  // namespace orvanel_mex_host

inline bool mxIsDouble(const mxArray* array) {
    const orvanel_mex_host::IsFn f = orvanel_mex_host::extras().isDouble;
    return f != nullptr ? f(array) : true;
}

inline bool mxIsSparse(const mxArray* array) {
    const orvanel_mex_host::IsFn f = orvanel_mex_host::extras().isSparse;
    return f != nullptr ? f(array) : false;
}

inline bool mxIsComplex(const mxArray* array) {
    const orvanel_mex_host::IsFn f = orvanel_mex_host::extras().isComplex;
    return f != nullptr ? f(array) : false;
}

inline const char* mxGetClassName(const mxArray* array) {
    const orvanel_mex_host::ClassNameFn f = orvanel_mex_host::extras().className;
    return f != nullptr ? f(array) : "unknown";
}

inline void mxDestroyArray(mxArray* array) {
    const orvanel_mex_host::DestroyFn f = orvanel_mex_host::extras().destroy;
    if (f != nullptr) f(array);
}

namespace orvanel_mex_host {

// A host's error or warning function, given the text through "%s" so that
// nothing of it is read as a format a second time; without one, the text
// goes to the console in the `fallback` form ("...%s...%s...": id, text).
inline void handOver(ErrorFn f, const char* fallback, const char* id, const char* text) {
    if (f != nullptr) {
        f(id, "%s", text);
        return;
    }
    mexPrintf(fallback, id, text);
}

}  // namespace orvanel_mex_host

// A host's mexErrMsgIdAndTxt does not return (it unwinds to the host); the
// fallback does.
inline void mexErrMsgIdAndTxt(const char* id, const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    orvanel_mex_host::handOver(orvanel_mex_host::extras().error, "Error using Orvanel (%s): %s\n", id, text);
}

inline mxClassID mxGetClassID(const mxArray* array) {
    const orvanel_mex_host::ClassIdFn f = orvanel_mex_host::extras().classId;
    return f != nullptr ? f(array) : mxUNKNOWN_CLASS;
}

inline void* mxGetData(const mxArray* array) {
    const orvanel_mex_host::DataFn f = orvanel_mex_host::extras().data;
    return f != nullptr ? f(array) : mxGetPr(array);
}

inline std::size_t mxGetNumberOfElements(const mxArray* array) {
    const orvanel_mex_host::CountFn f = orvanel_mex_host::extras().count;
    if (f != nullptr) return f(array);
    std::size_t n = 1;
    const mwSize* dims = mxGetDimensions(array);
    for (mwSize i = 0; i < mxGetNumberOfDimensions(array); ++i) n *= static_cast<std::size_t>(dims[i]);
    return n;
}

inline int mxGetString(const mxArray* array, char* buf, mwSize buflen) {
    const orvanel_mex_host::StringFn f = orvanel_mex_host::extras().string;
    return f != nullptr ? f(array, buf, buflen) : 1;
}

inline double mxGetScalar(const mxArray* array) {
    const orvanel_mex_host::ScalarFn f = orvanel_mex_host::extras().scalar;
    return f != nullptr ? f(array) : *mxGetPr(array);
}

// As mexErrMsgIdAndTxt, but it returns (unless the host makes warnings
// errors).
inline void mexWarnMsgIdAndTxt(const char* id, const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    orvanel_mex_host::handOver(orvanel_mex_host::extras().warning, "Warning (%s): %s\n", id, text);
}

#endif
