#include "byte_image.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <locale>
#include <new>
#include <string>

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

void zByteImage::zWriteP6(const char* filename) const {
    std::ofstream out(filename, std::ios::out | std::ios::binary | std::ios::trunc);
    // The header's numbers must be plain digits whatever locale the host
    // process has installed globally.
    out.imbue(std::locale::classic());
    out << "P6\n" << zGetWidth() << " " << zGetHeight() << "\n" << 255 << "\n";
    std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
    if (bytes > 0) out.write(reinterpret_cast<const char*>(rows[0]), static_cast<std::streamsize>(bytes));
    out.close();
}

std::uint8_t zComponentByte(float v) {
    // 2^63 is exactly representable; the valid range is [-2^63, 2^63).
    const float limit = 9223372036854775808.0f;
    if (!(v >= -limit && v < limit)) return 0;
    long long whole = static_cast<long long>(v);
    return static_cast<std::uint8_t>(static_cast<unsigned long long>(whole) & 0xFFu);
}

int zGrid::zSavePPM(std::string filename) {
    zByteImage image(zGetMaxX(), zGetMaxY(), true);
    for (int y = 0; y < maxY; ++y) {
        for (int x = 0; x < maxX; ++x) {
            const zPixelRec& px = zAt(y, x);
            zBytePixel& out = image.rows[y][x];
            out.r = zComponentByte(px.r);
            out.g = zComponentByte(px.g);
            out.b = zComponentByte(px.b);
        }
    }
    image.zWriteP6(filename.c_str());
    return 0;
}
