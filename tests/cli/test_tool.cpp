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
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "cli_test_support.h"
#include "handmade.h"
#include "image.h"
#include "test_support.h"
#include "zEngines.h"
#include "zHighlightRemoval.h"

namespace {

using namespace clitest;

struct Outcome {
    int code = -1;     // the exit status, 128 + the signal that ended it, or -1 when it did not end in time
    int signal = 0;    // the signal that ended it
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
    std::set<std::string> files(const std::string& sub = "") const { return scratch_.list(sub.empty() ? "work" : "work/" + sub); }

    // Runs the tool in its folder; standard error is a file unless `tty`.
    Outcome run(const std::vector<std::string>& args, bool tty = false, rlim_t addressSpace = 0) {
        Running r = start(args, tty, addressSpace);
        return finish(r, 0);
    }

    Running start(const std::vector<std::string>& args, bool tty = false, rlim_t addressSpace = 0) {
        std::vector<std::string> all = {ORVANEL_TOOL};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        const std::string outPath = scratch_ / "stdout", errPath = scratch_ / "stderr";
        Running r;
        pid_t pid = tty ? ::forkpty(&r.master, nullptr, nullptr, nullptr) : ::fork();
        if (pid < 0) {
            ADD_FAILURE() << "fork failed";
            return r;
        }
        if (pid == 0) {
            if (::chdir(work_.c_str()) != 0) ::_exit(126);
            if (!tty) {
                int in = ::open("/dev/null", O_RDONLY);
                int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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
        {"in.png", Depth::U8, "out.png", Depth::U8, true},
        {"in.tif", Depth::U8, "out.tif", Depth::U8, true},
        {"in.ppm", Depth::U8, "out.ppm", Depth::U8, true},
        {"in.pfm", Depth::Float, "out.pfm", Depth::Float, true},
        {"in.png", Depth::U8, "out.pfm", Depth::Float, true},
        {"in.jpg", Depth::U8, "out.png", Depth::U8, true},
        {"in.png", Depth::U8, "out.JPG", Depth::U8, false},
        {"in.PNG", Depth::U16, "out.tiff", Depth::U16, true},
        {"in.tif", Depth::U16, "out.pfm", Depth::Float, true},
        {"in.ppm", Depth::U16, "out.pfm", Depth::Float, true},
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
        {"png 16 rgba to 8", pattern(7, 2, Depth::U16, true), "a.png", Depth::U16, {"--depth", "8"}, "o.png", Depth::U8, true},
        {"png 8 rgba to tiff 16", pattern(7, 2, Depth::U8, true), "a.png", Depth::U8, {"--depth=16"}, "o.tif", Depth::U16, true},
        {"tiff 16 rgba", pattern(7, 2, Depth::U16, true), "a.tif", Depth::U16, {}, "o.tif", Depth::U16, true},
        {"png rgba to ppm drops alpha", pattern(7, 2, Depth::U8, true), "a.png", Depth::U8, {}, "o.ppm", Depth::U8, false},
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
    Outcome o = run({"-q", "--float-range", "255", "in.png", "out.pfm", "--specular-free", "sf.pfm", "--specular", "sp.pfm", "--specular=sp.tif"});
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
    Outcome quietBar = run({"-q", "in.png", "d.png"}, true);
    EXPECT_EQ(quietBar.code, 0);
    EXPECT_EQ(quietBar.out, "");
    EXPECT_TRUE(exists(at("d.png")));
}

TEST_F(Tool, HelpAndVersion) {
    Outcome help = run({"--help"});
    EXPECT_EQ(help.code, 0);
    for (const char* part : {"Usage: orvanel", "--specular-free", "--depth", "JPEG is always", "v/257", "reference", "SIGINT",
                             "before the removal starts", "link loop is refused"})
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
        {{"-o", "out", "--format", "webp", "in.png"}, "unknown format"},
        {{"-o", "out", "--depth", "float", "in.png"}, "float needs a .pfm"},
        {{"-o", "out"}, "no INPUT"},
        {{"-o", "out", "--specular", "s.png", "in.png"}, "single INPUT OUTPUT"},
        {{"in.png", "a.png", "--specular", "a.png"}, "two outputs name the same file"},
        {{"in.png", "a.png", "--specular-free", "./a.png"}, "two outputs name the same file"},
        {{"-q=1", "in.png", "a.png"}, "unknown option"},
        {{"--trace=yes", "in.png", "a.png"}, "takes no value"},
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
        EXPECT_TRUE(sameSamples(decodeFile(at("out.pfm")), quantised(runCore(pattern(7, 5, Depth::U8)).diffuse, Depth::Float)));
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
        {{"in.png", "folder.png"}, "folder.png", "it is a folder"},
        {{"in.png", "loop.png"}, "loop.png", "it is a symbolic link that leads round in a loop"},
        // A side output that fails keeps the main one from appearing, or
        // from being replaced.
        {{"in.png", "out.png", "--specular-free", "nowhere/sf.png"}, "nowhere/sf.png", "cannot create"},
        {{"in.png", "out.png", "--specular", "plain/s.png"}, "plain/s.png", "cannot create"},
        {{"in.png", "out.png", "--specular-free", "folder.png"}, "folder.png", "it is a folder"},
        {{"in.png", "out.png", "--specular", "folder.png"}, "folder.png", "it is a folder"},
        {{"in.png", "out.png", "--specular", "loop.png"}, "loop.png", "it is a symbolic link that leads round in a loop"},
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
                im.rgb[(static_cast<std::size_t>(y) * w + x) * 3 + c] = static_cast<float>(std::min(255, rgb[c] + white));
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

}  // namespace
