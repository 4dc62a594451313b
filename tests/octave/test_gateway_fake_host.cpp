// The gateway against a fake host (fake_mex/), for what a real Octave
// cannot show: size limits far beyond memory, a 32-bit mwSize as MATLAB's
// -compatibleArrayDims has it, and failures inside the removal. This file
// is built twice, with a 32-bit and with a 64-bit mwSize.
//
// It is also built as an Octave-like host (ORVANEL_FAKE_OCTAVE), whose
// Ctrl-C the gateway sees through Octave's own interrupt state and raises
// again as Octave's own exception.
//
// Every failure must come out as an Orvanel error with every allocation of
// the call released and no output array left behind. The fake's error
// leaves by longjmp, as MATLAB's does, so an error raised while the gateway
// still holds a grid (or a core exception) is seen as a leak.

#include <gtest/gtest.h>
#include <sched.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <algorithm>
#include <atomic>
#include <new>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include "../unit/scratch_folder.h"
#include "fake_host.h"
#include "zGlobal.h"

namespace {

const std::size_t kNoCap = SIZE_MAX;
// Larger than any grid of the small images used here, far smaller than the
// grid of an image that only just passes the size check.
const std::size_t kCap = std::size_t(64) << 20;

const std::vector<std::string> kMessages = {"Specularity removal is started\r", "Ready to be processd\r",
                                            "Specular has been removed\r", "Array has been formed\r",
                                            "Specularity removal is finished\r"};

struct Outcome {
    bool raised = false;
    std::string id;
    std::string message;
    mxArray* out = nullptr;
    fake::Allocations allocations{0, 0};
    std::string escaped;
};

// One call of Orvanel(args{:}) with one output slot, under the given
// allocation limits.
Outcome callWith(const std::vector<const mxArray*>& args, long failAt = 0, std::size_t cap = kNoCap) {
    fake::arm(failAt, cap);
    fake::CallResult r = fake::invoke(1, static_cast<int>(args.size()), const_cast<const mxArray**>(args.data()));
    Outcome o;
    o.allocations = fake::disarm();
    o.raised = r.raised;
    o.id = r.id;
    o.message = r.message;
    o.out = r.out;
    o.escaped = r.escaped;
    return o;
}

// Orvanel(img).
Outcome call(mxArray* img, long failAt = 0, std::size_t cap = kNoCap) { return callWith({img}, failAt, cap); }

// The diffuse image of the call's output array, which it destroys.
std::vector<double> takeResult(mxArray* out, std::size_t count) {
    std::vector<double> values(fake::data(out), fake::data(out) + count);
    mxDestroyArray(out);
    return values;
}

// A 4x5 image with a highlight off the centre, so that the removal has
// work to do and allocates at every stage.
mxArray* highlightImage() {
    const int M = 4, N = 5;
    mxArray* img = fake::makeArray(mxDOUBLE_CLASS, {M, N, 3});
    double* d = fake::data(img);
    for (int x = 0; x < N; ++x)
        for (int y = 0; y < M; ++y) {
            const int k = M * x + y;
            const double spot = (y == 1 && (x == 2 || x == 3)) ? 90.0 : 0.0;
            d[k] = 150.0 + 7.0 * x + spot;
            d[k + M * N] = 60.0 + 11.0 * y + spot;
            d[k + 2 * M * N] = 30.0 + 3.0 * (x + y) + spot;
        }
    return img;
}

class GatewayFakeHost : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
    void TearDown() override { fake::reset(); }
};

struct SizeCase {
    long long rows;
    long long cols;
    const char* why;
    bool needs64;  // dimensions that a 32-bit mwSize cannot carry
};

