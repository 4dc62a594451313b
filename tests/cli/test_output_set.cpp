// OutputSet, the tool's all-or-nothing outputs, on what the replacement of
// a file must not do: change the process umask (the tool's -j creates
// outputs on several threads at once), fail on long names, or replace a
// device or FIFO with a plain file.
//
// This program is linked with -Wl,--wrap=umask: every call of umask in the
// library comes here first. A call that sets the mask to 0 stands for the
// moment another thread creates a file: the file made then is checked for
// the mode the real umask gives.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "file_io.h"
#include "scratch_folder.h"
#include "test_support.h"
#include "zFileReplacement.h"

extern "C" mode_t __real_umask(mode_t mask);

namespace {
std::atomic<int> gUmaskCalls{0};
std::string gProbeFolder;             // where the stand-in for another thread creates its file
std::atomic<unsigned> gProbeMode{0};  // a mode other than 0644 that file got, or 0
}  // namespace

extern "C" mode_t __wrap_umask(mode_t mask) {
    ++gUmaskCalls;
    const mode_t previous = __real_umask(mask);
    if (!gProbeFolder.empty()) {
        // Another thread's new file, created while the mask is `mask`.
        const std::string probe = gProbeFolder + "/another-thread";
        ::unlink(probe.c_str());
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        struct stat st;
        if (fd >= 0 && ::fstat(fd, &st) == 0 && (st.st_mode & 07777) != 0644) gProbeMode = st.st_mode & 07777;
        if (fd >= 0) ::close(fd);
        ::unlink(probe.c_str());
    }
    return previous;
}

namespace {

using orvanel::FileError;
using orvanel::OutputSet;

std::vector<std::uint8_t> bytesOf(const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

TEST(OutputSetUmask, IsNeverChangedAndNewFilesGetItsMode) {
    TempFolder f;
    const mode_t previous = __real_umask(022);
    gUmaskCalls = 0;
    gProbeMode = 0;
    gProbeFolder = f.path();
    {
        OutputSet out;
        out.stage(f / "new.png", bytesOf("new"));
        out.commit();
    }
    gProbeFolder.clear();
    __real_umask(previous);
    EXPECT_EQ(gUmaskCalls.load(), 0) << "the process umask was changed while outputs were made";
    EXPECT_EQ(gProbeMode.load(), 0u) << "a file another thread made meanwhile got mode 0" << std::oct
                                     << gProbeMode.load() << " instead of 0644";
    struct stat st;
    ASSERT_EQ(::stat((f / "new.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// The temporary name adds 16 bytes to the output's; a name the file system
// takes (up to 255 bytes) must still be written, and replaced.
TEST(OutputSetNames, OutputsOfTheLongestNamesAreWritten) {
    TempFolder f;
    for (std::size_t length : {239u, 240u, 248u, 255u}) {
        SCOPED_TRACE(length);
        const std::string name = std::string(length - 4, 'n') + ".png";
        for (const char* bytes : {"first", "second"}) {
            OutputSet out;
            out.stage(f / name, bytesOf(bytes));
            out.commit();
            EXPECT_EQ(readFile(f / name), bytes);
        }
        EXPECT_EQ(f.names(), std::set<std::string>{name});
        ::unlink((f / name).c_str());
    }
}

// A FIFO, or a device behind a link, is refused by name before anything is
// written, and stays what it was.
TEST(OutputSetNames, ADeviceOrFifoIsRefusedNeverReplaced) {
    TempFolder f;
    ASSERT_EQ(::mkfifo((f / "pipe.png").c_str(), 0644), 0);
    bool device = false;
    if (::geteuid() == 0) {
        device = ::mknod((f / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 &&
                 ::symlink("null", (f / "to-null.png").c_str()) == 0;
    } else {
        std::printf("not root: no private device node, only the FIFO is tried\n");
    }
    struct Case {
        const char* name;
        const char* reason;
        bool tried;
    } cases[] = {{"pipe.png", "it is a FIFO, not a regular file", true},
                 {"to-null.png", "it is a device or socket, not a regular file", device}};
    for (const Case& k : cases) {
        if (!k.tried) continue;
        SCOPED_TRACE(k.name);
        OutputSet out;
        try {
            out.reserve(f / k.name);
            ADD_FAILURE() << "not refused";
        } catch (const FileError& e) {
            EXPECT_EQ(e.path(), f / k.name);
            EXPECT_STREQ(e.what(), k.reason);
        }
    }
    struct stat st;
    ASSERT_EQ(::lstat((f / "pipe.png").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    if (device) {
        ASSERT_EQ(::lstat((f / "null").c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
}

}  // namespace
