// The fast engine's room for the setup: the specular-free image's log
// differentials, the cells, and each pixel's differences and outcomes, made
// by the team in blocks of rows. Part of the one compiled unit
// zFastRemoval.cpp; not a public header.
#ifndef ORVANEL_ZFASTSETUP_H
#define ORVANEL_ZFASTSETUP_H

#include <algorithm>
#include <cstring>
#include <vector>

#include "pixel.h"
#include "zFastArrays.h"
#include "zHighlightRemoval.h"
#include "zImageView.h"

namespace zfast {

class Setup : protected RunArrays {
protected:
    Setup(int rows, int cols) : RunArrays(rows, cols) {}

    // Member m of the team sets up the m-th of `running` blocks of rows.
    int firstRow(int member) const { return static_cast<int>(static_cast<long long>(maxY) * member / running); }

    void specularFreeRows(int member, zGrid& src, zGrid& sf) {
        zSpecularFreeRows(src, sf, firstRow(member), firstRow(member + 1));
    }

    // The same from a caller's image: its colours are read into the
    // specular-free image's own rows, which the first stage then turns
    // into the specular-free colours in place (each pixel's result depends
    // on that pixel alone, and is computed before it is stored). The dark
    // marks it leaves there belong to the input, not to this image, whose
    // labels stay 0; the cells find the dark pixels again from the colours
    // (setupCellRowsFromView).
    void specularFreeRowsFromView(int member, const zImageView& input, zGrid& sf) {
        const int y0 = firstRow(member), y1 = firstRow(member + 1);
        if (y0 == y1) return;
        zViewRowsToPixels(input, y0, y1, sf.zRow(y0));
        zSpecularFreeRows(sf, sf, y0, y1);
        zPixelRec* const p = sf.zRow(y0);
        const std::size_t count = static_cast<std::size_t>(y1 - y0) * maxX;
        for (std::size_t i = 0; i < count; ++i) p[i].label = 0.0f;
    }

    // The specular-free image's log differentials to the right-hand and the
    // lower neighbour, into the cells (sx, sy; 0 outside the inner pixels).
    // The specular-free image itself was handed to the sink and released
    // before the cells were made: holding it beside them would raise the
    // run's peak by 20 bytes a pixel. Its two rows that a row's
    // differentials read are made again here from the cells' colours,
    // which are the input's, by the same first stage: each of its pixels
    // depends on that pixel's colours alone, so these are its bits. The
    // absolute differences of the sums first, then their logarithms, a row
    // at a time.
    void setupLogsRows(int member) {
        if (maxY < 3 || maxX < 3) return;
        zGrid colours, sf;
        colours.zAllocate(2, maxX);
        sf.zAllocate(2, maxX);
        std::vector<float> d(2 * static_cast<std::size_t>(maxX));
        const int top = std::max(1, firstRow(member));
        const int end = std::min(maxY - 1, firstRow(member + 1));
        // Row r of `sf` made from the cells of row y; each row is made
        // once, as the lower row of one step and the upper of the next.
        auto make = [&](int r, int y) {
            zPixelRec* const px = colours.zRow(r);
            const Cell* const from = cell.get() + static_cast<std::size_t>(y) * maxX;
            for (int x = 0; x < maxX; ++x) {
                px[x].r = from[x].r;
                px[x].g = from[x].g;
                px[x].b = from[x].b;
                px[x].label = 0.0f;
            }
            zSpecularFreeRows(colours, sf, r, r + 1);
        };
        int upper = 0;  // the row of `sf` that holds row y
        if (top < end) make(upper, top);
        for (int y = top; y < end; ++y) {
            Cell* const c = cell.get() + static_cast<std::size_t>(y) * maxX;
            make(1 - upper, y + 1);
            const zPixelRec* s = sf.zRow(upper);
            const zPixelRec* below = sf.zRow(1 - upper);
            upper = 1 - upper;
            for (int x = 1; x + 1 < maxX; ++x) {
                d[2 * x] = std::fabs(zSum(s[x + 1]) - zSum(s[x]));
                d[2 * x + 1] = std::fabs(zSum(below[x]) - zSum(s[x]));
            }
            logSpan(kernels, d.data() + 2, d.data() + 2, 2 * static_cast<std::size_t>(maxX - 2));
            for (int x = 1; x + 1 < maxX; ++x) {
                c[x].sx = d[2 * x];
                c[x].sy = d[2 * x + 1];
            }
        }
    }

