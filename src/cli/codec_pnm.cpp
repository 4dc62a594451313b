// Binary PPM (P6) and colour PFM (PF), written by hand: both are a short
// text header followed by raw samples.
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "image.h"

namespace orvanel {

namespace {

// Reads the whitespace- and comment-separated tokens of a netpbm header.
class HeaderReader {
public:
    // Only borrows the bytes, so they must outlive the reader. The decoders pass the data from
    // just after the two-byte magic.
    HeaderReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    // Counted from the pointer given to the constructor, so a decoder adds 2 for the magic to get
    // an offset into the file.
    std::size_t position() const { return pos_; }

    // The next token, or "" at the end of the data.
    std::string token() {
        skipSpaceAndComments();
        std::string t;
        // A '#' ends a token as whitespace does, so "640#note" gives 640 and the comment is
        // skipped by the next call. The 64-character cap keeps binary junk from growing into a
        // huge string, which the error messages would then quote.
        while (pos_ < size_ && !isSpace(data_[pos_]) && data_[pos_] != '#' && t.size() < 64)
            t.push_back(static_cast<char>(data_[pos_++]));
        return t;
    }

    // A decimal number; numbers too large for any image stay distinguishable
    // from real sizes without overflowing.
    unsigned long long number(const char* what) {
        std::string t = token();
        if (t.empty()) throw ImageError(std::string("the header is truncated (no ") + what + ")");
        unsigned long long v = 0;
        for (char c : t) {
            if (c < '0' || c > '9') throw ImageError(std::string("the header is corrupt (bad ") + what + " \"" + t + "\")");
            // Digits stop being added once v reaches 10^12, so v stays below 10^13 and cannot
            // wrap. Twenty nines, for example, come out as 9999999999999, while the remaining
            // characters are still checked to be digits.
            if (v < 1000000000000ULL) v = v * 10 + static_cast<unsigned long long>(c - '0');
        }
        return v;
    }

