#include "byte_image.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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

namespace {

// The side file is replaced, never written in place: the bytes go to a new
// file of a name no one else has, created exclusively beside the
// destination (so that a link or a FIFO planted there is never opened, and
// a write that fails part way leaves the earlier file whole), and only a
// complete, flushed file is renamed over the name.
#ifdef _WIN32
const int kOpenFlags = _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY;
const int kOpenMode = _S_IREAD | _S_IWRITE;
int openNew(const char* name) { return ::_open(name, kOpenFlags, kOpenMode); }
long writeSome(int fd, const char* bytes, std::size_t n) {
    // _write takes an unsigned int count.
    const unsigned chunk = n > (1u << 30) ? (1u << 30) : static_cast<unsigned>(n);
    return ::_write(fd, bytes, chunk);
}
bool flushToDisk(int fd) { return ::_commit(fd) == 0; }
bool closeFile(int fd) { return ::_close(fd) == 0; }
void keepModeOf(const char*, int) {}
void removeFile(const char* name) { ::_unlink(name); }
bool replaceWith(const char* temporary, const char* name) {
    return ::MoveFileExA(temporary, name, MOVEFILE_REPLACE_EXISTING) != 0;
}
unsigned long processId() { return static_cast<unsigned long>(::GetCurrentProcessId()); }
bool isSeparator(char c) { return c == '/' || c == '\\' || c == ':'; }
#else
int openNew(const char* name) {
    // The mode before the umask, as a plain new file would get.
    return ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}
long writeSome(int fd, const char* bytes, std::size_t n) { return static_cast<long>(::write(fd, bytes, n)); }
bool flushToDisk(int fd) {
    // Some file systems and devices have nothing to flush.
    return ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
}
bool closeFile(int fd) { return ::close(fd) == 0; }
// A file that is replaced keeps its permissions, as it did when it was
// rewritten in place.
void keepModeOf(const char* name, int fd) {
    struct stat st;
    if (::lstat(name, &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, st.st_mode & 07777);
}
void removeFile(const char* name) { ::unlink(name); }
bool replaceWith(const char* temporary, const char* name) { return ::rename(temporary, name) == 0; }
unsigned long processId() { return static_cast<unsigned long>(::getpid()); }
bool isSeparator(char c) { return c == '/'; }
#endif

// Calls within one process (several threads, several calls) never share a
// temporary name; the clock makes names hard to guess from outside.
std::atomic<unsigned long> gTemporaryCount{0};

std::string temporaryNameFor(const std::string& name, unsigned attempt) {
    std::size_t cut = name.size();
    while (cut > 0 && !isSeparator(name[cut - 1])) --cut;
    const unsigned long long now = static_cast<unsigned long long>(
        std::chrono::high_resolution_clock::now().time_since_epoch().count());
    char tail[96];
    std::snprintf(tail, sizeof tail, ".tmp-%lu-%lu-%llx-%u", processId(), gTemporaryCount.fetch_add(1),
                  now & 0xFFFFFFFFFFull, attempt);
    return name.substr(0, cut) + "." + name.substr(cut) + tail;
}

bool writeAll(int fd, const char* bytes, std::size_t n) {
    while (n > 0) {
        long done = writeSome(fd, bytes, n);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        bytes += done;
        n -= static_cast<std::size_t>(done);
    }
    return true;
}

}  // namespace

void zByteImage::zWriteP6(const char* filename) const {
    // The header's numbers are plain digits in every locale: %d has no
    // grouping unless it is asked for.
    char header[64];
    const int headerLength = std::snprintf(header, sizeof header, "P6\n%d %d\n255\n", zGetWidth(), zGetHeight());
    if (headerLength <= 0 || static_cast<std::size_t>(headerLength) >= sizeof header) return;
    const std::string name(filename);
    std::string temporary;
    int fd = -1;
    // A name taken (by chance, or planted) is passed over for the next.
    for (unsigned attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = temporaryNameFor(name, attempt);
        fd = openNew(temporary.c_str());
        if (fd < 0 && errno != EEXIST) return;
    }
    if (fd < 0) return;
    keepModeOf(filename, fd);
    const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
    bool written = writeAll(fd, header, static_cast<std::size_t>(headerLength));
    if (written && bytes > 0) written = writeAll(fd, reinterpret_cast<const char*>(rows[0]), bytes);
    written = written && flushToDisk(fd);
    written = closeFile(fd) && written;
    if (!written || !replaceWith(temporary.c_str(), filename)) removeFile(temporary.c_str());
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
