// A temporary folder removed with its contents at the end of a test; optionally the working folder
// for the test's duration.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

class TempDir {
   public:
    explicit TempDir(bool enter = false) {
        char pattern[] = "/tmp/wstest.XXXXXX";
        const char* made = mkdtemp(pattern);
        path_ = made ? made : "";
        if (enter && !path_.empty()) {
            char old[4096];
            if (getcwd(old, sizeof old)) {
                previous_ = old;
            }
            if (chdir(path_.c_str()) != 0) {
                previous_.clear();
            }
        }
    }
    ~TempDir() {
        if (!previous_.empty() && chdir(previous_.c_str()) != 0) {
            std::abort();
        }
        std::error_code ignored;
        // Make read-only folders a test created removable again.
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
            if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
                chmod(it->path().c_str(), 0755);
            }
        }
        chmod(path_.c_str(), 0755);
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const {
        return path_;
    }
    std::string operator/(const std::string& name) const {
        return path_ + "/" + name;
    }

   private:
    std::string path_;
    std::string previous_;
};
