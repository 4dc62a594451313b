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
// and the link stays. The links are followed one by one, so that a link
// to a name that does not exist yet leads to that name (as cp writes
// through it); a chain that does not end is refused.
std::string destinationOf(const std::string& path) {
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        std::vector<char> target(static_cast<std::size_t>(PATH_MAX) + 1);
        ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return at;
        std::string next(target.data(), static_cast<std::size_t>(n));
        at = next[0] == '/' ? next : parentOf(at) + "/" + next;
    }
    throw FileError(path, "it is a symbolic link that leads round in a loop");
}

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

mode_t creationMode(const std::string& destination) {
    struct stat st;
    if (::stat(destination.c_str(), &st) == 0) return st.st_mode & 07777;
    mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

}  // namespace

int openInputFile(const std::string& path, std::uint64_t& size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    if (!s.temporary.empty()) {
        ::unlink(s.temporary.c_str());
        forget(s.temporary);
        s.temporary.clear();
    }
}

OutputSet::Staged& OutputSet::find(const std::string& path) {
    for (Staged& s : staged_)
        if (s.path == path) return s;
    throw std::logic_error("no output reserved for " + path);
}

void OutputSet::reserve(const std::string& path) {
    for (const Staged& s : staged_)
        if (s.path == path) return;
    const std::string destination = destinationOf(path);
    if (isFolder(destination)) throw FileError(path, kFolderInTheWay);
    const std::string folder = parentOf(destination);
    std::string pattern = folder + "/." + baseOf(destination) + ".orvanel-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    Staged s;
    s.path = path;
    s.destination = destination;
    {
        // Created and listed as one step, so that a stop by a signal finds
        // every temporary file that exists.
        std::unique_lock<std::mutex> lock = lockTemporaries();
        staged_.reserve(staged_.size() + 1);
        temporaries().reserve(temporaries().size() + 1);
        int fd = ::mkstemp(name.data());
        if (fd < 0) throw FileError(path, "cannot create a file in " + folder + ": " + errnoText(errno));
        s.fd = fd;
        s.temporary = name.data();
        temporaries().push_back(s.temporary);
        staged_.push_back(s);
    }
    if (::fchmod(staged_.back().fd, creationMode(destination)) != 0) {
        int e = errno;
        std::unique_lock<std::mutex> lock = lockTemporaries();
        drop(staged_.back());
        staged_.pop_back();
        throw FileError(path, "cannot set permissions: " + errnoText(e));
    }
}

void OutputSet::stage(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    reserve(path);
    Staged& s = find(path);
    if (s.written) throw std::logic_error("output staged twice: " + path);
    auto fail = [&](const char* what, int error) {
        std::unique_lock<std::mutex> lock = lockTemporaries();
        drop(s);
        for (std::size_t i = 0; i < staged_.size(); ++i)
            if (&staged_[i] == &s) staged_.erase(staged_.begin() + static_cast<std::ptrdiff_t>(i));
        throw FileError(path, std::string(what) + ": " + errnoText(error));
    };
    std::size_t done = 0;
    // Fault hook for the tests of what a writer killed mid-write leaves:
    // with ORVANEL_TEST_KILL_AFTER_BYTES=N the process writes the first N
    // bytes of the file and kills itself (SIGKILL: no handler, no cleanup).
    if (const char* hook = std::getenv("ORVANEL_TEST_KILL_AFTER_BYTES")) {
        const unsigned long long asked = std::strtoull(hook, nullptr, 10);
        const std::size_t first = asked < bytes.size() ? static_cast<std::size_t>(asked) : bytes.size();
        if (first > 0 && ::write(s.fd, bytes.data(), first) < 0) std::abort();
        ::kill(::getpid(), SIGKILL);
    }
    while (done < bytes.size()) {
        ssize_t n = ::write(s.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", errno);
        }
        if (n == 0) fail("cannot write", EIO);
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(s.fd) != 0 && errno != EINVAL && errno != EROFS) fail("cannot write", errno);
    const int fd = s.fd;
    s.fd = -1;
    if (::close(fd) != 0) fail("cannot write", errno);
    s.written = true;
}

void OutputSet::commit() {
    std::unique_lock<std::mutex> lock = lockTemporaries();
    // Every destination is checked before any is replaced: a folder that
    // has taken an output's name since it was reserved stops them all.
    for (const Staged& s : staged_) {
        if (!s.written) continue;
        if (isFolder(s.destination)) throw FileError(s.path, kFolderInTheWay);
    }
    std::string replaced;
    for (Staged& s : staged_) {
        if (!s.written) continue;
        if (::rename(s.temporary.c_str(), s.destination.c_str()) != 0) {
            int e = errno;
            throw FileError(s.path, "cannot replace: " + errnoText(e) +
                                        (replaced.empty() ? "" : " (already replaced, and not undone: " + replaced + ")"));
        }
        forget(s.temporary);
        s.temporary.clear();
        replaced += (replaced.empty() ? "" : ", ") + s.path;
    }
}

}  // namespace orvanel
