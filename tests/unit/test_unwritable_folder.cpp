// The removal's own file, "specular_free.ppm", is a side product written to
// the current folder. Where it cannot be written, it is skipped without a
// word and the removal's result is exactly what it would have been.
//
// The tests run as root in CI, where permission bits stop no write; so the
// open is made to fail in ways that hold for root too: the current folder
// has been deleted (nothing can be created in it), or the name is taken by
// a folder (a folder cannot be opened for writing). Each case first checks
// that opening the file really fails there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "photo_like.h"
#include "test_support.h"
#include "zFastRemoval.h"
#include "zHighlightRemoval.h"

namespace {

// Makes a fresh folder under TMPDIR (or /tmp) and works inside it for the
// life of the object; the previous folder is the current one again after.
class ScratchFolder {
public:
    ScratchFolder() {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) != nullptr) previous_ = cwd;
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/orvanel-unwritable-XXXXXX";
        char* made = ::mkdtemp(&pattern[0]);
        if (made != nullptr) path_ = made;
        if (path_.empty() || ::chdir(path_.c_str()) != 0) ADD_FAILURE() << "cannot make a scratch folder";
    }
    ~ScratchFolder() {
        if (!previous_.empty() && ::chdir(previous_.c_str()) != 0) std::perror("chdir");
        ::rmdir((path_ + "/specular_free.ppm").c_str());
        ::rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string previous_;
    std::string path_;
};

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
    std::function<bool(const ScratchFolder&)> make;
};

const Setting kSettings[] = {
    {"the current folder was deleted", [](const ScratchFolder& f) { return ::rmdir(f.path().c_str()) == 0; }},
    {"a folder is named specular_free.ppm", [](const ScratchFolder&) { return ::mkdir("specular_free.ppm", 0755) == 0; }},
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
            ASSERT_TRUE(setting.make(folder));
            {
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
            EXPECT_TRUE(!exists || S_ISDIR(st.st_mode)) << "a file appeared";
        }
}

}  // namespace
