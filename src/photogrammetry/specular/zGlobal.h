// The assertion reports quote their conditions and lines as written.
// clang-format off
#ifndef ORVANEL_ZGLOBAL_H
#define ORVANEL_ZGLOBAL_H

#include <climits>
#include <cstddef>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "pixel.h"

struct zReplaceRules;  // zFileReplacement.h

// A failed precondition of the core. Assertions stay active in every build,
// but the core runs inside host processes (MATLAB, Octave, Python) where an
// abort would take the user's session and unsaved work with it, so a failed
// check throws this instead; each front end turns it into its own error.
class zAssertionError : public std::logic_error {
public:
    explicit zAssertionError(const std::string& report) : std::logic_error(report) {}
};

// Reports "Assertion failed: EXPR, file HEADER, line N", naming the header
// without the build machine's directories.
[[noreturn]] inline void zAssertionFailed(const char* expression, const char* file, int line) {
    const char* name = file;
    for (const char* c = file; *c != '\0'; ++c)
        if (*c == '/' || *c == '\\') name = c + 1;
    throw zAssertionError(std::string("Assertion failed: ") + expression + ", file " + name +
                          ", line " + std::to_string(line));
}

// Always evaluates its argument, in every build type: some checked
// expressions (zCopy's allocation) have to run regardless.
#define zAssert(expression) \
    ((expression) ? (void)0 : zAssertionFailed(#expression, __FILE__, __LINE__))

// A row-major grid of pixel records, maxY rows by maxX columns, owning its
// storage. It is copied only through zCopy, never implicitly.
class zGrid {
public:
    zPixelRec* p;
    int maxY;
    int maxX;

    zGrid() : p(nullptr), maxY(0), maxX(0) {}
    ~zGrid() { zRelease(); }
    zGrid(const zGrid&) = delete;
    zGrid& operator=(const zGrid&) = delete;

    int zRelease() {
        maxY = 0;
        maxX = 0;
        if (p != nullptr) {
            delete[] p;
            p = nullptr;
        }
        return 0;
    }

    int zAllocate(int inmaxY, int inmaxX) {
        zRelease();
        zAssert(inmaxY>0 && inmaxX>0 && p==0);
        maxY = inmaxY;
        maxX = inmaxX;
        // The record count is a 32-bit signed product; a size beyond it is a
        // request that cannot be met, reported like any other (and before
        // the product could overflow).
        long long count = static_cast<long long>(maxY) * static_cast<long long>(maxX);
        if (count > INT_MAX) throw std::bad_array_new_length();
        p = new zPixelRec[static_cast<std::size_t>(count)];
        zAssert(p!=0);
        std::memset(static_cast<void*>(p), 0, static_cast<std::size_t>(count) * sizeof(zPixelRec));
        return 0;
    }

    int zGetMaxY() const {
        zAssert(p!=0);
        return maxY;
    }

    int zGetMaxX() const {
        zAssert(p!=0);
        return maxX;
    }

    zPixelRec* zGetDataPointer() {
        zAssert(p!=0);
        return p;
    }

    const zPixelRec* zGetDataPointer() const {
        zAssert(p!=0);
        return p;
    }

    zPixelRec& zAt(int y, int x) {
        zAssert(y>=0 && y<maxY && x>=0 && x<maxX);
        zAssert(p!=0);
        return p[y * maxX + x];
    }

    const zPixelRec& zAt(int y, int x) const {
        zAssert(y>=0 && y<maxY && x>=0 && x<maxX);
        zAssert(p!=0);
        return p[y * maxX + x];
    }

    zPixelRec* zRow(int y) {
        zAssert(y>=0 && y<maxY && p!=0);
        return p + y * maxX;
    }

    const zPixelRec* zRow(int y) const {
        zAssert(y>=0 && y<maxY && p!=0);
        return p + y * maxX;
    }

    // `arr` must be another grid: this one is emptied before `arr` is read.
    int zCopy(const zGrid& arr) {
        zAssert(arr.zGetMaxY()>0 && arr.zGetMaxX()>0 && arr.zGetDataPointer()!=0);
        zRelease();
        zAssert(zAllocate(arr.zGetMaxY(),arr.zGetMaxX())==0);
        std::memcpy(static_cast<void*>(p), static_cast<const void*>(arr.p),
                    static_cast<std::size_t>(maxY) * static_cast<std::size_t>(maxX) * sizeof(zPixelRec));
        return 0;
    }

    // Saves the grid as an 8-bit binary PPM (byte_image.cpp), as the side
    // file is saved: silently, replacing whatever has the name.
    int zSavePPM(std::string filename);
    // The same under the caller's rules (zByteImage::zWriteP6); false, with
    // the reason in `failure`, when the file was not written.
    bool zSavePPM(const std::string& filename, const zReplaceRules& rules, std::string& failure) const;
};

#endif
