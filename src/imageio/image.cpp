/*
 * Maps names, paths and leading bytes to image formats, tells what each format can store, sizes
 * the pixel buffers and passes decoding and encoding on to the codec of the format. Samples are
 * floats, three per pixel in rgb and one per pixel in alpha when the image has it; packRow turns a
 * row of them into 8-bit or 16-bit file samples. A buffer is either made whole by allocateImage,
 * or begun empty by startImage and extended by growImageRows as rows arrive. Both starts check the
 * dimensions before storing them as int. Lookups that fail return false, while unusable
 * dimensions, depths and formats throw ImageError.
 */
#include "image.h"

#include <cstring>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>

#include "input_file.h"

namespace orvanel {

const char* const kGreyscaleReason =
    "it is a greyscale image; highlight removal needs a colour image (it separates highlights by colour)";

namespace {

std::string lower(const std::string& s) {
    std::string out = s;
    // tolower is undefined for negative values other than EOF, so a char is made unsigned before
    // the call.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

namespace {

// Every name the tool takes for a format, in the order messages list them:
// the one list behind formatFromName and the lists users are shown.
struct FormatNameEntry {
    const char* name;
    Format format;
};
// Names of one format must stay next to each other: listOf spots a repeated format only by
// comparing an entry with the one before it. A name compiled out here is neither recognised nor
// listed.
const FormatNameEntry kFormatNames[] = {
    {"png", Format::Png},   {"jpg", Format::Jpeg}, {"jpeg", Format::Jpeg}, {"tif", Format::Tiff},
    {"tiff", Format::Tiff}, {"ppm", Format::Ppm},  {"pfm", Format::Pfm},
#ifdef ORVANEL_WITH_WEBP
    {"webp", Format::Webp},
#endif
};

// "a, b, c or d", each item as `item` makes it from an entry; formats
// with several names are listed once when `onePerFormat`.
template <typename Item>
std::string listOf(bool onePerFormat, const char* separator, const char* last, Item item) {
    std::vector<std::string> items;
    for (std::size_t i = 0; i < sizeof kFormatNames / sizeof kFormatNames[0]; ++i)
        if (!onePerFormat || i == 0 || kFormatNames[i - 1].format != kFormatNames[i].format)
            items.push_back(item(kFormatNames[i]));
    // The last separator goes before the final item only, and a single item gets none: PNG, JPEG
    // and TIFF with ", " and " or " become "PNG, JPEG or TIFF".
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i == 0 ? "" : i + 1 == items.size() ? last : separator) + items[i];
    return out;
}

}  // namespace

// Ignores case and takes the name without a dot; format is left untouched when nothing matches.
bool formatFromName(const std::string& name, Format& format) {
    const std::string n = lower(name);
    for (const FormatNameEntry& e : kFormatNames)
        if (n == e.name) {
            format = e.format;
            return true;
        }
    return false;
}

std::string formatExtensionList() {
    return listOf(false, " ", " ", [](const FormatNameEntry& e) { return std::string(".") + e.name; });
}

std::string formatNameList() {
    return listOf(false, ", ", " or ", [](const FormatNameEntry& e) { return std::string(e.name); });
}

std::string formatKindList() {
    return listOf(true, ", ", " or ", [](const FormatNameEntry& e) { return std::string(formatName(e.format)); });
}

bool formatFromPath(const std::string& path, Format& format) {
    std::size_t slash = path.find_last_of('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::size_t dot = base.find_last_of('.');
    // Looking only behind the last slash keeps a dot in a folder name from counting, as in
    // "a.b/photo". A dot at the front marks a hidden file, so ".png" has no extension. "photo."
    // passes this test with an empty name, which matches no entry.
    if (dot == std::string::npos || dot == 0) return false;
    return formatFromName(base.substr(dot + 1), format);
}

bool formatFromSignature(const std::uint8_t* data, std::size_t size, Format& format) {
    // The size is compared first, so memcmp does not read past short data. The length is passed in
    // because the TIFF signatures contain a zero byte, at which strlen would stop or fall short.
    auto starts = [&](const char* sig, std::size_t n) { return size >= n && std::memcmp(data, sig, n) == 0; };
    if (starts("\x89PNG\r\n\x1a\n", 8)) format = Format::Png;
    else if (starts("\xff\xd8\xff", 3)) format = Format::Jpeg;
    else if (starts("II*\0", 4) || starts("MM\0*", 4)) format = Format::Tiff;
    // The PNM readers refuse the grey kinds (P5, Pf) with their own reason.
    else if (starts("P6", 2) || starts("P5", 2)) format = Format::Ppm;
    else if (starts("PF", 2) || starts("Pf", 2)) format = Format::Pfm;
#ifdef ORVANEL_WITH_WEBP
    else if (size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0)
        format = Format::Webp;
#endif
    else return false;
    return true;
}

const char* formatName(Format format) {
    switch (format) {
        case Format::Png:
            return "PNG";
        case Format::Jpeg:
            return "JPEG";
        case Format::Tiff:
            return "TIFF";
        case Format::Ppm:
            return "PPM";
        case Format::Pfm:
            return "PFM";
        // Named even in a build without WebP, because the error for an unsupported format uses
        // this name.
        case Format::Webp:
            return "WebP";
    }
    return "?";
}

// These extensions are also names in kFormatNames, so formatFromPath leads from an output named
// with one back to the same format, for WebP only when it is built in.
const char* formatExtension(Format format) {
    switch (format) {
        case Format::Png:
            return ".png";
        case Format::Jpeg:
            return ".jpg";
        case Format::Tiff:
            return ".tif";
        case Format::Ppm:
            return ".ppm";
        case Format::Pfm:
            return ".pfm";
        case Format::Webp:
            return ".webp";
    }
    return "";
}

const char* depthName(Depth depth) {
    switch (depth) {
        case Depth::U8:
            return "8";
        case Depth::U16:
            return "16";
        case Depth::Float:
            return "float";
    }
    return "?";
}

bool formatStoresDepth(Format format, Depth depth) {
    switch (format) {
        case Format::Jpeg:
        case Format::Webp:
            return depth == Depth::U8;
        case Format::Pfm:
            return depth == Depth::Float;
        case Format::Png:
        case Format::Tiff:
        case Format::Ppm:
            return depth != Depth::Float;
    }
    return false;
}

bool formatStoresAlpha(Format format) {
    return format == Format::Png || format == Format::Tiff || format == Format::Webp;
}

// Keeps the input's depth where the format can store it, so nothing is lost without need.
// Otherwise the nearest depth it has is chosen: 16-bit input becomes 8 for JPEG, 8-bit input
// becomes float for PFM, and float input becomes 16 for PNG. The result passes the depth check in
// encodeImage.
Depth defaultOutputDepth(Format format, Depth input) {
    if (formatStoresDepth(format, input)) return input;
    switch (format) {
        case Format::Jpeg:
        case Format::Webp:
            return Depth::U8;
        case Format::Pfm:
            return Depth::Float;
        case Format::Png:
        case Format::Tiff:
        case Format::Ppm:
            return Depth::U16;  // only a float input gets here
    }
    return Depth::U8;
}

void checkFormatHolds(Format format, int width, int height) {
    if (format == Format::Webp && (width > kWebpMaxSide || height > kWebpMaxSide))
        throw ImageError("WebP holds at most " + std::to_string(kWebpMaxSide) + "x" + std::to_string(kWebpMaxSide) +
                         " pixels, and the image is " + std::to_string(width) + "x" + std::to_string(height));
}

void checkDimensions(unsigned long long width, unsigned long long height) {
    if (width == 0 || height == 0)
        throw ImageError("the image has no pixels (" + std::to_string(width) + "x" + std::to_string(height) + ")");
    // Compared by division so that the product itself cannot overflow.
    const unsigned long long limit = static_cast<unsigned long long>(INT_MAX) / 3;
    // The limit is 2147483647 / 3 = 715827882 pixels, so that three samples per pixel still count
    // within an int. At width 30000 the division gives 23860, the greatest height accepted. The
    // zero test above must come first, or this would divide by zero.
    if (width > limit || height > limit / width)
        throw ImageError("the image is too large (" + std::to_string(width) + "x" + std::to_string(height) +
                         "): at most " + std::to_string(limit) + " pixels can be processed");
}

namespace {

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
// Only in the fuzz targets' copy of the readers. A small file can be a
// real picture of a large image (a deflate stream of zeros, a TIFF strip of
// them); the tool takes those up to the core's limit, but the fuzzer has
// only a few hundred megabytes. Beyond this many samples a fuzz input is
// refused.
const std::size_t kFuzzingSampleLimit = std::size_t(4) << 20;

void checkFuzzingLimit(std::size_t pixels, bool alpha) {
    if (pixels * (alpha ? 4 : 3) > kFuzzingSampleLimit)
        throw ImageError("the image is larger than the fuzzing build takes");
}
#else
// Does nothing in an ordinary build, so that the callers need no conditional code of their own.
void checkFuzzingLimit(std::size_t, bool) {}
#endif

}  // namespace

// Reads a TIFF-style block, starting at its byte-order mark, and searches only the first
// directory. Returns 1 to 8, or 0 when the block is malformed, cut short or has no usable
// orientation.
int exifOrientation(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    const bool little = data[0] == 'I' && data[1] == 'I';
    if (!little && !(data[0] == 'M' && data[1] == 'M')) return 0;
    auto u16 = [&](std::size_t at) {
        return little ? static_cast<unsigned>(data[at] | data[at + 1] << 8)
                      : static_cast<unsigned>(data[at] << 8 | data[at + 1]);
    };
    // u16 returns unsigned, so moving a half up by 16 bits cannot overflow a signed int.
    auto u32 = [&](std::size_t at) {
        return little ? static_cast<std::uint32_t>(u16(at) | u16(at + 2) << 16)
                      : static_cast<std::uint32_t>(u16(at) << 16 | u16(at + 2));
    };
    if (u16(2) != 42) return 0;
    const std::uint32_t ifd = u32(4);
    // Leaves room for the two-byte entry count; size is at least 8 here, so the subtraction cannot
    // wrap.
    if (ifd > size - 2) return 0;
    const unsigned entries = u16(ifd);
    for (unsigned e = 0; e < entries; ++e) {
        // Entries are 12 bytes each and follow the count: with the directory at 8, they start at
        // 10, 22, 34 and so on. One that would run past the data ends the search before any of it
        // is read.
        const std::size_t at = ifd + 2 + 12u * e;
        if (at + 12 > size) return 0;
        // Orientation: one SHORT, held in the entry itself.
        if (u16(at) == 274 && u16(at + 2) == 3 && u32(at + 4) == 1) {
            // The value field starts at byte 8 of the entry, and a SHORT fills its first two bytes
            // in either byte order.
            const unsigned v = u16(at + 8);
            return v >= 1 && v <= 8 ? static_cast<int>(v) : 0;
        }
    }
    return 0;
}

std::vector<std::uint8_t> exifWithOrientation(int orientation) {
    // Cut to one byte here because a narrowing conversion inside the braces below would not
    // compile. Orientations 1 to 8 come back unchanged from exifOrientation, which finds the
    // directory at 8, the entry at 10 and the value at 18.
    const std::uint8_t o = static_cast<std::uint8_t>(orientation);
    return {'M',  'M',  0, 42, 0, 0, 0, 8,              // header, directory at 8
            0,    1,                                    // one entry
            0x01, 0x12, 0, 3,  0, 0, 0, 1, 0, o, 0, 0,  // Orientation, SHORT, 1 value
            0,    0,    0, 0};                          // no next directory
}

void allocateImage(Image& image, unsigned long long width, unsigned long long height, bool alpha, Depth depth) {
    // Has to come before the product and the casts below: it bounds both sides and their product,
    // so that none of them overflows.
    checkDimensions(width, height);
    checkFuzzingLimit(static_cast<std::size_t>(width * height), alpha);
    image.width = static_cast<int>(width);
    image.height = static_cast<int>(height);
    image.depth = depth;
    image.hasAlpha = alpha;
    // assign replaces whatever the image held, so a reused Image starts again with zeros
    // throughout.
    image.rgb.assign(image.pixelCount() * 3, 0.0f);
    image.alpha.assign(alpha ? image.pixelCount() : 0, 0.0f);
}

// Records the shape but sets aside no pixels, so a header that claims a huge image costs no pixel
// memory until growImageRows is called for rows.
void startImage(Image& image, unsigned long long width, unsigned long long height, bool alpha, Depth depth) {
    checkDimensions(width, height);
    image.width = static_cast<int>(width);
    image.height = static_cast<int>(height);
    image.depth = depth;
    image.hasAlpha = alpha;
    image.rgb.clear();
    image.alpha.clear();
}

// rows is the total counted from the top, not the number to add, and must not exceed the image's
// height. New samples are zero, and asking for fewer rows than are held changes nothing.
void growImageRows(Image& image, int rows) {
    const std::size_t pixels = static_cast<std::size_t>(rows) * static_cast<std::size_t>(image.width);
    // The size of rgb stands for alpha as well, so the two have to grow together.
    if (image.rgb.size() >= pixels * 3) return;
    checkFuzzingLimit(pixels, image.hasAlpha);
    // Doubling keeps the copies few; never beyond the image's own size, so
    // that a complete image holds no more address space than it needs.
    auto grow = [](std::vector<float>& v, std::size_t need, std::size_t full) {
        // With capacity 3000, need 3300 and full 10000, this reserves 6000; a later need of 6300
        // would double to 12000 and is held to 10000. Taking the larger of need and the doubled
        // capacity covers an empty vector and a jump of many rows.
        if (v.capacity() < need) v.reserve(std::min(full, std::max(need, v.capacity() * 2)));
        v.resize(need, 0.0f);
    };
    grow(image.rgb, pixels * 3, image.pixelCount() * 3);
    if (image.hasAlpha) grow(image.alpha, pixels, image.pixelCount());
}

// The core's rules, so that the files and the front ends' integer results
// are the same numbers.
std::uint8_t toByte(float v) { return zByteFromGrid(v); }

std::uint16_t toWord(float v) { return zWordFromGrid(v); }

// Writes one row, interleaved, with alpha as the fourth channel if there is one. out must have
// room for width times channels bytes, or twice that for U16. Any depth other than U16 is packed
// as bytes.
void packRow(const Image& image, int y, Depth depth, WordOrder order, std::uint8_t* out) {
    const bool wide = depth == Depth::U16;
    const int channels = image.hasAlpha ? 4 : 3;
    for (int x = 0; x < image.width; ++x) {
        const std::size_t px = static_cast<std::size_t>(y) * image.width + x;
        for (int c = 0; c < channels; ++c) {
            const float v = c < 3 ? image.rgb[px * 3 + c] : image.alpha[px];
            // Counts samples, not bytes: in an RGBA row, x = 1 and c = 3 give sample 7, which is
            // byte 7 at 8 bits but bytes 14 and 15 at 16 bits.
            const std::size_t i = static_cast<std::size_t>(x) * channels + c;
            if (!wide) {
                out[i] = toByte(v);
            } else if (order == WordOrder::BigEndian) {
                const std::uint16_t w = toWord(v);
                out[2 * i] = static_cast<std::uint8_t>(w >> 8);
                out[2 * i + 1] = static_cast<std::uint8_t>(w & 0xFF);
            } else {
                const std::uint16_t w = toWord(v);
                // Keeps the machine's own byte order; memcpy is used because out need not be
                // aligned for 16-bit access.
                std::memcpy(out + 2 * i, &w, 2);
            }
        }
    }
}

Image decodeImage(Format format, const std::uint8_t* data, std::size_t size) {
    // Wrapped as a source so that bytes in memory take the same path, empty check included, as
    // other input.
    MemorySource source(data, size);
    return decodeImage(format, source);
}

Image decodeImage(Format format, InputSource& source) {
    // Asked by reading, not by size(): a stream learns its size only by
    // being read to its end.
    std::uint8_t first;
    if (source.readAt(0, &first, 1) == 0) throw ImageError("the file is empty");
    switch (format) {
        case Format::Png:
            return decodePng(source);
        case Format::Jpeg:
            return decodeJpeg(source);
        case Format::Tiff:
            return decodeTiff(source);
        case Format::Ppm:
            return decodePpm(source);
        case Format::Pfm:
            return decodePfm(source);
        case Format::Webp:
#ifdef ORVANEL_WITH_WEBP
            return decodeWebp(source);
#else
            // Leaves the switch for the throw below, which names the format this build lacks.
            break;
#endif
    }
    throw ImageError(std::string("this build reads and writes no ") + formatName(format));
}

std::vector<std::uint8_t> encodeImage(Format format, const Image& image, Depth depth, int quality,
                                      std::vector<std::string>* warnings) {
    // A depth the format lacks is refused, not converted. Past this point JPEG and WebP can only
    // mean 8 bits and PFM only float, which is why their encoders are not given the depth.
    if (!formatStoresDepth(format, depth))
        throw ImageError(std::string(formatName(format)) + " cannot store depth " + depthName(depth));
    switch (format) {
        case Format::Png:
            return encodePng(image, depth);
        case Format::Jpeg:
            // Only JPEG has its missing quality replaced here; encodeWebp receives
            // kQualityNotGiven as it is.
            return encodeJpeg(image, quality == kQualityNotGiven ? kDefaultJpegQuality : quality, warnings);
        case Format::Tiff:
            return encodeTiff(image, depth);
        case Format::Ppm:
            return encodePpm(image, depth);
        case Format::Pfm:
            return encodePfm(image);
        case Format::Webp:
#ifdef ORVANEL_WITH_WEBP
            checkFormatHolds(format, image.width, image.height);
            return encodeWebp(image, quality);
#else
            break;
#endif
    }
    throw ImageError(std::string("this build reads and writes no ") + formatName(format));
}

}  // namespace orvanel
