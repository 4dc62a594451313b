// Pixel measures, the specular-free image, the grid and the PPM writer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "byte_image.h"
#include "scratch_folder.h"
#include "test_support.h"
#include "zGlobal.h"
#include "zHighlightRemoval.h"

namespace {

struct SpecularFreeCase {
    RGB in;
    bool dark;
    float amount;  // expected specular amount (ignored for dark pixels)
    RGB out;       // expected specular-free colour, after limiting
};

TEST(SpecularFree, WorkedExamples) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const SpecularFreeCase cases[] = {
        {{200, 100, 50}, false, 12.5f, {187.5f, 87.5f, 37.5f}},
        {{120, 60, 30}, false, 7.5f, {112.5f, 52.5f, 22.5f}},
        {{100, 100, 100}, false, 100.0f, {0, 0, 0}},             // grey: black
        {{255, 255, 200}, false, 213.75f, {41.25f, 41.25f, 0}},  // blue limited at 0
        {{9, 10, 0}, false, 1.75f, {7.25f, 8.25f, 0}},           // g = 10 is not dark
        {{255, 0, 0}, false, -127.5f, {255, 127.5f, 127.5f}},    // amount added, limited at 255
        {{10, 0, 0}, false, -5.0f, {15, 5, 5}},
        {{20, -20, 0}, false, nan, {0, 0, 0}},  // zero sum, not dark: black
        {{9, 9, 9.5f}, true, 0, {9, 9, 9.5f}},  // dark: kept
    };
    const int n = static_cast<int>(sizeof cases / sizeof cases[0]);
    zGrid src;
    src.zAllocate(1, n);
    for (int i = 0; i < n; ++i) {
        src.zAt(0, i).r = cases[i].in.r;
        src.zAt(0, i).g = cases[i].in.g;
        src.zAt(0, i).b = cases[i].in.b;
    }
    zGrid sf;
    QuietSink sink;
    zHighlightRemoval& removal = quietEngine();
    removal.zMakeSpecularFree(src, sf, sink);

    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        const SpecularFreeCase& c = cases[i];
        const zPixelRec& in = src.zAt(0, i);
        const zPixelRec& out = sf.zAt(0, i);
        EXPECT_EQ(in.label, c.dark ? static_cast<float>(Dark) : 0.0f);
        EXPECT_EQ(out.label, 0.0f);  // the copy is taken before the marking
        if (!c.dark && !std::isnan(c.amount)) {
            EXPECT_NEAR(zSpecularAmount(in, 0.6f), c.amount, 1e-3);
        }
        EXPECT_NEAR(out.r, c.out.r, 1e-3);
        EXPECT_NEAR(out.g, c.out.g, 1e-3);
        EXPECT_NEAR(out.b, c.out.b, 1e-3);
    }
    // The dark pixel keeps its colours bit for bit.
    EXPECT_EQ(bitsOf(sf.zAt(0, n - 1).b), bitsOf(9.5f));
}

TEST(PixelMeasures, ValuesAndZeroSum) {
    struct Case {
        RGB p;
        float sum, maxComponent, maxChroma, chromaR, chromaG;
    } cases[] = {
        {{200, 100, 50}, 350, 200, 200.0f / 350.0f, 200.0f / 350.0f, 100.0f / 350.0f},
        {{10, 30, 20}, 60, 30, 0.5f, 10.0f / 60.0f, 0.5f},
        {{1, 2, 7}, 10, 7, 0.7f, 0.1f, 0.2f},
        {{0, 0, 0}, 0, 0, 0, 0, 0},
        {{20, -20, 0}, 0, 20, 0, 0, 0},  // zero sum: every chromaticity is 0
    };
    for (const Case& c : cases) {
        zPixelRec p;
        p.r = c.p.r;
        p.g = c.p.g;
        p.b = c.p.b;
        EXPECT_EQ(zSum(p), c.sum);
        EXPECT_EQ(zMaxComponent(p), c.maxComponent);
        EXPECT_EQ(zMaxChromaticity(p), c.maxChroma);
        EXPECT_EQ(zChromaticityR(p), c.chromaR);
        EXPECT_EQ(zChromaticityG(p), c.chromaG);
    }
}

TEST(PixelMeasures, SumIsLeftToRightInSinglePrecision) {
    // (r + g) + b: 1e8 + 1 rounds back to 1e8 before b is added; any other
    // order or a wider intermediate gives 1.
    zPixelRec p;
    p.r = 1e8f;
    p.g = 1.0f;
    p.b = -1e8f;
    EXPECT_EQ(zSum(p), 0.0f);
}

