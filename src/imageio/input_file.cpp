#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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
// SIGBUS, where a read merely comes back short.
class FileSource : public InputSource {
public:
    FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    ~FileSource() override { ::close(fd_); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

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

}  // namespace

Image readImageFile(const std::string& path, Format format) {
    std::uint64_t size = 0;
    const int fd = openInputFile(path, size);
    FileSource source(fd, size);
    try {
        return decodeImage(format, source);
    } catch (const ImageError&) {
        // A read error looks like the end of the data to a decoder; the
        // file, not its contents, is then at fault.
        if (!source.failure().empty()) throw FileError(path, "cannot read: " + source.failure());
        throw;
    }
}

}  // namespace orvanel
