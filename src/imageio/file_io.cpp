#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "zFileReplacement.h"

namespace orvanel {

namespace {

std::string errnoText(int error) { return std::strerror(error); }

std::string parentOf(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool realPath(const std::string& path, std::string& out) {
    char* r = ::realpath(path.c_str(), nullptr);
    if (r == nullptr) return false;
    out = r;
    std::free(r);
    return true;
}

// A symbolic link is written through: the file it leads to is replaced
// and the link stays (zLinkDestination); a chain that does not end is
// refused.
std::string destinationOf(const std::string& path) {
    std::string at;
    if (!zLinkDestination(path, at)) throw FileError(path, "it is a symbolic link that leads round in a loop");
    return at;
}

// The tool's rules for its outputs, which are always names the user gave:
// a link is written through, as cp does; a device, FIFO or socket is
// refused, never replaced by a plain file (as root that would have
// replaced /dev/null behind a link) and never written into half way
// through a run that is all or nothing ("-" writes to standard output).
const zReplaceRules kOutputRules = {zLinkRule::WriteThrough, zSpecialFileRule::Refuse};

std::mutex& temporariesMutex() {
    static std::mutex m;
    return m;
}

std::vector<std::string>& temporaries() {
    static std::vector<std::string> names;
    return names;
}

void forget(const std::string& temporary) {
    std::vector<std::string>& names = temporaries();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == temporary) {
            names.erase(names.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
}

bool isFolder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const char* const kFolderInTheWay = "it is a folder; the output must be a file";

}  // namespace

int openInputFile(const std::string& path, std::uint64_t& size) {
    // O_NONBLOCK: a FIFO is refused below instead of waiting in open() for
    // a writer that may never come (on a regular file the flag is moot).
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) throw FileError(path, "cannot open: " + errnoText(errno));
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        throw FileError(path, "cannot read: " + errnoText(e));
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw FileError(path, "it is a directory, not an image file");
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw FileError(path, "it is not a regular file");
    }
    size = static_cast<std::uint64_t>(st.st_size);
    return fd;
}

std::vector<std::uint8_t> readWholeFile(const std::string& path) {
    std::uint64_t size = 0;
    int fd = openInputFile(path, size);
    std::vector<std::uint8_t> bytes;
    try {
        bytes.resize(static_cast<std::size_t>(size));
    } catch (...) {
        ::close(fd);
        throw;
    }
    std::size_t done = 0;
    for (;;) {
        if (done == bytes.size()) {
            // The file may have grown since fstat; read what is there.
            std::uint8_t probe[4096];
            ssize_t n = ::read(fd, probe, sizeof probe);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    int e = errno;
                    ::close(fd);
                    throw FileError(path, "cannot read: " + errnoText(e));
                }
                break;
            }
            bytes.insert(bytes.end(), probe, probe + n);
            done = bytes.size();
            continue;
        }
        ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            throw FileError(path, "cannot read: " + errnoText(e));
        }
        if (n == 0) {
            bytes.resize(done);
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return bytes;
}

FileIdentity identify(const std::string& path) {
    FileIdentity id;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        id.exists = true;
        id.device = st.st_dev;
        id.inode = st.st_ino;
    }
    std::string resolved;
    // A link to a name that does not exist yet stands for that name.
    std::string target = path;
    try {
        target = destinationOf(path);
    } catch (const FileError&) {
    }
    if (realPath(path, resolved)) {
        id.resolved = resolved;
    } else if (realPath(parentOf(target), resolved)) {
        id.resolved = (resolved == "/" ? "" : resolved) + "/" + baseOf(target);
    } else {
        id.resolved = target;
    }
    return id;
}

bool sameFile(const FileIdentity& a, const FileIdentity& b) {
    if (a.exists && b.exists) return a.device == b.device && a.inode == b.inode;
    return a.resolved == b.resolved;
}

std::unique_lock<std::mutex> lockTemporaries() { return std::unique_lock<std::mutex>(temporariesMutex()); }

void removeAllTemporaries() {
    for (const std::string& name : temporaries()) ::unlink(name.c_str());
    temporaries().clear();
}