TEST(PixelMeasures, FixedChromaticityFactorIsSinglePrecision) {
    // 3 * 0.6 - 1 evaluates to 0.8000001 in single precision.
    float lambda = 0.6f;
    float d = 3.0f * lambda;
    d = d - 1.0f;
    EXPECT_EQ(bitsOf(d), bitsOf(0.8000001f));
}

TEST(Grid, IndexingIsRowMajor) {
    zGrid g;
    g.zAllocate(2, 3);
    EXPECT_EQ(g.zGetMaxY(), 2);
    EXPECT_EQ(g.zGetMaxX(), 3);
    zPixelRec* base = g.zGetDataPointer();
    EXPECT_EQ(&g.zAt(1, 0), base + 3);
    EXPECT_EQ(&g.zRow(1)[2], base + 5);
    EXPECT_EQ(&g.zAt(0, 2), base + 2);
}

TEST(Grid, FreshAndReallocatedGridsAreZero) {
    zGrid g;
    g.zAllocate(3, 2);
    g.zAt(2, 1).r = 7;
    g.zAt(0, 0).label = Dark;
    g.zAt(1, 1).flag = true;
    g.zAllocate(2, 4);  // re-allocation frees and re-zeroes
    EXPECT_EQ(g.maxY, 2);
    EXPECT_EQ(g.maxX, 4);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) {
            const zPixelRec& p = g.zAt(y, x);
            EXPECT_EQ(bitsOf(p.r) | bitsOf(p.g) | bitsOf(p.b) | bitsOf(p.label), 0u);
            EXPECT_FALSE(p.flag);
        }
    g.zRelease();
    EXPECT_EQ(g.p, nullptr);
    EXPECT_EQ(g.maxY, 0);
    EXPECT_EQ(g.maxX, 0);
    EXPECT_EQ(g.zRelease(), 0);  // safe on an empty grid
}

TEST(Grid, CopyIsExactAndIndependent) {
    zGrid a;
    fillGrid(a, 2, 3, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {-1, 0.5f, 1e30f}, {0, 0, 0}, {255, 254, 253}});
    a.zAt(1, 2).label = Dark;
    a.zAt(0, 1).label = Settled;
    a.zAt(1, 0).flag = true;
    zGrid b;
    b.zAllocate(5, 5);
    b.zCopy(a);
    EXPECT_TRUE(sameBits(a, b));
    EXPECT_NE(a.p, b.p);
    b.zAt(0, 0).r = 99;
    b.zAt(1, 2).label = 0;
    EXPECT_EQ(a.zAt(0, 0).r, 1.0f);
    EXPECT_EQ(a.zAt(1, 2).label, static_cast<float>(Dark));
}

TEST(Grid, OneRowAndOneColumnGridsAreValid) {
    zGrid row, col;
    row.zAllocate(1, 7);
    col.zAllocate(7, 1);
    EXPECT_EQ(&row.zAt(0, 6), row.p + 6);
    EXPECT_EQ(&col.zAt(6, 0), col.p + 6);
}

// Every precondition reports its expression, the header and the line, and
// throws rather than aborting the host process.
TEST(Grid, FailedPreconditionsThrowWithTheirReport) {
    struct Case {
        const char* expression;
        void (*action)();
    } cases[] = {
        {"y>=0 && y<maxY && x>=0 && x<maxX",
         [] {
             zGrid g;
             g.zAllocate(2, 3);
             g.zAt(2, 0);
         }},
        {"y>=0 && y<maxY && x>=0 && x<maxX",
         [] {
             zGrid g;
             g.zAllocate(2, 3);
             g.zAt(0, 3);
         }},
        {"y>=0 && y<maxY && x>=0 && x<maxX",
         [] {
             zGrid g;
             g.zAllocate(2, 3);
             g.zAt(-1, 0);
         }},
        {"y>=0 && y<maxY && x>=0 && x<maxX",
         [] {
             zGrid g;
             g.zAt(0, 0);
         }},
        // a failed allocation leaves the dimensions but no storage
        {"p!=0",
         [] {
             zGrid g;
             try {
                 g.zAllocate(65536, 65536);
             } catch (const std::bad_alloc&) {
             }
             g.zAt(0, 0);
         }},
        {"p!=0",
         [] {
             zGrid g;
             g.zGetMaxY();
         }},
        {"p!=0",
         [] {
             zGrid g;
             g.zGetMaxX();
         }},
        {"p!=0",
         [] {
             zGrid g;
             g.zGetDataPointer();
         }},
        {"y>=0 && y<maxY && p!=0",
         [] {
             zGrid g;
             g.zAllocate(2, 3);
             g.zRow(2);
         }},
        {"inmaxY>0 && inmaxX>0 && p==0",
         [] {
             zGrid g;
             g.zAllocate(0, 3);
         }},
        {"inmaxY>0 && inmaxX>0 && p==0",
         [] {
             zGrid g;
             g.zAllocate(3, -1);
         }},
        {"p!=0",
         [] {
             zGrid a, b;
             b.zCopy(a);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        try {
            c.action();
            ADD_FAILURE() << "no exception";
        } catch (const zAssertionError& e) {
            std::string report = e.what();
            EXPECT_NE(report.find(std::string(c.expression) + ", file zGlobal.h, line "), std::string::npos) << report;
            EXPECT_TRUE(dynamic_cast<const std::logic_error*>(&e) != nullptr);
        }
    }
}

TEST(Grid, OversizedAllocationIsOutOfMemoryNotOverflow) {
    zGrid g;
    EXPECT_THROW(g.zAllocate(65536, 65536), std::bad_alloc);
    EXPECT_EQ(g.p, nullptr);
    g.zAllocate(1, 1);  // the grid is still usable after release
    EXPECT_EQ(g.zGetMaxX(), 1);
}

TEST(ComponentByte, TruncatesToLowEightBits) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float v;
        unsigned byte;
    } cases[] = {
        {0.0f, 0},
        {0.7f, 0},
        {187.5f, 187},
        {254.99f, 254},
        {255.0f, 255},
        {10.0f, 10},
        {256.0f, 0},
        {300.7f, 44},
        {-0.9f, 0},
        {-1.5f, 255},
        {-256.0f, 0},
        {16777218.0f, 2},
        {-16777218.0f, 254},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {inf, 0},
        {-inf, 0},
        {1e30f, 0},
        {-1e30f, 0},
        {-9223372036854775808.0f, 0},  // the lowest 64-bit value itself is in range
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zComponentByte(c.v), c.byte) << c.v;
    }
}

