// The orvanel executable, run as a user would: each test in its own
// folder, outputs checked against the core run directly on the same
// samples, and every refusal checked for its exit code, its message and the
// files it leaves (none new, none changed).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cli_test_support.h"
#include "file_flow.h"
#include "file_io.h"
#include "handmade.h"
#include "image.h"
#include "progress.h"
#include "test_support.h"
#include "zEngines.h"
#include "zHighlightRemoval.h"

namespace {

using namespace clitest;

struct Outcome {
    int code = -1;         // the exit status, 128 + the signal that ended it, or -1 when it did not end in time
    int signal = 0;        // the signal that ended it
    std::string out, err;  // with a terminal, both arrive in `out`
};

// A tool started and not yet waited for.
struct Running {
    pid_t pid = -1;
    int master = -1;       // its terminal, when it has one
    std::string terminal;  // what it has written there so far
};

std::string slurp(const std::string& path) {
    Bytes b = readBytes(path);
    return std::string(b.begin(), b.end());
}

// What the core makes of an image: the diffuse and specular-free images and
// the trace, as the library's own default sink would print it.
struct CoreResult {
    Image diffuse, specularFree;
    std::string trace;
};

CoreResult runCore(const Image& in) {
    RecordingSink sink;
    zGrid src, out;
    src.zAllocate(in.height, in.width);
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x) {
            const float* p = &in.rgb[(static_cast<std::size_t>(y) * in.width + x) * 3];
            src.zAt(y, x).r = p[0];
            src.zAt(y, x).g = p[1];
            src.zAt(y, x).b = p[2];
        }
    zHighlightRemoval removal(src, out, sink);
    CoreResult r;
    r.diffuse = in;
    r.specularFree = in;
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x) {
            float* p = &r.diffuse.rgb[(static_cast<std::size_t>(y) * in.width + x) * 3];
            p[0] = out.zAt(y, x).r;
            p[1] = out.zAt(y, x).g;
            p[2] = out.zAt(y, x).b;
        }
    r.specularFree.rgb.clear();
    const zGrid& sf = sink.specularFree;
    for (int y = 0; y < sf.maxY; ++y)
        for (int x = 0; x < sf.maxX; ++x) {
            r.specularFree.rgb.push_back(sf.zAt(y, x).r);
            r.specularFree.rgb.push_back(sf.zAt(y, x).g);
            r.specularFree.rgb.push_back(sf.zAt(y, x).b);
        }
    r.trace = sink.trace;
    return r;
}

// The image as a file of the given depth stores it, read back.
Image quantised(Image im, Depth depth) {
    auto q = [&](float& v) {
        if (depth == Depth::U8) v = static_cast<float>(orvanel::toByte(v));
        else if (depth == Depth::U16) v = orvanel::fromWord(orvanel::toWord(v));
    };
    for (float& v : im.rgb) q(v);
    for (float& v : im.alpha) q(v);
    return im;
}

class Tool : public ::testing::Test {
protected:
    void SetUp() override {
        work_ = scratch_ / "work";
        ASSERT_EQ(::mkdir(work_.c_str(), 0755), 0);
    }

    // A path in the tool's working folder.
    std::string at(const std::string& name) const { return work_ + "/" + name; }
    std::set<std::string> files(const std::string& sub = "") const {
        return scratch_.list(sub.empty() ? "work" : "work/" + sub);
    }

    // Runs the tool in its folder; standard error is a file unless `tty`.
    Outcome run(const std::vector<std::string>& args, bool tty = false, rlim_t addressSpace = 0) {
        Running r = start(args, tty, addressSpace);
        return finish(r, 0);
    }

