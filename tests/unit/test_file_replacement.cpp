// zFileReplacement, the one way files are replaced: what each rule does to
// what already has the name (a plain file, links, a FIFO, devices, a
// folder), the temporary names (long output names, the pattern others
// rely on, the writer's lock), and the permissions of what is written.
//
// Devices are private nodes made with mknod in a scratch folder (root
// only; skipped with a note otherwise), never the machine's own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "scratch_folder.h"
#include "test_support.h"
#include "zFileReplacement.h"

namespace {

const zReplaceRules kReplaceAll = {zLinkRule::ReplaceLink, zSpecialFileRule::ReplaceIt};
const zReplaceRules kThroughInto = {zLinkRule::WriteThrough, zSpecialFileRule::WriteInto};
const zReplaceRules kThroughRefuse = {zLinkRule::WriteThrough, zSpecialFileRule::Refuse};

void writeFile(const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    ASSERT_EQ(std::fclose(f), 0);
}

// What `path` is now: "file", "link", "fifo", "char", "folder" or "none".
std::string kindOf(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return "none";
    if (S_ISREG(st.st_mode)) return "file";
    if (S_ISLNK(st.st_mode)) return "link";
    if (S_ISFIFO(st.st_mode)) return "fifo";
    if (S_ISCHR(st.st_mode)) return "char";
    if (S_ISDIR(st.st_mode)) return "folder";
    return "other";
}

// Replaces `name` with "new" under `rules`; the failure text, or "" when
// it was written.
std::string replace(const std::string& name, const zReplaceRules& rules) {
    zFileReplacement file;
    const std::string bytes = "new";
    if (file.zOpen(name, rules) && file.zWrite(bytes.data(), bytes.size()) && file.zFinish() && file.zCommit())
        return "";
    return file.zFailure().empty() ? "failed without a reason" : file.zFailure();
}

// Runs `work` in a child process and gives its exit status, or -1 when it
// has not ended within `seconds` (it is killed then): a write that blocks
// fails the test instead of hanging the run.
int inChild(const std::function<int()>& work, int seconds) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return -2;
    if (pid == 0) ::_exit(work());
    int status = 0;
    for (int waited = 0; waited < seconds * 100; ++waited) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

bool amRoot() { return ::geteuid() == 0; }

// Each rule against each kind of thing that can have the name. `after` is
// what the name is afterwards, `theirs` what the file a link leads to
// holds afterwards ("" when there is none), `fails` a part of the reason
// when nothing may be written.
TEST(FileReplacement, EachRuleMeetsWhatHasTheName) {
    const std::string precious = "someone else's file";
    struct Case {
        const char* what;
        std::function<bool(const TempFolder&)> plant;
        zReplaceRules rules;
        const char* after;
        const char* theirs;
        const char* fails;
    } cases[] = {
        {"nothing yet", [](const TempFolder&) { return true; }, kThroughInto, "file", "", nullptr},
        {"a plain file",
         [&](const TempFolder& f) {
             writeFile(f / "out", "old");
             return true;
         },
         kThroughInto, "file", "", nullptr},
        {"a link, replaced",
         [&](const TempFolder& f) {
             writeFile(f / "theirs", precious);
             return ::symlink("theirs", (f / "out").c_str()) == 0;
         },
         kReplaceAll, "file", "someone else's file", nullptr},
        {"a link, written through",
         [&](const TempFolder& f) {
             writeFile(f / "theirs", precious);
             return ::symlink("theirs", (f / "out").c_str()) == 0;
         },
         kThroughInto, "link", "new", nullptr},
        {"a link to a name not there yet, written through",
         [](const TempFolder& f) { return ::symlink("theirs", (f / "out").c_str()) == 0; }, kThroughInto, "link", "new",
         nullptr},
        {"a link to a link to a file, written through",
         [&](const TempFolder& f) {
             writeFile(f / "theirs", precious);
             return ::symlink("theirs", (f / "middle").c_str()) == 0 && ::symlink("middle", (f / "out").c_str()) == 0;
         },
         kThroughInto, "link", "new", nullptr},
        {"a link to itself, written through",
         [](const TempFolder& f) { return ::symlink("out", (f / "out").c_str()) == 0; }, kThroughInto, "link", "",
         "leads round in a loop"},
        {"a link to itself, replaced", [](const TempFolder& f) { return ::symlink("out", (f / "out").c_str()) == 0; },
         kReplaceAll, "file", "", nullptr},
        {"a FIFO nobody reads, written into",
         [](const TempFolder& f) { return ::mkfifo((f / "out").c_str(), 0644) == 0; }, kThroughInto, "fifo", "",
         "a FIFO that no one is reading"},
        {"a FIFO, refused", [](const TempFolder& f) { return ::mkfifo((f / "out").c_str(), 0644) == 0; },
         kThroughRefuse, "fifo", "", "it is a FIFO"},
        {"a FIFO, replaced", [](const TempFolder& f) { return ::mkfifo((f / "out").c_str(), 0644) == 0; }, kReplaceAll,
         "file", "", nullptr},
        {"a link to a FIFO nobody reads, written through",
         [](const TempFolder& f) {
             return ::mkfifo((f / "theirs").c_str(), 0644) == 0 && ::symlink("theirs", (f / "out").c_str()) == 0;
         },
         kThroughInto, "link", "", "a FIFO that no one is reading"},
        {"a folder", [](const TempFolder& f) { return ::mkdir((f / "out").c_str(), 0755) == 0; }, kThroughInto,
         "folder", "", "it is a folder"},
        {"a folder, replaced", [](const TempFolder& f) { return ::mkdir((f / "out").c_str(), 0755) == 0; }, kReplaceAll,
         "folder", "", "it is a folder"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TempFolder f;
        ASSERT_TRUE(k.plant(f));
        // In a child: a write into a FIFO must not block, and a fault that
        // made it would hang the run.
        const int status = inChild(
            [&] {
                const std::string why = replace(f / "out", k.rules);
                if (k.fails == nullptr) return why.empty() ? 0 : 1;
                return why.find(k.fails) != std::string::npos ? 0 : 2;
            },
            20);
        ASSERT_NE(status, -1) << "the write hung";
        EXPECT_EQ(status, 0) << (status == 1 ? "not written: " + replace(f / "out", k.rules)
                                             : "another reason: " + replace(f / "out", k.rules));
        EXPECT_EQ(kindOf(f / "out"), k.after);
        if (std::string(k.after) == "file") {
            EXPECT_EQ(readFile(f / "out"), "new");
        }
        if (k.theirs[0] != '\0') {
            EXPECT_EQ(readFile(f / "theirs"), k.theirs);
        }
        // No temporary file is left, whatever happened.
        for (const std::string& name : f.names()) EXPECT_EQ(name.find(".orvanel-"), std::string::npos) << name;
    }
}

// A FIFO with a reader gets the bytes, and stays a FIFO; a reader that
// leaves half way makes the write fail (EPIPE) instead of killing the
// process with SIGPIPE, and leaves SIGPIPE as it was.
TEST(FileReplacement, AFifoWithAReaderIsWrittenIntoAndOneThatLeavesFailsQuietly) {
    TempFolder f;
    const std::string fifo = f / "out.ppm";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    {
        SCOPED_TRACE("a reader that reads it all");
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        zFileReplacement file;
        ASSERT_TRUE(file.zOpen(fifo, kThroughInto)) << file.zFailure();
        EXPECT_TRUE(file.zWritesDirectly());
        EXPECT_EQ(file.zTemporary(), "");
        ASSERT_TRUE(file.zWrite("P6\n", 3) && file.zFinish() && file.zCommit()) << file.zFailure();
        char got[8] = {};
        EXPECT_EQ(::read(reader, got, sizeof got), 3);
        EXPECT_STREQ(got, "P6\n");
        ::close(reader);
        EXPECT_EQ(kindOf(fifo), "fifo");
    }
    {
        SCOPED_TRACE("a reader that leaves");
        const int status = inChild(
            [&] {
                const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
                if (reader < 0) return 3;
                zFileReplacement file;
                if (!file.zOpen(fifo, kThroughInto)) return 4;
                ::close(reader);
                const std::string bytes(100000, 'x');
                if (file.zWrite(bytes.data(), bytes.size())) return 5;
                if (file.zErrorNumber() != EPIPE) return 6;
                sigset_t pending;
                sigemptyset(&pending);
                sigpending(&pending);
                return sigismember(&pending, SIGPIPE) == 1 ? 7 : 0;
            },
            20);
        EXPECT_EQ(status, 0) << "128+13 is death by SIGPIPE";
    }
}

// Private twins of /dev/null (1,3) and /dev/full (1,7) in a scratch
// folder: written into and still devices afterwards, the full one not
// written with its reason. Replaced by the side file's rule.
TEST(FileReplacement, PrivateDevicesAreWrittenIntoNeverReplaced) {
    if (!amRoot()) {
        std::printf("not root: no private device nodes can be made, the device cases are skipped\n");
        return;
    }
    TempFolder f;
    ASSERT_EQ(::mknod((f / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno);
    ASSERT_EQ(::mknod((f / "full").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0) << std::strerror(errno);
    ASSERT_EQ(::symlink("null", (f / "to-null").c_str()), 0);
    EXPECT_EQ(replace(f / "null", kThroughInto), "");
    EXPECT_EQ(replace(f / "to-null", kThroughInto), "");
    EXPECT_NE(replace(f / "full", kThroughInto).find(std::strerror(ENOSPC)), std::string::npos)
        << replace(f / "full", kThroughInto);
    EXPECT_NE(replace(f / "null", kThroughRefuse).find("it is a device"), std::string::npos);
    EXPECT_EQ(kindOf(f / "null"), "char");
    EXPECT_EQ(kindOf(f / "full"), "char");
    EXPECT_EQ(kindOf(f / "to-null"), "link");
    EXPECT_EQ(f.names(), (std::set<std::string>{"full", "null", "to-null"}));
    EXPECT_EQ(replace(f / "null", kReplaceAll), "");
    EXPECT_EQ(kindOf(f / "null"), "file");
}

// Output names up to the longest a file system takes (255 bytes) can be
// written: the temporary name stays within the limit, keeps as much of
// the name as fits (cut at a character boundary), and two long names that
// share their beginning still get different prefixes.
TEST(FileReplacement, TemporaryNamesOfLongOutputNamesFit) {
    TempFolder f;
    const std::string accents = "\xC3\xA9";  // one two-byte character
    for (std::size_t length : {1u, 200u, 239u, 240u, 241u, 250u, 254u, 255u}) {
        SCOPED_TRACE(length);
        for (const std::string& filler : {std::string("a"), accents}) {
            std::string name;
            while (name.size() + filler.size() <= length) name += filler;
            while (name.size() < length) name += "b";
            const std::string prefix = zTemporaryPrefix(f / name);
            ASSERT_EQ(prefix.compare(0, f.path().size() + 1, f.path() + "/"), 0) << prefix;
            const std::string own = prefix.substr(f.path().size() + 1);
            EXPECT_LE(own.size() + zTemporaryTagLength, zTemporaryNameLimit) << own;
            if (1 + length + 9 + zTemporaryTagLength <= zTemporaryNameLimit) {
                EXPECT_EQ(own, "." + name + ".orvanel-");
            } else {
                // No character is cut in two.
                const std::size_t tilde = own.rfind('~');
                ASSERT_NE(tilde, std::string::npos) << own;
                EXPECT_EQ(name.compare(0, tilde - 1, own.substr(1, tilde - 1)), 0);
                EXPECT_NE(static_cast<unsigned char>(name[tilde - 1]) & 0xC0u, 0x80u) << "cut inside a character";
            }
            EXPECT_EQ(replace(f / name, kThroughInto), "");
            EXPECT_EQ(readFile(f / name), "new");
            EXPECT_EQ(replace(f / name, kThroughInto), "") << "replacing it";
            ::unlink((f / name).c_str());
        }
    }
    const std::string longA = std::string(250, 'x') + "a", longB = std::string(250, 'x') + "b";
    EXPECT_NE(zTemporaryPrefix(longA), zTemporaryPrefix(longB));
    EXPECT_EQ(zTemporaryPrefix("dir/sub/out.png"), "dir/sub/.out.png.orvanel-");
    EXPECT_EQ(zTemporaryPrefix("out.png"), ".out.png.orvanel-");
    EXPECT_EQ(f.names(), std::set<std::string>{});
}

// While it is written, the temporary file is the prefix and a tag, and its
// writer's lock tells it from one a dead writer left; under WriteThrough it
// is named after, and made beside, the file the link leads to.
TEST(FileReplacement, TheTemporaryFileFollowsThePatternAndIsHeldByItsWriter) {
    TempFolder f;
    ASSERT_EQ(::mkdir((f / "real").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("real/target.ppm", (f / "out.ppm").c_str()), 0);
    zFileReplacement file;
    ASSERT_TRUE(file.zOpen(f / "out.ppm", kThroughInto)) << file.zFailure();
    EXPECT_EQ(file.zDestination(), f / "real/target.ppm");
    const std::string temporary = file.zTemporary();
    const std::string prefix = zTemporaryPrefix(f / "real/target.ppm");
    ASSERT_EQ(temporary.compare(0, prefix.size(), prefix), 0) << temporary;
    EXPECT_EQ(temporary.size(), prefix.size() + zTemporaryTagLength);
    EXPECT_EQ(kindOf(temporary), "file");
    EXPECT_TRUE(zTemporaryInUse(temporary));
    writeFile(prefix + "ABCDEF", "left by a writer that died");
    EXPECT_FALSE(zTemporaryInUse(prefix + "ABCDEF"));
    ASSERT_TRUE(file.zWrite("x", 1) && file.zFinish() && file.zCommit()) << file.zFailure();
    EXPECT_EQ(kindOf(temporary), "none");
    EXPECT_EQ(readFile(f / "real/target.ppm"), "x");
    EXPECT_EQ(kindOf(f / "out.ppm"), "link");
}

// A new file gets 0666 less the umask, applied by the kernel; a replaced
// one keeps its own mode; and the umask is the same afterwards.
TEST(FileReplacement, NewFilesGetTheUmasksModeAndReplacedOnesKeepTheirs) {
    TempFolder f;
    writeFile(f / "kept", "old");
    ASSERT_EQ(::chmod((f / "kept").c_str(), 0604), 0);
    const mode_t previous = ::umask(027);
    EXPECT_EQ(replace(f / "new", kThroughInto), "");
    EXPECT_EQ(replace(f / "kept", kThroughInto), "");
    const mode_t during = ::umask(previous);
    EXPECT_EQ(during, 027u);
    struct stat st;
    ASSERT_EQ(::stat((f / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(::stat((f / "kept").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
}

// Abandoned (or destroyed) before the commit, nothing changes.
TEST(FileReplacement, WithoutACommitTheDestinationStaysAsItWas) {
    TempFolder f;
    writeFile(f / "out", "old");
    {
        zFileReplacement file;
        ASSERT_TRUE(file.zOpen(f / "out", kThroughInto));
        ASSERT_TRUE(file.zWrite("new", 3) && file.zFinish());
    }
    zFileReplacement again;
    ASSERT_TRUE(again.zOpen(f / "out", kThroughInto));
    ASSERT_TRUE(again.zWrite("new", 3));
    again.zAbandon();
    again.zAbandon();
    EXPECT_EQ(readFile(f / "out"), "old");
    EXPECT_EQ(f.names(), std::set<std::string>{"out"});
}

}  // namespace
