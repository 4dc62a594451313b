// The stand-in libmex.dll: mexPrintf collects the console text in order;
// the "full" variant (ORVANEL_STANDIN_FULL) also has mexErrMsgIdAndTxt,
// which records the error and leaves the module by an exception, without
// returning, as a real host does, and mexWarnMsgIdAndTxt.

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "standin.h"

namespace {

std::string console;
bool raised = false;
std::string errorId;
std::string errorText;

std::string format(const char* fmt, va_list args) {
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, args);
    std::string text;
    if (n > 0) {
        std::vector<char> buffer(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), fmt, again);
        text.assign(buffer.data(), static_cast<std::size_t>(n));
    }
    va_end(again);
    return text;
}

}  // namespace

extern "C" {

int mexPrintf(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const std::string text = format(fmt, args);
    va_end(args);
    console += text;
    return static_cast<int>(text.size());
}

const char* orvStandinConsole(std::size_t* length) {
    if (length != nullptr) *length = console.size();
    return console.c_str();
}

void orvStandinClearConsole() { console.clear(); }

bool orvStandinLastError(const char** id, const char** text) {
    if (!raised) return false;
    *id = errorId.c_str();
    *text = errorText.c_str();
    return true;
}

void orvStandinClearError() {
    raised = false;
    errorId.clear();
    errorText.clear();
}

#ifdef ORVANEL_STANDIN_FULL
static int serial = 0;

__declspec(dllexport) void mexErrMsgIdAndTxt(const char* id, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    errorText = format(fmt, args);
    va_end(args);
    errorId = id != nullptr ? id : "";
    raised = true;
    throw orvStandinRaised{++serial};
}

// A warning returns; the stand-in puts it on the console in a form of its
// own, so that the check can tell it from the module's fallback text.
__declspec(dllexport) void mexWarnMsgIdAndTxt(const char* id, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const std::string text = format(fmt, args);
    va_end(args);
    console += std::string("host warning ") + (id != nullptr ? id : "") + ": " + text + "\n";
}
#endif

}  // extern "C"
