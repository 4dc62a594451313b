// A stand-in for the host's mex.h, for testing the gateway where no real
// host can take it: sizes beyond any memory, a 32-bit mwSize (MATLAB's
// -compatibleArrayDims), allocations that fail on demand, errors that
// reach the gateway while it holds the grids, and Ctrl-C at any point.
//
// Only what the gateway uses is declared. mwSize is ORVANEL_FAKE_MWSIZE
// (int, or a signed or unsigned 64-bit integer). mexErrMsgIdAndTxt leaves
// by longjmp, as MATLAB's does for C MEX files: nothing alive on the way
// out is destroyed, so an error raised while the gateway still holds a C++
// object shows up in the tests as a leak.

#ifndef ORVANEL_FAKE_MEX_H
#define ORVANEL_FAKE_MEX_H

#include <cstddef>
#include <cstdint>

#ifndef ORVANEL_FAKE_MWSIZE
#error "define ORVANEL_FAKE_MWSIZE to the mwSize type of the host being imitated"
#endif

// ORVANEL_FAKE_OCTAVE imitates Octave's mex.h, which says so with
// HAVE_OCTAVE: the gateway then reads the interrupt state of the fake's
// octave/quit.h. Otherwise the fake is a MATLAB-like host whose
// utIsInterruptPending the gateway looks up at run time.
#ifdef ORVANEL_FAKE_OCTAVE
#define HAVE_OCTAVE 1
#endif

typedef ORVANEL_FAKE_MWSIZE mwSize;
typedef ORVANEL_FAKE_MWSIZE mwIndex;

enum mxClassID {
    mxUNKNOWN_CLASS,
    mxCELL_CLASS,
    mxSTRUCT_CLASS,
    mxLOGICAL_CLASS,
    mxCHAR_CLASS,
    mxVOID_CLASS,
    mxDOUBLE_CLASS,
    mxSINGLE_CLASS,
    mxINT8_CLASS,
    mxUINT8_CLASS,
    mxINT16_CLASS,
    mxUINT16_CLASS,
    mxINT32_CLASS,
    mxUINT32_CLASS,
    mxINT64_CLASS,
    mxUINT64_CLASS,
};

enum mxComplexity { mxREAL = 0, mxCOMPLEX };

struct mxArray;

extern "C" {
void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
}

mxArray* mxCreateNumericArray(mwSize ndim, const mwSize* dims, mxClassID classid, mxComplexity flag);
void mxDestroyArray(mxArray* array);
double* mxGetPr(const mxArray* array);
mwSize mxGetNumberOfDimensions(const mxArray* array);
const mwSize* mxGetDimensions(const mxArray* array);
bool mxIsDouble(const mxArray* array);
bool mxIsComplex(const mxArray* array);
bool mxIsSparse(const mxArray* array);
const char* mxGetClassName(const mxArray* array);
mxClassID mxGetClassID(const mxArray* array);
void* mxGetData(const mxArray* array);
std::size_t mxGetNumberOfElements(const mxArray* array);
// Only char arrays have characters: the fake keeps each as a double.
int mxGetString(const mxArray* array, char* buf, mwSize buflen);
double mxGetScalar(const mxArray* array);

int mexPrintf(const char* format, ...);
void mexErrMsgIdAndTxt(const char* id, const char* format, ...);
void mexWarnMsgIdAndTxt(const char* id, const char* format, ...);

#endif
