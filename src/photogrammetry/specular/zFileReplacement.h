#ifndef ORVANEL_ZFILEREPLACEMENT_H
#define ORVANEL_ZFILEREPLACEMENT_H

#include <cstddef>
#include <string>

// Replacing a file all or nothing: the new bytes go to a temporary file
// created beside the destination, and only a complete, flushed file is
// renamed over the name. Whoever reads the name sees the old file or the
// new one, never a part; a write that fails leaves the old file whole and
// no temporary file behind. Every writer of the project (the side file of
// the removal, the tool's outputs) goes through this one class.
//
// What the name already is decides the rest, and each caller states its
// rule, because the right answer differs: a file name that a caller gives
// is the caller's to point where it likes, while the fixed name
// "specular_free.ppm" in a shared folder is one anybody could plant a link
// at.

// A destination name that is a symbolic link.
enum class zLinkRule {
    // The link itself is replaced by the new file; what it leads to is
    // never opened or changed.
    ReplaceLink,
    // The link is written through, as cp does: the file it leads to
    // (followed link by link, so that a link to a name that does not exist
    // yet leads to that name) is replaced and the link stays. A chain of
    // links that never ends is not written.
    WriteThrough,
};

// A destination that is a device, a FIFO or a socket (after the links, for
// WriteThrough).
enum class zSpecialFileRule {
    // Its name is replaced by the new file like any other; the node itself
    // is not opened.
    ReplaceIt,
    // Never replaced: the bytes are written into it directly, as a program
    // writing to /dev/null expects. It is opened without blocking, so a
    // FIFO that nobody reads is not written rather than waited on.
    WriteInto,
    // Not written at all.
    Refuse,
};

struct zReplaceRules {
    zLinkRule links;
    zSpecialFileRule special;
};

// The temporary files of a destination are named by this prefix followed
// by zTemporaryTagLength letters and digits chosen at random:
//
//   FOLDER/.NAME.orvanel-XXXXXX
//
// where FOLDER/NAME is the destination (the link's target under
// WriteThrough). A name too long for the folder to hold with the 16 bytes
// added (longer than zTemporaryNameLimit in all) is cut, at a character
// boundary, and the cut part stood in for by its digest:
//
//   FOLDER/.FIRST-222-BYTES~0123456789abcdef.orvanel-XXXXXX
//
// so that an output of any name the file system takes can be written, and
// two long names that share their beginning still get different prefixes.
// Anything that looks for the temporary files of an output (a cleaner of
// abandoned ones, say) derives them from this function.
std::string zTemporaryPrefix(const std::string& destination);
const std::size_t zTemporaryTagLength = 6;
// The longest file name (one path component) of the common file systems.
const std::size_t zTemporaryNameLimit = 255;

// Whether the temporary file at `path` is held by a live writer. A writer
// holds an exclusive lock (flock) on its temporary file from its creation
// until it is renamed or removed, so a file of the pattern above that
// nobody holds was left by a writer that died. False also when the file
// cannot be opened. Always false on Windows, where an open file cannot be
// removed anyway.
bool zTemporaryInUse(const std::string& path);

// The file a symbolic link leads to, followed link by link as WriteThrough
// follows it (a link to a name that does not exist yet leads to that name);
// `name` itself when it is no link. False when the chain never ends.
bool zLinkDestination(const std::string& name, std::string& destination);

class zFileReplacement {
public:
    zFileReplacement() = default;
    // Abandons a replacement that was not committed.
    ~zFileReplacement();
    zFileReplacement(const zFileReplacement&) = delete;
    zFileReplacement& operator=(const zFileReplacement&) = delete;

    // Makes ready to write `name` under `rules`: finds the destination,
    // refuses a folder, and creates the temporary file (or opens the
    // device or FIFO). False when it cannot, with zFailure() saying why.
    bool zOpen(const std::string& name, const zReplaceRules& rules);
    // Writes all of `bytes`; false on failure.
    bool zWrite(const void* bytes, std::size_t size);
    // Flushes what was written to the disk; false on failure. Called once
    // all is written and before zCommit.
    bool zFinish();
    // Renames the temporary file over the destination (or, written
    // directly, closes it). False on failure; the temporary file is then
    // removed and the destination is as it was.
    bool zCommit();
    // Closes and removes the temporary file; the destination is as it was.
    // Safe to call at any time, and more than once.
    void zAbandon();

    // The name replaced in the end: the link's target under WriteThrough,
    // else the name given.
    const std::string& zDestination() const { return destination_; }
    // The temporary file while it exists, else empty (also when writing
    // directly).
    const std::string& zTemporary() const { return temporary_; }
    // True when the destination is a device or FIFO written into.
    bool zWritesDirectly() const { return direct_; }
    // Why the last step failed ("cannot create a file in DIR: Permission
    // denied", "it is a folder; ..."), and its errno (0 for a refusal).
    const std::string& zFailure() const { return failure_; }
    int zErrorNumber() const { return error_; }

private:
    bool fail(const std::string& why, int error);
    bool openDirectly();
    bool createTemporary(const std::string& folder, const std::string& prefix);

    std::string destination_;
    std::string temporary_;
    std::string failure_;
    int error_ = 0;
    int fd_ = -1;
    bool direct_ = false;
    bool fifo_ = false;
};

#endif
