// The fast engine's room for the run's arrays: the per-pixel records of the
// working image, the bit rows, the change sets of each row's steps and the
// per-thread tallies, with the image's geometry. Part of the one compiled
// unit zFastRemoval.cpp; not a public header.
#ifndef ORVANEL_ZFASTARRAYS_H
#define ORVANEL_ZFASTARRAYS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "zFastKernels.h"
#include "zFastRecords.h"

namespace zfast {

template <typename T>
std::unique_ptr<T[]> allocateArray(std::size_t count) {
    return std::unique_ptr<T[]>(new T[count]);
}

// Per-thread tallies and scratch, each on its own cache lines. The scratch
// row is written at every relabelling: were the threads' rows allocated
// back to back without padding, the end of one and the start of the next
// would share a cache line, moving it between cores at every row.
struct alignas(64) Tally {
    long long first = 0;   // candidates of a pass's first labelling
    long long found = 0;   // candidates of the labelling after a sweep
    long long dark = 0;    // the setup's dark pixels, from an image view
    long long waited = 0;  // nanoseconds this member slept waiting for another in this sweep

    void allocateScratch(std::size_t words) {
        const std::size_t lineWords = 64 / sizeof(std::uint64_t);
        const std::size_t rounded = (words + lineWords - 1) / lineWords * lineWords;
        storage.assign(rounded + 2 * lineWords, 0);
        std::uintptr_t p = reinterpret_cast<std::uintptr_t>(storage.data() + lineWords);
        p &= ~static_cast<std::uintptr_t>(63);
        toRelabel = reinterpret_cast<std::uint64_t*>(p);
    }
    std::uint64_t* toRelabel = nullptr;  // one row's scratch bits, on lines of its own

private:
    std::vector<std::uint64_t> storage;
};

class RunArrays {
protected:
    RunArrays(int rows, int cols)
        : maxY(rows),
          maxX(cols),
          n(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols)),
          wpr((static_cast<std::size_t>(cols) + 63) / 64),
          kernels(n) {}

    // The arrays of the run proper, in two steps, so that no more is held
    // at once than the run itself holds: the cells and labels (33 bytes a
    // pixel) once the specular-free image is gone, while its logarithms
    // (8) are still to be moved into the cells; the rest (about 11) once
    // the logarithms are gone too, and, with a caller's image as the input,
    // once the caller has had the chance to release it. Each thread clears
    // or fills its own rows (see the setup).
    void allocateCells() {
        cell = allocateArray<Cell>(n);
        lab = allocateArray<Code>(n);
    }

    void allocateRest() {
        const std::size_t words = wpr * static_cast<std::size_t>(maxY);
        diff = allocateArray<Diff>(n);
        outcomes = allocateArray<Outcomes>(n);
        lastLabelling = allocateArray<Code>(n);
        for (std::unique_ptr<std::uint64_t[]>* a :
             {&cand, &passX, &passOver, &moved, &refusedX, &refusedY, &advance, &again})
            *a = allocateArray<std::uint64_t>(words);
        marks = allocateArray<std::uint64_t>(4 * (wpr + 1) * static_cast<std::size_t>(maxY));
        rowHasCandidates = allocateArray<std::uint8_t>(static_cast<std::size_t>(maxY));
        rowHasMarks = allocateArray<std::uint8_t>(static_cast<std::size_t>(maxY));
    }

    // Everything but the colours and labels, which the result is made of.
    void releaseAllButResult() {
        diff.reset();
        outcomes.reset();
        lastLabelling.reset();
        for (std::unique_ptr<std::uint64_t[]>* a :
             {&cand, &passX, &passOver, &moved, &refusedX, &refusedY, &advance, &again, &marks})
            a->reset();
        rowHasCandidates.reset();
        rowHasMarks.reset();
    }

    std::uint64_t* bits(std::unique_ptr<std::uint64_t[]>& a, int y) {
        return a.get() + wpr * static_cast<std::size_t>(y);
    }

    // What the steps of row y changed: labels and sums in their own row,
    // labels and sums in the row below. Kept side by side per row, so that
    // a row clears all four at once.
    enum MarkSet { kOwnL = 0, kOwnS = 1, kNextL = 2, kNextS = 3 };
    // Each set has one word more than a row needs, always clear, so that
    // reading the word after a row's last one needs no bounds test.
    std::uint64_t* changes(MarkSet set, int y) {
        return marks.get() + (wpr + 1) * (4 * static_cast<std::size_t>(y) + static_cast<std::size_t>(set));
    }

    const int maxY, maxX;
    const std::size_t n;
    const std::size_t wpr;  // words per bit row
    int running = 1;        // the members running the current job
    const Kernels kernels;  // SIMD or scalar, chosen when the run starts
    std::unique_ptr<Cell[]> cell;
    std::unique_ptr<Diff[]> diff;
    std::unique_ptr<Outcomes[]> outcomes;
    std::unique_ptr<Code[]> lab;
    // Per pixel, the outcome of its last labelling in this pass (the label,
    // with kFromX), or 0 when something it reads has changed since.
    std::unique_ptr<Code[]> lastLabelling;
    // One bit per pixel, rows padded to whole words: the pixels labelled
    // CandidateX or CandidateY (kept exact: with the candidates whose
    // outcome was applied in advance, they are the labelling's count), the
    // X candidates whose outcome was applied in advance, the candidates a
    // sweep is to pass over, and what each row's steps changed (labels,
    // sums) in their own row and in the row below.
    std::unique_ptr<std::uint64_t[]> cand, passX, passOver, moved;
    std::unique_ptr<std::uint64_t[]> marks;  // per row, the four change sets of changes() side by side
    // Per row, whether its candidate bits may hold a bit (0: they are all
    // clear), and whether its change sets may (0: all clear): the scans of
    // rows whose flags are 0 are left out.
    std::unique_ptr<std::uint8_t[]> rowHasCandidates, rowHasMarks;
    // Steps refused (to the right, downwards) on the colours they still have.
    std::unique_ptr<std::uint64_t[]> refusedX, refusedY;
    // The pixels whose label is an outcome applied in advance by the
    // latest labelling (a candidate's Discontinuity or Uniform, counted as
    // the candidate it is), and those of them that a repeated refused step
    // of the current sweep has settled without writing them: the
    // relabelling would give them the same outcome again, so it applies it
    // again without relabelling them (see visit()).
    std::unique_ptr<std::uint64_t[]> advance, again;
    std::vector<Tally> tallies;
};

}  // namespace zfast

#endif
