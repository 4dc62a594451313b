// The removal's own file, "specular_free.ppm", is a side product written to
// the current folder. Where it cannot be written, it is skipped without a
// word and the removal's result is exactly what it would have been.
//
// The tests run as root in CI, where permission bits stop no write; so the
// open is made to fail in ways that hold for root too: the current folder
// has been deleted (nothing can be created in it), the name is taken by a
// folder (a file cannot replace a folder), or the current folder is a
// small file system that is full (where an earlier, complete
// specular_free.ppm must stay as it was). Each case first checks that
// writing really fails there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "photo_like.h"
#include "scratch_folder.h"
#include "test_support.h"
#include "zFastRemoval.h"
#include "zHighlightRemoval.h"

namespace {

// A fresh folder to work inside for the life of the object; the previous
// folder is the current one again after.
class ScratchFolder {
public:
    ScratchFolder() {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) != nullptr) previous_ = cwd;
        if (folder_.path().empty() || ::chdir(folder_.path().c_str()) != 0)
            ADD_FAILURE() << "cannot make a scratch folder";
    }
    ~ScratchFolder() {
        if (!previous_.empty() && ::chdir(previous_.c_str()) != 0) std::perror("chdir");
    }
    const std::string& path() const { return folder_.path(); }
    std::set<std::string> names() const { return folder_.names(); }

    // Makes the folder a small file system of its own; false when it
    // cannot.
    bool mountSmallDisk() { return folder_.mountSmallDisk() && ::chdir(folder_.path().c_str()) == 0; }
    void fill() const { folder_.fill("filler"); }

private:
    TempFolder folder_;  // removed after the current folder has been left
    std::string previous_;
};

// A complete specular_free.ppm from an earlier call, which a failed write
// must leave whole.
const std::string kEarlier("P6\n1 1\n255\n\x01\x02\x03", 14);

bool createFile(const char* name, const std::string& bytes) {
    std::FILE* f = std::fopen(name, "wb");
    if (f == nullptr) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && written;
}

// True when a new file of the PPM's size can be written in the current
// folder; the probe is removed again.
bool canWriteANewFile(std::size_t bytes) {
    std::FILE* f = std::fopen("probe", "wb");
    if (f == nullptr) return false;
    std::vector<char> zeros(bytes, 0);
    bool written = std::fwrite(zeros.data(), 1, zeros.size(), f) == zeros.size() && std::fflush(f) == 0;
    written = std::fclose(f) == 0 && written;
    ::unlink("probe");
    return written;
}

struct Engine {
    const char* name;
    // Runs the removal with the default sink: trace on standard output,
    // "specular_free.ppm" in the current folder.
    std::function<void(zGrid&, zGrid&)> run;
};

const Engine kEngines[] = {
    {"literal", [](zGrid& src, zGrid& out) { zHighlightRemoval removal(src, out); }},
    {"fast on 2 threads",
     [](zGrid& src, zGrid& out) {
         zRemovalSink sink;
         zFastRemoveHighlights(src, out, sink, 2);
     }},
};

struct Setting {
    const char* what;
    // Makes the current folder one where "specular_free.ppm" cannot be
    // written; returns false when it could not set that up.
    std::function<bool(ScratchFolder&)> make;
    // What must have the name afterwards: a folder, or the earlier file.
    bool earlierFile;
    std::set<std::string> names;  // the folder's names afterwards
    bool needsMount;              // skipped where nothing can be mounted
};

const Setting kSettings[] = {
    {"the current folder was deleted",
     [](ScratchFolder& f) { return ::rmdir(f.path().c_str()) == 0; },
     false,
     {},
     false},
    {"a folder is named specular_free.ppm",
     [](ScratchFolder&) { return ::mkdir("specular_free.ppm", 0755) == 0; },
     false,
     {"specular_free.ppm"},
     false},
    {"the disk is full and holds an earlier file",
     [](ScratchFolder& f) {
         if (!f.mountSmallDisk() || !createFile("specular_free.ppm", kEarlier)) return false;
         f.fill();
         return true;
     },
     true,
     {"filler", "specular_free.ppm"},
     true},
};

TEST(UnwritableFolder, SpecularFreeFileIsSkippedSilentlyAndTheResultIsUnchanged) {
    zGrid image;
    orvanel_bench::makePhotoLike(image, 23, 29, 5);

    // The result where nothing is written, for comparison.
    zGrid expectedSrc, expected;
    expectedSrc.zCopy(image);
    RecordingSink recorder;
    zHighlightRemoval reference(expectedSrc, expected, recorder);
    ASSERT_FALSE(sameBits(expected, image)) << "the fixture has no highlight to remove";

    for (const Engine& engine : kEngines)
        for (const Setting& setting : kSettings) {
            SCOPED_TRACE(std::string(engine.name) + ", " + setting.what);
            ScratchFolder folder;
            const bool made = setting.make(folder);
            if (!made && setting.needsMount) {
                std::printf("skipped: %s (no file system could be mounted here)\n", setting.what);
                continue;
            }
            ASSERT_TRUE(made);
            if (setting.earlierFile) {
                ASSERT_FALSE(canWriteANewFile(3 * 23 * 29 + 64))
                    << "a new file can still be written here; the test would prove nothing";
            } else {
                std::FILE* probe = std::fopen("specular_free.ppm", "wb");
                const bool writable = probe != nullptr;
                if (writable) std::fclose(probe);
                ASSERT_FALSE(writable) << "the file can still be written here; the test would prove nothing";
            }
            zGrid src, out;
            src.zCopy(image);
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            engine.run(src, out);
            const std::string printed = testing::internal::GetCapturedStdout();
            const std::string complaints = testing::internal::GetCapturedStderr();

            EXPECT_TRUE(sameBits(out, expected)) << "the result changed";
            EXPECT_TRUE(sameBits(src, expectedSrc)) << "the dark marks on the input changed";
            EXPECT_EQ(printed, recorder.trace) << "the trace changed";
            EXPECT_EQ(complaints, "") << "something was reported";
            struct stat st;
            const bool exists = ::stat("specular_free.ppm", &st) == 0;
            if (setting.earlierFile) {
                EXPECT_EQ(readFile("specular_free.ppm"), kEarlier) << "the earlier file was not kept whole";
            } else {
                EXPECT_TRUE(!exists || S_ISDIR(st.st_mode)) << "a file appeared";
            }
            EXPECT_EQ(folder.names(), setting.names) << "a file was left behind";
        }
}

}  // namespace
