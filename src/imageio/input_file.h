#ifndef ORVANEL_IMAGEIO_INPUT_FILE_H
#define ORVANEL_IMAGEIO_INPUT_FILE_H

// Where the readers take an image's bytes from. Every format has one
// decoder, and it reads through an InputSource: bytes in memory (the fuzz
// targets, the tests, decodeImage(format, data, size)) or an open file read
// on demand. Reading a file on demand means that its signature and header
// are checked before anything else is read, and that a file whose header
// lies costs what the decoder really reads of it, not the file's size.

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
    // The number of bytes the source holds.
    virtual std::uint64_t size() const noexcept = 0;
    // Why a read fell short of the data's end; empty when none did.
    const std::string& failure() const noexcept { return failure_; }

protected:
    std::string failure_;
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

}  // namespace orvanel

#endif
