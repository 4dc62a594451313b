#ifndef ORVANEL_IMAGEIO_FILE_IO_H
#define ORVANEL_IMAGEIO_FILE_IO_H

// Whole-file reading and all-or-nothing writing for the tool's outputs.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "zFileReplacement.h"

namespace orvanel {

// A file operation that failed; what() is the reason, path() the file.
class FileError : public std::runtime_error {
public:
    FileError(const std::string& path, const std::string& reason) : std::runtime_error(reason), path_(path) {}
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Opens an existing regular file for reading and gives its size; throws a
// FileError naming it when it cannot be opened or is a folder or anything
// but a regular file. The caller closes the descriptor.
int openInputFile(const std::string& path, std::uint64_t& size);

// The bytes of a regular file. A missing, unreadable or non-regular file
// throws FileError.
std::vector<std::uint8_t> readWholeFile(const std::string& path);

// What a path refers to, for telling whether two paths name one file: by
// device and inode when both exist (hard links, symbolic links, "./a" and
// "a"), else by the absolute path with its folder resolved.
struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string resolved;
};
FileIdentity identify(const std::string& path);
bool sameFile(const FileIdentity& a, const FileIdentity& b);

// Files written together: each is first written in full to a uniquely named
// temporary file in its destination folder (zFileReplacement, named as
// zTemporaryPrefix says), and only when every one of them has been written
// and flushed without error are they renamed into place. Anything not
// committed is removed when the set is destroyed, so a failure leaves no
// partial file and every existing file as it was.
//
// A symbolic link as destination is written through to the file it leads
// to, as cp does, also when that file does not exist yet (the link then
// leads to the new file); a link that leads round in a loop is refused. A
// device, FIFO or socket is refused: it is never replaced, and never
// written into (standard output is "-"). A new file gets 0666 less the
// umask; a replaced one keeps its permissions.
class OutputSet {
public:
    OutputSet();
    ~OutputSet();
    OutputSet(const OutputSet&) = delete;
    OutputSet& operator=(const OutputSet&) = delete;

    // Creates the temporary file for `path` now, so that an output that
    // cannot be written (no such folder, a folder of that name, no right
    // to create a file there) is found before any work is done for it;
    // throws FileError naming `path`.
    void reserve(const std::string& path);
    // Writes `bytes` to the temporary file of `path` (reserved now if it
    // was not); throws FileError.
    void stage(const std::string& path, const std::vector<std::uint8_t>& bytes);
    // Checks every destination once more (none may have become a folder
    // or a link loop meanwhile) and then renames the staged files into
    // place in the order they were staged, so that the one staged last is
    // replaced last. Throws FileError naming the file that could not be
    // replaced; a rename that fails after the checks cannot undo the ones
    // before it, and the error says which were already replaced.
    void commit();

private:
    struct Staged {
        std::string path;  // as given
        std::unique_ptr<zFileReplacement> file;
        bool written = false;
    };
    Staged& find(const std::string& path);
    void drop(Staged& s);
    std::vector<Staged> staged_;
};

// Every temporary file of the tool's output sets, while it exists, is
// listed in one table, so that a run stopped by a signal can remove them
// before it ends. The lock is held while a temporary file is created,
// renamed or removed, and for the whole of a commit.
std::unique_lock<std::mutex> lockTemporaries();
// Removes every temporary file in the table; the caller holds the lock.
void removeAllTemporaries();

}  // namespace orvanel

#endif
