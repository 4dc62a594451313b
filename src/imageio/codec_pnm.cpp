// Binary PPM (P6) and colour PFM (PF), written by hand: both are a short
// text header followed by raw samples.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "escaped_text.h"
#include "image.h"
#include "input_file.h"

namespace orvanel {

namespace {

// A header is a few numbers, with comments in between at most; one that has
// not ended by this many bytes never will. Without a bound, a header that
// opens a comment and never closes it would be read to the end of the
// data: minutes for a large sparse file, for ever on a stream.
constexpr std::uint64_t kHeaderLimit = 1 << 20;

// Reads the whitespace- and comment-separated tokens of a netpbm header,
// a few kilobytes of the source at a time.
class HeaderReader {
public:
    HeaderReader(InputSource& source, std::uint64_t start, const char* format)
        : source_(source), pos_(start), format_(format) {}

    // Where the pixel data starts, once endOfHeader has been called.
    std::uint64_t position() const { return pos_; }

    // The next token, or "" at the end of the data.
    std::string token() {
        skipSpaceAndComments();
        std::string t;
        int c;
        while ((c = peek()) >= 0 && !isSpace(c) && c != '#' && t.size() < 64) {
            t.push_back(static_cast<char>(c));
            ++pos_;
        }
        return t;
    }

    // A decimal number; numbers too large for any image stay distinguishable
    // from real sizes without overflowing.
    unsigned long long number(const char* what) {
        std::string t = token();
        if (t.empty()) throw ImageError(std::string("the header is truncated (no ") + what + ")");
        unsigned long long v = 0;
        for (char c : t) {
            if (c < '0' || c > '9')
                throw ImageError(std::string("the header is corrupt (bad ") + what + " \"" + escapedText(t) + "\")");
            if (v < 1000000000000ULL) v = v * 10 + static_cast<unsigned long long>(c - '0');
        }
        return v;
    }

    // After the last header field comes exactly one whitespace byte.
    void endOfHeader() {
        const int c = peek();
        if (c < 0) throw ImageError("the file is truncated (no pixel data)");
        if (!isSpace(c)) throw ImageError("the header is corrupt (no whitespace before the pixel data)");
        ++pos_;
    }

private:
    static bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

    // The byte at pos_, or -1 at the end of the data.
    int peek() {
        if (pos_ >= kHeaderLimit)
            throw ImageError(std::string("the header is corrupt (it does not end within its first ") +
                             std::to_string(kHeaderLimit) + " bytes; a " + format_ +
                             " header is a few numbers and comments)");
        if (pos_ < bufferStart_ || pos_ >= bufferStart_ + bufferSize_) {
            bufferStart_ = pos_;
            bufferSize_ = source_.readAt(pos_, buffer_, sizeof buffer_);
            if (bufferSize_ == 0) return -1;
        }
        return buffer_[pos_ - bufferStart_];
    }

    void skipSpaceAndComments() {
        int c;
        while ((c = peek()) >= 0) {
            if (isSpace(c)) {
                ++pos_;
            } else if (c == '#') {
                while ((c = peek()) >= 0 && c != '\n' && c != '\r') ++pos_;
            } else {
                break;
            }
        }
    }

    InputSource& source_;
    std::uint64_t pos_;
    const char* format_;
    std::uint8_t buffer_[4096];
    std::uint64_t bufferStart_ = 0;
    std::size_t bufferSize_ = 0;
};

std::string magicOf(InputSource& source) {
    char magic[2];
    const std::size_t n = source.readAt(0, magic, 2);
    return std::string(magic, n);
}

std::string truncatedPixelData(std::uint64_t have, unsigned long long need) {
    return "the file is truncated (" + std::to_string(have) + " of " + std::to_string(need) + " bytes of pixel data)";
}

void requireBytes(std::uint64_t have, unsigned long long need) {
    if (have < need) throw ImageError(truncatedPixelData(have, need));
}

void appendHeader(std::vector<std::uint8_t>& out, const std::string& header) {
    out.insert(out.end(), header.begin(), header.end());
}

// Hands the pixel data over in pieces of whole samples, so that the data
// is never held twice: a stream lets each piece go once it has been read.
class DataReader {
public:
    DataReader(InputSource& source, std::uint64_t start, unsigned long long need)
        : source_(source), start_(start), pos_(start), need_(need) {}