    // After the last header field comes exactly one whitespace byte.
    void endOfHeader() {
        // Whitespace is not skipped in a run here, because a first sample byte may itself equal a
        // space or a newline (0x20 or 0x0A) and would be lost as if it were header.
        if (pos_ >= size_) throw ImageError("the file is truncated (no pixel data)");
        if (!isSpace(data_[pos_])) throw ImageError("the header is corrupt (no whitespace before the pixel data)");
        ++pos_;
    }

private:
    static bool isSpace(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

    void skipSpaceAndComments() {
        while (pos_ < size_) {
            if (isSpace(data_[pos_])) {
                ++pos_;
            } else if (data_[pos_] == '#') {
                while (pos_ < size_ && data_[pos_] != '\n' && data_[pos_] != '\r') ++pos_;
            } else {
                break;
            }
        }
    }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

std::string magicOf(const std::uint8_t* data, std::size_t size) {
    // Input shorter than two bytes gives a string that matches no two-letter magic, so the
    // decoders refuse it before they compute size - 2, which would wrap.
    if (size < 2) return std::string(reinterpret_cast<const char*>(data), size);
    return std::string(reinterpret_cast<const char*>(data), 2);
}

// Only a shortage is an error; bytes beyond the needed count are ignored.
void requireBytes(std::size_t have, unsigned long long need) {
    if (have < need)
        throw ImageError("the file is truncated (" + std::to_string(have) + " of " + std::to_string(need) +
                         " bytes of pixel data)");
}

void appendHeader(std::vector<std::uint8_t>& out, const std::string& header) {
    out.insert(out.end(), header.begin(), header.end());
}

}  // namespace

// The checks go from the magic to the header fields to the byte count, and the image is allocated
// only after all of them, so a short file with a large claimed size is refused before memory is
// taken for it.
Image decodePpm(const std::uint8_t* data, std::size_t size) {
    const std::string magic = magicOf(data, size);
    if (magic == "P5" || magic == "P2" || magic == "P1" || magic == "P4") throw ImageError(kGreyscaleReason);
    if (magic == "P3") throw ImageError("ASCII PPM (P3) is not supported; only binary PPM (P6)");
    if (magic == "PF" || magic == "Pf") throw ImageError("it is a PFM file, not a PPM (name it .pfm)");
    if (magic == "P7") throw ImageError("PAM (P7) is not supported; only binary PPM (P6)");
    if (magic != "P6") throw ImageError("it is not a PPM file (no P6 signature)");

    HeaderReader header(data + 2, size - 2);
    unsigned long long width = header.number("width");
    unsigned long long height = header.number("height");
    // Must come before the byte count below: number can return values near 10^13, and the product
    // of two such values would wrap 64 bits.
    checkDimensions(width, height);
    unsigned long long maxval = header.number("maxval");
    if (maxval == 0) throw ImageError("the header is corrupt (maxval 0)");
    if (maxval > 65535) throw ImageError("the header is corrupt (maxval " + std::to_string(maxval) + " above 65535)");
    header.endOfHeader();

    const std::size_t start = 2 + header.position();
    // Samples take one byte up to maxval 255 and two from 256, so a 2x2 picture needs 12 bytes of
    // pixel data at 255 and 24 at 256.
    const unsigned long long bytesPerSample = maxval < 256 ? 1 : 2;
    requireBytes(size - start, width * height * 3 * bytesPerSample);

    Image image;
    allocateImage(image, width, height, false, maxval < 256 ? Depth::U8 : Depth::U16);
    const std::uint8_t* p = data + start;
    const unsigned max = static_cast<unsigned>(maxval);
    for (float& out : image.rgb) {
        unsigned v = *p++;
        // Two-byte samples come high byte first: 0x01 0x02 is 258.
        if (bytesPerSample == 2) v = (v << 8) | *p++;
        if (v > max)
            throw ImageError("the file is corrupt (sample " + std::to_string(v) + " above maxval " +
                             std::to_string(max) + ")");
        // Other maxvals are stretched to the 0 to 255 scale, in double before the rounding to
        // float. With maxval 1023, sample 1023 becomes 255 and 512 becomes about 127.62.
        if (max == 255) out = static_cast<float>(v);
        else if (max == 65535) out = fromWord(static_cast<std::uint16_t>(v));
        else out = static_cast<float>(static_cast<double>(v) * 255.0 / static_cast<double>(max));
    }
    return image;
}

// Any depth other than U16 is written as 8-bit samples with maxval 255.
std::vector<std::uint8_t> encodePpm(const Image& image, Depth depth) {
    const bool wide = depth == Depth::U16;
    std::vector<std::uint8_t> out;
    appendHeader(out, "P6\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n" +
                          (wide ? "65535" : "255") + "\n");
    out.reserve(out.size() + image.rgb.size() * (wide ? 2 : 1));
    for (float v : image.rgb) {
        if (wide) {
            std::uint16_t w = toWord(v);
            // High byte first, the order decodePpm reads: 258 is written as 1, 2.
            out.push_back(static_cast<std::uint8_t>(w >> 8));
            out.push_back(static_cast<std::uint8_t>(w & 0xFF));
        } else {
            out.push_back(toByte(v));
        }
    }
    return out;
}

Image decodePfm(const std::uint8_t* data, std::size_t size) {
    const std::string magic = magicOf(data, size);
    if (magic == "Pf") throw ImageError(kGreyscaleReason);
    if (magic == "P6" || magic == "P5") throw ImageError("it is a PPM/PGM file, not a PFM (name it .ppm)");
    if (magic != "PF") throw ImageError("it is not a PFM file (no PF signature)");

    HeaderReader header(data + 2, size - 2);
    unsigned long long width = header.number("width");
    unsigned long long height = header.number("height");
    checkDimensions(width, height);
    std::string scaleText = header.token();
    if (scaleText.empty()) throw ImageError("the header is truncated (no scale)");
    // from_chars reads a '.' decimal point whatever the locale.
    double scale = 0.0;
    auto parsed = std::from_chars(scaleText.data(), scaleText.data() + scaleText.size(), scale);
    // The whole token must be a number, so "1.0x" is refused. from_chars also accepts "inf" and
    // "nan", hence the isfinite test, and a zero of either sign is refused.
    if (parsed.ec != std::errc() || parsed.ptr != scaleText.data() + scaleText.size() || !std::isfinite(scale) ||
        scale == 0.0)
        throw ImageError("the header is corrupt (bad scale \"" + scaleText + "\")");
    header.endOfHeader();
    // Only the sign of the scale is used, to choose the byte order; its magnitude is not applied
    // to the samples.
    const bool littleEndian = scale < 0.0;

    const std::size_t start = 2 + header.position();
    requireBytes(size - start, width * height * 3 * 4);

    Image image;
    allocateImage(image, width, height, false, Depth::Float);
    const std::size_t rowSamples = static_cast<std::size_t>(image.width) * 3;
    const std::uint8_t* p = data + start;
    // The file's first row is the bottom of the picture.
    for (int fileRow = 0; fileRow < image.height; ++fileRow) {
        // With height 3, file row 0 lands in image row 2 and file row 2 in image row 0.
        float* row = image.rgb.data() + static_cast<std::size_t>(image.height - 1 - fileRow) * rowSamples;
        for (std::size_t i = 0; i < rowSamples; ++i, p += 4) {
            // Building the word with shifts gives the same value whatever the host's byte order.
            std::uint32_t bits = littleEndian ? (std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                                                 std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24)
                                              : (std::uint32_t(p[3]) | std::uint32_t(p[2]) << 8 |
                                                 std::uint32_t(p[1]) << 16 | std::uint32_t(p[0]) << 24);
            // Copies the bit pattern rather than converting the integer's value, and without the
            // aliasing trouble of a pointer cast.
            std::memcpy(&row[i], &bits, 4);
        }
    }
    return image;
}

// Samples are written with their float bits unchanged, neither rounded nor clamped.
std::vector<std::uint8_t> encodePfm(const Image& image) {
    std::vector<std::uint8_t> out;
    // A negative scale marks little-endian samples; they are written so on
    // every host.
    appendHeader(out, "PF\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n-1.0\n");
    out.reserve(out.size() + image.rgb.size() * 4);
    const std::size_t rowSamples = static_cast<std::size_t>(image.width) * 3;
    // Bottom row first, mirroring the flip in decodePfm, so a picture written and read back keeps
    // its orientation.
    for (int y = image.height - 1; y >= 0; --y) {
        const float* row = image.rgb.data() + static_cast<std::size_t>(y) * rowSamples;
        for (std::size_t i = 0; i < rowSamples; ++i) {
            std::uint32_t bits;
            std::memcpy(&bits, &row[i], 4);
            // Lowest byte first, to match the negative scale: 1.0 has the bits 0x3F800000 and is
            // written as 00 00 80 3F.
            for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
        }
    }
    return out;
}

}  // namespace orvanel