// Arrays whose value count M*N*3 is beyond a 32-bit signed int, including
// ones whose product wraps to a small or negative number in 32 (or 64)
// bits. None has storage: a gateway that let one through would fail some
// other way than Orvanel:tooLarge.
TEST_F(GatewayFakeHost, RefusesEveryImageBeyondTheIndexRange) {
    const std::vector<SizeCase> cases = {
        {715827883, 1, "M*N*3 just above INT_MAX", false},
        {1, 715827883, "the same with the columns", false},
        {46341, 46341, "M*N overflows a 32-bit int to a negative value", false},
        {65536, 65536, "M*N is 2^32, which wraps to 0 in 32 bits", false},
        {INT_MAX, 1, "M alone at INT_MAX", false},
        {INT_MAX, INT_MAX, "both at INT_MAX", false},
        {(1LL << 32) + 1, 1, "M truncates to 1 in 32 bits", true},
        {1, (1LL << 32) + 2, "N truncates to 2 in 32 bits", true},
        {1LL << 32, 1LL << 32, "M*N is 2^64, which wraps to 0 in 64 bits", true},
    };
    for (const SizeCase& c : cases) {
        if (c.needs64 && sizeof(mwSize) < 8) continue;
        SCOPED_TRACE(c.why);
        mxArray* img = fake::makeArray(mxDOUBLE_CLASS, {c.rows, c.cols, 3}, false);
        Outcome o = call(img, 0, kCap);
        EXPECT_TRUE(o.raised);
        EXPECT_EQ(o.id, "Orvanel:tooLarge");
        EXPECT_NE(o.message.find(std::to_string(c.rows) + "x" + std::to_string(c.cols) + "x3"), std::string::npos)
            << o.message;
        EXPECT_TRUE(fake::printed().empty()) << "printed before refusing";
        EXPECT_EQ(o.out, nullptr);
        EXPECT_EQ(o.allocations.live, 0);
        mxDestroyArray(img);
        fake::reset();
    }
}

// M*N*3 exactly at the limit is accepted: the call gets past the checks
// and fails only when the grid of 715827882 pixels cannot be allocated
// (the fake refuses blocks above kCap), which must then be reported as
// such with nothing left allocated.
TEST_F(GatewayFakeHost, AcceptsTheLargestImageAndReportsItsAllocationFailure) {
    const std::vector<std::vector<long long>> shapes = {{715827882, 1, 3}, {1, 715827882, 3}, {357913941, 2, 3}};
    for (const std::vector<long long>& shape : shapes) {
        SCOPED_TRACE(std::to_string(shape[0]) + "x" + std::to_string(shape[1]));
        mxArray* img = fake::makeArray(mxDOUBLE_CLASS, shape, false);
        Outcome o = call(img, 0, kCap);
        EXPECT_EQ(o.id, "Orvanel:outOfMemory") << o.message;
        ASSERT_FALSE(fake::printed().empty());
        EXPECT_EQ(fake::printed().front(), kMessages.front());
        EXPECT_EQ(o.out, nullptr);
        EXPECT_EQ(o.allocations.live, 0);
        EXPECT_EQ(fake::liveArrays(), 1);
        mxDestroyArray(img);
        fake::reset();
    }
}

// Fails each allocation of a whole call in turn, from the first until the
// call no longer reaches the failing one. Every call either completes with
// the right result or is refused as Orvanel:outOfMemory with all its
// memory, grids and arrays released; a failure the core's file writer
// absorbs (the PPM is skipped) may also complete.
TEST_F(GatewayFakeHost, EveryFailedAllocationIsReportedAndReleased) {
    mxArray* img = highlightImage();
    Outcome first = call(img);  // also settles the library's one-time allocations
    ASSERT_FALSE(first.raised) << first.id << ": " << first.message;
    ASSERT_NE(first.out, nullptr);
    const std::vector<double> expected(fake::data(first.out), fake::data(first.out) + 4 * 5 * 3);
    mxDestroyArray(first.out);

    long failures = 0;
    for (long n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        fake::reset();
        Outcome o = call(img, n);
        EXPECT_EQ(o.allocations.live, 0);
        if (o.raised) {
            ++failures;
            EXPECT_EQ(o.id, "Orvanel:outOfMemory") << o.message;
            EXPECT_EQ(o.out, nullptr);
            EXPECT_EQ(fake::liveArrays(), 1);
        } else {
            ASSERT_NE(o.out, nullptr);
            EXPECT_EQ(std::vector<double>(fake::data(o.out), fake::data(o.out) + expected.size()), expected);
            mxDestroyArray(o.out);
        }
        if (o.allocations.calls < n) break;  // the call made fewer allocations: all were tried
    }
    EXPECT_GT(failures, 0);
    mxDestroyArray(img);
}

