// Control of the fake host (fake_mex/mex.h) from the gateway tests.
#ifndef ORVANEL_FAKE_HOST_H
#define ORVANEL_FAKE_HOST_H

#include <functional>
#include <string>
#include <vector>

#include "mex.h"

namespace fake {

// The outcome of one call of the gateway: whether it raised an error, with
// which identifier and text, and what it left in plhs[0]. An exception
// that left mexFunction instead (the Octave flavour's interrupt) is named
// in `escaped` ("interrupt", or "other"), empty when none did.
struct CallResult {
    bool raised;
    std::string id;
    std::string message;
    mxArray* out;
    std::string escaped;
};
// Calls mexFunction(nlhs, plhs, nrhs, prhs) with plhs[0] cleared, catching
// the longjmp of mexErrMsgIdAndTxt. While armed (see below) the result's
// strings are made only after the call's allocations have been counted.
CallResult invoke(int nlhs, int nrhs, const mxArray* prhs[]);

// A double (or other class) array the way the host hands it over. With
// `data` false no storage is made (for sizes no memory could hold); the
// gateway must refuse such an array, or fail to allocate, before reading it.
mxArray* makeArray(mxClassID cls, const std::vector<long long>& dims, bool data = true, bool complex = false,
                   bool sparse = false);
double* data(mxArray* array);
std::vector<long long> dims(const mxArray* array);
// Arrays created through the fake and not yet destroyed.
int liveArrays();

// A char row array holding `text`, for option names and values.
mxArray* makeString(const std::string& text);
// Every mexWarnMsgIdAndTxt, as "ID: TEXT", in order.
std::vector<std::string>& warnings();
// With `on`, mexWarnMsgIdAndTxt leaves as mexErrMsgIdAndTxt does, as when
// the user has made the warning an error. reset() turns it off.
void warningsAsErrors(bool on);

// Every mexPrintf text, in order.
std::vector<std::string>& printed();
// Called with each mexPrintf text after it has been recorded.
extern std::function<void(const std::string&)> onPrint;

// Allocation control. While armed, operator new counts its calls, throws
// std::bad_alloc at call number `failAt` (1-based; 0: never) and for any
// request above `cap` bytes, and tracks which blocks are still live. The
// fake's own bookkeeping is never counted.
struct Allocations {
    long calls;
    long live;
};
void arm(long failAt, std::size_t cap);
Allocations disarm();

// Ctrl-C, in the MATLAB-like fake: its utIsInterruptPending answers false
// to the first `queries` questions and true from then on, as an interrupt
// stays pending until the host handles it; negative: never. reset() makes
// it never.
void interruptAfter(long queries);
// How many times the gateway has asked, since interruptAfter.
long interruptQueries();

// Signals, in the Octave flavour (ORVANEL_FAKE_OCTAVE): a "caught" signal
// raises octave_signal_caught as Octave's handler does; octave_quit() then
// handles it, and throws octave::interrupt_exception when it is Ctrl-C.
void catchSignal(bool interrupt);
// How many caught signals octave_quit() has handled, since reset().
int signalsHandled();
// Whether a caught signal is still waiting for the host.
bool signalPending();

// Resets the record of messages, the print hook, the array count check
// and the interrupt and signal state.
void reset();

}  // namespace fake

#endif
