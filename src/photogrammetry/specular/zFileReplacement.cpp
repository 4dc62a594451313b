#include "zFileReplacement.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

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
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

#include "zDigest.h"

namespace {

const char* const kTemporaryMark = ".orvanel-";
const char* const kFolderInTheWay = "it is a folder; the output must be a file";

std::string errnoText(int error) { return std::strerror(error); }

#ifdef _WIN32
bool isSeparator(char c) { return c == '/' || c == '\\' || c == ':'; }
unsigned long processId() { return static_cast<unsigned long>(::GetCurrentProcessId()); }
// Asked of the handle: the C library's _stat does not know device names
// such as NUL on every version. Opened with no access at all, so that
// asking changes nothing.
bool isCharacterDevice(const std::string& name) {
    const HANDLE h = ::CreateFileA(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool device = ::GetFileType(h) == FILE_TYPE_CHAR;
    ::CloseHandle(h);
    return device;
}
#else
bool isSeparator(char c) { return c == '/'; }
unsigned long processId() { return static_cast<unsigned long>(::getpid()); }
#endif

// Where the last component of `path` starts.
std::size_t baseStart(const std::string& path) {
    std::size_t cut = path.size();
    while (cut > 0 && !isSeparator(path[cut - 1])) --cut;
    return cut;
}

// The folder a message names: "." for a bare name.
std::string folderOf(const std::string& path) {
    const std::size_t cut = baseStart(path);
    if (cut == 0) return ".";
    if (cut == 1) return path.substr(0, 1);
    return path.substr(0, cut - 1);
}

#ifndef _WIN32
// The destination a link leads to, followed link by link; `loop` is set
// when the chain does not end.
std::string throughLinks(const std::string& path, bool& loop) {
    std::string at = path;
    loop = false;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        std::vector<char> target(4097);
        const ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return at;
        const std::string next(target.data(), static_cast<std::size_t>(n));
        if (next[0] == '/') {
            at = next;
        } else {
            const std::size_t cut = baseStart(at);
            at = (cut == 0 ? std::string() : at.substr(0, cut)) + next;
        }
    }
    loop = true;
    return at;
}
#endif

// Calls within one process (several threads, several calls) never draw
// the same tag twice in a row; the clock and the process make tags hard to
// guess from outside. Guessing would only make a writer try another name:
// the file is created exclusively.
std::atomic<unsigned long> gTemporaryCount{0};

std::string randomTag(unsigned attempt) {
    static const char kLetters[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    zDigest d;
    const unsigned long long now =
        static_cast<unsigned long long>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
    const unsigned long pid = processId();
    const unsigned long count = gTemporaryCount.fetch_add(1);
    const void* where = &d;
    d.zAdd(&now, sizeof now);
    d.zAdd(&pid, sizeof pid);
    d.zAdd(&count, sizeof count);
    d.zAdd(&attempt, sizeof attempt);
    d.zAdd(&where, sizeof where);
    std::uint64_t bits = d.h;
    std::string tag;
    for (std::size_t i = 0; i < zTemporaryTagLength; ++i) {
        tag += kLetters[bits % 62];
        bits /= 62;
    }
    return tag;
}

#ifndef _WIN32
// A write into a FIFO whose reader has gone raises SIGPIPE, which would end
// the host process (MATLAB, Octave, Python) with the user's session. While
// one of these lives, the calling thread has SIGPIPE blocked, and a SIGPIPE
// the write raised is taken away again before it is unblocked; the write
// itself fails with EPIPE.
class QuietPipe {
public:
    QuietPipe() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
        blocked_ = ::pthread_sigmask(SIG_BLOCK, &pipe, &previous_) == 0;
    }
    ~QuietPipe() {
        if (!blocked_) return;
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        if (!pendingBefore_ && sigismember(&pending, SIGPIPE) == 1) {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            const struct timespec none = {0, 0};
            while (::sigtimedwait(&pipe, nullptr, &none) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    QuietPipe(const QuietPipe&) = delete;
    QuietPipe& operator=(const QuietPipe&) = delete;

private:
    sigset_t previous_;
    bool pendingBefore_ = false;
    bool blocked_ = false;
};
#endif

long writeSome(int fd, const char* bytes, std::size_t n) {
#ifdef _WIN32
    // _write takes an unsigned int count.
    const unsigned chunk = n > (1u << 30) ? (1u << 30) : static_cast<unsigned>(n);
    return ::_write(fd, bytes, chunk);
#else
    return static_cast<long>(::write(fd, bytes, n));
#endif
}

void closeHandle(int fd) {
#ifdef _WIN32
    ::_close(fd);
#else
    ::close(fd);
#endif
}

void removeName(const std::string& name) {
#ifdef _WIN32
    ::_unlink(name.c_str());
#else
    ::unlink(name.c_str());
#endif
}

}  // namespace

std::string zTemporaryPrefix(const std::string& destination) {
    const std::size_t cut = baseStart(destination);
    std::string base = destination.substr(cut);
    const std::size_t mark = std::strlen(kTemporaryMark);
    // "." + base + mark + tag must fit in one file name.
    if (1 + base.size() + mark + zTemporaryTagLength > zTemporaryNameLimit) {
        zDigest d;
        d.zAddText(base.data(), base.size());
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(d.h));
        // "." + kept + "~" + 16 digits + mark + tag.
        std::size_t keep = zTemporaryNameLimit - 1 - 1 - 16 - mark - zTemporaryTagLength;
        // Not inside a UTF-8 sequence: a continuation byte is 10xxxxxx.
        while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0u) == 0x80u) --keep;
        base = base.substr(0, keep) + "~" + hex;
    }
    return destination.substr(0, cut) + "." + base + kTemporaryMark;
}

