/*
 * Reads input files whole, tells whether two paths lead to the same file, and replaces outputs
 * only after their bytes are completely written. Staging writes each output to a temporary file
 * beside its destination, and a later commit renames the temporaries into place in the order they
 * were staged. Whatever is still uncommitted when the set is destroyed is unlinked, so a run that
 * throws in between leaves the old destinations as they were.
 */
#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orvanel {

namespace {

std::string errnoText(int error) { return std::strerror(error); }

// The result can be opened as a folder even for a bare name: "a.png" gives ".", "/a.png" gives
// "/", "out/a.png" gives "out".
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

// An existing symbolic link is written through: its target is replaced and
// the link stays.
std::string destinationOf(const std::string& path) {
    // lstat looks at the link itself, where stat would follow it. A link whose target is missing
    // does not resolve, so the path is returned as given.
    struct stat st;
    std::string target;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && realPath(path, target)) return target;
    return path;
}

// A replaced file keeps its permission bits. A new one gets 0666 less the umask: 022 gives 0644.
mode_t creationMode(const std::string& destination) {
    struct stat st;
    if (::stat(destination.c_str(), &st) == 0) return st.st_mode & 07777;
    mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

}  // namespace

std::vector<std::uint8_t> readWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw FileError(path, "cannot open: " + errnoText(errno));
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int e = errno;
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
    std::vector<std::uint8_t> bytes;
    try {
        // The size is only a first guess: the loop below copes with a file that grows or shrinks
        // meanwhile.
        bytes.resize(static_cast<std::size_t>(st.st_size));
    } catch (...) {
        ::close(fd);
        throw;
    }
    std::size_t done = 0;
    for (;;) {
        // An empty file comes straight here, and a read of 0 bytes confirms the end.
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
        // The file ended before its reported size, so the unread tail of the buffer is cut off.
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
    if (realPath(path, resolved)) {
        id.resolved = resolved;
    } else if (realPath(parentOf(path), resolved)) {
        // An output not made yet is named through its folder: if "out" resolves to "/data/out",
        // "out/a.png" becomes "/data/out/a.png". The root is special so that "/a.png" does not
        // become "//a.png".
        id.resolved = (resolved == "/" ? "" : resolved) + "/" + baseOf(path);
    } else {
        id.resolved = path;
    }
    return id;
}

bool sameFile(const FileIdentity& a, const FileIdentity& b) {
    // Device and inode also match hard links, whose resolved paths differ.
    if (a.exists && b.exists) return a.device == b.device && a.inode == b.inode;
    return a.resolved == b.resolved;
}

OutputSet::OutputSet() = default;

OutputSet::~OutputSet() {
    for (const Staged& s : staged_)
        if (!s.temporary.empty()) ::unlink(s.temporary.c_str());
}

void OutputSet::stage(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    const std::string destination = destinationOf(path);
    const std::string folder = parentOf(destination);
    // The temporary shares the destination's folder because rename cannot cross file systems.
    std::string pattern = folder + "/." + baseOf(destination) + ".orvanel-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) throw FileError(path, "cannot create a file in " + folder + ": " + errnoText(errno));
    // Registered at once, so that it is removed whatever happens next.
    staged_.push_back({destination, std::string(name.data())});
    const std::string& temporary = staged_.back().temporary;

    // Does not return. The name is used before pop_back, which ends the entry it refers to.
    auto fail = [&](const char* what, int error) {
        ::close(fd);
        ::unlink(temporary.c_str());
        staged_.pop_back();
        throw FileError(path, std::string(what) + ": " + errnoText(error));
    };
    // mkstemp creates the file for its owner only.
    if (::fchmod(fd, creationMode(destination)) != 0) fail("cannot set permissions", errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", errno);
        }
        if (n == 0) fail("cannot write", EIO);
        done += static_cast<std::size_t>(n);
    }
    // The data should reach the disk before the rename exposes it; EINVAL and EROFS mean that this
    // descriptor cannot be synced.
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) fail("cannot write", errno);
    // A delayed write error can surface here. The lambda is not used, since it would close the
    // descriptor a second time.
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(temporary.c_str());
        staged_.pop_back();
        throw FileError(path, "cannot write: " + errnoText(e));
    }
}

// If a rename fails, outputs renamed before it stay replaced, and the destructor removes the
// remaining temporaries.
void OutputSet::commit() {
    for (Staged& s : staged_) {
        if (::rename(s.temporary.c_str(), s.destination.c_str()) != 0) {
            int e = errno;
            throw FileError(s.destination, "cannot replace: " + errnoText(e));
        }
        // An empty name tells the destructor that nothing is left to unlink.
        s.temporary.clear();
    }
}

}  // namespace orvanel
