#ifndef ORVANEL_BYTE_IMAGE_H
#define ORVANEL_BYTE_IMAGE_H

#include <cstdint>
#include <string>

#include "zFileReplacement.h"

// An 8-bit interleaved RGB image, rows from the top, used to write a grid
// to a binary PPM file.
struct zBytePixel {
    std::uint8_t r;
    std::uint8_t g;
    std::uint8_t b;
};

class zByteImage {
public:
    zBytePixel* data;   // width*height pixels, contiguous
    zBytePixel** rows;  // rows[i] = data + i*width
    int width;
    int height;

    zByteImage(int width, int height, bool clear);
    ~zByteImage();
    zByteImage(const zByteImage&) = delete;
    zByteImage& operator=(const zByteImage&) = delete;

    int zGetWidth() const { return width; }
    int zGetHeight() const { return height; }

    // Writes "P6\n<width> <height>\n255\n" and the samples, all or nothing
    // (zFileReplacement): the complete file replaces the name, or nothing
    // changes and no temporary file is left. This form is the side file's:
    // whatever has the name (a link, a FIFO) is replaced, never written
    // through, and a file that cannot be written is skipped silently, as
    // the PPM is a side product of the removal and must never change its
    // result.
    void zWriteP6(const char* filename) const;
    // The same under the caller's rules for links and special files; false,
    // with the reason in `failure`, when the file was not written.
    bool zWriteP6(const char* filename, const zReplaceRules& rules, std::string& failure) const;
};

// The byte stored for a component: its value truncated toward zero to a
// 64-bit integer, lowest 8 bits. NaN, infinities and values outside the
// 64-bit range (where the C++ conversion is undefined) give 0, as the x86-64
// conversion instruction does.
std::uint8_t zComponentByte(float v);

#endif
