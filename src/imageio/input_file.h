#ifndef ORVANEL_IMAGEIO_INPUT_FILE_H
#define ORVANEL_IMAGEIO_INPUT_FILE_H

// Where the readers take an image's bytes from. Every format has one
// decoder, and it reads through an InputSource: bytes in memory (the fuzz
// targets, the tests, decodeImage(format, data, size)), an open file read
// on demand, or a stream (standard input, a FIFO, a character device) read
// as it comes. Reading on demand means that a signature and a header are
// checked before anything else is read, and that data whose header lies
// costs what the decoder really reads of it, not the data's size.

#include <cstddef>
#include <cstdint>
#include <string>

#include "image.h"

namespace orvanel {

class InputSource {
public:
    virtual ~InputSource() = default;
    // Copies up to `n` bytes from `offset` into `out` and returns how many.
    // Fewer than `n` only at the end of the data, or when reading failed
    // (then failure() says why). Never throws: decoders call it from
    // inside C libraries.
    virtual std::size_t readAt(std::uint64_t offset, void* out, std::size_t n) noexcept = 0;
    // The number of bytes the source holds. A stream learns it only by
    // reading to its end, which this then does, holding all of it.
    virtual std::uint64_t size() const noexcept = 0;
    // True for a stream: a reader that can do without size() (the PPM and
    // PFM readers) takes the data as it comes instead, so that the stream
    // is never held whole.
    virtual bool isStream() const noexcept { return false; }
    // The reader will not ask for bytes before `offset` again; a stream lets
    // them go.
    virtual void release(std::uint64_t offset) noexcept { (void)offset; }
    // Why a read fell short of the data's end; empty when none did.
    const std::string& failure() const noexcept { return failure_; }

protected:
    // Mutable: a stream may fail while size() reads it to its end.
    mutable std::string failure_;
};

class MemorySource : public InputSource {
public:
    MemorySource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::size_t readAt(std::uint64_t offset, void* out, std::size_t n) noexcept override;
    std::uint64_t size() const noexcept override { return size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

// What a stream is, for its messages: "standard input is empty", "it is a
// FIFO, and nothing was written to it".
enum class StreamKind { StandardInput, Fifo, Device };

// The image on the open stream `fd`, read once from where it stands. When
// `detect` is set, its format is the one its first bytes (its signature)
// tell, stored in `format`; otherwise `format` is the format to read. The
// first bytes decide before anything more is read: an empty stream, one
// with no known signature, or one without the signature of the given
// format is refused at once. PPM and PFM are then decoded as the data
// comes, holding a piece at a time; the other formats need the whole
// stream (their readers check the data's length) and hold it all. A read
// that fails throws FileError naming `name` ("-" for standard input); bad
// data throws ImageError. The descriptor stays open.
Image readImageStream(int fd, StreamKind kind, const std::string& name, Format& format, bool detect);

// Standard input as the tool's "-": its format from its signature.
Image readStandardInputImage(Format& format);

// Whether `path` names a FIFO or a character device (`<(cmd)`,
// /dev/stdin on a pipe, a named pipe): what the tool reads as a stream,
// taking the format from its signature when the name gives none.
bool isStreamInput(const std::string& path);

// The image at `path` as the tool takes an input. A regular file is read
// on demand in `format`; a FIFO or a character device is opened without
// waiting for a writer (a FIFO nobody writes to is then an empty input,
// refused at once) and read as a stream, in `format` when `formatKnown`,
// else in the one its signature tells (stored in `format`). A folder, a
// socket, a block device or anything else is refused naming the path.
Image readImageInput(const std::string& path, Format& format, bool formatKnown);

}  // namespace orvanel

#endif