    // Clears this member's rows of the arrays of allocateRest() (the first
    // touch of fresh memory costs a page fault, best taken by the thread
    // that uses the rows).
    void clearRows(int member) {
        const std::size_t y0 = static_cast<std::size_t>(firstRow(member));
        const std::size_t y1 = static_cast<std::size_t>(firstRow(member + 1));
        const std::size_t begin = y0 * maxX, end = y1 * maxX;
        std::memset(diff.get() + begin, 0, (end - begin) * sizeof(Diff));
        std::memset(outcomes.get() + begin, 0, end - begin);
        std::memset(lastLabelling.get() + begin, 0, end - begin);
        for (std::unique_ptr<std::uint64_t[]>* a :
             {&cand, &passX, &passOver, &moved, &refusedX, &refusedY, &advance, &again})
            std::memset(a->get() + y0 * wpr, 0, (y1 - y0) * wpr * sizeof(std::uint64_t));
        const std::size_t markRow = 4 * (wpr + 1);
        std::memset(marks.get() + y0 * markRow, 0, (y1 - y0) * markRow * sizeof(std::uint64_t));
        std::memset(rowHasCandidates.get() + y0, 0, y1 - y0);
        std::memset(rowHasMarks.get() + y0, 0, y1 - y0);
    }

    // Makes this member's rows of cells and labels from the input grid.
    void setupCellRows(int member, const zGrid& src) {
        const std::size_t begin = static_cast<std::size_t>(firstRow(member)) * maxX;
        const std::size_t end = static_cast<std::size_t>(firstRow(member + 1)) * maxX;
        setupCells(src.zGetDataPointer() + begin, begin, end);
    }

    // The same from a caller's image, a row at a time through `row` (maxX
    // records of this member's own): its colours, and the Dark mark where
    // the first stage gives one (zSpecularFreeRows), counted.
    void setupCellRowsFromView(int member, const zImageView& input, zPixelRec* row, Tally& tally) {
        for (int y = firstRow(member); y < firstRow(member + 1); ++y) {
            zViewRowsToPixels(input, y, y + 1, row);
            for (int x = 0; x < maxX; ++x) {
                zPixelRec& px = row[x];
                px.label = 0.0f;
                if (px.r < zDarkLimit && px.b < zDarkLimit && px.g < zDarkLimit) {
                    px.label = static_cast<float>(Dark);
                    tally.dark = tally.dark + 1;
                }
            }
            const std::size_t begin = static_cast<std::size_t>(y) * maxX;
            setupCells(row, begin, begin + maxX);
        }
    }

    // Cells and labels begin .. end-1 from the records `in` (pixel begin
    // first).
    void setupCells(const zPixelRec* in, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            Cell& c = cell[i];
            const zPixelRec& p = in[i - begin];
            c.r = p.r;
            c.g = p.g;
            c.b = p.b;
            updateChroma(c);
            c.sx = 0.0f;  // see setupLogsRows
            c.sy = 0.0f;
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
        const int end = std::min(maxY - 1, firstRow(member + 1));
        const std::size_t below = static_cast<std::size_t>(maxX);
        for (int y = top; y < end; ++y) {
            if (maxX < 3) break;
            const std::size_t base = static_cast<std::size_t>(y) * maxX;
            const Cell* const c = cell.get() + base;
            Diff* const df = diff.get() + base;
            for (int x = 1; x + 1 < maxX; ++x) {
                df[x].ex = std::fabs(zSum(pixelOf(c[x + 1])) - zSum(pixelOf(c[x])));
                df[x].ey = std::fabs(zSum(pixelOf(c[x + below])) - zSum(pixelOf(c[x])));
            }
            float* const d = &df[1].ex;  // the row's (ex, ey) pairs as floats
            logSpan(kernels, d, d, 2 * static_cast<std::size_t>(maxX - 2));
            for (int x = 1; x + 1 < maxX; ++x) {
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
        const std::size_t j = i + static_cast<std::size_t>(maxX);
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