    Running start(const std::vector<std::string>& args, bool tty = false, rlim_t addressSpace = 0) {
        std::vector<std::string> all = wrapper_;
        all.push_back(ORVANEL_TOOL);
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        const std::string outPath = scratch_ / "stdout", errPath = scratch_ / "stderr";
        Running r;
        struct winsize size = {};
        size.ws_row = 24;
        size.ws_col = columns_;
        pid_t pid = tty ? ::forkpty(&r.master, nullptr, nullptr, columns_ != 0 ? &size : nullptr) : ::fork();
        if (pid < 0) {
            ADD_FAILURE() << "fork failed";
            return r;
        }
        if (pid == 0) {
            if (::chdir(work_.c_str()) != 0) ::_exit(126);
            if (!tty) {
                int in = ::open(stdin_.empty() ? "/dev/null" : stdin_.c_str(), O_RDONLY);
                int out =
                    ::open(stdout_.empty() ? outPath.c_str() : stdout_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                ::dup2(in, 0);
                ::dup2(out, 1);
                ::dup2(err, 2);
            }
            if (addressSpace != 0) {
                struct rlimit lim = {addressSpace, addressSpace};
                ::setrlimit(RLIMIT_AS, &lim);
            }
            // As a shell starts a command in the foreground, whatever the
            // test runner was started with.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        r.pid = pid;
        return r;
    }

    // Reads the tool's terminal until `text` has appeared (true), the
    // terminal is closed, or `seconds` have passed.
    static bool waitForTerminal(Running& r, const std::string& text, int seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (r.terminal.find(text) == std::string::npos) {
            if (!readTerminal(r, end)) return false;
        }
        return true;
    }

    // One read of the terminal, waiting until `end`; false when there is
    // nothing more to read (closed, or out of time).
    static bool readTerminal(Running& r, std::chrono::steady_clock::time_point end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        struct pollfd p = {r.master, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[4096];
        ssize_t n = ::read(r.master, buf, sizeof buf);
        if (n <= 0) return false;  // EIO once the tool has closed the terminal
        r.terminal.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    // Waits for the tool to end, at most `seconds` (0: as long as it takes);
    // one that has not ended by then is killed and its code is -1.
    Outcome finish(Running& r, int seconds) {
        Outcome o;
        if (r.pid < 0) return o;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 3600);
        if (r.master >= 0) {
            while (readTerminal(r, end)) {
            }
            ::close(r.master);
            o.out = r.terminal;
        }
        int status = 0;
        bool ended = false;
        while (!ended) {
            ended = ::waitpid(r.pid, &status, WNOHANG) == r.pid;
            if (!ended && std::chrono::steady_clock::now() > end) break;
            if (!ended) ::usleep(2000);
        }
        if (!ended) {
            ::kill(r.pid, SIGKILL);
            ::waitpid(r.pid, &status, 0);
            o.code = -1;
        } else if (WIFEXITED(status)) {
            o.code = WEXITSTATUS(status);
        } else {
            o.signal = WTERMSIG(status);
            o.code = 128 + o.signal;
        }
        if (r.master < 0) {
            o.out = slurp(scratch_ / "stdout");
            o.err = slurp(scratch_ / "stderr");
        }
        return o;
    }

    ScratchDir scratch_;
    std::string work_;
    std::string stdin_;           // the file the tool reads as standard input (not a terminal); /dev/null if empty
    std::string stdout_;          // the file it writes standard output to; empty: a scratch file the outcome reads
    unsigned short columns_ = 0;  // the width of its terminal, when it has one; 0: the default
    std::vector<std::string> wrapper_;  // a program the tool is run under (its path and options), if any
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each format carries the removal's result: the output is the core's
// diffuse image of what the input file holds, stored at the output's
// depth. The scene is one the removal changes.
TEST_F(Tool, OutputIsTheCoresResultInEveryFormat) {
    struct Case {
        const char* input;
        Depth inputDepth;
        const char* output;
        Depth outputDepth;
        bool exact;  // false: JPEG output, compared within its loss
    } cases[] = {
        {"in.png", Depth::U8, "out.png", Depth::U8, true},     {"in.tif", Depth::U8, "out.tif", Depth::U8, true},
        {"in.ppm", Depth::U8, "out.ppm", Depth::U8, true},     {"in.pfm", Depth::Float, "out.pfm", Depth::Float, true},
        {"in.png", Depth::U8, "out.pfm", Depth::Float, true},  {"in.jpg", Depth::U8, "out.png", Depth::U8, true},
        {"in.png", Depth::U8, "out.JPG", Depth::U8, false},    {"in.PNG", Depth::U16, "out.tiff", Depth::U16, true},
        {"in.tif", Depth::U16, "out.pfm", Depth::Float, true}, {"in.ppm", Depth::U16, "out.pfm", Depth::Float, true},
        {"in.pfm", Depth::Float, "out.png", Depth::U16, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.input) + " (" + orvanel::depthName(k.inputDepth) + ") -> " + k.output);
        Image scene = highlightScene();
        if (k.inputDepth == Depth::U16)  // the same scene, off the multiples of 257
            for (float& v : scene.rgb) v = orvanel::fromWord(static_cast<std::uint16_t>(v * 257.0f + 100.0f));
        encodeFile(at(k.input), scene, k.inputDepth);
        Outcome o = run({"-q", "--float-range", "255", k.input, k.output});
        ASSERT_EQ(o.code, 0) << o.err;
        const Image fed = decodeFile(at(k.input));  // what the tool read (JPEG input is lossy)
        const CoreResult core = runCore(fed);
        ASSERT_FALSE(sameSamples(core.diffuse, fed)) << "the removal should change this scene";
        Image got = decodeFile(at(k.output));
        EXPECT_EQ(got.depth, k.outputDepth);
        if (k.exact) {
            EXPECT_TRUE(sameSamples(got, quantised(core.diffuse, k.outputDepth)));
        } else {
            ASSERT_EQ(got.rgb.size(), core.diffuse.rgb.size());
            for (std::size_t i = 0; i < got.rgb.size(); ++i) EXPECT_NEAR(got.rgb[i], core.diffuse.rgb[i], 8.0f) << i;
        }
        ::unlink(at(k.input).c_str());
        ::unlink(at(k.output).c_str());
    }
}

// On a two-row image the removal has no inner pixels and changes nothing,
// so the output must be the input sample for sample: rows, columns,
// channels, alpha and depth conversions show plainly.
TEST_F(Tool, TwoRowImagesPassThroughWithDepthConversions) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    Image specials = pattern(7, 2, Depth::Float);
    const float odd[] = {-5.0f, 300.0f, 12.25f, nan, inf, 254.6f, 0.5f};
    for (int i = 0; i < 7; ++i) specials.rgb[static_cast<std::size_t>(i) * 5] = odd[i];
    struct Case {
        const char* what;
        Image input;
        const char* inputName;
        Depth inputDepth;
        std::vector<std::string> extra;
        const char* output;
        Depth stored;  // what the output must hold
        bool alphaKept;
    } cases[] = {
        {"png 8", pattern(7, 2, Depth::U8), "a.png", Depth::U8, {}, "o.png", Depth::U8, false},
        {"png 16 rgba", pattern(7, 2, Depth::U16, true), "a.png", Depth::U16, {}, "o.png", Depth::U16, true},
        {"png 16 rgba to 8",
         pattern(7, 2, Depth::U16, true),
         "a.png",
         Depth::U16,
         {"--depth", "8"},
         "o.png",
         Depth::U8,
         true},
        {"png 8 rgba to tiff 16",
         pattern(7, 2, Depth::U8, true),
         "a.png",
         Depth::U8,
         {"--depth=16"},
         "o.tif",
         Depth::U16,
         true},
        {"tiff 16 rgba", pattern(7, 2, Depth::U16, true), "a.tif", Depth::U16, {}, "o.tif", Depth::U16, true},
        {"png rgba to ppm drops alpha",
         pattern(7, 2, Depth::U8, true),
         "a.png",
         Depth::U8,
         {},
         "o.ppm",
         Depth::U8,
         false},
        {"png 16 to jpeg is 8-bit", pattern(7, 2, Depth::U16), "a.png", Depth::U16, {}, "o.jpg", Depth::U8, false},
        {"ppm 16 to 8", pattern(7, 2, Depth::U16), "a.ppm", Depth::U16, {"--depth", "8"}, "o.ppm", Depth::U8, false},
        {"pfm to png is 16-bit", specials, "a.pfm", Depth::Float, {}, "o.png", Depth::U16, false},
        {"pfm to ppm is 16-bit", specials, "a.pfm", Depth::Float, {}, "o.ppm", Depth::U16, false},
        {"pfm to png 8", specials, "a.pfm", Depth::Float, {"--depth", "8"}, "o.png", Depth::U8, false},
        {"pfm keeps every float", specials, "a.pfm", Depth::Float, {"--depth", "float"}, "o.pfm", Depth::Float, false},
        {"png 8 to pfm", pattern(7, 2, Depth::U8), "a.png", Depth::U8, {}, "o.pfm", Depth::Float, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_TRUE(sameSamples(runCore(k.input).diffuse, k.input)) << "the core should leave two rows alone";
        encodeFile(at(k.inputName), k.input, k.inputDepth);
        std::vector<std::string> args = {"-q", "--float-range", "255", k.inputName, k.output};
        args.insert(args.end(), k.extra.begin(), k.extra.end());
        Outcome o = run(args);
        ASSERT_EQ(o.code, 0) << o.err;
        Image got = decodeFile(at(k.output));
        EXPECT_EQ(got.depth, k.stored);
        Image expect = quantised(k.input, k.stored);
        if (!k.alphaKept) {
            expect.hasAlpha = false;
            expect.alpha.clear();
        }
        if (std::string(k.output).find(".jpg") != std::string::npos) {
            for (std::size_t i = 0; i < got.rgb.size(); ++i) EXPECT_NEAR(got.rgb[i], expect.rgb[i], 8.0f) << i;
        } else {
            EXPECT_TRUE(sameSamples(got, expect));
        }
        ::unlink(at(k.inputName).c_str());
        ::unlink(at(k.output).c_str());
    }
}

TEST_F(Tool, SideOutputsHoldTheSpecularFreeImageAndTheRemovedPart) {
    Image scene = highlightScene();
    scene.hasAlpha = true;
    scene.alpha.assign(scene.pixelCount(), 0.0f);
    for (std::size_t p = 0; p < scene.pixelCount(); ++p) scene.alpha[p] = static_cast<float>(250 - 7 * p);
    encodeFile(at("in.png"), scene, Depth::U8);
    Outcome o = run({"-q", "--float-range", "255", "in.png", "out.pfm", "--specular-free", "sf.pfm", "--specular",
                     "sp.pfm", "--specular=sp.tif"});
    ASSERT_EQ(o.code, 0) << o.err;
    const CoreResult core = runCore(scene);
    Image specular = scene;
    bool someRemoved = false;
    for (std::size_t i = 0; i < specular.rgb.size(); ++i) {
        float s = scene.rgb[i] - core.diffuse.rgb[i];
        specular.rgb[i] = s > 0.0f ? s : 0.0f;
        someRemoved = someRemoved || s > 0.0f;
    }
    ASSERT_TRUE(someRemoved);
    Image noAlpha = core.specularFree;
    noAlpha.hasAlpha = false;
    noAlpha.alpha.clear();
    EXPECT_TRUE(sameSamples(decodeFile(at("sf.pfm")), noAlpha));
    // The last --specular wins; a TIFF keeps the input's alpha.
    EXPECT_FALSE(exists(at("sp.pfm")));
    EXPECT_TRUE(sameSamples(decodeFile(at("sp.tif")), quantised(specular, Depth::U8)));
    // Nothing else appears: in particular not the library's default
    // specular_free.ppm.
    EXPECT_EQ(files(), (std::set<std::string>{"in.png", "out.pfm", "sf.pfm", "sp.tif"}));
}

// The side outputs are made after the removal from what the flow kept of
// the input: 8-bit samples as bytes, 16-bit ones as words, floats as they
// are. Each kind, with either engine, gives the core's specular-free image
// and input - diffuse to the bit (PFM outputs, which store the floats).
TEST_F(Tool, SideOutputsAreExactForEveryInputDepth) {
    struct Case {
        const char* input;
        Depth depth;
    };
    for (const Case& k : {Case{"in.png", Depth::U8}, Case{"in16.png", Depth::U16}, Case{"in16.tif", Depth::U16},
                          Case{"in.pfm", Depth::Float}}) {
        for (const char* engine : {"fast", "reference"}) {
            SCOPED_TRACE(std::string(k.input) + ", " + engine);
            // 150 rows: the specular-free image is made again in blocks
            // of rows, the last one short.
            Image scene;
            orvanel::allocateImage(scene, 23, 150, false, Depth::U8);
            for (int y = 0; y < 150; ++y)
                for (int x = 0; x < 23; ++x) {
                    float* p = &scene.rgb[(static_cast<std::size_t>(y) * 23 + x) * 3];
                    const float white = (x + y) % 9 == 0 ? 60.0f : 0.0f;
                    p[0] = static_cast<float>(100 + (x * 7 + y * 3) % 90) + white;
                    p[1] = static_cast<float>(50 + (x * 5 + y * 11) % 80) + white;
                    p[2] = static_cast<float>(30 + (x + y) % 40) + white;
                }
            scene = quantised(scene, k.depth);
            if (k.depth == Depth::Float)
                for (std::size_t i = 0; i < scene.rgb.size(); i += 7) scene.rgb[i] += 0.25f;  // not whole numbers
            encodeFile(at(k.input), scene, k.depth);
            Outcome o = run({"-q", "--float-range", "255", "--engine", engine, k.input, "out.pfm", "--specular-free",
                             "sf.pfm", "--specular", "sp.pfm"});
            ASSERT_EQ(o.code, 0) << o.err;
            const Image in = decodeFile(at(k.input));
            const CoreResult core = runCore(in);
            Image specular = core.diffuse;
            for (std::size_t i = 0; i < specular.rgb.size(); ++i) {
                const float s = in.rgb[i] - core.diffuse.rgb[i];
                specular.rgb[i] = s > 0.0f ? s : 0.0f;
            }
            Image sf = core.specularFree;
            sf.hasAlpha = specular.hasAlpha = false;
            sf.alpha.clear();
            specular.alpha.clear();
            EXPECT_TRUE(sameSamples(decodeFile(at("sf.pfm")), sf));
            EXPECT_TRUE(sameSamples(decodeFile(at("sp.pfm")), specular));
            EXPECT_TRUE(sameSamples(decodeFile(at("out.pfm")), core.diffuse));
            for (const char* f : {"sf.pfm", "sp.pfm", "out.pfm"}) ::unlink(at(f).c_str());
            ::unlink(at(k.input).c_str());
        }
    }
}

TEST_F(Tool, EnginesChosenByNameAgreeWithTheDefault) {
    encodeFile(at("in.png"), highlightScene(), Depth::U8);
    ASSERT_EQ(run({"-q", "in.png", "default.pfm"}).code, 0);
    for (const std::string& name : zEngineNames()) {
        SCOPED_TRACE(name);
        for (const char* threads : {"0", "1", "3"}) {
            Outcome o = run({"-q", "--engine", name, "--threads", threads, "in.png", "named.pfm"});
            ASSERT_EQ(o.code, 0) << o.err;
            EXPECT_EQ(readBytes(at("named.pfm")), readBytes(at("default.pfm")));
        }
    }
    ASSERT_EQ(run({"-q", "--engine", "reference", "in.png", "reference.pfm"}).code, 0);
    EXPECT_EQ(readBytes(at("reference.pfm")), readBytes(at("default.pfm")));
}

TEST_F(Tool, TraceIsTheLibrarysOwnAndOnlyWhenAsked) {
    Image scene = highlightScene();
    encodeFile(at("in.png"), scene, Depth::U8);
    Outcome traced = run({"-q", "--trace", "in.png", "a.png"});
    ASSERT_EQ(traced.code, 0) << traced.err;
    EXPECT_EQ(traced.out, runCore(scene).trace);
    Outcome plain = run({"-q", "in.png", "b.png"});
    ASSERT_EQ(plain.code, 0);
    EXPECT_EQ(plain.out, "");
}

TEST_F(Tool, MessagesAndProgressFollowQuietAndTheTerminal) {
    encodeFile(at("in.png"), highlightScene(), Depth::U8);
    Outcome quiet = run({"-q", "in.png", "a.png"});
    EXPECT_EQ(quiet.code, 0);
    EXPECT_EQ(quiet.err, "");
    // Not a terminal: a line about the work, no progress bar.
    Outcome told = run({"in.png", "b.png"});
    EXPECT_EQ(told.code, 0);
    EXPECT_TRUE(contains(told.err, "b.png")) << told.err;
    EXPECT_FALSE(contains(told.err, "\r")) << told.err;
    EXPECT_FALSE(contains(told.err, "pass")) << told.err;
    // A terminal: the bar over the 51 passes, redrawn in place.
    Outcome bar = run({"in.png", "c.png"}, true);
    EXPECT_EQ(bar.code, 0) << bar.out;
    EXPECT_TRUE(contains(bar.out, "\r")) << bar.out;
    EXPECT_TRUE(contains(bar.out, "pass 1/51")) << bar.out;
    EXPECT_TRUE(contains(bar.out, "pass 51/51")) << bar.out;
    // The steps around the passes, in order: reading the input (the bar
    // empty), writing the output (full), and the bar taken away for the
    // final line.
    const std::size_t reading = bar.out.find("in.png [..............................] reading  ");
    const std::size_t first = bar.out.find("pass 1/51"), last = bar.out.find("pass 51/51");
    const std::size_t writing = bar.out.find("in.png [##############################] writing c.png  ");
    EXPECT_NE(reading, std::string::npos) << bar.out;
    EXPECT_NE(writing, std::string::npos) << bar.out;
    EXPECT_LT(reading, first) << bar.out;
    EXPECT_LT(last, writing) << bar.out;
    EXPECT_GT(bar.out.find("pass "), reading) << "a pass shown before the input was read: " << bar.out;
    EXPECT_LT(writing, bar.out.find("orvanel: in.png -> c.png")) << bar.out;
    Outcome quietBar = run({"-q", "in.png", "d.png"}, true);
    EXPECT_EQ(quietBar.code, 0);
    EXPECT_EQ(quietBar.out, "");
    EXPECT_TRUE(exists(at("d.png")));
}

TEST_F(Tool, HelpAndVersion) {
    Outcome help = run({"--help"});
    EXPECT_EQ(help.code, 0);
    for (const char* part : {"Usage: orvanel", "--specular-free", "--depth", "JPEG and WebP: 8-bit", "v/257",
                             "reference", "SIGINT", "before the removal starts", "link loop is refused"})
        EXPECT_TRUE(contains(help.out, part)) << part;
    // One screen: it fits 50 lines of 80 columns, with no line wrapped.
    std::size_t lines = 0;
    for (std::size_t at = 0, end; at < help.out.size(); at = end + 1, ++lines) {
        end = help.out.find('\n', at);
        if (end == std::string::npos) end = help.out.size();
        EXPECT_LT(end - at, 80u) << help.out.substr(at, end - at);
    }
    EXPECT_LE(lines, 50u);
    Outcome version = run({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, std::string("orvanel ") + ORVANEL_EXPECTED_VERSION + "\n");
}

// Text as a reader sees it, for comparing what two documents say: lower
// case, runs of white space as one space, and of a manual page (`roff`)
// the macro names, font changes and escapes taken out.
std::string readerText(const std::string& text, bool roff) {
    std::string plain;
    for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (roff && !line.empty() && line[0] == '.') {
            const std::size_t space = line.find(' ');
            line = space == std::string::npos ? "" : line.substr(space + 1);
            line.erase(std::remove(line.begin(), line.end(), '"'), line.end());
        }
        plain += line + " ";
    }
    if (roff) {
        for (const char* escape : {"\\fB", "\\fR", "\\fI", "\\&"})
            for (std::size_t at; (at = plain.find(escape)) != std::string::npos;) plain.erase(at, std::strlen(escape));
        for (std::size_t at; (at = plain.find("\\-")) != std::string::npos;) plain.erase(at, 1);
    }
    std::string out;
    for (char c : plain) {
        const char low = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (low == ' ' || low == '\t') {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += low;
        }
    }
    return out;
}

// --help and the manual page say in a few lines what the method does to
// every photo, in the words docs/method.md uses for it: each key phrase
// below is in all three (so a change of wording on one side shows here).
TEST_F(Tool, TheHelpAndTheManualPageStateTheMethodsFacts) {
    const std::string method = readerText(slurp(std::string(ORVANEL_SOURCE_DIR) + "/docs/method.md"), false);
    const std::string manual = readerText(slurp(std::string(ORVANEL_SOURCE_DIR) + "/docs/orvanel.1"), true);
    Outcome help = run({"--help"});
    ASSERT_EQ(help.code, 0);
    const std::string helpText = readerText(help.out, false);
    struct Fact {
        const char* what;
        const char* phrase;
        bool inMethod;  // false: the pointer to the page itself
    } facts[] = {
        {"the result is darker", "darker", true},
        {"white and near-white count as highlight", "near-white", true},
        {"white and near-white count as highlight", "taken for highlight", true},
        {"the first row and column never change", "the first row and the first column are unchanged", true},
        {"grey pixels never change", "grey pixels", true},
        {"grey pixels never change", "r = g = b", true},
        {"grey pixels never change", "never changed", true},
        {"clipped highlights stay", "clipped highlights", true},
        {"where it is explained", "docs/method.md", false},
    };
    for (const Fact& f : facts) {
        SCOPED_TRACE(std::string(f.what) + ": \"" + f.phrase + "\"");
        if (f.inMethod) {
            EXPECT_TRUE(contains(method, f.phrase)) << "docs/method.md";
        }
        EXPECT_TRUE(contains(helpText, f.phrase)) << help.out;
        EXPECT_TRUE(contains(manual, f.phrase)) << "docs/orvanel.1";
    }
}

// Command lines that cannot be carried out: exit 2, a short usage hint,
// and nothing written.
TEST_F(Tool, UsageErrorsExitTwoAndWriteNothing) {
    encodeFile(at("in.png"), pattern(3, 2, Depth::U8), Depth::U8);
    ASSERT_EQ(::mkdir(at("out").c_str(), 0755), 0);
    struct Case {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{}, "INPUT and OUTPUT"},
        {{"in.png"}, "INPUT and OUTPUT"},
        {{"in.png", "a.png", "b.png"}, "too many"},
        {{"--bogus", "in.png", "a.png"}, "unknown option --bogus"},
        {{"in.png", "a.png", "--engine"}, "--engine needs a value"},
        {{"--engine", "warp", "in.png", "a.png"}, "available: fast, reference"},
        {{"--threads", "-1", "in.png", "a.png"}, "--threads"},
        {{"--threads", "2x", "in.png", "a.png"}, "--threads"},
        {{"--threads=", "in.png", "a.png"}, "--threads"},
        {{"--depth", "12", "in.png", "a.png"}, "--depth must be"},
        {{"--depth", "float", "in.png", "a.png"}, "float needs a .pfm"},
        {{"--depth", "16", "in.png", "a.jpg"}, "JPEG stores only 8-bit"},
        {{"--depth", "8", "in.png", "a.pfm"}, "PFM stores only"},
        {{"--depth", "16", "in.png", "a.png", "--specular", "s.jpeg"}, "JPEG stores only 8-bit"},
        {{"in.png", "a.gif"}, "a.gif: unknown output format"},
        {{"in.png", "a.png", "--specular-free", "b.bmp"}, "b.bmp"},
        {{"--format", "png", "in.png", "a.png"}, "--format applies only with -o"},
        {{"-o", "out", "--format", "bmp", "in.png"}, "unknown format"},
        {{"-o", "out", "--depth", "float", "in.png"}, "float needs a .pfm"},
        {{"-o", "out"}, "no INPUT"},
        {{"-o", "out", "--specular", "s.png", "in.png"}, "single INPUT OUTPUT"},
        {{"in.png", "a.png", "--specular", "a.png"}, "two outputs name the same file"},
        {{"in.png", "a.png", "--specular-free", "./a.png"}, "two outputs name the same file"},
        {{"-q=1", "in.png", "a.png"}, "unknown option"},
        {{"--trace=yes", "in.png", "a.png"}, "takes no value"},
        {{"--quality", "0", "in.png", "a.jpg"}, "--quality needs a whole number from 1 to 100"},
        {{"--quality", "101", "in.png", "a.jpg"}, "--quality needs"},
        {{"--quality=high", "in.png", "a.jpg"}, "--quality needs"},
        {{"--float-range", "100", "in.png", "a.pfm"}, "--float-range must be 1 or 255"},
        {{"-o", "out", "--name", "{base}.png", "in.png"}, "unknown field {base}"},
        {{"-o", "out", "--name", "sub/{stem}.png", "in.png"}, "no '/'"},
        {{"-o", "out", "--name", "", "in.png"}, "--name needs a template"},
        {{"-o", "out", "--format", "tif", "--name", "{stem}.png", "in.png"}, "which is not TIFF"},
        {{"-o", "new", "--format", "tif", "--name", "{stem}.png", "in.png"}, "which is not TIFF"},  // no folder made
        {{"--name", "{stem}.png", "in.png", "a.png"}, "--name applies only with -o"},
        {{"-o", "out", "-", "in.png"}, "- (standard input) needs a single INPUT OUTPUT pair"},
        {{"--trace", "in.png", "-"}, "--trace prints on standard output"},
        {{"in.png", "a.png", "--specular", "-"}, "only OUTPUT can be -"},
        {{"--format", "jpg", "--depth", "16", "in.png", "-"}, "JPEG stores only 8-bit"},
        {{"-n=1", "in.png", "a.png"}, "unknown option"},
        {{"--no-clobber=1", "in.png", "a.png"}, "takes no value"},
    };
    for (const Case& k : cases) {
        std::string line;
        for (const std::string& a : k.args) line += a + " ";
        SCOPED_TRACE(line);
        Outcome o = run(k.args);
        EXPECT_EQ(o.code, 2);
        EXPECT_TRUE(contains(o.err, k.says)) << o.err;
        EXPECT_TRUE(contains(o.err, "Usage: orvanel")) << o.err;
        EXPECT_EQ(files(), (std::set<std::string>{"in.png", "out"}));
        EXPECT_EQ(files("out"), std::set<std::string>{});
    }
}

// Inputs the tool cannot use: exit 1, a message naming the file with the
// reason, no output, and an existing output left exactly as it was.
TEST_F(Tool, BadInputsExitOneNameTheFileAndLoseNothing) {
    const Bytes png = orvanel::encodePng(pattern(7, 5, Depth::U8), Depth::U8);
    const Bytes jpeg = orvanel::encodeJpeg(pattern(7, 5, Depth::U8));
    const Bytes tiff = orvanel::encodeTiff(pattern(7, 5, Depth::U8), Depth::U8);
    const Bytes pfm = orvanel::encodePfm(pattern(7, 5, Depth::Float));
    const Bytes ppm = orvanel::encodePpm(pattern(7, 5, Depth::U8), Depth::U8);
    auto half = [](const Bytes& b) { return Bytes(b.begin(), b.begin() + static_cast<long>(b.size() / 2)); };
    const std::string grey = "highlight removal needs a colour image";
    struct Case {
        const char* name;
        Bytes bytes;  // not written when `absent`
        bool absent;
        std::string reason;
    } cases[] = {
        {"missing.png", {}, true, "No such file"},
        {"empty.png", {}, false, "empty"},
        {"short.png", half(png), false, "truncated"},
        {"short.jpg", half(jpeg), false, "truncated"},
        {"short.tif", half(tiff), false, "corrupt or truncated"},
        {"short.ppm", half(ppm), false, "truncated"},
        {"short.pfm", half(pfm), false, "truncated"},
        {"garbage.png", textBytes("not a picture at all"), false, "not a PNG"},
        {"really-a-jpeg.png", jpeg, false, "not a PNG"},
        {"picture.bmp", png, false, "unsupported file type"},
        {"noextension", png, false, "unsupported file type"},
        {"grey.png", makePng(2, 2, 8, 0, {{1, 2}, {3, 4}}), false, grey},
        {"grey.ppm", textBytes("P5\n1 1\n255\n\x10"), false, grey},
        {"grey.jpg", makeGreyJpeg(), false, grey},
        {"huge.ppm", textBytes("P6\n50000 50000\n255\n\x01\x02\x03"), false, "too large"},
        {"maxval0.ppm", textBytes("P6\n1 1\n0\n\0\0\0"), false, "maxval 0"},
    };
    for (bool outputExists : {false, true}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(k.name) + (outputExists ? ", output exists" : ""));
            if (!k.absent) writeBytes(at(k.name), k.bytes);
            if (outputExists) writeBytes(at("out.png"), textBytes("precious"));
            const std::set<std::string> before = files();
            Outcome o = run({k.name, "out.png", "--specular", "s.png"});
            EXPECT_EQ(o.code, 1);
            // One line, the tool's own: nothing printed by an image library.
            EXPECT_EQ(o.err.rfind(std::string("orvanel: error: ") + k.name + ": ", 0), 0u) << o.err;
            EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
            EXPECT_TRUE(contains(o.err, k.reason)) << o.err;
            EXPECT_EQ(files(), before);  // no output, no temporary file
            if (outputExists) {
                EXPECT_EQ(slurp(at("out.png")), "precious");
            }
            ::unlink(at(k.name).c_str());
            ::unlink(at("out.png").c_str());
        }
    }
    ASSERT_EQ(::mkdir(at("folder.png").c_str(), 0755), 0);
    Outcome o = run({"folder.png", "out.png"});
    EXPECT_EQ(o.code, 1);
    EXPECT_TRUE(contains(o.err, "folder.png: it is a directory")) << o.err;
}