struct ThrowCase {
    std::size_t atMessage;  // index into kMessages
    int kind;               // 0: zAssertionError, 1: std::bad_alloc, 2: std::runtime_error
    const char* id;
};

// An exception raised at each stage of the call (from the console hook,
// standing in for the core failing there) comes out as the matching
// Orvanel error, carrying the report, after the grids are released and
// with the output array destroyed if it had been made.
TEST_F(GatewayFakeHost, ExceptionsAtEachStageBecomeOrvanelErrors) {
    const std::string report = "Assertion failed: y>=0, file zGlobal.h, line 99";
    std::vector<ThrowCase> cases;
    for (std::size_t i = 0; i < kMessages.size(); ++i) {
        cases.push_back({i, 0, "Orvanel:internal"});
        cases.push_back({i, 1, "Orvanel:outOfMemory"});
        cases.push_back({i, 2, "Orvanel:internal"});
    }
    mxArray* img = highlightImage();
    for (const ThrowCase& c : cases) {
        SCOPED_TRACE(kMessages[c.atMessage] + " kind " + std::to_string(c.kind));
        fake::reset();
        const std::string trigger = kMessages[c.atMessage];
        const int kind = c.kind;
        fake::onPrint = [&](const std::string& text) {
            if (text != trigger) return;
            if (kind == 0) throw zAssertionError(report);
            if (kind == 1) throw std::bad_alloc();
            throw std::runtime_error("stage failed: " + trigger.substr(0, trigger.size() - 1));
        };
        Outcome o = call(img);
        EXPECT_TRUE(o.raised);
        EXPECT_EQ(o.id, c.id);
        if (c.kind == 0) {
            EXPECT_NE(o.message.find(report), std::string::npos) << o.message;
        } else if (c.kind == 2) {
            EXPECT_NE(o.message.find("stage failed"), std::string::npos) << o.message;
        }
        EXPECT_EQ(o.out, nullptr);
        EXPECT_EQ(fake::liveArrays(), 1) << "output array leaked";
        EXPECT_EQ(o.allocations.live, 0) << "grid memory leaked";
        EXPECT_EQ(fake::printed().size(), c.atMessage + 1) << "went on after the failure";
    }
    mxDestroyArray(img);
}

