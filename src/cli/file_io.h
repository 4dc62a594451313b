#ifndef ORVANEL_CLI_FILE_IO_H
#define ORVANEL_CLI_FILE_IO_H

// Whole-file reading and all-or-nothing writing for the tool's outputs.

#include <sys/types.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvanel {

// A file operation that failed; what() is the reason, path() the file.
class FileError : public std::runtime_error {
public:
    FileError(const std::string& path, const std::string& reason) : std::runtime_error(reason), path_(path) {}
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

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
// temporary file in its destination folder, and only when every one of
// them has been written and closed without error are they renamed into
// place. Anything not committed is removed when the set is destroyed, so a
// failure leaves no partial file and every existing file as it was.
class OutputSet {
public:
    OutputSet();
    ~OutputSet();
    OutputSet(const OutputSet&) = delete;
    OutputSet& operator=(const OutputSet&) = delete;

    // Writes `bytes` to a temporary file beside `path`; throws FileError.
    void stage(const std::string& path, const std::vector<std::uint8_t>& bytes);
    // Renames every staged file into place; throws FileError naming the
    // first that could not be (those before it are in place).
    void commit();

private:
    struct Staged {
        std::string destination;
        std::string temporary;
    };
    std::vector<Staged> staged_;
};

}  // namespace orvanel

#endif