// Files with a flaw the libraries warn about and read past: the pixels are
// used and nothing of the warnings reaches the terminal.
TEST_F(Tool, LibraryWarningsStayQuiet) {
    // A PNG with a text chunk whose checksum is wrong.
    Bytes png = makePng(7, 5, 8, 2, patternPngRows(7, 5, false, false));
    Bytes text;
    pngChunk(text, "tEXt", textBytes("Comment\0damaged"));
    text[text.size() - 1] ^= 0xFF;
    png.insert(png.begin() + 33, text.begin(), text.end());  // after the signature and IHDR
    writeBytes(at("warn.png"), png);
    // A TIFF with a tag libtiff does not know: Orientation (274) renumbered
    // to the unassigned 276, keeping the directory sorted.
    Bytes tiff = orvanel::encodeTiff(pattern(7, 5, Depth::U8), Depth::U8);
    std::uint32_t ifd;
    std::memcpy(&ifd, &tiff[4], 4);
    std::uint16_t entries;
    std::memcpy(&entries, &tiff[ifd], 2);
    bool renumbered = false;
    for (std::uint16_t e = 0; e < entries; ++e) {
        std::uint16_t tag;
        std::memcpy(&tag, &tiff[ifd + 2 + 12u * e], 2);
        if (tag == 274) {
            tag = 276;
            std::memcpy(&tiff[ifd + 2 + 12u * e], &tag, 2);
            renumbered = true;
        }
    }
    ASSERT_TRUE(renumbered);
    writeBytes(at("warn.tif"), tiff);
    for (const char* name : {"warn.png", "warn.tif"}) {
        SCOPED_TRACE(name);
        Outcome o = run({"-q", "--float-range", "255", name, "out.pfm"});
        EXPECT_EQ(o.code, 0);
        EXPECT_EQ(o.err, "");
        EXPECT_TRUE(
            sameSamples(decodeFile(at("out.pfm")), quantised(runCore(pattern(7, 5, Depth::U8)).diffuse, Depth::Float)));
    }
}

TEST_F(Tool, NoOutputMayBeAnInputFile) {
    encodeFile(at("in.png"), pattern(7, 5, Depth::U8), Depth::U8);
    const Bytes original = readBytes(at("in.png"));
    ASSERT_EQ(::link(at("in.png").c_str(), at("hard.png").c_str()), 0);
    ASSERT_EQ(::symlink("in.png", at("soft.png").c_str()), 0);
    ASSERT_EQ(::mkdir(at("sub").c_str(), 0755), 0);
    struct Case {
        std::vector<std::string> args;
        const char* named;
    } cases[] = {
        {{"in.png", "in.png"}, "in.png"},
        {{"in.png", "./in.png"}, "./in.png"},
        {{"in.png", "sub/../in.png"}, "sub/../in.png"},
        {{"in.png", "hard.png"}, "hard.png"},
        {{"in.png", "soft.png"}, "soft.png"},
        {{"in.png", "new.png", "--specular-free", "in.png"}, "in.png"},
        {{"-o", ".", "in.png"}, "in.png"},
        {{"-o", ".", "sub/../in.png", "--format", "png"}, "./in.png"},
    };
    for (const Case& k : cases) {
        std::string line;
        for (const std::string& a : k.args) line += a + " ";
        SCOPED_TRACE(line);
        Outcome o = run(k.args);
        EXPECT_EQ(o.code, 1);
        EXPECT_TRUE(contains(o.err, "refusing to write over the input")) << o.err;
        EXPECT_TRUE(contains(o.err, k.named)) << o.err;
        EXPECT_EQ(readBytes(at("in.png")), original);
        EXPECT_FALSE(exists(at("new.png")));
    }
    // Into another folder under the same name is fine.
    Outcome o = run({"-q", "-o", "sub", "in.png"});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_TRUE(exists(at("sub/in.png")));
}