bool zTemporaryInUse(const std::string& path) {
#ifdef _WIN32
    (void)path;
    return false;
#else
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
#endif
}

bool zLinkDestination(const std::string& name, std::string& destination) {
#ifdef _WIN32
    destination = name;
    return true;
#else
    bool loop = false;
    destination = throughLinks(name, loop);
    return !loop;
#endif
}

zFileReplacement::~zFileReplacement() { zAbandon(); }

bool zFileReplacement::fail(const std::string& why, int error) {
    failure_ = why;
    error_ = error;
    return false;
}

bool zFileReplacement::zOpen(const std::string& name, const zReplaceRules& rules) {
    zAbandon();
    failure_.clear();
    error_ = 0;
    destination_ = name;
    direct_ = false;
    fifo_ = false;
    if (name.empty()) return fail("the file name is empty", ENOENT);
#ifdef _WIN32
    // Windows has no links a program meets by accident, nor FIFOs; a
    // device name (NUL, CON, COM1) is a character device.
    struct _stat64 st;
    if (::_stat64(name.c_str(), &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFDIR) return fail(kFolderInTheWay, EISDIR);
    if (rules.special != zSpecialFileRule::ReplaceIt && isCharacterDevice(name)) {
        if (rules.special == zSpecialFileRule::Refuse) return fail("it is a device, not a regular file", 0);
        return openDirectly();
    }
#else
    if (rules.links == zLinkRule::WriteThrough && !zLinkDestination(name, destination_))
        return fail("it is a symbolic link that leads round in a loop", ELOOP);
    struct stat st;
    if (::lstat(destination_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return fail(kFolderInTheWay, EISDIR);
        const bool special = !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode);
        if (special && rules.special != zSpecialFileRule::ReplaceIt) {
            if (rules.special == zSpecialFileRule::Refuse)
                return fail(S_ISFIFO(st.st_mode) ? "it is a FIFO, not a regular file"
                                                 : "it is a device or socket, not a regular file",
                            0);
            fifo_ = S_ISFIFO(st.st_mode);
            return openDirectly();
        }
    }
#endif
    const std::string prefix = zTemporaryPrefix(destination_);
    return createTemporary(folderOf(destination_), prefix);
}

bool zFileReplacement::openDirectly() {
#ifdef _WIN32
    const int fd = ::_open(destination_.c_str(), _O_WRONLY | _O_BINARY);
    if (fd < 0) return fail("cannot open: " + errnoText(errno), errno);
#else
    // Without blocking: a FIFO that nobody reads fails at once with ENXIO
    // instead of waiting for a reader. Not followed if a link has taken the
    // name since it was looked at.
    const int fd = ::open(destination_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        if (e == ENXIO && fifo_) return fail("it is a FIFO that no one is reading", e);
        return fail("cannot open: " + errnoText(e), e);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
        // Swapped for a file meanwhile: that would be written in place.
        ::close(fd);
        return fail("it changed while it was being opened", EAGAIN);
    }
    // Once open, a reader that is slow is waited for, as any writer would.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
#endif
    fd_ = fd;
    direct_ = true;
    return true;
}

bool zFileReplacement::createTemporary(const std::string& folder, const std::string& prefix) {
#ifndef _WIN32
    // A file that is replaced keeps its permissions; a new one gets those
    // of any new file: 0666 less the umask, applied by the kernel. The
    // process umask is never read or changed (other threads may be
    // creating files at the same time).
    struct stat old;
    const bool keepMode = ::lstat(destination_.c_str(), &old) == 0 && S_ISREG(old.st_mode);
#endif
    // A name taken (by chance, or planted) is passed over for the next.
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::string name = prefix + randomTag(attempt);
#ifdef _WIN32
        const int fd = ::_open(name.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
        // Exclusively, so that nothing already there is opened: not a
        // link, not a FIFO.
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
#endif
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return fail("cannot create a file in " + folder + ": " + errnoText(errno), errno);
        }
        fd_ = fd;
        temporary_ = name;
#ifndef _WIN32
        if (keepMode && ::fchmod(fd, old.st_mode & 07777) != 0) {
            const int e = errno;
            zAbandon();
            return fail("cannot set permissions: " + errnoText(e), e);
        }
        // Held until the file is renamed or removed: see zTemporaryInUse.
        // A file system without locks only loses that check.
        ::flock(fd, LOCK_EX | LOCK_NB);
#endif
        return true;
    }
    return fail("cannot create a file in " + folder + ": " + errnoText(EEXIST), EEXIST);
}

