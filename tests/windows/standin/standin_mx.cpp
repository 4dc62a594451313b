// The stand-in libmx.dll: arrays as a class code, flags, a dimension vector
// of 32-bit ints and column-major doubles, as the compatibility interface
// sees them. Built as the "five" variant, or with ORVANEL_STANDIN_FULL as
// the "full" one.

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "standin.h"

struct mxArray {
    int classid;
    int flags;
    std::vector<int> dims;
    std::vector<double> data;
    std::string text;  // a char array's characters
};

namespace {

int live = 0;

mxArray* make(int classid, int flags, int ndim, const int* dims) {
    if (ndim < 0 || (ndim > 0 && dims == nullptr)) return nullptr;
    try {
        mxArray* a = new mxArray{classid, flags, std::vector<int>(dims, dims + ndim), {}, {}};
        std::size_t count = 1;
        for (int d : a->dims) count *= d > 0 ? static_cast<std::size_t>(d) : 0;
        a->data.assign(count, 0.0);
        ++live;
        return a;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

extern "C" {

int mxGetNumberOfDimensions_700(const mxArray* array) { return static_cast<int>(array->dims.size()); }

const int* mxGetDimensions_700(const mxArray* array) { return array->dims.data(); }

double* mxGetPr(const mxArray* array) {
    return array->data.empty() ? nullptr : const_cast<double*>(array->data.data());
}

// A real host ends the call with an out-of-memory error instead of
// returning null; the stand-in's arrays are small enough never to fail.
mxArray* mxCreateNumericArray_700(int ndim, const int* dims, int classid, int complexity) {
    return make(classid, complexity != 0 ? kStandinComplex : 0, ndim, dims);
}

mxArray* orvStandinMakeArray(int classid, int flags, int ndim, const int* dims) {
    return make(classid, flags, ndim, dims);
}

mxArray* orvStandinMakeString(const char* text) {
    const int dims[2] = {1, static_cast<int>(std::strlen(text))};
    mxArray* a = make(kStandinChar, 0, 2, dims);
    if (a != nullptr) a->text = text;
    return a;
}

int orvStandinClassOf(const mxArray* array) { return array->classid; }

void orvStandinFreeArray(mxArray* array) {
    if (array == nullptr) return;
    delete array;
    --live;
}

int orvStandinLiveArrays() { return live; }

#ifdef ORVANEL_STANDIN_FULL
const char* orvStandinVariant() { return "full"; }

__declspec(dllexport) bool mxIsDouble(const mxArray* array) { return array->classid == kStandinDouble; }
__declspec(dllexport) bool mxIsSparse(const mxArray* array) { return (array->flags & kStandinSparse) != 0; }
__declspec(dllexport) bool mxIsComplex(const mxArray* array) { return (array->flags & kStandinComplex) != 0; }

__declspec(dllexport) const char* mxGetClassName(const mxArray* array) {
    switch (array->classid) {
        case kStandinLogical:
            return "logical";
        case kStandinChar:
            return "char";
        case kStandinDouble:
            return "double";
        case kStandinSingle:
            return "single";
        case kStandinUint8:
            return "uint8";
        default:
            return "unknown";
    }
}

__declspec(dllexport) void mxDestroyArray(mxArray* array) { orvStandinFreeArray(array); }

// Char for the options' arrays; every other class is unknown here, as the
// stand-in holds no samples but doubles, so that an image of another class
// is refused as it is without this function.
__declspec(dllexport) int mxGetClassID(const mxArray* array) {
    return array->classid == kStandinChar ? kStandinChar : 0;
}

__declspec(dllexport) int mxGetString_700(const mxArray* array, char* buf, int buflen) {
    if (array->classid != kStandinChar || buflen <= 0) return 1;
    const std::size_t n = array->text.size() < static_cast<std::size_t>(buflen - 1)
                              ? array->text.size()
                              : static_cast<std::size_t>(buflen - 1);
    std::memcpy(buf, array->text.data(), n);
    buf[n] = '\0';
    return n == array->text.size() ? 0 : 1;
}
#else
const char* orvStandinVariant() { return "five"; }
#endif

}  // extern "C"
