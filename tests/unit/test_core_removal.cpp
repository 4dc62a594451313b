// Labelling, shifting, sweeping, threshold passes and the whole removal of
// the literal engine.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "test_support.h"
#include "zGlobal.h"
#include "zHighlightRemoval.h"

namespace {

// A 3x3 working grid and specular-free grid whose only inner pixel (1, 1)
// has the given sums against its right (1, 2) and lower (2, 1) neighbours.
// Sums are carried in r alone; the other pixels are left zero.
struct LabelFixture {
    zGrid img, sf;
    // Arguments come as the working grid's three sums, then the specular-free grid's three. What
    // the labelling compares is the size of a difference between neighbours, so (30, 60) against
    // (30, 33) means a step of 30 in one grid and of 3 in the other.
    LabelFixture(float centre, float right, float lower, float sfCentre, float sfRight, float sfLower) {
        img.zAllocate(3, 3);
        sf.zAllocate(3, 3);
        img.zAt(1, 1).r = centre;
        img.zAt(1, 2).r = right;
        img.zAt(2, 1).r = lower;
        sf.zAt(1, 1).r = sfCentre;
        sf.zAt(1, 2).r = sfRight;
        sf.zAt(2, 1).r = sfLower;
    }
};

// A row holds the three working sums (c, r, d), the three specular-free ones (sc, sr, sd), the
// threshold, then the label and the candidate count expected. Worked through for "agree within
// threshold": to the right ln 30 - ln 25 is about 0.18, downwards ln 20 - ln 15 is about 0.29, and
// both stay under 0.5. With the threshold at zero the same 0.18 is enough, and x is taken before
// y.
TEST(Labelling, OutcomesOfTheCandidateTest) {
    struct Case {
        const char* what;
        float c, r, d, sc, sr, sd;
        float thr;
        int label;
        int count;
    } cases[] = {
        // ln 30 vs ln 3 against the right neighbour
        {"x disagrees", 30, 60, 31, 30, 33, 31, 0.5f, CandidateX, 1},
        {"only y disagrees", 30, 31, 60, 30, 31, 33, 0.5f, CandidateY, 1},
        {"both disagree: x wins", 30, 60, 60, 30, 33, 33, 0.5f, CandidateX, 1},
        {"agree within threshold", 30, 60, 50, 30, 55, 45, 0.5f, Settled, 0},
        {"same disagreement, zero threshold", 30, 60, 50, 30, 55, 45, 0.0f, CandidateX, 1},
        // equal sums in the working image: -inf against a finite value
        {"equal sums in img only", 30, 30, 31, 30, 40, 31, 0.5f, CandidateX, 1},
        {"equal lower sums in img only", 30, 31, 30, 30, 31, 40, 0.5f, CandidateY, 1},
        // equal sums in both: -inf - -inf is NaN, never above the threshold
        {"equal sums in both", 30, 30, 30, 30, 30, 30, 0.0f, Settled, 0},
        {"equal sums in sf only", 30, 31, 31, 30, 30, 31, 0.5f, CandidateX, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        LabelFixture f(k.c, k.r, k.d, k.sc, k.sr, k.sd);
        // The count comes back as the return value while the label is written into the working
        // grid, so both have to be checked. The fixture is rebuilt for every row because the call
        // changes it.
        EXPECT_EQ(quietEngine().zLabelCandidates(f.img, f.sf, k.thr), k.count);
        EXPECT_EQ(f.img.zAt(1, 1).label, static_cast<float>(k.label));
        // The outermost rows and columns are never labelled.
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 3; ++x)
                if (y != 1 || x != 1) {
                    // The pixels to the right of and below the centre hold non-zero sums, so a
                    // loop that ran one row or column too far would have real differences to act
                    // on here.
                    EXPECT_EQ(f.img.zAt(y, x).label, 0.0f);
                }
    }
}

// Three labels shield a pixel from labelling: Discontinuity, Uniform and Dark. The others, Settled
// included, are judged afresh, so a pixel settled by one sweep can become a candidate again while
// its sums still disagree.
TEST(Labelling, SkipsDiscontinuityUniformAndDarkButRelabelsTheRest) {
    const float labels[] = {Unlabelled, CandidateX, CandidateY, Settled, Discontinuity, Uniform, Dark};
    for (float before : labels) {
        // The step to the right is 30 against 3, and ln 10 is about 2.3, well over the threshold
        // of 0.5. Any pixel that is not skipped must therefore come out as CandidateX, whatever
        // label it had before.
        LabelFixture f(30, 60, 31, 30, 33, 31);  // a CandidateX configuration
        f.img.zAt(1, 1).label = before;
        bool skipped = before == Discontinuity || before == Uniform || before == Dark;
        EXPECT_EQ(quietEngine().zLabelCandidates(f.img, f.sf, 0.5f), skipped ? 0 : 1) << before;
        EXPECT_EQ(f.img.zAt(1, 1).label, skipped ? before : static_cast<float>(CandidateX)) << before;
    }
}

// An inner pixel needs a neighbour on all four sides, so both dimensions must be at least 3. Every
// size here has one dimension of 1 or 2, and the labelling must return 0 without reading outside
// the grid.
TEST(Labelling, GridsWithoutInnerPixelsFindNothing) {
    const int sizes[][2] = {{1, 1}, {1, 5}, {5, 1}, {2, 6}, {6, 2}};
    for (const auto& s : sizes) {
        zGrid img, sf;
        img.zAllocate(s[0], s[1]);
        sf.zAllocate(s[0], s[1]);
        // The sums 0, 7, 28, 63 make unequal steps along the row, while the specular-free grid
        // stays flat. At threshold 0 a pixel that was visited by mistake would count as a
        // candidate, so the expected 0 is a real check.
        for (int x = 0; x < s[1]; ++x) img.zAt(0, x).r = static_cast<float>(7 * x * x);
        EXPECT_EQ(quietEngine().zLabelCandidates(img, sf, 0.0f), 0);
    }
}

// Sweep fixtures: a 2x2 grid visits only (0, 0), which is reconciled with
// (0, 1) as CandidateX or with (1, 0) as CandidateY.
struct SweepFixture {
    zGrid img;
    // `below` picks the neighbour's place and must agree with `label`: CandidateY looks down at
    // (1, 0), CandidateX looks right at (0, 1). If they differ, the sweep reconciles the pixel
    // with an all-zero one instead. The neighbour's own label can be set too, to show whether the
    // sweep overwrites it.
    SweepFixture(RGB self, RGB neighbour, float label, bool below = false, float neighbourLabel = Unlabelled)
        : belowN(below) {
        img.zAllocate(2, 2);
        set(0, 0, self);
        set(below ? 1 : 0, below ? 0 : 1, neighbour);
        img.zAt(0, 0).label = label;
        // n() reads belowN, which the initialiser list has already set by the time the body runs.
        n().label = neighbourLabel;
    }
    void set(int y, int x, RGB c) {
        img.zAt(y, x).r = c.r;
        img.zAt(y, x).g = c.g;
        img.zAt(y, x).b = c.b;
    }
    zPixelRec& self() { return img.zAt(0, 0); }
    zPixelRec& n() { return belowN ? img.zAt(1, 0) : img.zAt(0, 1); }
    bool belowN;
};

// Exact comparison, for pixels the sweep must not have touched; shifted colours carry rounding and
// are compared with EXPECT_NEAR instead. Labels are not looked at here.
void expectColour(const zPixelRec& p, RGB c) {
    EXPECT_EQ(p.r, c.r);
    EXPECT_EQ(p.g, c.g);
    EXPECT_EQ(p.b, c.b);
}

// Both directions are run because the neighbour is found differently in each. The neighbour starts
// as Settled so that a sweep which wrote Discontinuity to both pixels of the pair would be
// noticed.
TEST(Sweep, DiscontinuityKeepsColoursAndLeavesTheNeighbour) {
    for (bool below : {false, true}) {
        // red chromaticity 0.8 -> 0.1 and green 0.1 -> 0.8: both jump
        SweepFixture f({80, 10, 10}, {10, 80, 10}, below ? CandidateY : CandidateX, below, Settled);
        quietEngine().zSweep(f.img);
        EXPECT_EQ(f.self().label, static_cast<float>(Discontinuity));
        EXPECT_EQ(f.n().label, static_cast<float>(Settled));
        expectColour(f.self(), {80, 10, 10});
        expectColour(f.n(), {10, 80, 10});
    }
}

TEST(Sweep, OneJumpAloneIsNoDiscontinuity) {
    // red chromaticity jumps from 0.8 to 0.125, green only from 0.1 to 0.125
    SweepFixture f({80, 10, 10}, {10, 10, 60}, CandidateX);
    quietEngine().zSweep(f.img);
    EXPECT_EQ(f.self().label, static_cast<float>(Settled));
}

TEST(Sweep, UniformAtTheSinglePrecisionBoundary) {
    // (5, -5, 0) has sum 0 and maximum chromaticity 0; (1, -50, -51) has
    // 1 / -100 = -0.01f. Their difference is exactly 0.01f, just below the
    // double 0.01, so the pair is uniform.
    SweepFixture f({5, -5, 0}, {1, -50, -51}, CandidateX, false, CandidateY);
    quietEngine().zSweep(f.img);
    EXPECT_EQ(f.self().label, static_cast<float>(Uniform));
    EXPECT_EQ(f.n().label, static_cast<float>(CandidateY));  // the neighbour keeps its label
    expectColour(f.self(), {5, -5, 0});
    expectColour(f.n(), {1, -50, -51});

    // 1 / -98 differs by more than 0.01: the pair is reconciled instead
    SweepFixture g({5, -5, 0}, {1, -48, -51}, CandidateX);
    quietEngine().zSweep(g.img);
    EXPECT_EQ(g.self().label, static_cast<float>(Settled));
    EXPECT_EQ(g.n().label, static_cast<float>(Settled));
}

// Taking s from every channel of a pixel with sum S and maximum m gives the chromaticity (m - s) /
// (S - 3s). Setting that to a target t yields s = (tS - m) / (3t - 1). For (100, 60, 40) and t =
// 2/3 this is (133.33 - 100) / 1 = 33.33, which leaves 66.67, 26.67 and 6.67.
TEST(Sweep, ShiftsThePixelWithTheSmallerMaximumChromaticity) {
    struct Case {
        const char* what;
        RGB self, neighbour;
        bool below;
        bool selfShifted;
        RGB expectSelf, expectNeighbour;
    } cases[] = {
        // (100, 60, 40) has 0.5, (200, 70, 30) has 2/3: s = 100/3 from the first
        {"self below neighbour, x",
         {100, 60, 40},
         {200, 70, 30},
         false,
         true,
         {66.66667f, 26.66667f, 6.666667f},
         {200, 70, 30}},
        {"self below neighbour, y",
         {100, 60, 40},
         {200, 70, 30},
         true,
         true,
         {66.66667f, 26.66667f, 6.666667f},
         {200, 70, 30}},
        // the other way round: the neighbour is shifted to 2/3
        {"neighbour below self",
         {200, 70, 30},
         {100, 60, 40},
         false,
         false,
         {200, 70, 30},
         {66.66667f, 26.66667f, 6.666667f}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        SweepFixture f(k.self, k.neighbour, k.below ? CandidateY : CandidateX, k.below, CandidateX);
        quietEngine().zSweep(f.img);
        EXPECT_EQ(f.self().label, static_cast<float>(Settled));
        EXPECT_EQ(f.n().label, static_cast<float>(Settled));
        // The table says which side has to move; the other one must come through exactly as it
        // was, whichever of the two the sweep was visiting.
        const zPixelRec& shifted = k.selfShifted ? f.self() : f.n();
        const zPixelRec& kept = k.selfShifted ? f.n() : f.self();
        const RGB& expectShifted = k.selfShifted ? k.expectSelf : k.expectNeighbour;
        EXPECT_NEAR(shifted.r, expectShifted.r, 1e-4);
        EXPECT_NEAR(shifted.g, expectShifted.g, 1e-4);
        EXPECT_NEAR(shifted.b, expectShifted.b, 1e-4);
        // Both pixels now share the larger maximum chromaticity: 66.67 / 100 equals 200 / 300.
        // This is checked apart from the colours because it is the aim of the shift.
        EXPECT_NEAR(zMaxChromaticity(shifted), 2.0f / 3.0f, 1e-6);
        expectColour(kept, {200, 70, 30});
    }
}

// A shift is made whole or not at all: the colour must stay exactly as it was, with no clamping of
// blue to 0. Both pixels are settled all the same, and the neighbour loses its Uniform label just
// as it would after a shift that succeeded.
TEST(Sweep, RefusedShiftStillSettlesBoth) {
    // (100, 60, 5) would need s = 10 to reach 2/3, leaving blue at -5
    SweepFixture f({100, 60, 5}, {200, 70, 30}, CandidateX, false, Uniform);
    quietEngine().zSweep(f.img);
    expectColour(f.self(), {100, 60, 5});
    EXPECT_EQ(f.self().label, static_cast<float>(Settled));
    EXPECT_EQ(f.n().label, static_cast<float>(Settled));

    zPixelRec exact;  // a shift that would leave a component at exactly 0
    exact.r = 4;
    exact.g = 2;
    exact.b = 1;  // maximum chromaticity 4/7; to 1 needs s = 1
    quietEngine().zShiftToChromaticity(exact, 1.0f);
    expectColour(exact, {4, 2, 1});
}

// Dark protects a pixel when it is the one visited, but not when it is the neighbour of a
// candidate. In the first case 6/11 is about 0.55 against 0.5, so self moves. In the second, t =
// 0.5 and S = 12 give s = (6 - 5) / 0.5 = 2, turning (5, 4, 3) into (3, 2, 1).
TEST(Sweep, DarkNeighbourIsReconciledAndLosesItsLabel) {
    struct Case {
        const char* what;
        RGB self, dark;
        RGB expectDark;
    } cases[] = {
        // the dark neighbour has the larger maximum chromaticity: self shifts
        {"dark neighbour kept", {100, 60, 40}, {6, 3, 2}, {6, 3, 2}},
        // the dark neighbour (5, 4, 3) has 5/12 < 0.5: it is shifted by 2
        {"dark neighbour shifted", {100, 60, 40}, {5, 4, 3}, {3, 2, 1}},
        // an all-zero dark neighbour has no chromaticity: it stays zero
        {"all-zero dark neighbour", {100, 5, 5}, {0, 0, 0}, {0, 0, 0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        SweepFixture f(k.self, k.dark, CandidateX, false, Dark);
        quietEngine().zSweep(f.img);
        EXPECT_EQ(f.self().label, static_cast<float>(Settled));
        EXPECT_EQ(f.n().label, static_cast<float>(Settled));
        EXPECT_NEAR(f.n().r, k.expectDark.r, 1e-5);
        EXPECT_NEAR(f.n().g, k.expectDark.g, 1e-5);
        EXPECT_NEAR(f.n().b, k.expectDark.b, 1e-5);
        EXPECT_FALSE(std::isnan(f.n().r) || std::isnan(f.n().g) || std::isnan(f.n().b));
    }
}

// A sweep acts on CandidateX and CandidateY alone. The neighbour is itself CandidateX but lies in
// the last column, which is not visited, so its label has to survive as well.
TEST(Sweep, DarkAndOtherLabelsArePassedOver) {
    const float labels[] = {Unlabelled, Settled, Discontinuity, Uniform, Dark};
    for (float label : labels) {
        SweepFixture f({100, 60, 40}, {200, 70, 30}, label, false, CandidateX);
        quietEngine().zSweep(f.img);
        EXPECT_EQ(f.self().label, label);
        EXPECT_EQ(f.n().label, static_cast<float>(CandidateX));
        expectColour(f.self(), {100, 60, 40});
    }
}

TEST(Sweep, LaterVisitsSeeEarlierLabels) {
    // (0, 0) reconciles with (0, 1) and settles it, so (0, 1)'s own
    // CandidateX against a discontinuous (0, 2) is never acted on.
    zGrid img;
    // In a 2x3 grid the sweep visits (0, 0) and then (0, 1). The first pair has maximum
    // chromaticities 0.5 and 2/3, so (0, 0) is the one shifted and (0, 1) keeps its colour. That
    // lets the second half of the test reuse the grid without refilling it.
    fillGrid(img, 2, 3, {{100, 60, 40}, {200, 70, 30}, {10, 10, 200}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}});
    img.zAt(0, 0).label = CandidateX;
    img.zAt(0, 1).label = CandidateX;
    quietEngine().zSweep(img);
    EXPECT_EQ(img.zAt(0, 0).label, static_cast<float>(Settled));
    EXPECT_EQ(img.zAt(0, 1).label, static_cast<float>(Settled));
    // and without the first candidate, (0, 1) finds its discontinuity
    img.zAt(0, 0).label = Unlabelled;
    // The first sweep left this pixel Settled, so it has to be made a candidate again. From (200,
    // 70, 30) to (10, 10, 200) red falls from 0.67 to 0.05 and green from 0.23 to 0.05.
    img.zAt(0, 1).label = CandidateX;
    quietEngine().zSweep(img);
    EXPECT_EQ(img.zAt(0, 1).label, static_cast<float>(Discontinuity));
}

TEST(ClearLabels, ResetsAllButDark) {
    zGrid img;
    img.zAllocate(3, 4);
    const float labels[] = {CandidateX, CandidateY, Settled, Discontinuity, Uniform, Dark};
    // Twelve pixels take each of the six labels twice. Dark lands on the inner pixel (1, 1) and on
    // the corner (2, 3), and other labels fall on the border, so clearing must reach the outermost
    // rows and columns too.
    for (int i = 0; i < 12; ++i) img.zAt(i / 4, i % 4).label = labels[i % 6];
    quietEngine().zClearLabels(img);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(img.zAt(i / 4, i % 4).label, labels[i % 6] == Dark ? static_cast<float>(Dark) : 0.0f);
}

// A photo-like test image: smooth coloured shading with glossy spots and
// a few dark pixels; asymmetric so that swapped axes would show.
void photoLike(zGrid& g, int rows, int cols, unsigned seed) {
    // The generator is local, so equal arguments give equal images within one build. The standard
    // leaves the algorithm of uniform_real_distribution open, so exact pixel values may differ
    // between standard libraries and should not be written into a test.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(-3.0f, 3.0f);
    g.zAllocate(rows, cols);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            zPixelRec& p = g.zAt(y, x);
            // Runs from 0.4 at (0, 0) to just under 1 at the far corner, growing twice as fast
            // downwards as across. Blue, the weakest channel, starts at 40 * 0.4 = 16, so noise of
            // at most 3 cannot make an ordinary pixel dark.
            float shade = 0.4f + 0.6f * static_cast<float>(x + 2 * y) / static_cast<float>(cols + 2 * rows);
            p.r = std::floor(200.0f * shade + noise(rng));
            p.g = std::floor((x < cols / 2 ? 90.0f : 150.0f) * shade + noise(rng));
            p.b = std::floor(40.0f * shade + noise(rng));
            float dy = static_cast<float>(y - rows / 3), dx = static_cast<float>(x - cols / 2);
            // The same amount goes to all three channels, as a white highlight would: 120 at the
            // centre (rows / 3, cols / 2), and about 101 one pixel away.
            float spot = 120.0f * std::exp(-(dx * dx + dy * dy) / 6.0f);
            p.r = std::fmin(255.0f, std::floor(p.r + spot));
            p.g = std::fmin(255.0f, std::floor(p.g + spot));
            p.b = std::fmin(255.0f, std::floor(p.b + spot));
            if ((x * 7 + y * 3) % 23 == 0) p.r = p.g = p.b = 4;
        }
}

// Builds the trace for a removal that makes the same number of sweeps in every pass, one dot for
// each. The thresholds are spelt from integers to avoid rounding: pass 1 gives 0.490000, pass 41
// gives 0.090000, pass 50 gives 0.000000 and pass 51 gives -0.010000.
std::string expectedTrace(const std::string& dotsPerPass) {
    std::string t;
    for (int pass = 1; pass <= 51; ++pass) {
        char line[32];
        std::snprintf(line, sizeof line, ": %s0.%02d0000\n", pass > 50 ? "-" : "", std::abs(50 - pass));
        t += "*" + dotsPerPass + line;
    }
    return t;
}

// A sweep is made and traced even when labelling finds no candidate. The lone dot also shows that
// the star and the threshold text are not written by zRunThreshold. As sameBits compares labels
// and flags too, the grid must come back with nothing changed at all.
TEST(RunThreshold, GridsWithoutInnerPixelsRunOneSweep) {
    zGrid img, sf;
    fillGrid(img, 2, 3, {{200, 10, 10}, {10, 200, 10}, {10, 10, 200}, {30, 30, 30}, {255, 255, 255}, {1, 2, 3}});
    sf.zCopy(img);
    zGrid before;
    before.zCopy(img);
    RecordingSink sink;
    quietEngine().zRunThreshold(img, sf, 0.0f, sink);
    EXPECT_EQ(sink.trace, ".");
    EXPECT_TRUE(sameBits(img, before));
}

TEST(Removal, TraceRunsFiftyOnePasses) {
    zGrid src, out;
    fillGrid(src, 3, 4,
             {{50, 60, 70},
              {50, 60, 70},
              {50, 60, 70},
              {50, 60, 70},
              {50, 60, 70},
              {50, 60, 70},
              {50, 60, 70},
              {50, 60, 70},
              {50, 60, 70},
              {50, 60, 70},
              {50, 60, 70},
              {50, 60, 70}});
    RecordingSink sink;
    // Constructing the object runs the whole removal. The two inner pixels have equal sums in both
    // grids, and the resulting NaN is not above even the last, negative threshold, so every pass
    // makes a single sweep.
    zHighlightRemoval removal(src, out, sink);
    EXPECT_EQ(sink.trace, expectedTrace("."));
    EXPECT_EQ(sink.passes, 51);
    EXPECT_NE(sink.trace.find("*.: 0.000000\n*.: -0.010000\n"), std::string::npos);
}

TEST(Removal, DefaultSinkWritesTraceAndSpecularFreeFile) {
    zGrid src, out;
    fillGrid(src, 2, 3, {{200, 100, 50}, {1, 2, 3}, {100, 100, 100}, {255, 255, 200}, {9, 10, 0}, {255, 0, 0}});
    // A file left by an earlier run would otherwise let the test pass without anything being
    // written. The sink writes to the current folder.
    std::remove("specular_free.ppm");
    testing::internal::CaptureStdout();
    zHighlightRemoval removal(src, out);
    std::string trace = testing::internal::GetCapturedStdout();
    EXPECT_EQ(trace, expectedTrace("."));
    // The bytes fit a shift to maximum chromaticity 0.6, then clamping and truncation. For (200,
    // 100, 50), s = (210 - 200) / 0.8 = 12.5 leaves 187.5, stored as 187. Grey goes to 0, and
    // (255, 0, 0) has s = -127.5, so red clips at 255 and the others rise to 127. (1, 2, 3) is
    // dark and stays as it is, while (9, 10, 0) is not, since 10 is not below the limit.
    const unsigned char samples[] = {187, 87, 37, 1, 2, 3, 0, 0, 0, 41, 41, 0, 7, 8, 0, 255, 127, 127};
    EXPECT_EQ(readFile("specular_free.ppm"),
              "P6\n3 2\n255\n" + std::string(reinterpret_cast<const char*>(samples), sizeof samples));
}

TEST(Removal, ImagesThatComeBackUnchanged) {
    struct Case {
        const char* what;
        int rows, cols;
        // A plain function pointer is enough because none of the lambdas captures anything.
        RGB (*colour)(int y, int x);
        const char* dots;  // sweeps per pass
    } cases[] = {
        {"uniform colour", 5, 6,
         [](int, int) {
             return RGB{120, 80, 40};
         },
         "."},
        {"all dark", 4, 5,
         [](int y, int x) {
             // Every component stays below 10, so the whole image is marked Dark and no pixel can
             // become a candidate.
             return RGB{static_cast<float>(x), static_cast<float>(y), 9.5f};
         },
         "."},
        {"grey, varying brightness", 5, 4,
         [](int y, int x) {
             // Brightness varies, but the specular-free image of grey is flat, so inner pixels
             // become candidates. All chromaticities are 1/3, so the first sweep marks them
             // Uniform without changing a colour. Labelling then skips them, and the second sweep
             // of the pass has nothing to do.
             float v = static_cast<float>(20 + 13 * x + 29 * y);
             return RGB{v, v, v};
         },
         ".."},
        {"1x1", 1, 1,
         [](int, int) {
             return RGB{250, 10, 3};
         },
         "."},
        {"one row", 1, 7,
         [](int, int x) {
             return RGB{static_cast<float>(255 - 30 * x), 20.5f, 200};
         },
         "."},
        {"one column", 6, 1,
         [](int y, int) {
             return RGB{10, static_cast<float>(40 * y), 99};
         },
         "."},
        {"two rows", 2, 9,
         [](int y, int x) {
             // Colours vary both ways, but two rows leave no inner pixel, so nothing may be
             // labelled. The same holds for the single row, the single column and the two columns.
             return RGB{static_cast<float>(28 * x), static_cast<float>(100 * y), 77};
         },
         "."},
        {"two columns", 8, 2,
         [](int y, int x) {
             return RGB{static_cast<float>(3 * y * y), 30, static_cast<float>(90 * x)};
         },
         "."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        zGrid src, out;
        src.zAllocate(k.rows, k.cols);
        for (int y = 0; y < k.rows; ++y)
            for (int x = 0; x < k.cols; ++x) {
                RGB c = k.colour(y, x);
                src.zAt(y, x).r = c.r;
                src.zAt(y, x).g = c.g;
                src.zAt(y, x).b = c.b;
            }
        RecordingSink sink;
        zHighlightRemoval removal(src, out, sink);
        EXPECT_EQ(sink.trace, expectedTrace(k.dots));
        // Asserted rather than expected, because the loops below index `out` by the source's size.
        ASSERT_EQ(out.maxY, k.rows);
        ASSERT_EQ(out.maxX, k.cols);
        for (int y = 0; y < k.rows; ++y)
            for (int x = 0; x < k.cols; ++x) {
                const zPixelRec& a = src.zAt(y, x);
                const zPixelRec& b = out.zAt(y, x);
                EXPECT_EQ(bitsOf(a.r), bitsOf(b.r));
                EXPECT_EQ(bitsOf(a.g), bitsOf(b.g));
                EXPECT_EQ(bitsOf(a.b), bitsOf(b.b));
                EXPECT_EQ(a.label, b.label);  // the source's Dark marks are carried
            }
    }
}

TEST(Removal, HighlightsAreReducedAndTheBorderIsUntouched) {
    zGrid src, out;
    photoLike(src, 14, 19, 7);
    zGrid original;
    // Taken before the removal runs, since the removal writes Dark marks into its source.
    original.zCopy(src);
    RecordingSink sink;
    out.zAllocate(2, 2);  // earlier contents are replaced
    zHighlightRemoval removal(src, out, sink);
    ASSERT_EQ(out.maxY, 14);
    ASSERT_EQ(out.maxX, 19);

    bool changed = false;
    for (int y = 0; y < 14; ++y)
        for (int x = 0; x < 19; ++x) {
            const zPixelRec& a = original.zAt(y, x);
            const zPixelRec& b = out.zAt(y, x);
            // Repeats the dark rule independently of the engine: all three components strictly
            // below 10.
            bool dark = a.r < 10 && a.g < 10 && a.b < 10;
            EXPECT_EQ(src.zAt(y, x).label, dark ? static_cast<float>(Dark) : 0.0f);
            EXPECT_TRUE(b.label == 0.0f || b.label == static_cast<float>(Dark));
            // An inner pixel is reconciled with its right or lower neighbour, so the last row and
            // column can be shifted and are left out here. The top row and left column are never
            // such a neighbour. Nor is the corner (13, 18), whose left and upper neighbours both
            // lie on the border.
            if (y == 0 || x == 0 || (y == 13 && x == 18)) {
                EXPECT_EQ(bitsOf(a.r), bitsOf(b.r)) << y << "," << x;
                EXPECT_EQ(bitsOf(a.g), bitsOf(b.g));
                EXPECT_EQ(bitsOf(a.b), bitsOf(b.b));
                EXPECT_EQ(b.label, dark ? static_cast<float>(Dark) : 0.0f);
            }
            if (bitsOf(a.r) != bitsOf(b.r) || bitsOf(a.g) != bitsOf(b.g) || bitsOf(a.b) != bitsOf(b.b)) changed = true;
            // the removal takes away an achromatic amount, never adds light
            EXPECT_LE(zSum(b), zSum(a) + 1e-3f) << y << "," << x;
        }
    // Without this, a removal that merely copied its input would pass the checks inside the loop.
    EXPECT_TRUE(changed);
    // the spot's peak has lost most of its added white
    EXPECT_LT(zSum(out.zAt(14 / 3, 19 / 2)), zSum(original.zAt(14 / 3, 19 / 2)) - 100.0f);
}

TEST(Removal, IsDeterministic) {
    zGrid a, b, outA, outB;
    // A second source is generated instead of reusing the first, which by then carries the marks
    // of its own removal. Both runs thus start from equal, unmarked images.
    photoLike(a, 9, 11, 3);
    photoLike(b, 9, 11, 3);
    RecordingSink sa, sb;
    zHighlightRemoval ra(a, outA, sa);
    zHighlightRemoval rb(b, outB, sb);
    EXPECT_TRUE(sameBits(outA, outB));
    EXPECT_EQ(sa.trace, sb.trace);
}

}  // namespace
