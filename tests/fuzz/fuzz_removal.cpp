// The removal on tiny images built from the fuzz bytes, with both engines:
// the fast engine, on 1 to 3 threads, must give the literal engine's result
// bit for bit (the result grid, the dark marks it leaves on the input, the
// specular-free image and the trace), and every output must have the
// input's size. The values range over the 0-255 scale, fractions of it and
// the special floats (signed zeros, subnormals, infinities, NaNs, huge
// values) that a host array can hold.
//
// Bytes: rows (1..6), columns (1..6), threads (1..3), then per component a
// kind byte and its payload (see nextValue). Missing bytes read as 0.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "test_support.h"  // bitsOf, sameBits, RecordingSink
#include "zEngines.h"
#include "zHighlightRemoval.h"

namespace {

class ByteReader {
public:
    ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

float fromBits(std::uint32_t u) {
    float v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

// Values at the method's edges: zero and its sign, the dark threshold and
// its neighbours, the top of the scale, tiny, huge and non-finite values.
const float kSpecial[16] = {
    0.0f,
    -0.0f,
    10.0f,
    9.99999905f,
    10.0000010f,
    255.0f,
    256.0f,
    1e30f,
    -1.0f,
    std::numeric_limits<float>::denorm_min(),
    std::numeric_limits<float>::min(),
    std::numeric_limits<float>::max(),
    std::numeric_limits<float>::infinity(),
    -std::numeric_limits<float>::infinity(),
    std::numeric_limits<float>::quiet_NaN(),
    fromBits(0xFFC00001u),  // a negative NaN with a payload
};

float nextValue(ByteReader& in) {
    const std::uint8_t kind = in.next();
    if (kind < 144) return static_cast<float>(in.next());                                           // whole 0-255
    if (kind < 208) return static_cast<float>(in.next()) + static_cast<float>(kind - 144) / 64.0f;  // fractions
    if (kind < 240) return kSpecial[kind & 15];
    std::uint32_t u = 0;
    for (int i = 0; i < 4; ++i) u = u << 8 | in.next();
    return fromBits(u);  // any float at all
}

[[noreturn]] void fault(const char* what, int rows, int cols, int threads) {
    std::fprintf(stderr, "fuzz_removal: %s (%dx%d image, %d threads)\n", what, rows, cols, threads);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteReader in(data, size);
    const int rows = 1 + in.next() % 6;
    const int cols = 1 + in.next() % 6;
    const int threads = 1 + in.next() % 3;

    zGrid literalSrc, fastSrc;
    literalSrc.zAllocate(rows, cols);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            zPixelRec& px = literalSrc.zAt(y, x);
            px.r = nextValue(in);
            px.g = nextValue(in);
            px.b = nextValue(in);
        }
    fastSrc.zCopy(literalSrc);

    zGrid literalOut, fastOut;
    RecordingSink literalSink, fastSink;
    zRunEngine("reference", 1, literalSrc, literalOut, literalSink);
    zRunEngine("fast", threads, fastSrc, fastOut, fastSink);

    if (literalOut.maxY != rows || literalOut.maxX != cols)
        fault("the literal result has another size", rows, cols, threads);
    if (fastOut.maxY != rows || fastOut.maxX != cols) fault("the fast result has another size", rows, cols, threads);
    if (literalSink.specularFreeCalls != 1 || fastSink.specularFreeCalls != 1)
        fault("the specular-free image was not handed over exactly once", rows, cols, threads);
    if (literalSink.specularFree.maxY != rows || literalSink.specularFree.maxX != cols)
        fault("the specular-free image has another size", rows, cols, threads);
    if (!sameBits(literalOut, fastOut)) fault("the result grids differ", rows, cols, threads);
    if (!sameBits(literalSrc, fastSrc)) fault("the dark marks on the input differ", rows, cols, threads);
    if (!sameBits(literalSink.specularFree, fastSink.specularFree))
        fault("the specular-free images differ", rows, cols, threads);
    if (literalSink.trace != fastSink.trace) fault("the traces differ", rows, cols, threads);
    if (literalSink.passLog != fastSink.passLog) fault("the pass reports differ", rows, cols, threads);
    return 0;
}
