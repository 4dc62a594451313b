#include "input_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "file_io.h"

namespace orvanel {

std::size_t MemorySource::readAt(std::uint64_t offset, void* out, std::size_t n) noexcept {
    if (offset >= size_) return 0;
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
    std::memcpy(out, data_ + offset, count);
    return count;
}

namespace {

// A regular file read with pread, as the decoder asks. The file is never
// mapped: a mapped file that is truncated meanwhile kills the process with
// SIGBUS, where a read merely comes back short. The caller keeps the
// descriptor.
class FileSource : public InputSource {
public:
    FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

    std::size_t readAt(std::uint64_t offset, void* out, std::size_t n) noexcept override {
        std::size_t done = 0;
        while (done < n && offset + done < size_) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, size_ - offset - done));
            const ssize_t got = ::pread(fd_, static_cast<char*>(out) + done, want, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                if (failure_.empty()) failure_ = std::strerror(errno);
                break;
            }
            if (got == 0) break;  // the file has shrunk since it was opened
            done += static_cast<std::size_t>(got);
        }
        return done;
    }
    std::uint64_t size() const noexcept override { return size_; }

private:
    int fd_;
    std::uint64_t size_;
};

// A stream (standard input, a FIFO, a character device), read once and in
// order, as far as the decoder has asked. What has been read is held in
// pieces of a megabyte: no piece is ever copied as the data grows, so
// holding a stream whole costs its size, and the pieces before what a
// reader has released are let go.
class StreamSource : public InputSource {
public:
    explicit StreamSource(int fd) : fd_(fd) {}

    std::size_t readAt(std::uint64_t offset, void* out, std::size_t n) noexcept override {
        if (n == 0) return 0;
        fill(offset + n < offset ? UINT64_MAX : offset + n);
        std::size_t done = 0;
        while (done < n && offset + done < held_) {
            const std::uint64_t at = offset + done;
            const std::size_t piece = static_cast<std::size_t>(at / kPiece),
                              within = static_cast<std::size_t>(at % kPiece);
            if (!pieces_[piece]) {
                if (failure_.empty()) failure_ = "the data was asked for again after it had been let go";
                break;
            }
            const std::size_t count =
                static_cast<std::size_t>(std::min<std::uint64_t>({n - done, kPiece - within, held_ - at}));
            std::memcpy(static_cast<char*>(out) + done, pieces_[piece].get() + within, count);
            done += count;
        }
        return done;
    }
    std::uint64_t size() const noexcept override {
        fill(UINT64_MAX);
        return held_;
    }
    bool isStream() const noexcept override { return true; }
    void release(std::uint64_t offset) noexcept override {
        for (std::size_t i = released_; i < offset / kPiece && i < pieces_.size(); ++i) pieces_[i].reset();
        released_ = std::max<std::size_t>(released_, static_cast<std::size_t>(offset / kPiece));
    }
    bool outOfMemory() const { return outOfMemory_; }

private:
    static constexpr std::size_t kPiece = std::size_t(1) << 20;

    // Reads on until `upTo` bytes are held or the stream has ended.
    void fill(std::uint64_t upTo) const noexcept {
        while (!ended_ && held_ < upTo) {
            const std::size_t within = static_cast<std::size_t>(held_ % kPiece);
            if (within == 0) {
                try {
                    pieces_.emplace_back(new std::uint8_t[kPiece]);
                } catch (const std::bad_alloc&) {
                    outOfMemory_ = true;
                    failure_ = "out of memory";
                    ended_ = true;
                    return;
                }
            }
            const ssize_t got = ::read(fd_, pieces_.back().get() + within, kPiece - within);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // A descriptor left non-blocking by whoever handed it over:
                // wait for the data as a blocking read would.
                struct pollfd p = {fd_, POLLIN, 0};
                ::poll(&p, 1, -1);
                continue;
            }
            if (got < 0) {
                if (failure_.empty()) failure_ = std::strerror(errno);
                ended_ = true;
                return;
            }
            if (got == 0) ended_ = true;
            held_ += static_cast<std::uint64_t>(got);
        }
    }

    int fd_;
    mutable std::vector<std::unique_ptr<std::uint8_t[]>> pieces_;
    mutable std::uint64_t held_ = 0;
    mutable bool ended_ = false;
    mutable bool outOfMemory_ = false;
    std::size_t released_ = 0;
};