#ifndef ORVANEL_FAKE_OCTAVE
// MATLAB-like host: the gateway asks the host's utIsInterruptPending before
// the first pass and between sweeps. An interrupt pending at any of those
// questions ends the call there as Orvanel:interrupted, before the result
// is formed, with every grid released and no output; the next call, with
// nothing pending, gives the same result as a call that was never
// interrupted.
TEST_F(GatewayFakeHost, AnInterruptPendingAtAnyCheckEndsTheCallWithNothingLeft) {
    const std::size_t count = 4 * 5 * 3;
    mxArray* img = highlightImage();
    fake::interruptAfter(-1);
    Outcome first = call(img);
    ASSERT_FALSE(first.raised) << first.id << ": " << first.message;
    const std::vector<double> expected = takeResult(first.out, count);
    const long checks = fake::interruptQueries();
    ASSERT_GE(checks, 3) << "the gateway does not ask the host between sweeps";

    // The first question (before the first pass), the second (before the
    // first sweep), one between sweeps, and the last one.
    for (long quiet : {0L, 1L, 2L, checks - 1}) {
        SCOPED_TRACE("pending from question " + std::to_string(quiet + 1) + " of " + std::to_string(checks));
        fake::reset();
        fake::interruptAfter(quiet);
        Outcome o = call(img);
        EXPECT_TRUE(o.raised);
        EXPECT_EQ(o.id, "Orvanel:interrupted");
        EXPECT_NE(o.message.find("4x5x3"), std::string::npos) << o.message;
        EXPECT_EQ(fake::interruptQueries(), quiet + 1) << "went on asking after the interrupt";
        EXPECT_EQ(o.out, nullptr);
        EXPECT_EQ(fake::liveArrays(), 1) << "output array leaked";
        EXPECT_EQ(o.allocations.live, 0) << "grid memory leaked";
        EXPECT_EQ(fake::printed(), std::vector<std::string>(kMessages.begin(), kMessages.begin() + 2));

        fake::reset();
        Outcome again = call(img);
        ASSERT_FALSE(again.raised) << again.id << ": " << again.message;
        EXPECT_EQ(takeResult(again.out, count), expected);
        EXPECT_EQ(fake::printed(), kMessages);
    }
    mxDestroyArray(img);
}
#else
// Octave-like host: a Ctrl-C caught during the call comes out as Octave's
// own interrupt exception, thrown again once every grid is released; a
// signal of another kind is handled by the host and the call goes on to
// its result; one caught after the last check stays pending for the host.
TEST_F(GatewayFakeHost, OctavesInterruptIsRaisedAgainAndOtherSignalsAreLeftToIt) {
    const std::size_t count = 4 * 5 * 3;
    mxArray* img = highlightImage();
    Outcome first = call(img);
    ASSERT_FALSE(first.raised) << first.id << ": " << first.message;
    const std::vector<double> expected = takeResult(first.out, count);

    struct SignalCase {
        const char* atMessage;
        bool interrupt;
        bool interrupted;  // the call is expected to end as Octave's interrupt
    };
    const std::vector<SignalCase> cases = {
        {"Specularity removal is started\r", true, true},
        {"Ready to be processd\r", true, true},
        {"Ready to be processd\r", false, false},
        {"Specular has been removed\r", true, false},
    };
    for (const SignalCase& c : cases) {
        SCOPED_TRACE(std::string(c.interrupt ? "Ctrl-C" : "another signal") + " at " + c.atMessage);
        fake::reset();
        const std::string trigger = c.atMessage;
        const bool interrupt = c.interrupt;
        fake::onPrint = [&](const std::string& text) {
            if (text == trigger) fake::catchSignal(interrupt);
        };
        Outcome o = call(img);
        EXPECT_FALSE(o.raised) << o.id << ": " << o.message;
        EXPECT_EQ(o.allocations.live, 0) << "grid memory leaked";
        EXPECT_EQ(fake::liveArrays(), c.interrupted ? 1 : 2);
        if (c.interrupted) {
            EXPECT_EQ(o.escaped, "interrupt");
            EXPECT_EQ(o.out, nullptr);
            EXPECT_EQ(fake::signalsHandled(), 1);
            EXPECT_EQ(fake::printed(), std::vector<std::string>(kMessages.begin(), kMessages.begin() + 2));
        } else {
            EXPECT_EQ(o.escaped, "");
            ASSERT_NE(o.out, nullptr);
            EXPECT_EQ(takeResult(o.out, count), expected);
            // Another signal is handled at the next check; a Ctrl-C after
            // the last one is the host's to handle once the call is over.
            EXPECT_EQ(fake::signalsHandled(), c.interrupt ? 0 : 1);
            EXPECT_EQ(fake::signalPending(), c.interrupt);
        }
    }
    mxDestroyArray(img);
}
#endif

}  // namespace

mxArray* scalar(mxClassID cls, double v) {
    mxArray* a = fake::makeArray(cls, {1, 1});
    fake::data(a)[0] = v;
    return a;
}

