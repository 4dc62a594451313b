#ifndef ORVANEL_IMAGEIO_IMAGE_H
#define ORVANEL_IMAGEIO_IMAGE_H

// The image library's picture of an image file: colour samples on the
// core's 0-255 scale, an optional alpha channel carried beside them, and
// the sample depth the file stored, so that an output can follow it.
//
// Every file format lives in this library (one codec_*.cpp per format);
// the core only ever sees a zGrid of floats.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "zImageView.h"  // the 16-bit rule in, and the rounding out

namespace orvanel {

enum class Format { Png, Jpeg, Tiff, Ppm, Pfm, Webp };

// Depth of the stored samples: 8-bit, 16-bit integers, or 32-bit floats.
enum class Depth { U8, U16, Float };

struct Image {
    int width = 0;
    int height = 0;
    Depth depth = Depth::U8;
    bool hasAlpha = false;
    // TIFF distinguishes premultiplied from straight alpha; a TIFF written
    // from this image says the same as the one it was read from.
    bool alphaAssociated = false;
    std::vector<float> rgb;    // width*height*3, top row first, 0-255 scale
    std::vector<float> alpha;  // width*height when hasAlpha, same scale
    // How the pixels are to be shown, carried to every output format that
    // can hold it so that the result displays with the input's colours and
    // the same way up: the ICC colour profile (empty: the file has none) and
    // the EXIF/TIFF orientation, 1-8 (0: the file gives none). The pixels
    // themselves are processed as stored.
    std::vector<std::uint8_t> icc;
    int orientation = 0;
    // What a reader read past or left out while the pixels themselves are
    // intact (a damaged colour profile dropped, later pages of a multi-page
    // file not read): one sentence each, for the front end to show as a
    // warning against the file. Empty when nothing was left out.
    std::vector<std::string> warnings;