    // The next `n` bytes (at most the buffer's size), or a truncated file.
    const std::uint8_t* next(std::size_t n) {
        const std::size_t got = source_.readAt(pos_, buffer_, n);
        if (got != n) throw ImageError(truncatedPixelData(pos_ - start_ + got, need_));
        pos_ += n;
        source_.release(pos_);
        return buffer_;
    }
    static constexpr std::size_t kPiece = 1 << 16;

private:
    InputSource& source_;
    std::uint64_t start_;
    std::uint64_t pos_;
    unsigned long long need_;
    std::uint8_t buffer_[kPiece];
};

// Sets the image up for its samples. A file's length is known, so a file
// too short for its header's size is refused before anything is taken for
// it. A stream's is not known until it has been read; its image grows a
// row at a time as the data comes (growRows), so that a header that lies
// costs what the stream really held (growSamples).
void prepareImage(Image& image, InputSource& source, std::uint64_t start, unsigned long long width,
                  unsigned long long height, Depth depth, unsigned long long need) {
    if (source.isStream()) {
        startImage(image, width, height, false, depth);
    } else {
        requireBytes(source.size() - start, need);
        allocateImage(image, width, height, false, depth);
    }
}

// Makes samples [0, samples) exist, on a stream, once their data has
// come. Whole rows grow through the library's own growImageRows (and its
// limits); the start of the next row is added by hand, so that a row of an
// image a hundred million pixels wide is not taken before its data is there.
void growSamples(Image& image, InputSource& source, std::size_t samples) {
    if (!source.isStream() || image.rgb.size() >= samples) return;
    const std::size_t rowSamples = static_cast<std::size_t>(image.width) * 3;
    growImageRows(image, static_cast<int>(samples / rowSamples));
    if (image.rgb.size() >= samples) return;
    const std::size_t full = image.pixelCount() * 3;
    if (image.rgb.capacity() < samples) image.rgb.reserve(std::min(full, std::max(samples, image.rgb.capacity() * 2)));
    image.rgb.resize(samples, 0.0f);
}

}  // namespace

Image decodePpm(InputSource& source) {
    const std::string magic = magicOf(source);
    if (magic == "P5" || magic == "P2" || magic == "P1" || magic == "P4") throw ImageError(kGreyscaleReason);
    if (magic == "P3") throw ImageError("ASCII PPM (P3) is not supported; only binary PPM (P6)");
    if (magic == "PF" || magic == "Pf") throw ImageError("it is a PFM file, not a PPM (name it .pfm)");
    if (magic == "P7") throw ImageError("PAM (P7) is not supported; only binary PPM (P6)");
    if (magic != "P6") throw ImageError("it is not a PPM file (no P6 signature)");

    HeaderReader header(source, 2, "PPM");
    unsigned long long width = header.number("width");
    unsigned long long height = header.number("height");
    checkDimensions(width, height);
    unsigned long long maxval = header.number("maxval");
    if (maxval == 0) throw ImageError("the header is corrupt (maxval 0)");
    if (maxval > 65535) throw ImageError("the header is corrupt (maxval " + std::to_string(maxval) + " above 65535)");
    header.endOfHeader();

    const std::uint64_t start = header.position();
    const std::size_t bytesPerSample = maxval < 256 ? 1 : 2;
    const unsigned long long need = width * height * 3 * bytesPerSample;
    Image image;
    prepareImage(image, source, start, width, height, maxval < 256 ? Depth::U8 : Depth::U16, need);
    const unsigned max = static_cast<unsigned>(maxval);
    DataReader data(source, start, need);
    const std::size_t samples = image.pixelCount() * 3;
    const std::size_t perPiece = DataReader::kPiece / bytesPerSample;
    for (std::size_t i = 0; i < samples; i += perPiece) {
        const std::size_t count = std::min(perPiece, samples - i);
        const std::uint8_t* p = data.next(count * bytesPerSample);
        growSamples(image, source, i + count);
        for (float* out = image.rgb.data() + i; out != image.rgb.data() + i + count; ++out) {
            unsigned v = *p++;
            if (bytesPerSample == 2) v = (v << 8) | *p++;
            if (v > max)
                throw ImageError("the file is corrupt (sample " + std::to_string(v) + " above maxval " +
                                 std::to_string(max) + ")");
            if (max == 255) *out = static_cast<float>(v);
            else if (max == 65535) *out = fromWord(static_cast<std::uint16_t>(v));
            else *out = static_cast<float>(static_cast<double>(v) * 255.0 / static_cast<double>(max));
        }
    }
    return image;
}

std::vector<std::uint8_t> encodePpm(const Image& image, Depth depth) {
    const bool wide = depth == Depth::U16;
    std::vector<std::uint8_t> out;
    appendHeader(out, "P6\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n" +
                          (wide ? "65535" : "255") + "\n");
    out.reserve(out.size() + image.rgb.size() * (wide ? 2 : 1));
    for (float v : image.rgb) {
        if (wide) {
            std::uint16_t w = toWord(v);
            out.push_back(static_cast<std::uint8_t>(w >> 8));
            out.push_back(static_cast<std::uint8_t>(w & 0xFF));
        } else {
            out.push_back(toByte(v));
        }
    }
    return out;
}

Image decodePfm(InputSource& source) {
    const std::string magic = magicOf(source);
    if (magic == "Pf") throw ImageError(kGreyscaleReason);
    if (magic == "P6" || magic == "P5") throw ImageError("it is a PPM/PGM file, not a PFM (name it .ppm)");
    if (magic != "PF") throw ImageError("it is not a PFM file (no PF signature)");

    HeaderReader header(source, 2, "PFM");
    unsigned long long width = header.number("width");
    unsigned long long height = header.number("height");
    checkDimensions(width, height);
    std::string scaleText = header.token();
    if (scaleText.empty()) throw ImageError("the header is truncated (no scale)");
    // from_chars reads a '.' decimal point whatever the locale.
    double scale = 0.0;
    auto parsed = std::from_chars(scaleText.data(), scaleText.data() + scaleText.size(), scale);
    if (parsed.ec != std::errc() || parsed.ptr != scaleText.data() + scaleText.size() || !std::isfinite(scale) ||
        scale == 0.0)
        throw ImageError("the header is corrupt (bad scale \"" + escapedText(scaleText) + "\")");
    header.endOfHeader();
    const bool littleEndian = scale < 0.0;

    const std::uint64_t start = header.position();
    const unsigned long long need = width * height * 3 * 4;
    Image image;
    prepareImage(image, source, start, width, height, Depth::Float, need);
    const std::size_t rowSamples = static_cast<std::size_t>(image.width) * 3;
    DataReader data(source, start, need);
    const std::size_t perPiece = DataReader::kPiece / 4;
    // The file's first row is the bottom of the picture. A stream's rows
    // are stored as they come, top down, and turned over at the end: its
    // image only grows at the bottom.
    const bool stream = source.isStream();
    for (int fileRow = 0; fileRow < image.height; ++fileRow) {
        const std::size_t imageRow = static_cast<std::size_t>(stream ? fileRow : image.height - 1 - fileRow);
        for (std::size_t i = 0; i < rowSamples;) {
            const std::size_t count = std::min(perPiece, rowSamples - i);
            const std::uint8_t* p = data.next(count * 4);
            growSamples(image, source, static_cast<std::size_t>(fileRow) * rowSamples + i + count);
            float* out = image.rgb.data() + imageRow * rowSamples + i;
            for (std::size_t k = 0; k < count; ++k, p += 4) {
                std::uint32_t bits = littleEndian ? (std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                                                     std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24)
                                                  : (std::uint32_t(p[3]) | std::uint32_t(p[2]) << 8 |
                                                     std::uint32_t(p[1]) << 16 | std::uint32_t(p[0]) << 24);
                std::memcpy(&out[k], &bits, 4);
            }
            i += count;
        }
    }
    if (stream)
        for (int top = 0, bottom = image.height - 1; top < bottom; ++top, --bottom)
            std::swap_ranges(
                image.rgb.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(top) * rowSamples),
                image.rgb.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(top + 1) * rowSamples),
                image.rgb.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(bottom) * rowSamples));
    return image;
}

std::vector<std::uint8_t> encodePfm(const Image& image) {
    std::vector<std::uint8_t> out;
    // A negative scale marks little-endian samples; they are written so on
    // every host.
    appendHeader(out, "PF\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n-1.0\n");
    out.reserve(out.size() + image.rgb.size() * 4);
    const std::size_t rowSamples = static_cast<std::size_t>(image.width) * 3;
    for (int y = image.height - 1; y >= 0; --y) {
        const float* row = image.rgb.data() + static_cast<std::size_t>(y) * rowSamples;
        for (std::size_t i = 0; i < rowSamples; ++i) {
            std::uint32_t bits;
            std::memcpy(&bits, &row[i], 4);
            for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
        }
    }
    return out;
}

}  // namespace orvanel