// Each output is checked before the removal starts (the trace, printed
// during the removal, stays empty), with a message naming it; nothing is
// written, and an existing output keeps its contents.
TEST_F(Tool, OutputsThatCannotBeWrittenAreFoundBeforeTheRemovalAndLeaveNothingBehind) {
    encodeFile(at("in.png"), highlightScene(), Depth::U8);
    writeText(at("plain"), "a file, not a folder");
    ASSERT_EQ(::mkdir(at("folder.png").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("loop.png", at("loop.png").c_str()), 0);
    struct Case {
        std::vector<std::string> args;
        const char* named;
        const char* reason;
    } cases[] = {
        {{"in.png", "nowhere/out.png"}, "nowhere/out.png", "cannot create a file in nowhere"},
        {{"in.png", "plain/out.png"}, "plain/out.png", "cannot create"},
        // (A folder as OUTPUT is the folder to write into: the folder form's test.)
        {{"in.png", "loop.png"}, "loop.png", "it is a symbolic link that leads round in a loop"},
        // A side output that fails keeps the main one from appearing, or
        // from being replaced.
        {{"in.png", "out.png", "--specular-free", "nowhere/sf.png"}, "nowhere/sf.png", "cannot create"},
        {{"in.png", "out.png", "--specular", "plain/s.png"}, "plain/s.png", "cannot create"},
        {{"in.png", "out.png", "--specular-free", "folder.png"}, "folder.png", "it is a folder"},
        {{"in.png", "out.png", "--specular", "folder.png"}, "folder.png", "it is a folder"},
        {{"in.png", "out.png", "--specular", "loop.png"},
         "loop.png",
         "it is a symbolic link that leads round in a loop"},
    };
    for (bool outputExists : {false, true})
        for (const Case& k : cases) {
            SCOPED_TRACE(k.named + std::string(outputExists ? ", output exists" : ""));
            if (outputExists) writeText(at("out.png"), "precious");
            const std::set<std::string> before = files();
            std::vector<std::string> args = k.args;
            args.push_back("--trace");
            Outcome o = run(args);
            EXPECT_EQ(o.code, 1);
            EXPECT_TRUE(contains(o.err, std::string("orvanel: error: ") + k.named + ": " + k.reason)) << o.err;
            EXPECT_EQ(o.out, "") << "the removal ran";
            EXPECT_EQ(files(), before);
            EXPECT_EQ(files("folder.png"), std::set<std::string>{});
            if (outputExists) {
                EXPECT_EQ(slurp(at("out.png")), "precious");
            }
            ::unlink(at("out.png").c_str());
        }
    // A folder where no file may be created: by its permissions, or, for
    // root, whom those do not stop, as a read-only file system.
    {
        ASSERT_EQ(::mkdir(at("locked").c_str(), 0555), 0);
        bool mounted = false;
        if (::geteuid() == 0) mounted = ::mount("tmpfs", at("locked").c_str(), "tmpfs", MS_RDONLY, "size=16k") == 0;
        if (::geteuid() != 0 || mounted) {
            const std::set<std::string> before = files();
            Outcome o = run({"--trace", "in.png", "locked/out.png"});
            EXPECT_EQ(o.code, 1);
            EXPECT_TRUE(contains(o.err, "orvanel: error: locked/out.png: cannot create a file in locked")) << o.err;
            EXPECT_EQ(o.out, "");
            EXPECT_EQ(files(), before);
        } else {
            std::printf("not tried: a folder where no file may be created (root, and nothing can be mounted)\n");
        }
        if (mounted) ::umount2(at("locked").c_str(), MNT_DETACH);
        ::rmdir(at("locked").c_str());
    }
    // In batch mode, per input: the one whose output cannot be written is
    // reported before its removal, and the next is still done.
    ASSERT_EQ(::mkdir(at("res").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(at("res/in.png").c_str(), 0755), 0);
    encodeFile(at("two.png"), highlightScene(), Depth::U8);
    Outcome o = run({"--trace", "-q", "-o", "res", "in.png", "two.png"});
    EXPECT_EQ(o.code, 1);
    EXPECT_TRUE(contains(o.err, "orvanel: error: res/in.png: it is a folder")) << o.err;
    EXPECT_EQ(o.out, runCore(highlightScene()).trace) << "one removal only, for two.png";
    EXPECT_EQ(files("res"), (std::set<std::string>{"in.png", "two.png"}));
}

// A link as output is written through to its target, also one that does
// not exist yet (as cp does); the link stays.
TEST_F(Tool, ALinkAsOutputIsWrittenThroughEvenToANewFile) {
    encodeFile(at("in.png"), highlightScene(), Depth::U8);
    ASSERT_EQ(::mkdir(at("real").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("real/new.pfm", at("link.pfm").c_str()), 0);
    Outcome o = run({"-q", "--float-range", "255", "in.png", "link.pfm"});
    ASSERT_EQ(o.code, 0) << o.err;
    struct stat st;
    ASSERT_EQ(::lstat(at("link.pfm").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(sameSamples(decodeFile(at("real/new.pfm")), runCore(highlightScene()).diffuse));
    EXPECT_EQ(files("real"), std::set<std::string>{"new.pfm"});
}

TEST_F(Tool, BatchModeSkipsBadFilesAndGoesOn) {
    ASSERT_EQ(::mkdir(at("out").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(at("b").c_str(), 0755), 0);
    const Image scene = highlightScene();
    encodeFile(at("one.png"), scene, Depth::U8);
    writeText(at("broken.png"), "not a png");
    encodeFile(at("three.ppm"), scene, Depth::U8);
    encodeFile(at("b/one.tif"), scene, Depth::U8);  // would replace out/one.png
    encodeFile(at("four.tif"), scene, Depth::U16);
    Outcome o = run({"-o", "out", "one.png", "broken.png", "three.ppm", "missing.png", "b/one.tif", "four.tif"});
    EXPECT_EQ(o.code, 1);
    EXPECT_TRUE(contains(o.err, "broken.png: it is not a PNG")) << o.err;
    EXPECT_TRUE(contains(o.err, "missing.png: cannot open")) << o.err;
    EXPECT_TRUE(contains(o.err, "b/one.tif: its output out/one.png would replace the result of one.png")) << o.err;
    EXPECT_EQ(files("out"), (std::set<std::string>{"one.png", "three.png", "four.png"}));
    const Image expect = quantised(runCore(scene).diffuse, Depth::U8);
    EXPECT_TRUE(sameSamples(decodeFile(at("out/one.png")), expect));
    EXPECT_TRUE(sameSamples(decodeFile(at("out/three.png")), expect));
    EXPECT_EQ(decodeFile(at("out/four.png")).depth, Depth::U16);

    Outcome good = run({"-q", "-o", "out/", "--format", "TIFF", "one.png", "three.ppm"});
    EXPECT_EQ(good.code, 0) << good.err;
    EXPECT_TRUE(sameSamples(decodeFile(at("out/one.tif")), expect));
    EXPECT_TRUE(exists(at("out/three.tif")));

    // A missing folder is made, with the folders above it, as mkdir -p
    // does; a file in its place is refused.
    Outcome made = run({"-q", "-o", "absent/deeper", "one.png"});
    EXPECT_EQ(made.code, 0) << made.err;
    EXPECT_TRUE(sameSamples(decodeFile(at("absent/deeper/one.png")), expect));
    writeText(at("plain"), "a file");
    Outcome notFolder = run({"-o", "plain", "one.png"});
    EXPECT_EQ(notFolder.code, 1);
    EXPECT_TRUE(contains(notFolder.err, "orvanel: error: plain: it exists and is not a folder")) << notFolder.err;
}

// A folder as the last argument takes every name before it as an input,
// as cp does: an existing folder (or a link to one), or a name ending in
// '/', made when missing. It is -o DIR with what goes with -o (--name,
// --format, -j); with -o, every name is an input.
TEST_F(Tool, AFolderAsTheLastArgumentIsTheOutputFolder) {
    const Image scene = highlightScene();
    const Image expect = quantised(runCore(scene).diffuse, Depth::U8);
    struct Case {
        std::vector<std::string> args;
        int code;
        std::set<std::string> written;  // under work/, besides the inputs and the folders made beforehand
        const char* says;               // in standard error, or ""
    } cases[] = {
        {{"a.png", "out/"}, 0, {"out/a.png"}, ""},
        {{"a.png", "out"}, 0, {"out/a.png"}, ""},
        {{"a.png", "link"}, 0, {"out/a.png"}, ""},          // link -> out
        {{"a.png", "out.png/"}, 0, {"out.png/a.png"}, ""},  // a folder, whatever its name
        {{"a.png", "b.ppm", "out"}, 0, {"out/a.png", "out/b.png"}, ""},
        {{"-qj0", "a.png", "b.ppm", "new/"}, 0, {"new/a.png", "new/b.png"}, ""},
        {{"a.png", "new/deeper/"}, 0, {"new/deeper/a.png"}, ""},
        {{"--format", "tiff", "--name", "{stem}_d.{format}", "a.png", "b.ppm", "out"},
         0,
         {"out/a_d.tif", "out/b_d.tif"},
         ""},
        // -o given: the last name is an input too, a folder that fails as one.
        {{"-o", "new", "a.png", "out"}, 1, {"new/a.png"}, "out: "},
        // Not a folder: the single form as before.
        {{"a.png", "x.gif"}, 2, {}, "x.gif: unknown output format"},
        {{"a.png", ""}, 2, {}, ": unknown output format"},
        {{"a.png", "b.ppm", "c.png"}, 2, {}, "the last must be a folder"},
        {{"--specular", "s.png", "a.png", "out"}, 2, {}, "not a folder as OUTPUT"},
        {{"-", "out/"}, 2, {}, "not a folder as OUTPUT"},
        {{"out/"}, 2, {}, "INPUT and OUTPUT are needed"},
    };
    for (const Case& k : cases) {
        std::string line;
        for (const std::string& a : k.args) line += a + " ";
        SCOPED_TRACE(line);
        std::system(("rm -rf '" + work_ + "' && mkdir '" + work_ + "'").c_str());
        encodeFile(at("a.png"), scene, Depth::U8);
        encodeFile(at("b.ppm"), scene, Depth::U8);
        ASSERT_EQ(::mkdir(at("out").c_str(), 0755), 0);
        ASSERT_EQ(::symlink("out", at("link").c_str()), 0);
        Outcome o = run(k.args);
        EXPECT_EQ(o.code, k.code) << o.err;
        EXPECT_TRUE(contains(o.err, k.says)) << o.err;
        std::set<std::string> written;
        for (const char* folder : {"out", "new", "new/deeper", "out.png"})
            for (const std::string& f : files(folder))
                if (f != "deeper") written.insert(std::string(folder) + "/" + f);
        EXPECT_EQ(written, k.written);
        for (const std::string& f : k.written) EXPECT_TRUE(sameSamples(decodeFile(at(f)), expect)) << f;
    }
}

// A scene of w by h pixels with highlights all over it, that keeps the
// removal busy: the reference engine takes seconds on a few hundred
// thousand pixels.
Image busyScene(int w, int h) {
    Image im;
    orvanel::allocateImage(im, w, h, false, Depth::U8);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int dx = x % 160 - 80, dy = y % 120 - 60;
            const int white = std::max(0, 90 - (dx * dx + dy * dy) / 20);
            const int rgb[3] = {120 + (x * 7 + y * 3) % 97 * 60 / 97, 60 + (x * 5 + y * 11) % 89 * 40 / 89,
                                40 + (x * 3 + y * 5) % 31};
            for (int c = 0; c < 3; ++c)
                im.rgb[(static_cast<std::size_t>(y) * w + x) * 3 + c] =
                    static_cast<float>(std::min(255, rgb[c] + white));
        }
    return im;
}

// The last thing on the terminal is the bar wiped out: a carriage return,
// spaces over it, and a carriage return.
bool barCleared(const std::string& terminal) {
    if (terminal.size() < 3 || terminal.back() != '\r') return false;
    const std::size_t before = terminal.rfind('\r', terminal.size() - 2);
    if (before == std::string::npos || before + 2 >= terminal.size()) return false;
    return terminal.find_first_not_of(' ', before + 1) == terminal.size() - 1;
}

// SIGINT, SIGTERM or SIGHUP during the removal stop it at its next sweep:
// the tool clears its bar, removes its temporary files and ends by that
// signal, long before the removal would have ended; no output is written
// and an existing one keeps its contents. A batch stops as a whole.
TEST_F(Tool, ASignalDuringTheRemovalStopsItAndLeavesNothing) {
    encodeFile(at("in.ppm"), busyScene(640, 480), Depth::U8);
    encodeFile(at("second.ppm"), highlightScene(), Depth::U8);
    ASSERT_EQ(::mkdir(at("res").c_str(), 0755), 0);
    writeText(at("out.png"), "precious");
    const std::set<std::string> before = files();
    struct Case {
        int sig;
        std::vector<std::string> args;
    } cases[] = {
        {SIGINT, {"--engine", "reference", "in.ppm", "out.png", "--specular-free", "sf.png", "--specular", "sp.png"}},
        {SIGTERM, {"--engine", "reference", "in.ppm", "out.png"}},
        {SIGHUP, {"--engine", "reference", "-o", "res", "in.ppm", "second.ppm"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(strsignal(k.sig));
        Running r = start(k.args, true);
        ASSERT_TRUE(waitForTerminal(r, "pass 1/51", 300)) << r.terminal;
        ASSERT_EQ(::kill(r.pid, k.sig), 0);
        // The whole removal takes seconds (many more under a sanitizer);
        // a stop takes one sweep. The bound is only there so that a tool
        // that does not stop fails instead of hanging the run.
        Outcome o = finish(r, 60);
        ASSERT_NE(o.code, -1) << "it did not end";
        EXPECT_EQ(o.signal, k.sig) << "exit status " << o.code;
        EXPECT_FALSE(contains(o.out, "pass 51/51")) << "the removal ran to its end";
        EXPECT_TRUE(barCleared(o.out)) << o.out;
        EXPECT_EQ(files(), before);
        EXPECT_EQ(files("res"), std::set<std::string>{});
        EXPECT_EQ(slurp(at("out.png")), "precious");
    }
}

// A signal while the outputs are being encoded and written: the tool
// removes every temporary file before it ends by the signal, and the
// existing output keeps its contents.
TEST_F(Tool, ASignalWhileTheOutputsAreWrittenLeavesNoTemporaryFile) {
    encodeFile(at("in.ppm"), busyScene(2000, 1500), Depth::U8);
    writeText(at("out.png"), "precious");
    const std::set<std::string> before = files();
    Running r = start({"-q", "in.ppm", "out.png", "--specular", "sp.png", "--specular-free", "sf.png"});
    // One output's temporary file has its bytes: the others are being
    // encoded now.
    auto oneWritten = [&] {
        for (const std::string& name : files())
            if (name[0] == '.') {
                struct stat st;
                if (::stat(at(name).c_str(), &st) == 0 && st.st_size > 0) return true;
            }
        return false;
    };
    bool caught = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (!caught && std::chrono::steady_clock::now() < end) {
        caught = oneWritten();
        if (!caught && ::waitpid(r.pid, nullptr, WNOHANG) == r.pid) {
            r.pid = -1;
            break;
        }
        if (!caught) ::usleep(500);
    }
    ASSERT_TRUE(caught) << "the tool ended before its outputs were caught being written";
    ASSERT_EQ(::kill(r.pid, SIGTERM), 0);
    Outcome o = finish(r, 60);
    ASSERT_NE(o.code, -1) << "it did not end";
    EXPECT_EQ(o.signal, SIGTERM) << "exit status " << o.code << ": " << o.err;
    EXPECT_EQ(files(), before);
    EXPECT_EQ(slurp(at("out.png")), "precious");
}

// A signal while the input is still being read (a FIFO whose writer has
// sent half the image and waits) ends the tool at once; the bar, which says
// "reading" by then, is blanked before it goes, and nothing is written.
TEST_F(Tool, ASignalWhileTheInputIsReadClearsTheBar) {
    const std::string fifo = at("in.ppm");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // Read and write: opening it does not wait for a reader, and the tool's
    // reads then wait for more data rather than see the end.
    const int writer = ::open(fifo.c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    const std::string half = "P6\n200 100\n255\n" + std::string(200 * 50 * 3, '\x80');
    ASSERT_EQ(::write(writer, half.data(), half.size()), static_cast<ssize_t>(half.size()));
    const std::set<std::string> before = files();
    Running r = start({"in.ppm", "out.png"}, true);
    const bool reading = waitForTerminal(r, "] reading  ", 60);
    ::kill(r.pid, SIGINT);
    Outcome o = finish(r, 60);
    ::close(writer);
    ASSERT_TRUE(reading) << o.out;
    EXPECT_EQ(o.signal, SIGINT) << "exit status " << o.code << ": " << o.out;
    EXPECT_FALSE(contains(o.out, "pass ")) << o.out;
    EXPECT_TRUE(barCleared(o.out)) << o.out;
    EXPECT_EQ(files(), before);
}

// -j N runs N inputs of a batch at once: the outputs are the bytes of
// the inputs one at a time, every failure is reported against its file
// (an unreadable file, a missing one, an output that would replace another
// input's result) while the rest are done, and the summary counts them
// as before, whatever order the jobs take the inputs in. 0 picks the
// number itself.
TEST_F(Tool, JobsGiveTheOutputsOfOneAtATime) {
    ASSERT_EQ(::mkdir(at("b").c_str(), 0755), 0);
    encodeFile(at("one.png"), highlightScene(), Depth::U8);
    writeText(at("broken.png"), "not a png");
    encodeFile(at("busy.ppm"), busyScene(200, 150), Depth::U8);
    encodeFile(at("b/one.tif"), busyScene(30, 20), Depth::U8);    // would replace one.png's result
    encodeFile(at("wide.tif"), busyScene(410, 300), Depth::U16);  // 2 threads of its own
    encodeFile(at("thin.ppm"), busyScene(1, 90), Depth::U8);
    // Its name's earlier input fails, so it is written, as one at a time.
    encodeFile(at("b/broken.ppm"), busyScene(20, 10), Depth::U8);
    const std::vector<std::string> inputs = {"one.png",   "broken.png", "busy.ppm", "missing.png",
                                             "b/one.tif", "wide.tif",   "thin.ppm", "b/broken.ppm"};
    auto batch = [&](const std::string& dir, std::vector<std::string> options) {
        options.insert(options.end(), {"-o", dir});
        options.insert(options.end(), inputs.begin(), inputs.end());
        return run(options);
    };
    const Outcome one = batch("one", {"-j", "1"});
    ASSERT_EQ(one.code, 1) << one.err;
    const std::set<std::string> made = {"one.png", "busy.png", "wide.png", "thin.png", "broken.png"};
    ASSERT_EQ(files("one"), made);
    int runs = 0;
    for (const std::vector<std::string>& jobs :
         std::vector<std::vector<std::string>>{{"-j", "3"}, {"--jobs=0"}, {"-j7"}, {"-j", "40", "--threads", "2"}}) {
        const std::string dir = "jobs" + std::to_string(++runs);
        SCOPED_TRACE(jobs[0]);
        const Outcome o = batch(dir, jobs);
        EXPECT_EQ(o.code, 1) << o.err;
        EXPECT_EQ(files(dir), made);
        for (const std::string& name : made)
            EXPECT_EQ(readBytes(at(dir + "/" + name)), readBytes(at("one/" + name))) << name;
        EXPECT_TRUE(contains(o.err, "broken.png: it is not a PNG")) << o.err;
        EXPECT_TRUE(contains(o.err, "missing.png: cannot open")) << o.err;
        EXPECT_TRUE(contains(o.err, "b/one.tif: its output " + dir + "/one.png would replace the result of one.png"))
            << o.err;
        EXPECT_TRUE(contains(o.err, "orvanel: 5 done, 3 failed, 0 skipped")) << o.err;
    }
    // A second run with --no-clobber skips every input that has its output.
    const Outcome again = run({"-n", "-j", "0", "-o", "one", "one.png", "busy.ppm", "wide.tif"});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_TRUE(contains(again.err, "orvanel: 0 done, 0 failed, 3 skipped")) << again.err;

    // -j is for a batch, a count, and not for traces that would be mixed.
    const std::set<std::string> before = files();
    struct Refusal {
        std::vector<std::string> args;
        const char* message;
    } refusals[] = {
        {{"-j", "2", "one.png", "out.png"}, "-j applies only with -o DIR"},
        {{"-j", "two", "-o", "res", "one.png"}, "-j needs a whole number of at least 0 (0: automatic), not \"two\""},
        {{"--jobs", "-1", "-o", "res", "one.png"}, "--jobs needs a whole number of at least 0"},
        {{"-o", "res", "-j"}, "-j needs a value"},
        {{"--trace", "-j", "0", "-o", "res", "one.png"}, "--trace needs -j 1"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.message);
        const Outcome o = run(r.args);
        EXPECT_EQ(o.code, 2) << o.err;
        EXPECT_TRUE(contains(o.err, r.message)) << o.err;
        EXPECT_EQ(files(), before);
    }
}

// A stop signal while several jobs run stops every one of them: the tool
// ends by the signal and leaves no output and no temporary file.
TEST_F(Tool, ASignalStopsEveryJob) {
    ASSERT_EQ(::mkdir(at("res").c_str(), 0755), 0);
    std::vector<std::string> args = {"-q", "--engine", "reference", "-j", "3", "-o", "res"};
    for (const char* name : {"a.ppm", "b.ppm", "c.ppm"}) {
        encodeFile(at(name), busyScene(640, 480), Depth::U8);
        args.push_back(name);
    }
    const std::set<std::string> before = files();
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        Running r = start(args);
        // Every job has its temporary output by the time it reads its
        // input; the reference engine then takes seconds on each.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (files("res").size() < 3 && std::chrono::steady_clock::now() < end) ::usleep(1000);
        ASSERT_EQ(files("res").size(), 3u) << "the three jobs did not start";
        ::usleep(200000);  // into their removals
        ASSERT_EQ(::kill(r.pid, sig), 0);
        Outcome o = finish(r, 60);
        ASSERT_NE(o.code, -1) << "it did not end";
        EXPECT_EQ(o.signal, sig) << "exit status " << o.code << ": " << o.err;
        EXPECT_EQ(files(), before);
        EXPECT_EQ(files("res"), std::set<std::string>{});
    }
}

// With too little memory for the image, the tool says so and writes
// nothing, instead of crashing. The header is valid and the file complete;
// 3000x3000 needs several hundred megabytes of working grids.
TEST_F(Tool, RunningOutOfMemoryIsReported) {
    if (kAddressSanitizer)
        GTEST_SKIP() << "AddressSanitizer reserves terabytes of shadow memory at start-up, which no address-space "
                        "limit allows; the normal build runs this test";
    {
        std::FILE* f = std::fopen(at("big.ppm").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("P6\n3000 3000\n255\n", f);
        std::vector<char> row(3000 * 3, 0);
        for (int y = 0; y < 3000; ++y) std::fwrite(row.data(), 1, row.size(), f);
        std::fclose(f);
    }
    Outcome o = run({"big.ppm", "out.png"}, false, 400u << 20);
    EXPECT_EQ(o.code, 1);
    EXPECT_TRUE(contains(o.err, "orvanel: error: big.ppm: out of memory")) << o.err;
    EXPECT_EQ(files(), std::set<std::string>{"big.ppm"});
}

// The image as floats divided by 255, one rounded division each: what a
// 0-1 PFM of it holds.
Image scaledDown(Image im) {
    for (float& v : im.rgb) v = v / 255.0f;
    return im;
}

// PFM files hold 0-1 as other tools write them: read as v * 255 and
// written as v / 255, one single-precision operation each; --float-range
// 255 takes and writes the values as stored.
TEST_F(Tool, PfmIsOnTheZeroToOneScaleUnlessFloatRange255) {
    const Image scene = highlightScene();
    Image unit = scaledDown(scene);
    writeBytes(at("unit.pfm"), makePfm(unit.width, unit.height, unit.rgb, true));
    Image asCore = unit;
    for (float& v : asCore.rgb) v = v * 255.0f;
    const Image fromUnit = runCore(asCore).diffuse;

    Outcome o = run({"-q", "unit.pfm", "d.pfm", "--specular-free", "sf.pfm"});
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_TRUE(sameSamples(decodeFile(at("d.pfm")), scaledDown(fromUnit)));
    EXPECT_TRUE(sameSamples(decodeFile(at("sf.pfm")), scaledDown(runCore(asCore).specularFree)));
    // To an integer format the 0-1 input comes out on its 0-255 scale.
    ASSERT_EQ(run({"-q", "unit.pfm", "d.png", "--depth", "16"}).code, 0);
    EXPECT_TRUE(sameSamples(decodeFile(at("d.png")), quantised(fromUnit, Depth::U16)));
    // From an 8-bit PNG to PFM: the result divided by 255, or as it is.
    encodeFile(at("in.png"), scene, Depth::U8);
    ASSERT_EQ(run({"-q", "in.png", "p.pfm"}).code, 0);
    EXPECT_TRUE(sameSamples(decodeFile(at("p.pfm")), scaledDown(runCore(scene).diffuse)));
    ASSERT_EQ(run({"-q", "--float-range", "255", "in.png", "p255.pfm"}).code, 0);
    EXPECT_TRUE(sameSamples(decodeFile(at("p255.pfm")), runCore(scene).diffuse));
    // As stored, a PFM of 0-255 values round-trips the core's bits.
    writeBytes(at("raw.pfm"), makePfm(scene.width, scene.height, scene.rgb, false));
    ASSERT_EQ(run({"-q", "--float-range=255", "raw.pfm", "raw_d.pfm"}).code, 0);
    EXPECT_TRUE(sameSamples(decodeFile(at("raw_d.pfm")), runCore(scene).diffuse));
}

// An input whose every pixel is dark (all three samples below 10) comes
// out unchanged: the tool says so on standard error, also with -q, naming
// the likely cause and the scale it expects. One bright pixel is enough
// for silence.
TEST_F(Tool, AnAllDarkInputIsWarnedAbout) {
    const Image unit = scaledDown(highlightScene());
    writeBytes(at("unit.pfm"), makePfm(unit.width, unit.height, unit.rgb, true));
    Image dim = pattern(7, 5, Depth::U8);
    for (float& v : dim.rgb) v = std::fmod(v, 10.0f);
    encodeFile(at("dim.png"), dim, Depth::U8);
    Image almost = dim;
    almost.rgb[3 * 17 + 1] = 10.0f;  // one sample at the limit: not dark
    encodeFile(at("almost.png"), almost, Depth::U8);
    struct Case {
        std::vector<std::string> args;
        bool warned;
        const char* hint;
    } cases[] = {
        {{"-q", "--float-range", "255", "unit.pfm", "out.pfm"}, true, "--float-range 255 takes PFM values as stored"},
        {{"-q", "dim.png", "out.png"}, true, ""},
        {{"dim.png", "out.png"}, true, ""},
        {{"-q", "almost.png", "out.png"}, false, ""},
        {{"-q", "unit.pfm", "out.pfm"}, false, ""},  // read as 0-1: bright enough
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.args[k.args.size() - 2]);
        Outcome o = run(k.args);
        EXPECT_EQ(o.code, 0) << o.err;
        const std::string input = k.args[k.args.size() - 2];
        EXPECT_EQ(contains(o.err, "orvanel: warning: " + input + ": every pixel is dark"), k.warned) << o.err;
        if (k.warned) {
            EXPECT_TRUE(contains(o.err, "the result is the input")) << o.err;
            EXPECT_TRUE(contains(o.err, "0-1 scale")) << o.err;
            EXPECT_TRUE(contains(o.err, "expects 0-255")) << o.err;
            EXPECT_TRUE(contains(o.err, k.hint)) << o.err;
        }
    }
}

// --threads above the hardware threads the process may use (its CPU
// affinity, not the machine's count) is capped, said under --verbose only;
// the result does not change. The automatic count is capped there too.
TEST_F(Tool, ThreadsAboveTheUsableCpusAreCappedWithANoteUnderVerbose) {
    const int usable = zUsableThreads();
    encodeFile(at("in.ppm"), busyScene(64, 48), Depth::U8);
    ASSERT_EQ(run({"-q", "in.ppm", "default.pfm"}).code, 0);
    const std::string many = std::to_string(usable + 1000);
    const std::string note = "--threads " + many + " is more than the " + std::to_string(usable) +
                             " hardware threads this process may use; using " + std::to_string(usable);
    Outcome loud = run({"--verbose", "--threads", many, "in.ppm", "loud.pfm"});
    EXPECT_EQ(loud.code, 0) << loud.err;
    EXPECT_TRUE(contains(loud.err, "orvanel: note: " + note)) << loud.err;
    EXPECT_TRUE(
        contains(loud.err, "64x48, engine fast, " + std::to_string(usable) + (usable == 1 ? " thread" : " threads")))
        << loud.err;
    Outcome plain = run({"--threads", many, "in.ppm", "plain.pfm"});
    EXPECT_EQ(plain.code, 0);
    EXPECT_FALSE(contains(plain.err, "note")) << plain.err;
    Outcome within = run({"-v", "--threads", "1", "in.ppm", "one.pfm"});
    EXPECT_FALSE(contains(within.err, "note")) << within.err;
    EXPECT_TRUE(contains(within.err, "64x48, engine fast, 1 thread\n")) << within.err;
    for (const char* name : {"loud.pfm", "plain.pfm", "one.pfm"})
        EXPECT_EQ(readBytes(at(name)), readBytes(at("default.pfm"))) << name;

    // Bound to one CPU (as taskset, a cpuset or a job scheduler binds it),
    // the process may use one thread, whatever the machine has: both a
    // count given and the automatic one (two threads for 400x400) are 1.
    const char* const taskset = "/usr/bin/taskset";
    if (::access(taskset, X_OK) != 0) GTEST_SKIP() << "taskset is not installed";
    encodeFile(at("big.ppm"), busyScene(400, 400), Depth::U8);
    ASSERT_EQ(run({"-q", "big.ppm", "big.pfm"}).code, 0);
    wrapper_ = {taskset, "-c", "0"};
    Outcome bound = run({"-v", "--threads", "15", "in.ppm", "bound.pfm"});
    Outcome automatic = run({"-v", "big.ppm", "auto.pfm"});
    wrapper_.clear();
    EXPECT_EQ(bound.code, 0) << bound.err;
    EXPECT_TRUE(contains(
        bound.err, "orvanel: note: --threads 15 is more than the 1 hardware threads this process may use; using 1\n"))
        << bound.err;
    EXPECT_TRUE(contains(bound.err, "64x48, engine fast, 1 thread\n")) << bound.err;
    EXPECT_TRUE(contains(automatic.err, "400x400, engine fast, 1 thread (the number that pays for this size)\n"))
        << automatic.err;
    EXPECT_EQ(readBytes(at("bound.pfm")), readBytes(at("default.pfm")));
    EXPECT_EQ(readBytes(at("auto.pfm")), readBytes(at("big.pfm")));
}

// "-" reads the image from standard input (its format from its signature)
// and writes it to standard output (in --format, PNG by default), only
// once the removal and every other output have succeeded.
TEST_F(Tool, DashIsStandardInputAndOutput) {
    const Image scene = highlightScene();
    const Image expect = quantised(runCore(scene).diffuse, Depth::U8);
    for (Format f : {Format::Png, Format::Jpeg, Format::Tiff, Format::Ppm}) {
        encodeFile(at(std::string("in") + orvanel::formatExtension(f)), scene, Depth::U8);
    }
    encodeFile(at("in.png"), scene, Depth::U8);
    ASSERT_EQ(run({"-q", "in.png", "ref.png"}).code, 0);
    ASSERT_EQ(run({"-q", "in.jpg", "ref_jpg.png"}).code, 0);
    struct Case {
        const char* stdinFile;
        std::vector<std::string> args;
        const char* sameAs;  // a file the tool wrote from a named input
    } cases[] = {
        {"in.png", {"-q", "-", "a.png"}, "ref.png"},
        {"in.tif", {"-q", "-", "b.png"}, "ref.png"},
        {"in.ppm", {"-", "c.png"}, "ref.png"},
        {"in.jpg", {"-q", "-", "d.png"}, "ref_jpg.png"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.stdinFile);
        stdin_ = at(k.stdinFile);
        Outcome o = run(k.args);
        ASSERT_EQ(o.code, 0) << o.err;
        EXPECT_EQ(readBytes(at(k.args.back())), readBytes(at(k.sameAs)));
        EXPECT_EQ(o.out, "");
        if (k.args[0] != "-q") {
            EXPECT_TRUE(contains(o.err, "standard input -> " + k.args.back())) << o.err;
        }
    }
    stdin_.clear();
    Outcome png = run({"-q", "in.png", "-"});
    ASSERT_EQ(png.code, 0) << png.err;
    EXPECT_EQ(textBytes(png.out), readBytes(at("ref.png")));
    Outcome ppm = run({"in.png", "-", "--format", "ppm", "--specular-free", "sf.png"});
    ASSERT_EQ(ppm.code, 0) << ppm.err;
    Bytes ppmBytes = textBytes(ppm.out);
    EXPECT_TRUE(sameSamples(orvanel::decodeImage(Format::Ppm, ppmBytes.data(), ppmBytes.size()), expect));
    EXPECT_TRUE(contains(ppm.err, "in.png -> standard output, sf.png")) << ppm.err;
    EXPECT_TRUE(exists(at("sf.png")));
    stdin_ = at("in.png");
    Outcome through = run({"-q", "--format", "tif", "-", "-"});
    ASSERT_EQ(through.code, 0) << through.err;
    Bytes tif = textBytes(through.out);
    EXPECT_TRUE(sameSamples(orvanel::decodeImage(Format::Tiff, tif.data(), tif.size()), expect));

    // Failures: reported against standard input, nothing on standard output.
    writeText(at("junk"), "GIF89a and more");
    writeText(at("empty"), "");
    writeText(at("bad.png"), "\x89PNG\r\n\x1a\n broken");
    // The formats named are those this build reads.
    const std::string noKnown = "orvanel: error: -: standard input holds no " + orvanel::formatKindList() + " image";
    struct Bad {
        const char* stdinFile;
        const char* says;
    } bad[] = {
        {"junk", noKnown.c_str()},
        {"empty", "orvanel: error: -: standard input is empty"},
        {"bad.png", "orvanel: error: -: "},
    };
    for (const Bad& k : bad) {
        SCOPED_TRACE(k.stdinFile);
        stdin_ = at(k.stdinFile);
        Outcome o = run({"-q", "-", "-"});
        EXPECT_EQ(o.code, 1);
        EXPECT_TRUE(contains(o.err, k.says)) << o.err;
        EXPECT_EQ(o.out, "");
    }
    // Standard output that cannot be written (a full disk) is written
    // before the side outputs are replaced: they stay as they were, and no
    // temporary file is left.
    stdin_.clear();
    if (::access("/dev/full", W_OK) == 0) {
        writeText(at("kept.png"), "precious");
        const std::set<std::string> before = files();
        stdout_ = "/dev/full";
        Outcome full = run({"-q", "in.png", "-", "--specular-free", "kept.png", "--specular", "new.png"});
        stdout_.clear();
        EXPECT_EQ(full.code, 1);
        EXPECT_TRUE(contains(full.err, "orvanel: error: -: cannot write standard output: No space left on device"))
            << full.err;
        EXPECT_EQ(slurp(at("kept.png")), "precious");
        EXPECT_EQ(files(), before);
    }
    // Image data is not sent to a terminal.
    Outcome toTerminal = run({"-q", "in.png", "-"}, true);
    EXPECT_EQ(toTerminal.code, 2);
    EXPECT_TRUE(contains(toTerminal.out, "refusing to write image data to a terminal")) << toTerminal.out;
}

// --quality sets the JPEG quality; without it the bytes are those of
// quality 95, as before.
TEST_F(Tool, QualityChoosesTheJpegQuality) {
    const Image scene = busyScene(48, 40);
    encodeFile(at("in.png"), scene, Depth::U8);
    const Image diffuse = quantised(runCore(scene).diffuse, Depth::U8);
    ASSERT_EQ(run({"-q", "in.png", "default.jpg"}).code, 0);
    EXPECT_EQ(readBytes(at("default.jpg")), orvanel::encodeJpeg(diffuse, 95));
    for (int q : {1, 50, 100}) {
        const std::string name = "q" + std::to_string(q) + ".jpg";
        ASSERT_EQ(run({"-q", "--quality", std::to_string(q), "in.png", name}).code, 0);
        EXPECT_EQ(readBytes(at(name)), orvanel::encodeJpeg(diffuse, q)) << q;
    }
    EXPECT_LT(readBytes(at("q50.jpg")).size(), readBytes(at("default.jpg")).size());
    EXPECT_THROW(orvanel::encodeJpeg(diffuse, 0), orvanel::ImageError);
    // Other formats do not change with it.
    ASSERT_EQ(run({"-q", "--quality", "10", "in.png", "q.png"}).code, 0);
    ASSERT_EQ(run({"-q", "in.png", "p.png"}).code, 0);
    EXPECT_EQ(readBytes(at("q.png")), readBytes(at("p.png")));
}

// --no-clobber keeps existing outputs (the input is reported and
// skipped); --name builds batch names, whose extension chooses the format;
// a batch ends with a summary line.
TEST_F(Tool, NoClobberNameTemplatesAndTheBatchSummary) {
    const Image scene = highlightScene();
    const Image expect = quantised(runCore(scene).diffuse, Depth::U8);
    encodeFile(at("one.png"), scene, Depth::U8);
    encodeFile(at("two.ppm"), scene, Depth::U8);
    writeText(at("broken.png"), "not a png");
    ASSERT_EQ(::mkdir(at("out").c_str(), 0755), 0);
    writeText(at("out/one.png"), "precious");

    Outcome o = run({"-n", "-o", "out", "one.png", "two.ppm", "broken.png"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(slurp(at("out/one.png")), "precious");
    EXPECT_TRUE(contains(o.err, "orvanel: one.png: skipped, its output out/one.png exists (--no-clobber)")) << o.err;
    EXPECT_TRUE(sameSamples(decodeFile(at("out/two.png")), expect));
    EXPECT_TRUE(
        std::regex_search(o.err, std::regex("orvanel: 1 done, 1 failed, 1 skipped, [0-9]+\\.[0-9] s in all\n$")))
        << o.err;
    Outcome quiet = run({"-q", "-n", "-o", "out", "one.png"});
    EXPECT_EQ(quiet.code, 0);
    EXPECT_EQ(quiet.err, "");

    // A single pair, its side outputs included.
    writeText(at("kept.png"), "kept");
    Outcome single = run({"-n", "one.png", "new.png", "--specular", "kept.png"});
    EXPECT_EQ(single.code, 0) << single.err;
    EXPECT_EQ(slurp(at("kept.png")), "kept");
    EXPECT_FALSE(exists(at("new.png")));
    EXPECT_TRUE(contains(single.err, "skipped, its output kept.png exists")) << single.err;
    // A dangling link is an existing output too: it is kept as it is.
    ASSERT_EQ(::symlink("nowhere.png", at("link.png").c_str()), 0);
    EXPECT_EQ(run({"-q", "-n", "one.png", "link.png"}).code, 0);
    EXPECT_FALSE(exists(at("nowhere.png")));

    struct Named {
        std::vector<std::string> extra;
        std::set<std::string> made;
        Format format;
    } named[] = {
        {{"--name", "{stem}_diffuse.{format}"}, {"one_diffuse.png", "two_diffuse.png"}, Format::Png},
        {{"--name", "{stem}-{ext}.tif"}, {"one-png.tif", "two-ppm.tif"}, Format::Tiff},
        {{"--format", "ppm", "--name", "d_{stem}"}, {"d_one", "d_two"}, Format::Ppm},
        {{"--format", "jpg", "--name", "{stem}.{format}"}, {"one.jpg", "two.jpg"}, Format::Jpeg},
    };
    int folder = 0;
    for (const Named& k : named) {
        const std::string dir = "n" + std::to_string(folder++);
        std::vector<std::string> args = {"-q", "-o", dir};
        args.insert(args.end(), k.extra.begin(), k.extra.end());
        args.push_back("one.png");
        args.push_back("two.ppm");
        SCOPED_TRACE(k.extra.back());
        Outcome n = run(args);
        ASSERT_EQ(n.code, 0) << n.err;
        ASSERT_EQ(files(dir), k.made);
        for (const std::string& name : k.made) {
            Bytes b = readBytes(at(dir + "/" + name));
            Image got = orvanel::decodeImage(k.format, b.data(), b.size());
            if (k.format != Format::Jpeg) {
                EXPECT_TRUE(sameSamples(got, expect)) << name;
            }
        }
    }
    // Two inputs to one name: the second is refused, the first kept.
    Outcome clash = run({"-q", "-o", "c", "--name", "same.png", "one.png", "two.ppm"});
    EXPECT_EQ(clash.code, 1);
    EXPECT_TRUE(contains(clash.err, "two.ppm: its output c/same.png would replace the result of one.png")) << clash.err;
}

// The checks that no output of a batch is an input or another input's
// output cost each file a few system calls, not a pass over the whole
// batch: each path is identified once and looked up. Counted with strace
// (a timed test would depend on the machine): 200 inputs once cost 2,200
// identifying calls each.
TEST_F(Tool, ABatchIdentifiesEachPathOnce) {
    const char* const strace = "/usr/bin/strace";
    if (::access(strace, X_OK) != 0) GTEST_SKIP() << "strace is not installed (tools/setup-debian.sh installs it)";
    const int n = 200;
    for (int i = 0; i < n; ++i)
        writeText(at("f" + std::to_string(i) + ".ppm"), std::string("P6\n2 2\n255\n") + std::string(12, '\x40'));
    std::vector<std::string> args = {"-q", "-o", "out"};
    for (int i = 0; i < n; ++i) args.push_back("f" + std::to_string(i) + ".ppm");
    const std::string counts = scratch_ / "syscalls";
    wrapper_ = {strace, "-f", "-c", "-o", counts, "-e", "trace=readlink,newfstatat,stat,lstat,getcwd"};
    Outcome o = run(args);
    wrapper_.clear();
    if (o.code != 0 && contains(o.err, "ptrace")) GTEST_SKIP() << "strace cannot trace here: " << o.err;
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(files("out").size(), static_cast<std::size_t>(n));
    // strace -c ends with "100.00 ... CALLS [ERRORS] total".
    const std::string table = slurp(counts);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(table, m, std::regex("\\n *100\\.00 +[0-9.]+ +[0-9]+ +([0-9]+) .*total"))) << table;
    const long calls = std::stol(m[1].str());
    EXPECT_LT(calls, 100L * n) << table;
}

// A folder that becomes read-only between an output's reservation and its
// commit (as one can in the middle of a batch): the rename fails, and the
// complete temporary file, which cannot be removed either, is named in the
// message rather than left unexplained. Root, whom permissions do not stop,
// runs it in a child process as the unprivileged user 65534 (the temporary
// file is open until the commit, so a read-only remount is refused).
TEST(OutputSetCommit, AFolderMadeReadOnlyMeanwhileNamesTheTemporaryFileLeft) {
    ScratchDir scratch;
    const std::string dir = scratch / "locked";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    const bool root = ::geteuid() == 0;
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(channel[0]);
        if (root && (::chmod(scratch.path().c_str(), 0755) != 0 || ::chown(dir.c_str(), 65534, 65534) != 0 ||
                     ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(3);
        std::string message = "the commit succeeded";
        {
            orvanel::OutputSet outputs;
            try {
                outputs.stage(dir + "/out.png", Bytes(100, 7));
                if (::chmod(dir.c_str(), 0555) != 0) ::_exit(4);
                outputs.commit();
            } catch (const orvanel::FileError& e) {
                message = e.path() + ": " + e.what();
            }
        }
        if (::write(channel[1], message.data(), message.size()) != static_cast<ssize_t>(message.size())) ::_exit(5);
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string message;
    char buf[4096];
    for (ssize_t n; (n = ::read(channel[0], buf, sizeof buf)) > 0;) message.append(buf, static_cast<std::size_t>(n));
    ::close(channel[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::chmod(dir.c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed at step " << WEXITSTATUS(status);
    std::set<std::string> left = scratch.list("locked");
    ASSERT_EQ(left.size(), 1u);
    const std::string temporary = *left.begin();
    EXPECT_EQ(temporary.compare(0, 9, ".out.png."), 0) << temporary;
    EXPECT_TRUE(contains(message, dir + "/out.png: cannot replace: Permission denied")) << message;
    EXPECT_TRUE(
        contains(message, "left behind, as it could not be removed: " + dir + "/" + temporary + " (Permission denied)"))
        << message;
}

// The file flow run as a library, under a control that records what it is
// told: the outcome and every report come back through the control, and
// nothing is printed. What the tool prints of them is the Tool tests'.
struct RecordingControl : orvanel::FileControl {
    std::vector<std::string> reports;
    int stopAt = 0;  // the stop request (counted from 1) answered true; 0: none
    int asked = 0;
    void trace(const char* text) override { traced += text; }
    void passDone(int pass, int passes) override {
        reports.push_back("pass " + std::to_string(pass) + "/" + std::to_string(passes));
    }
    void stepBegins(Step step, const std::string& file) override {
        reports.push_back((step == Step::Reading ? "reading " : "writing ") + file);
    }
    bool stopRequested(bool often) override {
        ++asked;
        if (!often) reports.push_back("asked before the commit");
        return stopAt != 0 && asked >= stopAt;
    }
    void note(const std::string& text) override { reports.push_back("note " + text); }
    void warning(const std::string& file, const std::string& what) override {
        reports.push_back("warning " + file + ": " + what);
    }
    void failed(const std::string& file, const std::string& reason) override {
        reports.push_back("failed " + file + ": " + reason);
    }
    void skipped(const std::string& input, const std::string& output) override {
        reports.push_back("skipped " + input + " " + output);
    }
    void finished(const orvanel::FileJob& job, int w, int h, double) override {
        reports.push_back("finished " + job.input + " " + std::to_string(w) + "x" + std::to_string(h));
    }
    std::string traced;
    bool has(const std::string& start) const {
        for (const std::string& r : reports)
            if (r.compare(0, start.size(), start) == 0) return true;
        return false;
    }
};

TEST(FileFlow, ReportsComeBackThroughTheControl) {
    ScratchDir scratch;
    const std::string in = scratch / "in.png", out = scratch / "out.pfm", sf = scratch / "sf.tif";
    encodeFile(in, highlightScene(), Depth::U8);
    orvanel::FileJob job;
    job.input = in;
    job.floatRange = 255;
    job.trace = true;
    job.outputs = {orvanel::plannedOutput(out, orvanel::Content::Diffuse, false, Depth::U8, 95),
                   orvanel::plannedOutput(sf, orvanel::Content::SpecularFree, false, Depth::U8, 95)};
    {
        RecordingControl control;
        ASSERT_EQ(orvanel::processFile(job, control), orvanel::FileOutcome::Done);
        const CoreResult core = runCore(highlightScene());
        EXPECT_EQ(control.traced, core.trace);
        EXPECT_TRUE(sameSamples(decodeFile(out), core.diffuse));
        EXPECT_TRUE(exists(sf));
        EXPECT_TRUE(control.has("note 7x5, engine fast, 1 thread (the number that pays for this size)"));
        EXPECT_TRUE(control.has("pass 1/"));
        EXPECT_TRUE(control.has("asked before the commit"));
        EXPECT_EQ(control.reports.back(), "finished " + in + " 7x5");
        // The steps in their order: reading before the first pass, then
        // each output written after the last, the side output first, all
        // before the check that precedes the commit.
        std::vector<std::string> steps;
        for (const std::string& r : control.reports)
            if (r.compare(0, 5, "pass ") == 0 ? r == "pass 1/51" || r == "pass 51/51" : r.compare(0, 5, "note ") != 0)
                steps.push_back(r);
        EXPECT_EQ(steps,
                  (std::vector<std::string>{"reading " + in, "pass 1/51", "pass 51/51", "writing " + sf,
                                            "writing " + out, "asked before the commit", "finished " + in + " 7x5"}));
    }
    // Asked to stop at the last check, the one before the commit: thrown,
    // and nothing is replaced.
    {
        RecordingControl counting;
        orvanel::processFile(job, counting);  // counts the checks
        writeText(out, "precious");
        ::unlink(sf.c_str());
        RecordingControl control;
        control.stopAt = counting.asked;
        orvanel::FileOutcome outcome = orvanel::FileOutcome::Done;
        EXPECT_THROW(outcome = orvanel::processFile(job, control), zRemovalCancelled);
        EXPECT_EQ(outcome, orvanel::FileOutcome::Done);
        EXPECT_EQ(slurp(out), "precious");
        EXPECT_FALSE(exists(sf));
        EXPECT_EQ(scratch.list(), (std::set<std::string>{"in.png", "out.pfm"}));
    }
    // A file that fails: reported, nothing left; no-clobber: skipped.
    {
        writeText(scratch / "bad.png", "not a png");
        orvanel::FileJob bad = job;
        bad.input = scratch / "bad.png";
        RecordingControl control;
        EXPECT_EQ(orvanel::processFile(bad, control), orvanel::FileOutcome::Failed);
        ASSERT_EQ(control.reports.size(), 2u);
        EXPECT_EQ(control.reports[0], "reading " + bad.input);
        EXPECT_TRUE(control.has("failed " + bad.input + ": ")) << control.reports[1];
        orvanel::FileJob keep = job;
        keep.noClobber = true;
        RecordingControl skipping;
        EXPECT_EQ(orvanel::processFile(keep, skipping), orvanel::FileOutcome::Skipped);
        EXPECT_EQ(skipping.reports, std::vector<std::string>{"skipped " + in + " " + out});
        EXPECT_EQ(slurp(out), "precious");
        EXPECT_EQ(scratch.list(), (std::set<std::string>{"in.png", "out.pfm", "bad.png"}));
    }
    // A job that is wrong as described is refused as such.
    EXPECT_THROW(orvanel::plannedOutput(scratch / "out.gif", orvanel::Content::Diffuse, false, Depth::U8, 95),
                 orvanel::JobError);
    EXPECT_THROW(orvanel::plannedOutput(scratch / "out.jpg", orvanel::Content::Diffuse, true, Depth::U16, 95),
                 orvanel::JobError);
    EXPECT_THROW(orvanel::checkOutputsDistinct({job.outputs[0], job.outputs[0]}), orvanel::JobError);
}

// The bar's line fits every width: never longer than the terminal less one
// column (the last would wrap), the label shortened in the middle with
// "...", the bar dropped before the pass count and the clock.
TEST(ProgressBar, TheLineFitsTheTerminal) {
    const std::string longName = "[12/40] a_photo_with_a_very_long_name_from_a_camera_0001.jpeg";
    struct Case {
        std::string label;
        int columns;
        bool bar, full, shortened;
    } cases[] = {
        {"in.png", 80, true, true, false},  {longName, 200, true, true, false},  {longName, 80, true, false, true},
        {longName, 40, true, false, true},  {longName, 39, true, false, true},   {longName, 34, false, false, true},
        {"in.png", 30, false, true, false}, {longName, 20, false, false, false}, {longName, 10, false, false, false},
        {"in.png", 1, false, false, false}, {"", 40, true, false, false},
    };
    for (const Case& k : cases)
        for (int pass : {0, 7, 51})
            for (double seconds : {0.04, 9.96, 12345.6}) {
                SCOPED_TRACE(std::to_string(k.columns) + " columns, " + k.label);
                const std::string line = orvanel::TerminalBar::line(k.label, pass, 51, seconds, k.columns);
                EXPECT_LE(line.size(), static_cast<std::size_t>(std::max(k.columns - 1, 0))) << line;
                // A clock of hours takes its room from the bar.
                if (k.columns < 20 || seconds > 100.0) continue;
                EXPECT_TRUE(contains(line, "pass " + std::to_string(pass) + "/51")) << line;
                EXPECT_EQ(contains(line, "] pass "), k.bar) << line;
                EXPECT_EQ(contains(line, k.label) && !k.label.empty(), k.full) << line;
                // The label: what comes before the bar, or the pass count.
                const std::string label = line.substr(0, k.bar ? line.rfind("[") : line.find(" pass"));
                if (k.bar) {
                    EXPECT_EQ(contains(line.substr(line.rfind("[")), "..."), pass < 51) << line;
                }
                EXPECT_EQ(contains(label, "..."), k.shortened) << line;
                if (k.shortened) {
                    EXPECT_EQ(line.compare(0, 3, "[12"), 0) << line;
                }
            }
}

// Frames of the bar as drawn on a terminal: what lies between carriage
// returns, with the pass and the clock of each.
struct Frame {
    std::string text;
    int pass;
    std::string clock;
};
std::vector<Frame> barFrames(const std::string& terminal) {
    std::vector<Frame> frames;
    static const std::regex shape("pass ([0-9]+)/51  ([0-9]+\\.[0-9]) s *");
    for (std::size_t at = 0; at < terminal.size();) {
        std::size_t end = terminal.find('\r', at);
        if (end == std::string::npos) end = terminal.size();
        std::string text = terminal.substr(at, end - at);
        std::smatch m;
        if (std::regex_search(text, m, shape)) frames.push_back({text, std::stoi(m[1]), m[2]});
        at = end + 1;
    }
    return frames;
}

// On a 40-column terminal the bar is redrawn in place, in frames of at
// most 39 columns, the long name shortened; the clock thread redraws it
// within a pass, so that a pass shows more than one time.
TEST_F(Tool, TheBarFitsANarrowTerminalAndItsClockTicks) {
    encodeFile(at("a_photo_with_a_very_long_name_from_a_camera.ppm"), busyScene(400, 300), Depth::U8);
    columns_ = 40;
    Outcome o = run({"--engine", "reference", "a_photo_with_a_very_long_name_from_a_camera.ppm", "out.png"}, true);
    ASSERT_EQ(o.code, 0) << o.out;
    const std::vector<Frame> frames = barFrames(o.out);
    ASSERT_GT(frames.size(), 0u) << o.out;
    std::map<int, int> drawn;  // frames of each pass
    for (const Frame& f : frames) {
        EXPECT_LE(f.text.size(), 39u) << f.text;
        EXPECT_FALSE(contains(f.text, "\n")) << f.text;
        EXPECT_TRUE(std::regex_search(f.text, std::regex("^a_p[a-z_]*\\.\\.\\.[a-z_]*\\.ppm \\["))) << f.text;
        ++drawn[f.pass];
    }
    EXPECT_EQ(drawn.size(), 52u);  // passes 0 to 51
    // Drawn only as passes end, each pass would have one frame.
    EXPECT_GT(frames.size(), drawn.size()) << "the bar is redrawn only when a pass ends";
}

// The same in a real terminal: tmux with a 40-column window, read with
// capture-pane while the tool runs. The screen shows the bar on one row
// (not wrapped, not scrolled: redrawn in place) and then the final line.
TEST_F(Tool, TheBarInARealTerminal) {
    if (std::system("tmux -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tmux is not installed (tools/setup-debian.sh installs it); the bar is checked on a "
                        "pseudo-terminal only";
    const std::string name = "a_photo_with_a_very_long_name_from_a_camera.ppm";
    encodeFile(at(name), busyScene(400, 300), Depth::U8);
    const std::string socket = "orvanel-test-" + std::to_string(::getpid());
    const std::string tmux = "tmux -L " + socket + " -f /dev/null ";
    const std::string command = "cd '" + work_ + "' && '" + ORVANEL_TOOL + "' --engine reference " + name +
                                " out.png; echo status $?; sleep 60";
    ASSERT_EQ(std::system((tmux + "new-session -d -x 40 -y 10 -s bar \"" + command + "\"").c_str()), 0);
    std::vector<std::vector<std::string>> screens;
    bool ended = false;
    for (int i = 0; i < 600 && !ended; ++i) {
        std::FILE* pipe = ::popen((tmux + "capture-pane -p -t bar").c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string screen;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) screen.append(buf, n);
        ::pclose(pipe);
        std::vector<std::string> rows;
        for (std::size_t at = 0, end; at < screen.size(); at = end + 1) {
            end = screen.find('\n', at);
            if (end == std::string::npos) end = screen.size();
            std::string row = screen.substr(at, end - at);
            if (row.find_first_not_of(' ') != std::string::npos) rows.push_back(row);
        }
        ended = contains(screen, "status ");
        // The screens of the bar: not yet drawn, or already replaced by the
        // final line ("orvanel: NAME -> out.png ..."), they show nothing of it.
        if (!ended && !rows.empty() && !contains(screen, "orvanel: ")) screens.push_back(rows);
        ::usleep(100000);
    }
    std::system((tmux + "kill-server >/dev/null 2>&1").c_str());
    ASSERT_TRUE(ended) << "the tool did not end in a minute";
    ASSERT_GT(screens.size(), 0u);
    std::set<std::string> clocks;
    for (const std::vector<std::string>& rows : screens) {
        ASSERT_EQ(rows.size(), 1u) << rows[0] << " / " << rows[1] << (rows.size() > 2 ? " / ..." : "");
        EXPECT_LE(rows[0].size(), 40u) << rows[0];
        EXPECT_TRUE(contains(rows[0], "...")) << rows[0];
        EXPECT_TRUE(
            std::regex_search(rows[0], std::regex("(pass [0-9]+/51|reading|writing out.png)  [0-9]+\\.[0-9] s$")))
            << rows[0];
        clocks.insert(rows[0].substr(rows[0].rfind("  ")));
    }
    if (screens.size() >= 10) {
        EXPECT_GT(clocks.size(), 1u);
    }
}

// The ICC profile and the EXIF orientation of the input reach every output
// format that can hold them (PNG iCCP and eXIf, JPEG APP2 and APP1 Exif,
// TIFF tags 34675 and 274); PPM and PFM hold neither. The pixels are
// processed as stored: the samples are those of the same input without
// its metadata. The inputs are made by hand, each with its own profile.
TEST_F(Tool, TheColourProfileAndTheOrientationTravel) {
    const Image scene = highlightScene();
    const Bytes iccPng = makeIccProfile("opng"), iccJpeg = makeIccProfile("ojpg"), iccTiff = makeIccProfile("otif");
    std::vector<Bytes> rows(5);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x)
            for (int c = 0; c < 3; ++c) rows[y].push_back(static_cast<std::uint8_t>(scene.rgb[(y * 7 + x) * 3 + c]));
    Bytes png = makePng(7, 5, 8, 2, rows);
    Bytes iccp = textBytes(std::string("profile") + '\0');
    iccp.push_back(0);  // deflate
    const Bytes packed = deflated(iccPng);
    iccp.insert(iccp.end(), packed.begin(), packed.end());
    Bytes chunks;
    pngChunk(chunks, "iCCP", iccp);
    pngChunk(chunks, "eXIf", makeExif(6, true));
    png.insert(png.begin() + 33, chunks.begin(), chunks.end());  // after the signature and IHDR
    writeBytes(at("meta.png"), png);
    writeBytes(at("meta.jpg"), withJpegMetadata(orvanel::encodeJpeg(scene), makeExif(3, false), iccJpeg));
    TiffLayout layout;
    layout.w = 7;
    layout.h = 5;
    layout.icc = iccTiff;
    layout.orientation = 8;
    std::vector<int> values;
    for (float v : scene.rgb) values.push_back(static_cast<int>(v));
    makeTiff(at("meta.tif"), layout, values);
    // The same pixels without metadata.
    encodeFile(at("plain.png"), scene, Depth::U8);
    writeBytes(at("plain.jpg"), orvanel::encodeJpeg(scene));
    encodeFile(at("plain.tif"), scene, Depth::U8);

    struct Input {
        const char* name;
        const char* plain;
        const Bytes* icc;
        int orientation;
    } inputs[] = {{"meta.png", "plain.png", &iccPng, 6},
                  {"meta.jpg", "plain.jpg", &iccJpeg, 3},
                  {"meta.tif", "plain.tif", &iccTiff, 8}};
    for (const Input& in : inputs) {
        const Image read = decodeFile(at(in.name));
        EXPECT_EQ(read.icc, *in.icc) << in.name;
        EXPECT_EQ(read.orientation, in.orientation) << in.name;
        for (const char* ext : {".png", ".jpg", ".tif", ".ppm", ".pfm"}) {
            SCOPED_TRACE(std::string(in.name) + " to " + ext);
            const std::string out = std::string("out_") + (in.name + 5) + ext,
                              ref = std::string("ref_") + (in.name + 5) + ext;
            ASSERT_EQ(run({"-q", in.name, out}).code, 0);
            ASSERT_EQ(run({"-q", in.plain, ref}).code, 0);
            const Image got = decodeFile(at(out)), plain = decodeFile(at(ref));
            EXPECT_TRUE(sameSamples(got, plain));
            const bool holds = std::string(ext) == ".png" || std::string(ext) == ".jpg" || std::string(ext) == ".tif";
            EXPECT_EQ(got.icc, holds ? *in.icc : Bytes());
            EXPECT_EQ(got.orientation, holds ? in.orientation : std::string(ext) == ".tif" ? 1 : 0);
            // Where the format keeps them, as the format's readers look.
            const std::string bytes = slurp(at(out));
            if (std::string(ext) == ".png") {
                EXPECT_TRUE(contains(bytes, "iCCP") && contains(bytes, "eXIf"));
            }
            if (std::string(ext) == ".jpg") {
                EXPECT_TRUE(contains(bytes, std::string("\xFF\xE1", 2)) && contains(bytes, std::string("Exif\0\0", 6)));
                EXPECT_TRUE(contains(bytes, std::string("\xFF\xE2", 2)) &&
                            contains(bytes, std::string("ICC_PROFILE\0", 12)));
            }
        }
    }
    // An input without either keeps its outputs' bytes as they were: no
    // eXIf for the top-left orientation a TIFF states, no profile.
    ASSERT_EQ(run({"-q", "plain.tif", "from_tif.png"}).code, 0);
    ASSERT_EQ(run({"-q", "plain.png", "from_png.png"}).code, 0);
    EXPECT_EQ(readBytes(at("from_tif.png")), readBytes(at("from_png.png")));
    EXPECT_FALSE(contains(slurp(at("from_png.png")), "eXIf"));
}

// Real photos carry profiles that libpng finds fault with: the deep-field
// photo's is an sRGB profile libpng calls "known incorrect". Its PNG output
// is written all the same, with the profile as it came; a profile libpng
// cannot take at all (its header says another size than it has) is left
// out of a PNG, and the picture is still written.
TEST_F(Tool, ProfilesLibpngFindsFaultWithDoNotStopAPngOutput) {
    const std::string photo = std::string(ORVANEL_SOURCE_DIR) + "/bench/photos/hubble_deep_field.jpg";
    ASSERT_EQ(run({"-q", "--threads", "4", photo, "deep.png"}).code, 0);
    const Image in = decodeFile(photo), got = decodeFile(at("deep.png"));
    EXPECT_FALSE(in.icc.empty());
    EXPECT_EQ(got.icc, in.icc);

    const Image scene = highlightScene();
    Bytes broken = makeIccProfile("bad!");
    broken[3] = static_cast<std::uint8_t>(broken[3] + 8);  // the size in its header no longer matches
    writeBytes(at("broken.jpg"), withJpegMetadata(orvanel::encodeJpeg(scene), Bytes(), broken));
    ASSERT_EQ(decodeFile(at("broken.jpg")).icc, broken);
    ASSERT_EQ(run({"-q", "broken.jpg", "broken.png"}).code, 0);
    EXPECT_TRUE(decodeFile(at("broken.png")).icc.empty());
    EXPECT_EQ(decodeFile(at("broken.png")).width, scene.width);
}

// The orientation in EXIF blocks as cameras write them, in either byte
// order; anything else gives none.
TEST(Exif, OrientationIsReadFromEitherByteOrderAndWrittenAlone) {
    for (bool little : {true, false})
        for (int o = 1; o <= 8; ++o) {
            const Bytes exif = makeExif(o, little);
            EXPECT_EQ(orvanel::exifOrientation(exif.data(), exif.size()), o);
            const Bytes ours = orvanel::exifWithOrientation(o);
            EXPECT_EQ(orvanel::exifOrientation(ours.data(), ours.size()), o);
        }
    Bytes nine = makeExif(9, true), cut = makeExif(6, false);
    cut.resize(cut.size() - 12);  // the orientation entry lost
    Bytes wrongType = makeExif(6, true);
    wrongType[24] = 4;  // Orientation as a LONG
    const Bytes notTiff = textBytes("Exif but not TIFF");
    for (const Bytes* b : std::vector<const Bytes*>{&nine, &cut, &wrongType, &notTiff})
        EXPECT_EQ(orvanel::exifOrientation(b->data(), b->size()), 0);
    EXPECT_EQ(orvanel::exifOrientation(nullptr, 0), 0);
}

// ---- Streams as inputs: FIFOs, pipes, character devices, standard input ----

// A pipe whose read end the tool inherits, named /dev/fd/N as a shell's
// <(cmd) names it, and whose write end a thread of the test feeds with
// `bytes` and then closes.
class FedPipe {
public:
    explicit FedPipe(Bytes bytes) : bytes_(std::move(bytes)) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        read_ = fds[0];
        write_ = fds[1];
        ::fcntl(read_, F_SETFD, 0);  // the tool's, through fork and exec
    }
    ~FedPipe() {
        if (writer_.joinable()) writer_.join();
        if (read_ >= 0) ::close(read_);
        if (write_ >= 0) ::close(write_);
    }
    FedPipe(const FedPipe&) = delete;
    FedPipe& operator=(const FedPipe&) = delete;

    std::string path() const { return "/dev/fd/" + std::to_string(read_); }

    // Once the tool has started: the test's read end is closed, so that a
    // tool that stops reading makes the writer's writes fail (EPIPE, with
    // SIGPIPE blocked in its thread) instead of waiting.
    void feed() {
        ::close(read_);
        read_ = -1;
        writer_ = std::thread([this] {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            for (std::size_t done = 0; done < bytes_.size();) {
                const ssize_t n = ::write(write_, bytes_.data() + done, bytes_.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(write_);
            write_ = -1;
        });
    }

private:
    Bytes bytes_;
    int read_ = -1, write_ = -1;
    std::thread writer_;
};

// A FIFO, a pipe or a character device is read as a stream, as standard
// input is: its format from the name when it gives one, else from its
// signature, and the same result as the file. Opening never waits for a
// FIFO's writer: one that nobody writes to is an empty input, refused at
// once (alone, or in the middle of a batch, which goes on).
TEST_F(Tool, FifosPipesAndDevicesAreReadAsStreams) {
    const Image scene = highlightScene();
    encodeFile(at("in.png"), scene, Depth::U8);
    encodeFile(at("in.pfm"), scene, Depth::Float);
    ASSERT_EQ(run({"-q", "in.png", "ref.png"}).code, 0);
    ASSERT_EQ(run({"-q", "--float-range", "255", "in.pfm", "ref.pfm"}).code, 0);
    struct Fed {
        const char* what;
        const char* file;  // what the pipe carries
        const char* link;  // a name with an extension that leads to the pipe; "" for /dev/fd/N itself
        const char* output;
        const char* sameAs;
    } fed[] = {
        {"<(cat in.png)", "in.png", "", "a.png", "ref.png"},
        {"<(cat in.pfm), float range 255", "in.pfm", "", "b.pfm", "ref.pfm"},
        {"a link named .pfm to a pipe", "in.pfm", "piped.pfm", "c.pfm", "ref.pfm"},
        {"a link named .png to a pipe", "in.png", "piped.png", "d.png", "ref.png"},
    };
    for (const Fed& k : fed) {
        SCOPED_TRACE(k.what);
        FedPipe pipe(readBytes(at(k.file)));
        std::string input = pipe.path();
        if (*k.link != '\0') {
            // /proc/self/fd/N is the tool's own descriptor N once it runs.
            ASSERT_EQ(::symlink(("/proc/self/fd/" + pipe.path().substr(8)).c_str(), at(k.link).c_str()), 0);
            input = k.link;
        }
        Running r = start({"-q", "--float-range", "255", input, k.output});
        pipe.feed();
        Outcome o = finish(r, 120);
        ASSERT_EQ(o.code, 0) << o.err;
        EXPECT_EQ(readBytes(at(k.output)), readBytes(at(k.sameAs)));
        if (*k.link != '\0') ::unlink(at(k.link).c_str());
    }

    // A FIFO with no writer, alone and in a batch; and devices.
    ASSERT_EQ(::mkfifo(at("fifo.png").c_str(), 0644), 0);
    ASSERT_EQ(::symlink("/dev/zero", at("zero.png").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/zero", at("zero.ppm").c_str()), 0);
    const std::set<std::string> before = files();
    struct Refused {
        std::string input;
        std::string says;
    } refused[] = {
        {"fifo.png", "orvanel: error: fifo.png: it is a FIFO, and nothing was written to it"},
        {"/dev/null", "orvanel: error: /dev/null: it is a device, and it gave no data"},
        {"/dev/zero",
         "orvanel: error: /dev/zero: the device holds no " + orvanel::formatKindList() + " image (no known signature)"},
        {"zero.png", "orvanel: error: zero.png: it is not a PNG file"},
        {"zero.ppm", "orvanel: error: zero.ppm: it is not a PPM file"},
    };
    for (const Refused& k : refused) {
        SCOPED_TRACE(k.input);
        Running r = start({k.input, "out.png", "--specular", "s.png"});
        Outcome o = finish(r, 60);  // a hang is killed and fails here
        EXPECT_EQ(o.code, 1) << o.err;
        EXPECT_TRUE(contains(o.err, k.says)) << o.err;
        EXPECT_EQ(files(), before);  // no output, no temporary file
    }
    ASSERT_EQ(::mkdir(at("out").c_str(), 0755), 0);
    encodeFile(at("other.ppm"), scene, Depth::U8);
    Running batch = start({"-q", "-o", "out", "in.png", "fifo.png", "other.ppm"});
    Outcome o = finish(batch, 120);
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_TRUE(contains(o.err, "fifo.png: it is a FIFO, and nothing was written to it")) << o.err;
    EXPECT_EQ(files("out"), (std::set<std::string>{"in.png", "other.png"}));
}

// Folders, sockets and block devices are refused by their kind, and a
// block device is not even opened. The block device is a private node
// with numbers of the range kept for local use (240), so that no real
// device is named; making it needs root, and is skipped otherwise.
TEST_F(Tool, FoldersSocketsAndBlockDevicesAreRefusedByTheirKind) {
    ASSERT_EQ(::mkdir(at("folder.png").c_str(), 0755), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = at("sock.png");
    ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, sockPath.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
    const bool block = ::mknod(at("disk.png").c_str(), S_IFBLK | 0600, makedev(240, 0)) == 0;
    struct Case {
        const char* input;
        const char* says;
    } cases[] = {
        {"folder.png", "orvanel: error: folder.png: it is a directory, not an image file"},
        {"sock.png", "orvanel: error: sock.png: it is a socket, not an image file"},
        {"disk.png", "orvanel: error: disk.png: it is a block device, not an image file"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.input);
        if (std::string(k.input) == "disk.png" && !block) {
            std::printf("note: no block device node could be made here (not root); its case is skipped\n");
            continue;
        }
        Outcome o = run({k.input, "out.png"});
        EXPECT_EQ(o.code, 1);
        EXPECT_TRUE(contains(o.err, k.says)) << o.err;
        EXPECT_FALSE(exists(at("out.png")));
    }
    ::close(sock);
}

// Standard input's first bytes decide before the rest is read: endless
// zeros are refused at once, within a memory limit that reading them whole
// would break at once. (The sanitizers' shadow memory takes any address
// space limit; tests/cli/test_hostile_files.cpp measures the peak there.)
TEST_F(Tool, EndlessStandardInputIsRefusedFromItsFirstBytes) {
    if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer takes more address space than any limit allows";
    struct Case {
        const char* stdinFile;
        std::string says;
    } cases[] = {
        {"/dev/zero",
         "orvanel: error: -: standard input holds no " + orvanel::formatKindList() + " image (no known signature)"},
        {"/dev/null", "orvanel: error: -: standard input is empty"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.stdinFile);
        stdin_ = k.stdinFile;
        Running r = start({"-", "out.png"}, false, 400u << 20);
        Outcome o = finish(r, 60);
        EXPECT_EQ(o.code, 1);
        EXPECT_TRUE(contains(o.err, k.says)) << o.err;
        EXPECT_FALSE(exists(at("out.png")));
    }
    stdin_.clear();
}

// Text from inside a file reaches a message only escaped: a header token
// that holds terminal escape sequences, a bell, non-ASCII bytes, a quote
// or a backslash is shown with them as \xNN, \" and \\, so that the
// message holds nothing but printable characters and its final newline.
TEST_F(Tool, TextFromAFileIsShownEscaped) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* says;
    } cases[] = {
        {"title.ppm", std::string("P6\n\x1b]0;owned\x07 5 255\n", 19), "bad width \"\\x1b]0;owned\\x07\""},
        {"colour.ppm", "P6 7 \x1b[31;1mred\xc3\xa9\\\" 255\n", "bad height \"\\x1b[31;1mred\\xc3\\xa9\\\\\\\"\""},
        {"scale.pfm", "PF 1 1 \x1b[2J\x7f\n", "bad scale \"\\x1b[2J\\x7f\""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        writeText(at(k.name), k.bytes);
        Outcome o = run({k.name, "out.png"});
        EXPECT_EQ(o.code, 1);
        EXPECT_TRUE(contains(o.err, k.says)) << o.err;
        for (std::size_t i = 0; i + 1 < o.err.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(o.err[i]);
            EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << i << " of " << o.err;
        }
        EXPECT_EQ(o.err.back(), '\n');
    }
}

}  // namespace
