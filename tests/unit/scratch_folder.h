#ifndef ORVANEL_SCRATCH_FOLDER_H
#define ORVANEL_SCRATCH_FOLDER_H

// A fresh folder under TMPDIR (or /tmp) for the tests of the side file,
// removed with what is in it; it can be made a small file system of its
// own, so that a test can fill it.

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

class TempFolder {
public:
    TempFolder() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/orvanel-side-file-XXXXXX";
        if (::mkdtemp(&pattern[0]) != nullptr) path_ = pattern;
    }
    ~TempFolder() {
        for (const std::string& name : names()) {
            const std::string p = *this / name;
            if (::unlink(p.c_str()) != 0) ::rmdir(p.c_str());
        }
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
        ::rmdir(path_.c_str());
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // Its names, sorted ("." and ".." left out).
    std::set<std::string> names() const {
        std::set<std::string> found;
        if (DIR* d = ::opendir(path_.c_str())) {
            while (dirent* e = ::readdir(d))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) found.insert(e->d_name);
            ::closedir(d);
        }
        return found;
    }

    // Makes the folder a 64 KiB file system of its own; false where
    // mounting is not allowed (not root, most containers). A process whose
    // current folder this is must enter it again to be on the new one.
    bool mountSmallDisk() {
        if (!mounted_ && !path_.empty()) mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=64k") == 0;
        return mounted_;
    }

    // Writes a file of that name until the disk is full.
    void fill(const std::string& name) const {
        std::FILE* f = std::fopen((*this / name).c_str(), "wb");
        if (f == nullptr) return;
        std::vector<char> block(4096, 'x');
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
        }
        std::fclose(f);
    }

private:
    std::string path_;
    bool mounted_ = false;
};

#endif