// An image of dark pixels only comes back with the warning, raised once
// the output is in place: a host that makes the warning an error (MATLAB's
// warning('error', id) longjmps out of mexWarnMsgIdAndTxt) then leaves
// nothing of the gateway's allocated, and takes the output back itself.
TEST_F(GatewayFakeHost, AnAllDarkImageWarnsOnceItsResultIsInPlace) {
    mxArray* dark = fake::makeArray(mxDOUBLE_CLASS, {4, 5, 3});
    for (int i = 0; i < 60; ++i) fake::data(dark)[i] = (i % 10) * 0.999;
    mxArray* lit = highlightImage();
    const int arraysBefore = fake::liveArrays();

    Outcome o = call(dark);
    ASSERT_FALSE(o.raised) << o.id << ": " << o.message;
    ASSERT_NE(o.out, nullptr);
    ASSERT_EQ(fake::warnings().size(), 1u);
    const std::string& w = fake::warnings()[0];
    EXPECT_EQ(w.rfind("Orvanel:allDark: ", 0), 0u) << w;
    EXPECT_NE(w.find("0-1 scale"), std::string::npos) << w;
    EXPECT_NE(w.find("0-255"), std::string::npos) << w;
    EXPECT_EQ(fake::printed(), kMessages);
    const std::vector<double> values = takeResult(o.out, 60);
    for (int i = 0; i < 60; ++i)
        EXPECT_EQ(values[i], static_cast<double>(static_cast<float>(fake::data(dark)[i]))) << "value " << i;

    fake::reset();
    o = call(lit);
    ASSERT_FALSE(o.raised);
    EXPECT_TRUE(fake::warnings().empty()) << fake::warnings()[0];
    mxDestroyArray(o.out);

    fake::reset();
    fake::warningsAsErrors(true);
    o = call(dark);
    EXPECT_TRUE(o.raised);
    EXPECT_EQ(o.id, "Orvanel:allDark");
    EXPECT_EQ(o.allocations.live, 0);
    ASSERT_NE(o.out, nullptr);
    mxDestroyArray(o.out);
    EXPECT_EQ(fake::liveArrays(), arraysBefore);
    mxDestroyArray(dark);
    mxDestroyArray(lit);
}

