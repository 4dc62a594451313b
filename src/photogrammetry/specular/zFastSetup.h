// The fast engine's room for the setup: the specular-free image's log
// differentials, the cells, and each pixel's differences and outcomes, made
// by the team in blocks of rows. Part of the one compiled unit
// zFastRemoval.cpp; not a public header.
#ifndef ORVANEL_ZFASTSETUP_H
#define ORVANEL_ZFASTSETUP_H

#include <algorithm>
#include <cstring>

#include "zFastArrays.h"
#include "zHighlightRemoval.h"

namespace zfast {

class Setup : protected RunArrays {
protected:
    Setup(int rows, int cols) : RunArrays(rows, cols) {}

    // Member m of the team sets up the m-th of T blocks of rows.
    int firstRow(int member) const { return static_cast<int>(static_cast<long long>(H) * member / T); }

    void specularFreeRows(int member, zGrid& src, zGrid& sf) {
        zSpecularFreeRows(src, sf, firstRow(member), firstRow(member + 1));
    }

    // The specular-free image's log differentials to the right-hand and the
    // lower neighbour, two floats per pixel, 0 outside the inner pixels.
    // The absolute differences of the sums first, then their logarithms,
    // a row at a time.
    void setupLogsRows(int member, const zGrid& sf, float* logs) {
        for (int y = firstRow(member); y < firstRow(member + 1); ++y) {
            float* const d = logs + 2 * static_cast<std::size_t>(y) * W;
            std::memset(d, 0, 2 * static_cast<std::size_t>(W) * sizeof(float));
            if (y < 1 || y + 1 >= H || W < 3) continue;
            const zPixelRec* s = sf.zRow(y);
            const zPixelRec* below = sf.zRow(y + 1);
            for (int x = 1; x + 1 < W; ++x) {
                d[2 * x] = std::fabs(zSum(s[x + 1]) - zSum(s[x]));
                d[2 * x + 1] = std::fabs(zSum(below[x]) - zSum(s[x]));
            }
            logSpan(kernels, d + 2, d + 2, 2 * static_cast<std::size_t>(W - 2));
        }
    }

    // Clears this member's rows of the run's arrays (the first touch of
    // fresh memory costs a page fault, best taken by the thread that uses
    // the rows) and makes their cells.
    void setupCellRows(int member, const zGrid& src, const float* logs) {
        const std::size_t y0 = static_cast<std::size_t>(firstRow(member));
        const std::size_t y1 = static_cast<std::size_t>(firstRow(member + 1));
        const std::size_t begin = y0 * W, end = y1 * W;
        std::memset(diff.get() + begin, 0, (end - begin) * sizeof(Diff));
        std::memset(outcomes.get() + begin, 0, end - begin);
        std::memset(fresh.get() + begin, 0, end - begin);
        for (std::unique_ptr<std::uint64_t[]>* a : {&cand, &passX, &passOver, &moved, &refusedX, &refusedY})
            std::memset(a->get() + y0 * wpr, 0, (y1 - y0) * wpr * sizeof(std::uint64_t));
        const std::size_t markRow = 4 * (wpr + 1);
        std::memset(marks.get() + y0 * markRow, 0, (y1 - y0) * markRow * sizeof(std::uint64_t));
        const zPixelRec* const in = src.zGetDataPointer();
        for (std::size_t i = begin; i < end; ++i) {
            Cell& c = cell[i];
            const zPixelRec& p = in[i];
            c.r = p.r;
            c.g = p.g;
            c.b = p.b;
            updateChroma(c);
            c.sx = logs[2 * i];
            c.sy = logs[2 * i + 1];
            // Labels other than Dark do not arrive here (see the entry
            // point), and the first labelling overwrites every other one.
            lab[i] = p.label == static_cast<float>(Dark) ? kDark : kUnlabelled;
        }
    }

    // The labelling's two differences |D(img) - D(sf)| against the
    // right-hand and the lower neighbour, and the outcomes of the steps
    // towards them. They read the cells of the row below, which
    // setupCellRows() must have finished. The absolute differences of the
    // sums go through the row's differences first, then their logarithms.
    void setupDifferenceRows(int member) {
        const int top = std::max(1, firstRow(member));
        const int end = std::min(H - 1, firstRow(member + 1));
        const std::size_t below = static_cast<std::size_t>(W);
        for (int y = top; y < end; ++y) {
            if (W < 3) break;
            const std::size_t base = static_cast<std::size_t>(y) * W;
            const Cell* const c = cell.get() + base;
            Diff* const df = diff.get() + base;
            for (int x = 1; x + 1 < W; ++x) {
                df[x].ex = std::fabs(zSum(pixelOf(c[x + 1])) - zSum(pixelOf(c[x])));
                df[x].ey = std::fabs(zSum(pixelOf(c[x + below])) - zSum(pixelOf(c[x])));
            }
            float* const d = &df[1].ex;  // the row's (ex, ey) pairs as floats
            logSpan(kernels, d, d, 2 * static_cast<std::size_t>(W - 2));
            for (int x = 1; x + 1 < W; ++x) {
                df[x].ex = std::fabs(df[x].ex - c[x].sx);
                df[x].ey = std::fabs(df[x].ey - c[x].sy);
                computeOutcomeX(base + x);
                computeOutcomeY(base + x);
            }
        }
    }

    void computeOutcomeX(std::size_t i) {
        outcomes[i] = static_cast<Outcomes>((outcomes[i] & ~3u) | outcomeCode(outcomeAt(i, i + 1)));
    }

    void computeOutcomeY(std::size_t i) {
        const std::size_t j = i + static_cast<std::size_t>(W);
        outcomes[i] = static_cast<Outcomes>((outcomes[i] & 3u) | (outcomeCode(outcomeAt(i, j)) << 2));
    }

    Code outcomeAt(std::size_t i, std::size_t j) const {
        const Cell& a = cell[i];
        const Cell& b = cell[j];
        return passiveOutcome(a.cR, a.cG, a.mc, b.cR, b.cG, b.mc);
    }
};

}  // namespace zfast

#endif
