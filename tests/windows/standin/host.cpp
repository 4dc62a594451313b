// The stand-in Windows host program: loads a MEX module with LoadLibrary,
// calls its mexFunction the way a host does, and reports what came back.
//
//   orvanel_standin_host MODULE [options]
//
//   --dims AxBxC..   the input array's dimension vector (default 1x1x3)
//   --class NAME     double (default), single, logical, char or uint8
//   --complex, --sparse
//   --in FILE        the input's values: raw little-endian doubles, all of
//                    them in column-major order (default: zeros)
//   --nrhs N         inputs passed (default 1; each one is the same array)
//   --nlhs N         outputs asked for (default 1)
//   --repeat N       call N times (default 1); every call must give the
//                    first call's output and console text
//   --out FILE       the output array's doubles, in the same layout
//   --console FILE   the console text (everything mexPrintf printed)
//   --stdout FILE    the process's standard output, where the module's own
//                    printing goes, is sent to FILE in binary mode
//   --specular-free NAME
//                    pass 'SpecularFree', NAME after the input (then
//                    --nrhs is not used)
//   --crash          fault on purpose after loading the module
//   --interrupt-after N
//                    load libut.dll (MATLAB's interrupt check) before the
//                    module, and have it report Ctrl-C pending from its
//                    question N + 1 of each call on; -1: never. The report
//                    then says how many questions the last call asked.
//
// The report goes to standard error; its last line is the success line
// "orvanel-standin-host: success", printed only when every step of the
// host itself worked (whatever the module answered). Under wine a process
// that crashes can still exit with status 0, so the host installs an
// unhandled-exception filter that ends the process with status 70, and the
// check requires the success line as well as status 0.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "standin.h"

namespace {

typedef void (*MexFunction)(int, mxArray**, int, const mxArray**);

const int kCrashStatus = 70;
const int kTerminateStatus = 71;

LONG WINAPI onUnhandled(EXCEPTION_POINTERS* info) {
    const DWORD code = info != nullptr && info->ExceptionRecord != nullptr ? info->ExceptionRecord->ExceptionCode : 0;
    std::fprintf(stderr, "orvanel-standin-host: unhandled exception 0x%08lx\n", static_cast<unsigned long>(code));
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), kCrashStatus);
    return EXCEPTION_EXECUTE_HANDLER;
}

[[noreturn]] void onTerminate() {
    std::fprintf(stderr, "orvanel-standin-host: std::terminate called\n");
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), kTerminateStatus);
    std::_Exit(kTerminateStatus);
}

int fail(const std::string& what) {
    std::fprintf(stderr, "orvanel-standin-host: error: %s\n", what.c_str());
    return 1;
}

struct Options {
    std::string module;
    std::vector<int> dims{1, 1, 3};
    int classid = kStandinDouble;
    int flags = 0;
    std::string in, out, console, stdoutFile;
    int nrhs = 1, nlhs = 1, repeat = 1;
    bool crash = false;
    bool withUt = false;
    long interruptAfter = -1;
    std::string specularFree;
    bool haveSpecularFree = false;
};

// The controls of the stand-in libut.dll, found when it is loaded.
typedef void (*InterruptAfterFn)(long);
typedef long (*InterruptQuestionsFn)();
InterruptAfterFn utInterruptAfter = nullptr;
InterruptQuestionsFn utInterruptQuestions = nullptr;

bool parseDims(const std::string& text, std::vector<int>& dims) {
    dims.clear();
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find('x', start);
        const std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        char* rest = nullptr;
        const long v = std::strtol(part.c_str(), &rest, 10);
        if (part.empty() || *rest != '\0' || v < 0 || v > 1000000000L) return false;
        dims.push_back(static_cast<int>(v));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return !dims.empty();
}

bool parseClass(const std::string& name, int& classid) {
    static const struct {
        const char* name;
        int id;
    } classes[] = {{"double", kStandinDouble},
                   {"single", kStandinSingle},
                   {"logical", kStandinLogical},
                   {"char", kStandinChar},
                   {"uint8", kStandinUint8}};
    for (const auto& c : classes) {
        if (name == c.name) {
            classid = c.id;
            return true;
        }
    }
    return false;
}

bool parseCount(const char* text, int& n) {
    char* rest = nullptr;
    const long v = std::strtol(text, &rest, 10);
    if (*text == '\0' || *rest != '\0' || v < 0 || v > 64) return false;
    n = static_cast<int>(v);
    return true;
}

std::string usage(const std::string& why) { return why + " (usage: orvanel_standin_host MODULE [options])"; }

