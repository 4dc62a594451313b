// A stand-in for the host's mex.h, for testing the gateway where no real
// host can take it: sizes beyond any memory, a 32-bit mwSize (MATLAB's
// -compatibleArrayDims), allocations that fail on demand, and errors that
// reach the gateway while it holds the grids.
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

typedef ORVANEL_FAKE_MWSIZE mwSize;
typedef ORVANEL_FAKE_MWSIZE mwIndex;

enum mxClassID {
    mxUNKNOWN_CLASS,
    mxCELL_CLASS,
    mxSTRUCT_CLASS,
    mxLOGICAL_CLASS,
    mxCHAR_CLASS,
    mxDOUBLE_CLASS,
    mxSINGLE_CLASS,
    mxINT32_CLASS,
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

int mexPrintf(const char* format, ...);
void mexErrMsgIdAndTxt(const char* id, const char* format, ...);

#endif