// A SpecularFree file the caller named that cannot be written (a FIFO
// nobody reads, a folder that is not there) gives the warning
// Orvanel:sideFileNotWritten, naming the file and why, once the result is
// in place; the result is the same. The default specular_free.ppm that
// cannot be written stays silent. A host that turns the warning into an
// error leaves with nothing of the gateway's allocated.
TEST_F(GatewayFakeHost, ANamedSideFileNotWrittenWarnsAndTheDefaultStaysSilent) {
    mxArray* img = highlightImage();
    Outcome plain = call(img);
    ASSERT_FALSE(plain.raised);
    const std::vector<double> expected = takeResult(plain.out, 60);
    const int arraysBefore = fake::liveArrays();

    TempFolder f;
    ASSERT_EQ(::mkfifo((f / "pipe.ppm").c_str(), 0644), 0);
    struct Case {
        std::string name;
        const char* reason;
    } cases[] = {{f / "pipe.ppm", "it is a FIFO that no one is reading"},
                 {f / "nowhere/sf.ppm", "cannot create a file in "}};
    mxArray* option = fake::makeString("SpecularFree");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        mxArray* name = fake::makeString(k.name.c_str());
        for (bool asError : {false, true}) {
            fake::reset();
            fake::warningsAsErrors(asError);
            Outcome o = callWith({img, option, name});
            ASSERT_NE(o.out, nullptr);
            EXPECT_EQ(o.allocations.live, 0);
            const std::string text = asError ? o.id + ": " + o.message
                                             : (fake::warnings().size() == 1 ? fake::warnings()[0] : std::string());
            EXPECT_EQ(o.raised, asError);
            EXPECT_EQ(text.rfind("Orvanel:sideFileNotWritten: ", 0), 0u) << text;
            EXPECT_NE(text.find("'" + k.name + "'"), std::string::npos) << text;
            EXPECT_NE(text.find(k.reason), std::string::npos) << text;
            EXPECT_EQ(takeResult(o.out, 60), expected);
        }
        mxDestroyArray(name);
    }
    struct stat st;
    ASSERT_EQ(::lstat((f / "pipe.ppm").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";

    // The default name, taken by a folder in the current one: silent.
    fake::reset();
    ::unlink("specular_free.ppm");
    ASSERT_EQ(::mkdir("specular_free.ppm", 0755), 0);
    Outcome quiet = call(img);
    ::rmdir("specular_free.ppm");
    ASSERT_FALSE(quiet.raised) << quiet.id << ": " << quiet.message;
    EXPECT_TRUE(fake::warnings().empty()) << fake::warnings()[0];
    EXPECT_EQ(takeResult(quiet.out, 60), expected);
    mxDestroyArray(option);
    EXPECT_EQ(fake::liveArrays(), arraysBefore);
    mxDestroyArray(img);
}

// 'Messages', false (a logical) silences the five messages, and nothing
// else changes: the same result as the call without options.
TEST_F(GatewayFakeHost, MessagesFalseSilencesTheFiveMessagesAlone) {
    mxArray* img = highlightImage();
    Outcome plain = call(img);
    ASSERT_FALSE(plain.raised);
    const std::vector<double> expected = takeResult(plain.out, 60);
    EXPECT_EQ(fake::printed(), kMessages);

    fake::reset();
    mxArray* name = fake::makeString("messages");
    mxArray* off = scalar(mxLOGICAL_CLASS, 0.0);
    mxArray* threadsName = fake::makeString("Threads");
    mxArray* two = scalar(mxDOUBLE_CLASS, 2.0);
    Outcome quiet = callWith({img, name, off, threadsName, two});
    ASSERT_FALSE(quiet.raised) << quiet.id << ": " << quiet.message;
    EXPECT_TRUE(fake::printed().empty());
    EXPECT_EQ(quiet.allocations.live, 0);
    EXPECT_EQ(takeResult(quiet.out, 60), expected);
    for (mxArray* a : {img, name, off, threadsName, two}) mxDestroyArray(a);
}

namespace {

// The threads this process has now.
int threadCount() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

}  // namespace

// 'Threads' above the CPUs the process may use is capped to them: bound to
// one CPU, a call asking for 64 starts no thread of its own. Counted in a
// child process (the binding is not undone), by a watcher thread while the
// removal runs.
TEST_F(GatewayFakeHost, ThreadsAreCappedAtTheCpusTheProcessMayUse) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        if (::sched_getaffinity(0, sizeof one, &one) != 0) ::_exit(100);
        int first = 0;
        while (first < CPU_SETSIZE && !CPU_ISSET(first, &one)) ++first;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (::sched_setaffinity(0, sizeof one, &one) != 0) ::_exit(101);
        const int M = 300, N = 400;
        mxArray* img = fake::makeArray(mxDOUBLE_CLASS, {M, N, 3});
        double* d = fake::data(img);
        for (int k = 0; k < M * N * 3; ++k) d[k] = 20.0 + (k * 37 % 211);
        mxArray* name = fake::makeString("Threads");
        mxArray* many = scalar(mxDOUBLE_CLASS, 64.0);
        mxArray* sideName = fake::makeString("SpecularFree");
        mxArray* none = fake::makeString("");
        std::atomic<bool> done(false);
        std::atomic<int> most(0);
        const int baseline = threadCount() + 1;  // and the watcher
        std::thread watcher([&] {
            while (!done) most = std::max(most.load(), threadCount());
        });
        Outcome o = callWith({img, name, many, sideName, none});
        done = true;
        watcher.join();
        if (o.raised) ::_exit(102);
        ::_exit(std::max(0, most.load() - baseline));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_LT(WEXITSTATUS(status), 100) << "the child failed";
    // One CPU: the engine's threads beyond the caller's, at most one.
    EXPECT_LE(WEXITSTATUS(status), 1);
}