bool parse(int argc, char** argv, Options& o, std::string& error) {
    if (argc < 2) {
        error = usage("no module given");
        return false;
    }
    o.module = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--complex") {
            o.flags |= kStandinComplex;
        } else if (a == "--sparse") {
            o.flags |= kStandinSparse;
        } else if (a == "--crash") {
            o.crash = true;
        } else if (!hasValue) {
            error = usage("unknown option or missing value: " + a);
            return false;
        } else {
            const char* v = argv[++i];
            bool ok = true;
            if (a == "--dims") ok = parseDims(v, o.dims);
            else if (a == "--class") ok = parseClass(v, o.classid);
            else if (a == "--in") o.in = v;
            else if (a == "--out") o.out = v;
            else if (a == "--console") o.console = v;
            else if (a == "--stdout") o.stdoutFile = v;
            else if (a == "--nrhs") ok = parseCount(v, o.nrhs);
            else if (a == "--specular-free") {
                o.specularFree = v;
                o.haveSpecularFree = true;
            } else if (a == "--nlhs") ok = parseCount(v, o.nlhs);
            else if (a == "--repeat") ok = parseCount(v, o.repeat) && o.repeat >= 1;
            else if (a == "--interrupt-after") {
                char* rest = nullptr;
                o.interruptAfter = std::strtol(v, &rest, 10);
                o.withUt = true;
                ok = *v != '\0' && *rest == '\0' && o.interruptAfter >= -1;
            } else ok = false;
            if (!ok) {
                error = usage("bad option " + a + " " + v);
                return false;
            }
        }
    }
    return true;
}

std::string shape(const mxArray* a) {
    std::string s;
    const int rank = mxGetNumberOfDimensions_700(a);
    const int* dims = mxGetDimensions_700(a);
    for (int i = 0; i < rank; ++i) s += (i ? "x" : "") + std::to_string(dims[i]);
    return s;
}

std::size_t countOf(const std::vector<int>& dims) {
    std::size_t n = 1;
    for (int d : dims) n *= static_cast<std::size_t>(d);
    return n;
}

std::size_t valuesOf(const mxArray* a) {
    const int* dims = mxGetDimensions_700(a);
    return countOf(std::vector<int>(dims, dims + mxGetNumberOfDimensions_700(a)));
}

bool readDoubles(const std::string& path, double* data, std::size_t count, std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        error = "cannot open " + path;
        return false;
    }
    const std::size_t got = count == 0 ? 0 : std::fread(data, sizeof(double), count, f);
    const bool extra = std::fgetc(f) != EOF;
    std::fclose(f);
    if (got != count || extra) {
        error = path + " does not hold exactly " + std::to_string(count) + " doubles";
        return false;
    }
    return true;
}

bool writeBytes(const std::string& path, const void* data, std::size_t size, std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        error = "cannot create " + path;
        return false;
    }
    const bool written = size == 0 || std::fwrite(data, 1, size, f) == size;
    if (std::fclose(f) != 0 || !written) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

// One call as a host makes it: the outputs cleared, the error handled as
// the full host raises it (an exception from mexErrMsgIdAndTxt).
struct Call {
    mxArray* out = nullptr;
    bool raised = false;
    std::string id, text, console;
};

Call callOnce(MexFunction mexFunction, const Options& o, const mxArray* input, const mxArray* const* option) {
    std::vector<const mxArray*> prhs(static_cast<std::size_t>(o.nrhs) + 1, input);
    int nrhs = o.nrhs;
    if (option != nullptr) {
        prhs = {input, option[0], option[1]};
        nrhs = 3;
    }
    std::vector<mxArray*> plhs(static_cast<std::size_t>(o.nlhs) + 1, nullptr);
    orvStandinClearConsole();
    orvStandinClearError();
    if (utInterruptAfter != nullptr) utInterruptAfter(o.interruptAfter);
    Call c;
    try {
        mexFunction(o.nlhs, plhs.data(), nrhs, prhs.data());
    } catch (const orvStandinRaised&) {
        // What the error left is read below, from the host's record.
    }
    const char* id = nullptr;
    const char* text = nullptr;
    if (orvStandinLastError(&id, &text)) {
        c.raised = true;
        c.id = id;
        c.text = text;
    }
    c.out = plhs[0];
    for (std::size_t i = 1; i < plhs.size(); ++i) {
        // The module writes plhs[0] at most; anything else is reported.
        if (plhs[i] != nullptr) std::fprintf(stderr, "unexpected: plhs[%u] set\n", static_cast<unsigned>(i));
    }
    std::size_t length = 0;
    const char* console = orvStandinConsole(&length);
    c.console.assign(console, length);
    return c;
}

