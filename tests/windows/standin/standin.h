// The stand-in Windows host of the wine check: our own libmx.dll and
// libmex.dll, and the interface the host program uses to drive them.
//
// Two variants are built from the same sources. "five" provides only the
// five functions Orvanel.mexw64 imports; "full" also provides seven that
// the module looks up at run time (mxIsDouble, mxIsSparse, mxIsComplex,
// mxGetClassName, mxDestroyArray, mexErrMsgIdAndTxt, mexWarnMsgIdAndTxt),
// and mxGetClassID and mxGetString_700 for the char arrays of options. The orvStandin*
// functions are the host program's own controls; the module never sees
// them.

#ifndef ORVANEL_STANDIN_H
#define ORVANEL_STANDIN_H

#include <cstddef>

#if defined(ORVANEL_STANDIN_BUILDING_MX)
#define ORVANEL_STANDIN_MX __declspec(dllexport)
#else
#define ORVANEL_STANDIN_MX __declspec(dllimport)
#endif
#if defined(ORVANEL_STANDIN_BUILDING_MEX)
#define ORVANEL_STANDIN_MEX __declspec(dllexport)
#else
#define ORVANEL_STANDIN_MEX __declspec(dllimport)
#endif

struct mxArray;

// The host's class codes, as far as the check uses them.
enum { kStandinLogical = 3, kStandinChar = 4, kStandinDouble = 6, kStandinSingle = 7, kStandinUint8 = 9 };
enum { kStandinComplex = 1, kStandinSparse = 2 };

// What the full host's mexErrMsgIdAndTxt throws: it leaves the module
// without returning, as a real host's error does.
struct orvStandinRaised {
    int serial;
};

extern "C" {
// libmx.dll: the four the module imports...
ORVANEL_STANDIN_MX int mxGetNumberOfDimensions_700(const mxArray* array);
ORVANEL_STANDIN_MX const int* mxGetDimensions_700(const mxArray* array);
ORVANEL_STANDIN_MX double* mxGetPr(const mxArray* array);
ORVANEL_STANDIN_MX mxArray* mxCreateNumericArray_700(int ndim, const int* dims, int classid, int complexity);
// ...and the host program's controls. An array of any class holds doubles
// here (only a double array's values are ever read); `flags` is a set of
// kStandinComplex and kStandinSparse.
ORVANEL_STANDIN_MX mxArray* orvStandinMakeArray(int classid, int flags, int ndim, const int* dims);
// A 1-by-N char array holding `text`, for a name-value option.
ORVANEL_STANDIN_MX mxArray* orvStandinMakeString(const char* text);
ORVANEL_STANDIN_MX int orvStandinClassOf(const mxArray* array);
ORVANEL_STANDIN_MX void orvStandinFreeArray(mxArray* array);
// Arrays made and not yet freed (by the host program or mxDestroyArray).
ORVANEL_STANDIN_MX int orvStandinLiveArrays();
// "five" or "full".
ORVANEL_STANDIN_MX const char* orvStandinVariant();

// libmex.dll: the one the module imports, and the controls.
ORVANEL_STANDIN_MEX int mexPrintf(const char* format, ...);
// Everything mexPrintf printed since the last clear, in order.
ORVANEL_STANDIN_MEX const char* orvStandinConsole(std::size_t* length);
ORVANEL_STANDIN_MEX void orvStandinClearConsole();
// The last error raised through mexErrMsgIdAndTxt (full host only): its
// identifier and text, or false when none was raised since the last clear.
ORVANEL_STANDIN_MEX bool orvStandinLastError(const char** id, const char** text);
ORVANEL_STANDIN_MEX void orvStandinClearError();
}

#endif
