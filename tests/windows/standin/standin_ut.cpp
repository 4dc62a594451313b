// The stand-in libut.dll: MATLAB's interrupt check, utIsInterruptPending,
// which Orvanel.mexw64 looks up at run time in a loaded libut.dll (it does
// not import it). The host program loads this library only when asked to
// (--interrupt-after), so that every other run is a host without it.
//
// The check answers false to the first `quiet` questions and true from
// then on, as a pending interrupt stays pending until the host handles it.

#include "standin.h"

namespace {

long quiet = -1;  // negative: never pending
long asked = 0;

}  // namespace

extern "C" {

__declspec(dllexport) bool utIsInterruptPending() {
    ++asked;
    return quiet >= 0 && asked > quiet;
}

__declspec(dllexport) void orvStandinInterruptAfter(long questions) {
    quiet = questions;
    asked = 0;
}

__declspec(dllexport) long orvStandinInterruptQuestions() { return asked; }

}  // extern "C"