int run(const Options& o) {
    std::string error;
    if (!o.stdoutFile.empty()) {
        std::fflush(stdout);
        if (std::freopen(o.stdoutFile.c_str(), "wb", stdout) == nullptr)
            return fail("cannot redirect stdout to " + o.stdoutFile);
    }

    std::fprintf(stderr, "host: %s\n", orvStandinVariant());
    if (o.withUt) {
        // From the host program's folder, before the module, as MATLAB
        // has its libut loaded long before any MEX file.
        const HMODULE ut = LoadLibraryW(L"libut.dll");
        if (ut == nullptr)
            return fail("LoadLibrary failed for libut.dll (error " + std::to_string(GetLastError()) + ")");
        utInterruptAfter = reinterpret_cast<InterruptAfterFn>(
            reinterpret_cast<void (*)()>(GetProcAddress(ut, "orvStandinInterruptAfter")));
        utInterruptQuestions = reinterpret_cast<InterruptQuestionsFn>(
            reinterpret_cast<void (*)()>(GetProcAddress(ut, "orvStandinInterruptQuestions")));
        if (utInterruptAfter == nullptr || utInterruptQuestions == nullptr) return fail("libut.dll lacks its controls");
    }
    const std::wstring wide(o.module.begin(), o.module.end());
    HMODULE module = LoadLibraryW(wide.c_str());
    if (module == nullptr)
        return fail("LoadLibrary failed for " + o.module + " (error " + std::to_string(GetLastError()) + ")");
    const MexFunction mexFunction =
        reinterpret_cast<MexFunction>(reinterpret_cast<void (*)()>(GetProcAddress(module, "mexFunction")));
    if (mexFunction == nullptr) return fail("no export named mexFunction in " + o.module);

    if (o.crash) {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    }

    mxArray* input = orvStandinMakeArray(o.classid, o.flags, static_cast<int>(o.dims.size()), o.dims.data());
    if (input == nullptr) return fail("cannot make the input array");
    const std::size_t count = countOf(o.dims);
    if (!o.in.empty() && !readDoubles(o.in, mxGetPr(input), count, error)) return fail(error);
    std::fprintf(stderr, "input: %s class %d flags %d, nrhs %d, nlhs %d\n", shape(input).c_str(), o.classid, o.flags,
                 o.nrhs, o.nlhs);

    mxArray* option[2] = {nullptr, nullptr};
    if (o.haveSpecularFree) {
        option[0] = orvStandinMakeString("SpecularFree");
        option[1] = orvStandinMakeString(o.specularFree.c_str());
        if (option[0] == nullptr || option[1] == nullptr) return fail("cannot make the option arrays");
    }

    Call first;
    bool same = true;
    for (int k = 0; k < o.repeat; ++k) {
        Call c = callOnce(mexFunction, o, input, o.haveSpecularFree ? option : nullptr);
        std::fflush(stdout);
        if (k == 0) {
            first = c;
            continue;
        }
        const bool bothOut = first.out != nullptr && c.out != nullptr;
        if (c.raised != first.raised || c.id != first.id || c.text != first.text || c.console != first.console ||
            (first.out == nullptr) != (c.out == nullptr) ||
            (bothOut && (shape(c.out) != shape(first.out) ||
                         std::memcmp(mxGetPr(c.out), mxGetPr(first.out), valuesOf(c.out) * sizeof(double)) != 0)))
            same = false;
        if (c.out != nullptr) orvStandinFreeArray(c.out);
    }
    if (o.repeat > 1) std::fprintf(stderr, "repeat: %d calls, %s\n", o.repeat, same ? "identical" : "DIFFERENT");
    if (utInterruptQuestions != nullptr) std::fprintf(stderr, "interrupt-questions: %ld\n", utInterruptQuestions());

    if (first.raised) {
        std::fprintf(stderr, "error-id: %s\nerror-text: %s\n", first.id.c_str(), first.text.c_str());
    } else {
        std::fprintf(stderr, "error-id: none\n");
    }
    if (!o.console.empty() && !writeBytes(o.console, first.console.data(), first.console.size(), error))
        return fail(error);

    if (first.out == nullptr) {
        std::fprintf(stderr, "output: none\n");
    } else {
        const bool isDouble = orvStandinClassOf(first.out) == kStandinDouble;
        std::fprintf(stderr, "output: %s %s\n", shape(first.out).c_str(), isDouble ? "double" : "not-double");
        const double* data = mxGetPr(first.out);
        const std::size_t n = valuesOf(first.out);
        if (!o.out.empty() && !writeBytes(o.out, data, n * sizeof(double), error)) return fail(error);
        orvStandinFreeArray(first.out);
    }
    orvStandinFreeArray(input);
    orvStandinFreeArray(option[0]);
    orvStandinFreeArray(option[1]);
    std::fprintf(stderr, "arrays-left: %d\n", orvStandinLiveArrays());

    if (!FreeLibrary(module)) return fail("FreeLibrary failed for " + o.module);
    std::fflush(stdout);
    std::fprintf(stderr, "orvanel-standin-host: success\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The report's lines end in a plain line feed, as the check reads them.
    _setmode(_fileno(stderr), _O_BINARY);
    SetUnhandledExceptionFilter(onUnhandled);
    std::set_terminate(onTerminate);
    // No error boxes: a headless run must never wait for a click.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    Options o;
    std::string error;
    if (!parse(argc, argv, o, error)) return fail(error);
    return run(o);
}