    std::size_t pixelCount() const { return static_cast<std::size_t>(width) * static_cast<std::size_t>(height); }
};

// A file that cannot be read or written as an image. The message is the
// reason alone; the caller names the file.
class ImageError : public std::runtime_error {
public:
    explicit ImageError(const std::string& reason) : std::runtime_error(reason) {}
};

// Format from a path's extension (case-insensitive); false when unknown.
bool formatFromPath(const std::string& path, Format& format);
// Format from a name given on the command line: png, jpg, jpeg, tif, tiff,
// ppm, pfm, webp (case-insensitive). Only the formats this build reads and
// writes are known: WebP is left out of a build made without libwebp.
bool formatFromName(const std::string& name, Format& format);
// The formats known to formatFromName, for messages and help texts, from
// the same one list: ".png .jpg .jpeg .tif .tiff .ppm .pfm .webp"
// (extensions), "png, jpg, jpeg, tif, tiff, ppm, pfm or webp" (names), and
// "PNG, JPEG, TIFF, PPM, PFM or WebP" (formats).
std::string formatExtensionList();
std::string formatNameList();
std::string formatKindList();
// Format from a file's first bytes (its signature), for data that comes
// without a name (standard input); false when none matches.
bool formatFromSignature(const std::uint8_t* data, std::size_t size, Format& format);
const char* formatName(Format format);       // "PNG", "JPEG", ..., "WebP"
const char* formatExtension(Format format);  // ".png", ".jpg", ...
const char* depthName(Depth depth);          // "8", "16", "float"

bool formatStoresDepth(Format format, Depth depth);
bool formatStoresAlpha(Format format);
// The depth written when none is asked for: the input's, or the nearest the
// format can hold (JPEG, WebP: 8; PNG, TIFF, PPM from float: 16; PFM: float).
Depth defaultOutputDepth(Format format, Depth input);

// Refuses (with the reason) an image too large for the format to hold:
// WebP's sides are at most kWebpMaxSide. Called before the work, so that
// an output that cannot be written is known before the removal starts.
constexpr int kWebpMaxSide = 16383;
void checkFormatHolds(Format format, int width, int height);

// Refuses sizes the core cannot index: it counts pixels, and samples
// (three per pixel), in a signed 32-bit int. Readers call it on the header's
// numbers before allocating anything for the pixels.
void checkDimensions(unsigned long long width, unsigned long long height);

// The orientation (1-8) that an EXIF block (the TIFF structure that
// follows "Exif\0\0") gives in its first directory; 0 when it gives none
// or the block is not one.
int exifOrientation(const std::uint8_t* data, std::size_t size);
// The smallest EXIF block that says `orientation` (1-8): a big-endian TIFF
// header and one directory with the Orientation tag (274) alone.
std::vector<std::uint8_t> exifWithOrientation(int orientation);

// Sample conversions, shared by every codec so that all formats agree.
// A 16-bit sample on the 0-255 scale: the core's 16-bit rule, v / 257 in
// single precision (zWordSample, zImageView.h), which every front end uses.
inline float fromWord(std::uint16_t v) { return zWordSample(v); }
// Round to nearest (halves away from zero), clamp to 0-255; NaN and
// infinities give 0: the core's zByteFromGrid.
std::uint8_t toByte(float v);
// round(v * 257), clamped to 0-65535; NaN and infinities give 0: the
// core's zWordFromGrid.
std::uint16_t toWord(float v);

// Row y of an image as interleaved samples, RGB or RGBA as the image has
// alpha: bytes for Depth::U8, else 16-bit words in the order asked for.
// Shared by the PNG and TIFF writers, so that they round and clamp alike.
enum class WordOrder { BigEndian, Host };
void packRow(const Image& image, int y, Depth depth, WordOrder order, std::uint8_t* out);

class InputSource;  // input_file.h

// The image in the file at `path`, read in the given format, as the
// decoder needs it (input_file.cpp; a FIFO or a character device is read
// as a stream, see readImageInput). A missing or unreadable file, a folder,
// a socket or a block device, or a read that fails, throws FileError
// (file_io.h) naming the path; a file that is not a good image of the
// format throws ImageError with the reason.
Image readImageFile(const std::string& path, Format format);
// The image in `data`; the same decoder as for a file.
Image decodeImage(Format format, const std::uint8_t* data, std::size_t size);
Image decodeImage(Format format, InputSource& source);
// `depth` must be one the format stores (formatStoresDepth). `quality`
// is the one the user gave (1-100) or kQualityNotGiven: JPEG is written at
// it (kDefaultJpegQuality when not given) without chroma subsampling; WebP
// is written lossless when it is not given and lossy at it when it is.
// What the output format cannot carry and is left out (a colour profile
// too large for it) is added to `warnings`, a sentence each, when it is
// given.
constexpr int kDefaultJpegQuality = 95;
constexpr int kQualityNotGiven = 0;
std::vector<std::uint8_t> encodeImage(Format format, const Image& image, Depth depth, int quality = kQualityNotGiven,
                                      std::vector<std::string>* warnings = nullptr);

// The codecs, one per format. A decoder reads only what it needs of the
// source, as it needs it.
Image decodePng(InputSource& source);
Image decodeJpeg(InputSource& source);
Image decodeTiff(InputSource& source);
Image decodePpm(InputSource& source);
Image decodePfm(InputSource& source);
// WebP: the still image, or an animation's first frame on its canvas (with
// a warning that the others are left out); always 8-bit.
Image decodeWebp(InputSource& source);
std::vector<std::uint8_t> encodePng(const Image& image, Depth depth);
std::vector<std::uint8_t> encodeJpeg(const Image& image, int quality = kDefaultJpegQuality,
                                     std::vector<std::string>* warnings = nullptr);
std::vector<std::uint8_t> encodeTiff(const Image& image, Depth depth);
std::vector<std::uint8_t> encodePpm(const Image& image, Depth depth);
std::vector<std::uint8_t> encodePfm(const Image& image);
// 8-bit samples (toByte); lossless when `quality` is kQualityNotGiven.
std::vector<std::uint8_t> encodeWebp(const Image& image, int quality = kQualityNotGiven);

// The reason given for every greyscale input.
extern const char* const kGreyscaleReason;

// Allocates an image's sample storage after checking its size.
void allocateImage(Image& image, unsigned long long width, unsigned long long height, bool alpha, Depth depth);

// For readers whose pixel data can be far smaller than the image (any
// compressed format): checks the size and sets the image up with no
// samples yet; growImageRows then makes room for rows as they are decoded.
// A file that only claims a huge size thus fails when its data runs out,
// having taken memory for the rows it really held, instead of taking
// gigabytes for a picture that is not there.
void startImage(Image& image, unsigned long long width, unsigned long long height, bool alpha, Depth depth);
// Makes rows [0, rows) of a started image exist (zero until written).
void growImageRows(Image& image, int rows);

}  // namespace orvanel

#endif