bool zFileReplacement::zWrite(const void* bytes, std::size_t size) {
    if (fd_ < 0) return fail("not open for writing", EBADF);
    const char* at = static_cast<const char*>(bytes);
#ifndef _WIN32
    QuietPipe quiet;
#endif
    while (size > 0) {
        const long done = writeSome(fd_, at, size);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) return fail("cannot write: " + errnoText(errno), errno);
        if (done == 0) return fail("cannot write: " + errnoText(EIO), EIO);
        at += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

bool zFileReplacement::zFinish() {
    if (fd_ < 0) return fail("not open for writing", EBADF);
    // A device or FIFO has nothing to keep.
    if (direct_) return true;
#ifdef _WIN32
    if (::_commit(fd_) != 0) return fail("cannot write: " + errnoText(errno), errno);
#else
    // Some file systems have nothing to flush.
    if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) return fail("cannot write: " + errnoText(errno), errno);
#endif
    return true;
}

bool zFileReplacement::zCommit() {
    if (fd_ < 0) return fail("not open for writing", EBADF);
    if (direct_) {
        const int fd = fd_;
        fd_ = -1;
        direct_ = false;
#ifdef _WIN32
        if (::_close(fd) != 0) return fail("cannot write: " + errnoText(errno), errno);
#else
        if (::close(fd) != 0) return fail("cannot write: " + errnoText(errno), errno);
#endif
        return true;
    }
#ifdef _WIN32
    // Windows renames no file that is open.
    const int fd = fd_;
    fd_ = -1;
    if (::_close(fd) != 0) {
        const int e = errno;
        zAbandon();
        return fail("cannot write: " + errnoText(e), e);
    }
    if (::MoveFileExA(temporary_.c_str(), destination_.c_str(), MOVEFILE_REPLACE_EXISTING) == 0) {
        zAbandon();
        return fail("cannot replace it (Windows error " + std::to_string(::GetLastError()) + ")", EACCES);
    }
#else
    // Renamed while the lock is still held; closed after. What was written
    // has been flushed by zFinish, so a failing close loses nothing.
    if (::rename(temporary_.c_str(), destination_.c_str()) != 0) {
        const int e = errno;
        const std::string temporary = temporary_;
        zAbandon();
        // A temporary file that cannot be removed either (its folder made
        // read-only since it was created) is complete and hidden: named,
        // so that it is not left unexplained.
        std::string left;
        if (::unlink(temporary.c_str()) != 0 && errno != ENOENT)
            left = "; left behind, as it could not be removed: " + temporary + " (" + errnoText(errno) + ")";
        return fail("cannot replace: " + errnoText(e) + left, e);
    }
    ::close(fd_);
    fd_ = -1;
#endif
    temporary_.clear();
    return true;
}

void zFileReplacement::zAbandon() {
    if (fd_ >= 0) closeHandle(fd_);
    fd_ = -1;
    direct_ = false;
    if (!temporary_.empty()) removeName(temporary_);
    temporary_.clear();
}