TEST(PPM, ExactBytesOfATinyAsymmetricImage) {
    // 2 rows by 3 columns: width 3, height 2.
    zGrid g;
    fillGrid(g, 2, 3,
             {{10, 0.7f, 254.99f}, {1, 2, 3}, {255, 128, 64}, {187.5f, 9.99f, 0}, {20, 30, 40}, {250, 251, 252}});
    remove("tiny.ppm");
    EXPECT_EQ(g.zSavePPM("tiny.ppm"), 0);
    std::string expected = "P6\n3 2\n255\n";
    ASSERT_EQ(expected.size(), 11u);
    const unsigned char samples[] = {10, 0, 254, 1, 2, 3, 255, 128, 64, 187, 9, 0, 20, 30, 40, 250, 251, 252};
    expected.append(reinterpret_cast<const char*>(samples), sizeof samples);
    EXPECT_EQ(readFile("tiny.ppm"), expected);
}

TEST(PPM, SecondWriteReplacesTheFirst) {
    zGrid big, small;
    big.zAllocate(4, 4);
    fillGrid(small, 1, 1, {{1, 2, 3}});
    big.zSavePPM("twice.ppm");
    small.zSavePPM("twice.ppm");
    EXPECT_EQ(readFile("twice.ppm"), std::string("P6\n1 1\n255\n\x01\x02\x03", 14));
}

TEST(PPM, UnwritableLocationIsSilent) {
    zGrid g;
    fillGrid(g, 1, 2, {{1, 2, 3}, {4, 5, 6}});
    EXPECT_EQ(g.zSavePPM("no-such-directory/sub/out.ppm"), 0);
    EXPECT_EQ(readFile("no-such-directory/sub/out.ppm"), "");
}

// Runs `work` in a child process and gives its exit status, or -1 when it
// has not ended within `seconds` (it is killed then): a write that blocks
// fails the test instead of hanging the run.
int inChild(const std::function<void()>& work, int seconds) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return -2;
    if (pid == 0) {
        work();
        ::_exit(0);
    }
    int status = 0;
    for (int waited = 0; waited < seconds * 100; ++waited) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

// The bytes zSavePPM writes for a grid of `rows` by `cols`, all pixels
// (7, 8, 9).
std::string ppmOf(int rows, int cols) {
    std::string bytes = "P6\n" + std::to_string(cols) + " " + std::to_string(rows) + "\n255\n";
    for (int i = 0; i < rows * cols; ++i) bytes += "\x07\x08\x09";
    return bytes;
}

void fillWith789(zGrid& g, int rows, int cols) {
    g.zAllocate(rows, cols);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            g.zAt(y, x).r = 7;
            g.zAt(y, x).g = 8;
            g.zAt(y, x).b = 9;
        }
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    ASSERT_EQ(std::fclose(f), 0);
}

