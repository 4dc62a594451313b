#include "byte_image.h"

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "zFileReplacement.h"
#include "zGlobal.h"

zByteImage::zByteImage(int inwidth, int inheight, bool clear)
    : data(nullptr), rows(nullptr), width(inwidth), height(inheight) {
    // The pixel count is a 32-bit signed product, like the grid's record
    // count; byte counts are formed in size_t so that count*3 cannot wrap.
    long long count = static_cast<long long>(width) * static_cast<long long>(height);
    if (width < 0 || height < 0 || count > INT_MAX) throw std::bad_array_new_length();
    data = new zBytePixel[static_cast<std::size_t>(count)];
    try {
        rows = new zBytePixel*[static_cast<std::size_t>(height)];
    } catch (...) {
        delete[] data;
        throw;
    }
    for (int i = 0; i < height; ++i) rows[i] = data + static_cast<std::size_t>(i) * static_cast<std::size_t>(width);
    if (clear) std::memset(static_cast<void*>(data), 0, static_cast<std::size_t>(count) * 3);
}

zByteImage::~zByteImage() {
    delete[] rows;
    delete[] data;
}

namespace {

// The fixed name "specular_free.ppm" sits in whatever folder the host
// happens to be in, often a shared one: whatever has taken the name (a
// link planted there, a FIFO) is replaced by the complete file, and
// nothing it leads to is ever opened.
const zReplaceRules kSideFileRules = {zLinkRule::ReplaceLink, zSpecialFileRule::ReplaceIt};

}  // namespace

void zByteImage::zWriteP6(const char* filename) const {
    std::string ignored;
    zWriteP6(filename, kSideFileRules, ignored);
}

bool zByteImage::zWriteP6(const char* filename, const zReplaceRules& rules, std::string& failure) const {
    // The header's numbers are plain digits in every locale: %d has no
    // grouping unless it is asked for.
    char header[64];
    const int headerLength = std::snprintf(header, sizeof header, "P6\n%d %d\n255\n", zGetWidth(), zGetHeight());
    if (headerLength <= 0 || static_cast<std::size_t>(headerLength) >= sizeof header) {
        failure = "the image is too large for a PPM header";
        return false;
    }
    zFileReplacement file;
    const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
    const bool written = file.zOpen(filename, rules) && file.zWrite(header, static_cast<std::size_t>(headerLength)) &&
                         (bytes == 0 || file.zWrite(rows[0], bytes)) && file.zFinish() && file.zCommit();
    if (!written) failure = file.zFailure();
    return written;
}

std::uint8_t zComponentByte(float v) {
    // 2^63 is exactly representable; the valid range is [-2^63, 2^63).
    const float limit = 9223372036854775808.0f;
    if (!(v >= -limit && v < limit)) return 0;
    long long whole = static_cast<long long>(v);
    return static_cast<std::uint8_t>(static_cast<unsigned long long>(whole) & 0xFFu);
}

namespace {

// The grid's colours as the PPM stores them (zComponentByte).
void fillBytes(const zGrid& grid, zByteImage& image) {
    for (int y = 0; y < grid.maxY; ++y) {
        for (int x = 0; x < grid.maxX; ++x) {
            const zPixelRec& px = grid.zAt(y, x);
            zBytePixel& out = image.rows[y][x];
            out.r = zComponentByte(px.r);
            out.g = zComponentByte(px.g);
            out.b = zComponentByte(px.b);
        }
    }
}

}  // namespace

int zGrid::zSavePPM(std::string filename) {
    zByteImage image(zGetMaxX(), zGetMaxY(), true);
    fillBytes(*this, image);
    image.zWriteP6(filename.c_str());
    return 0;
}

bool zGrid::zSavePPM(const std::string& filename, const zReplaceRules& rules, std::string& failure) const {
    zByteImage image(zGetMaxX(), zGetMaxY(), true);
    fillBytes(*this, image);
    return image.zWriteP6(filename.c_str(), rules, failure);
}
