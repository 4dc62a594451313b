// All-or-nothing output files, telling paths to one file apart, whole-file
// reading, and the reasons the tool gives for each kind of failure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <stdexcept>

#include "cli_test_support.h"
#include "failure.h"
#include "file_io.h"
#include "image.h"
#include "zGlobal.h"
#include "zHighlightRemoval.h"

namespace {

using namespace clitest;
using orvanel::FileError;
using orvanel::OutputSet;

// The two contents differ in length as well as bytes, 3 against 5, so a comparison tells an
// untouched file from a replaced or half-written one.
const Bytes kOld = {'o', 'l', 'd'};
const Bytes kNew = {'n', 'e', 'w', '!', '\n'};

TEST(OutputSet, CommittedFilesAppearWithTheirBytesAndNothingElse) {
    ScratchDir dir;
    writeBytes(dir / "b.bin", kOld);
    {
        // The inner block ends the life of the set before the folder is listed, so a temporary
        // file that outlived it would show up in the listing.
        OutputSet out;
        out.stage(dir / "a.bin", kNew);
        // An empty output over an existing file has to leave 0 bytes there. Treating it as nothing
        // to write would keep the old three.
        out.stage(dir / "b.bin", Bytes{});
        // Nothing is in place before the commit.
        EXPECT_FALSE(exists(dir / "a.bin"));
        EXPECT_EQ(readBytes(dir / "b.bin"), kOld);
        out.commit();
    }
    EXPECT_EQ(readBytes(dir / "a.bin"), kNew);
    EXPECT_EQ(readBytes(dir / "b.bin"), Bytes{});
    // The whole listing is compared, so one stray name beside the two outputs fails the test.
    EXPECT_EQ(dir.list(), (std::set<std::string>{"a.bin", "b.bin"}));
}

TEST(OutputSet, WithoutACommitNothingChangesAndNoTemporaryIsLeft) {
    ScratchDir dir;
    writeBytes(dir / "b.bin", kOld);
    {
        // No commit follows, so the destructor at the end of this block is all that can clear away
        // the two staged outputs.
        OutputSet out;
        out.stage(dir / "a.bin", kNew);
        out.stage(dir / "b.bin", kNew);
    }
    EXPECT_EQ(dir.list(), (std::set<std::string>{"b.bin"}));
    EXPECT_EQ(readBytes(dir / "b.bin"), kOld);
}

TEST(OutputSet, AFailedStageNamesTheFileAndLeavesTheOthersUnwritten) {
    ScratchDir dir;
    writeBytes(dir / "plain", kOld);
    struct Case {
        const char* what;
        // The first path has no parent folder at all, and the second has a regular file where the
        // folder should be. In neither can a file be created.
        std::string path;
    } cases[] = {
        {"missing folder", dir / "none/x.png"},
        {"folder is a file", dir / "plain/x.png"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        {
            OutputSet out;
            // This stage succeeds, so there is already a temporary file to clear away when the
            // next one fails. The listing after the block shows that it went too.
            out.stage(dir / "first.png", kNew);
            try {
                out.stage(k.path, kNew);
                ADD_FAILURE() << "staged";
            } catch (const FileError& e) {
                // The error has to carry the path as the caller gave it, not the name of a
                // temporary file.
                EXPECT_EQ(e.path(), k.path);
                EXPECT_NE(std::string(e.what()).find("cannot create"), std::string::npos) << e.what();
            }
        }
        EXPECT_EQ(dir.list(), (std::set<std::string>{"plain"}));
    }
}

TEST(OutputSet, AFolderInTheWayIsRefusedNamingTheFileAndReplacesNothing) {
    ScratchDir dir;
    ASSERT_EQ(::mkdir((dir / "taken").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "taken/inner").c_str(), 0755), 0);
    writeBytes(dir / "first.bin", kOld);
    // Found when the output is reserved, before anything is written.
    {
        OutputSet out;
        try {
            out.reserve(dir / "taken");
            ADD_FAILURE() << "reserved";
        } catch (const FileError& e) {
            EXPECT_EQ(e.path(), dir / "taken");
            EXPECT_NE(std::string(e.what()).find("it is a folder"), std::string::npos) << e.what();
        }
    }
    // A folder that takes an output's name after it was staged stops the
    // whole commit: the outputs before it are not replaced either.
    {
        OutputSet out;
        // The order matters: a commit that replaced its outputs one by one would already have
        // overwritten first.bin by the time it met the folder at later.bin.
        out.stage(dir / "first.bin", kNew);
        out.stage(dir / "later.bin", kNew);
        ASSERT_EQ(::mkdir((dir / "later.bin").c_str(), 0755), 0);
        try {
            out.commit();
            ADD_FAILURE() << "committed";
        } catch (const FileError& e) {
            EXPECT_EQ(e.path(), dir / "later.bin");
        }
    }
    EXPECT_EQ(readBytes(dir / "first.bin"), kOld);
    // Here later.bin is the folder made above, not an output, and no temporary file of either
    // output remains.
    EXPECT_EQ(dir.list(), (std::set<std::string>{"first.bin", "later.bin", "taken"}));
}

// Reserved temporary files exist from the reservation on, and are all
// listed for a stop by a signal: removing the listed ones leaves nothing.
TEST(OutputSet, ReservedFilesAreListedForAStop) {
    ScratchDir dir;
    writeBytes(dir / "kept.bin", kOld);
    // This set stays alive to the end of the test, so the files that disappear below are removed
    // by removeAllTemporaries and not by the destructor.
    OutputSet out;
    out.reserve(dir / "a.bin");
    out.stage(dir / "kept.bin", kNew);
    EXPECT_EQ(dir.list().size(), 3u) << "two temporary files beside kept.bin";
    {
        // The lock is held while the listed files are removed. The block releases it before the
        // set is destroyed at the end of the test.
        std::unique_lock<std::mutex> lock = orvanel::lockTemporaries();
        orvanel::removeAllTemporaries();
    }
    EXPECT_EQ(dir.list(), std::set<std::string>{"kept.bin"});
    EXPECT_EQ(readBytes(dir / "kept.bin"), kOld);
}

TEST(OutputSet, NewFilesGetTheUsualPermissionsAndReplacedOnesKeepTheirs) {
    ScratchDir dir;
    // The mask belongs to the whole process, so it is fixed here and put back afterwards for the
    // other tests. With 022 a new file asked for as 0666 gets 0644.
    const mode_t previous = ::umask(022);
    writeBytes(dir / "kept.bin", kOld);
    ::chmod((dir / "kept.bin").c_str(), 0640);
    {
        OutputSet out;
        out.stage(dir / "new.bin", kNew);
        out.stage(dir / "kept.bin", kNew);
        out.commit();
    }
    ::umask(previous);
    struct stat st;
    ASSERT_EQ(::stat((dir / "new.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);  // not mkstemp's 0600
    ASSERT_EQ(::stat((dir / "kept.bin").c_str(), &st), 0);
    // 0640 is neither the 0644 of a new file nor the 0600 of a temporary one, so it can only come
    // from the file that was replaced.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(OutputSet, ASymbolicLinkIsWrittenThrough) {
    ScratchDir dir;
    ASSERT_EQ(::mkdir((dir / "real").c_str(), 0755), 0);
    writeBytes(dir / "real/target.png", kOld);
    // A relative target is resolved from the folder that holds the link, not from the working
    // directory.
    ASSERT_EQ(::symlink("real/target.png", (dir / "link.png").c_str()), 0);
    // A link to a name that does not exist yet, through a second link: the
    // file is made where the chain ends, as cp does.
    ASSERT_EQ(::symlink("real/new.png", (dir / "dangling.png").c_str()), 0);
    // This link is absolute and the one it points to is relative, so following chain.png takes
    // both kinds: to dangling.png, then to real/new.png.
    ASSERT_EQ(::symlink((dir / "dangling.png").c_str(), (dir / "chain.png").c_str()), 0);
    {
        OutputSet out;
        out.stage(dir / "link.png", kNew);
        // The two outputs get different bytes, so a mix-up of their targets would be seen below.
        out.stage(dir / "chain.png", kOld);
        out.commit();
    }
    for (const char* link : {"link.png", "dangling.png", "chain.png"}) {
        struct stat st;
        // lstat looks at the link itself. stat would follow it and report the regular file behind
        // it.
        ASSERT_EQ(::lstat((dir / link).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
    }
    EXPECT_EQ(readBytes(dir / "real/target.png"), kNew);
    EXPECT_EQ(readBytes(dir / "real/new.png"), kOld);
    // A temporary file left beside a target, rather than beside its link, would be found here.
    EXPECT_EQ(dir.list("real"), (std::set<std::string>{"target.png", "new.png"}));
}

TEST(OutputSet, ALinkLoopOrALinkIntoNowhereIsRefused) {
    ScratchDir dir;
    ASSERT_EQ(::symlink("self.png", (dir / "self.png").c_str()), 0);
    ASSERT_EQ(::symlink("pong.png", (dir / "ping.png").c_str()), 0);
    ASSERT_EQ(::symlink("ping.png", (dir / "pong.png").c_str()), 0);
    ASSERT_EQ(::symlink("missing/x.png", (dir / "nowhere.png").c_str()), 0);
    // Taken once the links are in place, so it holds their four names and any addition by a failed
    // stage shows.
    const std::set<std::string> before = dir.list();
    struct Case {
        const char* name;
        const char* reason;
    } cases[] = {
        {"self.png", "leads round in a loop"},
        {"ping.png", "leads round in a loop"},
        {"nowhere.png", "cannot create a file in"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        OutputSet out;
        try {
            out.stage(dir / k.name, kNew);
            ADD_FAILURE() << "staged";
        } catch (const FileError& e) {
            EXPECT_EQ(e.path(), dir / k.name);
            EXPECT_NE(std::string(e.what()).find(k.reason), std::string::npos) << e.what();
        }
        // The set is still alive here, so the refused stage must itself have left nothing, without
        // help from the destructor.
        EXPECT_EQ(dir.list(), before);
    }
}

TEST(Identity, PathsToOneFileAreRecognised) {
    ScratchDir dir;
    writeBytes(dir / "a.png", kOld);
    writeBytes(dir / "b.png", kOld);
    // A hard link is a second name for the same file, with no link to follow, so comparing
    // resolved paths would not match the two.
    ASSERT_EQ(::link((dir / "a.png").c_str(), (dir / "hard.png").c_str()), 0);
    ASSERT_EQ(::symlink("a.png", (dir / "soft.png").c_str()), 0);
    // The target need not exist when a link is made. The folder sub comes next, and sub/new.png is
    // never created.
    ASSERT_EQ(::symlink("sub/new.png", (dir / "dangling.png").c_str()), 0);
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    struct Case {
        std::string a, b;
        bool same;
    } cases[] = {
        {dir / "a.png", dir / "a.png", true},
        {dir / "a.png", dir / "./a.png", true},
        {dir / "a.png", dir / "sub/../a.png", true},
        {dir / "a.png", dir / "hard.png", true},
        {dir / "a.png", dir / "soft.png", true},
        {dir / "a.png", dir / "b.png", false},            // same contents, different files
        {dir / "new.png", dir / "sub/../new.png", true},  // neither exists yet
        {dir / "new.png", dir / "other.png", false},
        {dir / "a.png", dir / "new.png", false},
        {dir / "dangling.png", dir / "sub/new.png", true},  // written through to it
        {dir / "dangling.png", dir / "new.png", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.a + " / " + k.b);
        // Where neither file exists there is no inode to compare, so the answer has to come from
        // where the two paths lead.
        EXPECT_EQ(orvanel::sameFile(orvanel::identify(k.a), orvanel::identify(k.b)), k.same);
    }
}

TEST(ReadWholeFile, GivesTheBytesOrTheReason) {
    ScratchDir dir;
    writeBytes(dir / "f", kNew);
    EXPECT_EQ(orvanel::readWholeFile(dir / "f"), kNew);
    struct Case {
        // The device is the least obvious case: /dev/null can be opened and reads as empty, so
        // without a refusal it would pass for an empty file.
        std::string path;
        const char* reason;
    } cases[] = {
        {dir / "missing", "No such file"},
        {dir.path(), "directory"},
        {"/dev/null", "not a regular file"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        try {
            orvanel::readWholeFile(k.path);
            ADD_FAILURE() << "read";
        } catch (const FileError& e) {
            EXPECT_EQ(e.path(), k.path);
            EXPECT_NE(std::string(e.what()).find(k.reason), std::string::npos) << e.what();
        }
    }
}

TEST(FailureReason, EachKindOfFailureGetsItsMessage) {
    struct Case {
        const char* what;
        // An exception_ptr can hold a thrown object of any type, so one table carries the
        // library's exceptions, the program's own and a plain int.
        std::exception_ptr failure;
        const char* reason;
        const char* file;  // nullptr: the file stays the input
    } cases[] = {
        {"image", std::make_exception_ptr(orvanel::ImageError("the file is truncated")), "the file is truncated",
         nullptr},
        {"file", std::make_exception_ptr(FileError("out/x.png", "cannot write: No space left on device")),
         "No space left", "out/x.png"},
        {"memory", std::make_exception_ptr(std::bad_alloc()), "out of memory", nullptr},
        {"array size", std::make_exception_ptr(std::bad_array_new_length()), "out of memory", nullptr},
        {"core check", std::make_exception_ptr(zAssertionError("Assertion failed: p!=0, file zGlobal.h, line 9")),
         "internal error, please report it: Assertion failed: p!=0", nullptr},
        {"stopped", std::make_exception_ptr(zRemovalCancelled()), "stopped by a signal", nullptr},
        {"other", std::make_exception_ptr(std::runtime_error("odd")), "odd", nullptr},
        {"not an exception", std::make_exception_ptr(42), "unknown failure", nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // The name goes in as the input's and may be changed by the call. In this table only the
        // FileError row changes it, to out/x.png, the file that failed.
        std::string file = "in.png";
        std::string reason = orvanel::failureReason(k.failure, file);
        // Only a part of the message is looked for, so text around it may vary.
        EXPECT_NE(reason.find(k.reason), std::string::npos) << reason;
        EXPECT_EQ(file, k.file ? k.file : "in.png");
    }
}

}  // namespace