OutputSet::OutputSet() = default;

OutputSet::~OutputSet() {
    std::unique_lock<std::mutex> lock = lockTemporaries();
    for (Staged& s : staged_) drop(s);
}

void OutputSet::drop(Staged& s) {
    if (!s.file) return;
    const std::string temporary = s.file->zTemporary();
    s.file->zAbandon();
    if (!temporary.empty()) forget(temporary);
}

OutputSet::Staged& OutputSet::find(const std::string& path) {
    for (Staged& s : staged_)
        if (s.path == path) return s;
    throw std::logic_error("no output reserved for " + path);
}

void OutputSet::reserve(const std::string& path) {
    for (const Staged& s : staged_)
        if (s.path == path) return;
    Staged s;
    s.path = path;
    s.file.reset(new zFileReplacement);
    // Created and listed as one step, so that a stop by a signal finds
    // every temporary file that exists.
    std::unique_lock<std::mutex> lock = lockTemporaries();
    staged_.reserve(staged_.size() + 1);
    temporaries().reserve(temporaries().size() + 1);
    if (!s.file->zOpen(path, kOutputRules)) throw FileError(path, s.file->zFailure());
    temporaries().push_back(s.file->zTemporary());
    staged_.push_back(std::move(s));
}

void OutputSet::stage(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    reserve(path);
    Staged& s = find(path);
    if (s.written) throw std::logic_error("output staged twice: " + path);
    // Fault hook for the tests of what a writer killed mid-write leaves:
    // with ORVANEL_TEST_KILL_AFTER_BYTES=N the process writes the first N
    // bytes of the file and kills itself (SIGKILL: no handler, no cleanup).
    if (const char* hook = std::getenv("ORVANEL_TEST_KILL_AFTER_BYTES")) {
        const unsigned long long asked = std::strtoull(hook, nullptr, 10);
        const std::size_t first = asked < bytes.size() ? static_cast<std::size_t>(asked) : bytes.size();
        if (first > 0 && !s.file->zWrite(bytes.data(), first)) std::abort();
        ::kill(::getpid(), SIGKILL);
    }
    // The file stays open (its lock held) until it is committed.
    if (!s.file->zWrite(bytes.data(), bytes.size()) || !s.file->zFinish()) {
        const std::string why = s.file->zFailure();
        std::unique_lock<std::mutex> lock = lockTemporaries();
        drop(s);
        for (std::size_t i = 0; i < staged_.size(); ++i)
            if (&staged_[i] == &s) {
                staged_.erase(staged_.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        throw FileError(path, why);
    }
    s.written = true;
}

void OutputSet::commit() {
    std::unique_lock<std::mutex> lock = lockTemporaries();
    // Every destination is checked before any is replaced: a folder that
    // has taken an output's name since it was reserved stops them all.
    for (const Staged& s : staged_) {
        if (!s.written) continue;
        if (isFolder(s.file->zDestination())) throw FileError(s.path, kFolderInTheWay);
    }
    std::string replaced;
    for (Staged& s : staged_) {
        if (!s.written) continue;
        const std::string temporary = s.file->zTemporary();
        const bool done = s.file->zCommit();
        forget(temporary);
        if (!done) {
            // The temporary files not renamed are removed now, while the
            // reason is known: one that cannot be (its folder made read-
            // only meanwhile) is named, so that it is not left unexplained.
            std::string left;
            for (Staged& t : staged_) {
                if (&t == &s || !t.file || t.file->zTemporary().empty()) continue;
                const std::string name = t.file->zTemporary();
                drop(t);
                if (::access(name.c_str(), F_OK) == 0) left += (left.empty() ? "" : ", ") + name;
            }
            throw FileError(s.path,
                            s.file->zFailure() +
                                (replaced.empty() ? "" : " (already replaced, and not undone: " + replaced + ")") +
                                (left.empty() ? "" : "; also left behind: " + left));
        }
        replaced += (replaced.empty() ? "" : ", ") + s.path;
    }
}

}  // namespace orvanel