bool isRegular(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whatever already has the name (a link planted in a shared folder, a link
// to nowhere, a FIFO) is replaced by the complete file; nothing it points
// to is opened or changed, and no temporary file is left.
TEST(PPM, WhatHasTheNameIsReplacedNeverWrittenThrough) {
    const std::string precious = "someone else's file\n";
    struct Case {
        const char* what;
        std::function<bool(const TempFolder&)> plant;
        std::set<std::string> after;  // the folder's names afterwards
    } cases[] = {
        {"a link to a file that must stay as it is",
         [&](const TempFolder& f) {
             writeFile(f / "theirs", precious);
             return ::symlink((f / "theirs").c_str(), (f / "out.ppm").c_str()) == 0;
         },
         {"out.ppm", "theirs"}},
        {"a link to a name that does not exist",
         [](const TempFolder& f) { return ::symlink((f / "created").c_str(), (f / "out.ppm").c_str()) == 0; },
         {"out.ppm"}},
        {"a link to itself",
         [](const TempFolder& f) { return ::symlink("out.ppm", (f / "out.ppm").c_str()) == 0; },
         {"out.ppm"}},
        {"a FIFO nobody reads",
         [](const TempFolder& f) { return ::mkfifo((f / "out.ppm").c_str(), 0644) == 0; },
         {"out.ppm"}},
    };
    zGrid g;
    fillWith789(g, 3, 5);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TempFolder f;
        ASSERT_TRUE(k.plant(f));
        // In a child: writing into the FIFO would block for ever.
        const int status = inChild([&] { g.zSavePPM(f / "out.ppm"); }, 20);
        ASSERT_NE(status, -1) << "the write hung";
        ASSERT_EQ(status, 0);
        EXPECT_TRUE(isRegular(f / "out.ppm")) << "the name is not a plain file now";
        EXPECT_EQ(readFile(f / "out.ppm"), ppmOf(3, 5));
        EXPECT_EQ(f.names(), k.after);
        if (k.after.count("theirs")) {
            EXPECT_EQ(readFile(f / "theirs"), precious);
        }
    }
}

// A write that fails part way (the disk full, the file size limit reached)
// leaves the complete earlier file as it was, and no temporary file.
TEST(PPM, AWriteThatFailsKeepsTheEarlierFileWhole) {
    // The new image is larger than a memory page, so that the space the
    // earlier file frees could not hold it either.
    zGrid earlierGrid, big;
    fillWith789(earlierGrid, 2, 2);
    fillWith789(big, 40, 40);
    const std::string earlier = ppmOf(2, 2);
    {
        SCOPED_TRACE("the file size limit");
        TempFolder f;
        writeFile(f / "out.ppm", earlier);
        const int status = inChild(
            [&] {
                ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
                struct rlimit lim = {1000, 1000};
                ::setrlimit(RLIMIT_FSIZE, &lim);
                big.zSavePPM(f / "out.ppm");
            },
            20);
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(readFile(f / "out.ppm") == earlier) << readFile(f / "out.ppm").size() << " bytes";
        EXPECT_EQ(f.names(), std::set<std::string>{"out.ppm"});
    }
    {
        SCOPED_TRACE("a full disk");
        TempFolder f;
        if (!f.mountSmallDisk()) {
            std::printf("no small disk could be mounted here (%s); only the size limit was tried\n",
                        std::strerror(errno));
            return;
        }
        writeFile(f / "out.ppm", earlier);
        f.fill("filler");
        big.zSavePPM(f / "out.ppm");
        EXPECT_TRUE(readFile(f / "out.ppm") == earlier) << readFile(f / "out.ppm").size() << " bytes";
        EXPECT_EQ(f.names(), (std::set<std::string>{"filler", "out.ppm"}));
        // With room again, the same call replaces it.
        ::unlink((f / "filler").c_str());
        big.zSavePPM(f / "out.ppm");
        EXPECT_TRUE(readFile(f / "out.ppm") == ppmOf(40, 40)) << readFile(f / "out.ppm").size() << " bytes";
        EXPECT_EQ(f.names(), std::set<std::string>{"out.ppm"});
    }
}

TEST(PPM, ANewFileGetsTheUsualPermissionsAndAReplacedOneKeepsItsOwn) {
    TempFolder f;
    zGrid g;
    fillWith789(g, 1, 1);
    writeFile(f / "kept.ppm", "old");
    ASSERT_EQ(::chmod((f / "kept.ppm").c_str(), 0640), 0);
    const mode_t previous = ::umask(022);
    g.zSavePPM(f / "new.ppm");
    g.zSavePPM(f / "kept.ppm");
    ::umask(previous);
    struct stat st;
    ASSERT_EQ(::stat((f / "new.ppm").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat((f / "kept.ppm").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(readFile(f / "kept.ppm"), ppmOf(1, 1));
}

}  // namespace