// Subjects for a stream's messages.
const char* subjectOf(StreamKind kind) {
    switch (kind) {
        case StreamKind::StandardInput:
            return "standard input";
        case StreamKind::Fifo:
            return "the FIFO";
        case StreamKind::Device:
            return "the device";
    }
    return "the stream";
}

std::string emptyStream(StreamKind kind) {
    switch (kind) {
        case StreamKind::StandardInput:
            return "standard input is empty";
        case StreamKind::Fifo:
            return "it is a FIFO, and nothing was written to it (no program had it open for writing)";
        case StreamKind::Device:
            return "it is a device, and it gave no data";
    }
    return "it is empty";
}

// A read failure of a source is the file's fault, not its contents'.
[[noreturn]] void readFailed(const std::string& name, const std::string& failure, bool standardInput) {
    if (standardInput) throw FileError(name, "cannot read standard input: " + failure);
    throw FileError(name, "cannot read: " + failure);
}

// What kind of file `st` is, as an input: empty when it can be read (a
// regular file, a FIFO, a character device), else why not.
std::string refusedKind(const struct stat& st) {
    if (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) return "";
    if (S_ISDIR(st.st_mode)) return "it is a directory, not an image file";
    if (S_ISSOCK(st.st_mode)) return "it is a socket, not an image file";
    if (S_ISBLK(st.st_mode)) return "it is a block device, not an image file";
    return "it is not a regular file";
}

}  // namespace

Image readImageStream(int fd, StreamKind kind, const std::string& name, Format& format, bool detect) {
    StreamSource source(fd);
    try {
        std::uint8_t head[16];  // the longest signature, WebP's, is 12 bytes
        const std::size_t got = source.readAt(0, head, sizeof head);
        if (got == 0 && source.failure().empty()) throw ImageError(emptyStream(kind));
        if (got > 0 && detect && !formatFromSignature(head, got, format))
            throw ImageError(std::string(subjectOf(kind)) + " holds no " + formatKindList() +
                             " image (no known signature)");
        if (got > 0) return decodeImage(format, source);
    } catch (const ImageError&) {
        if (source.outOfMemory()) throw std::bad_alloc();
        if (!source.failure().empty()) readFailed(name, source.failure(), kind == StreamKind::StandardInput);
        throw;
    }
    if (source.outOfMemory()) throw std::bad_alloc();
    readFailed(name, source.failure(), kind == StreamKind::StandardInput);
}

Image readStandardInputImage(Format& format) {
    return readImageStream(0, StreamKind::StandardInput, "-", format, true);
}

bool isStreamInput(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode));
}

Image readImageInput(const std::string& path, Format& format, bool formatKnown) {
    // The kind is checked before the file is opened, so that a block device
    // or a socket is never opened at all; and again on what was opened, in
    // case the name changed hands in between.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw FileError(path, std::string("cannot open: ") + std::strerror(errno));
    std::string refused = refusedKind(st);
    if (!refused.empty()) throw FileError(path, refused);
    // Without O_NONBLOCK, opening a FIFO waits until a program opens it for
    // writing, which may be never. A FIFO with no writer then reads as
    // empty. O_NOCTTY: a terminal given as input never becomes this
    // process's controlling terminal.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) throw FileError(path, std::string("cannot open: ") + std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, &st) != 0) throw FileError(path, std::string("cannot read: ") + std::strerror(errno));
    refused = refusedKind(st);
    if (!refused.empty()) throw FileError(path, refused);
    // Read as usual from here on: a stream's reads wait for its data.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        throw FileError(path, std::string("cannot read: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return readImageStream(fd, S_ISFIFO(st.st_mode) ? StreamKind::Fifo : StreamKind::Device, path, format,
                               !formatKnown);
    if (!formatKnown) throw ImageError("unsupported file type (use " + formatExtensionList() + ")");
    FileSource source(fd, static_cast<std::uint64_t>(st.st_size));
    try {
        return decodeImage(format, source);
    } catch (const ImageError&) {
        // A read error looks like the end of the data to a decoder; the
        // file, not its contents, is then at fault.
        if (!source.failure().empty()) readFailed(path, source.failure(), false);
        throw;
    }
}

Image readImageFile(const std::string& path, Format format) { return readImageInput(path, format, true); }

}  // namespace orvanel
