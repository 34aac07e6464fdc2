// A temporary folder removed with its contents at the end of a test; optionally the working folder
// for the test's duration. Built for Linux and for the Windows unit tests run under wine.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#ifdef _WIN32
#include <direct.h>
#include <process.h>

// The tests create folders with the POSIX call; Windows' mkdir takes no mode.
inline int mkdir(const char* path, int) {
    return _mkdir(path);
}
#else
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

class TempDir {
   public:
    explicit TempDir(bool enter = false) : path_(make_folder()) {
        std::error_code error;
        if (enter && !path_.empty()) {
            previous_ = std::filesystem::current_path(error).string();
            std::filesystem::current_path(path_, error);
            if (error) {
                previous_.clear();
            }
        }
    }
    ~TempDir() {
        std::error_code ignored;
        if (!previous_.empty()) {
            std::filesystem::current_path(previous_, ignored);
            if (ignored) {
                std::abort();
            }
        }
#ifndef _WIN32
        // Make read-only folders a test created removable again.
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
            if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
                chmod(it->path().c_str(), 0755);
            }
        }
        chmod(path_.c_str(), 0755);
#endif
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const {
        return path_;
    }
    std::string operator/(const std::string& name) const {
#ifdef _WIN32
        return path_ + "\\" + name;
#else
        return path_ + "/" + name;
#endif
    }

   private:
    // A new folder of its own; empty when none could be made.
    static std::string make_folder() {
#ifdef _WIN32
        // No mkdtemp: a name from the process and the clock, taken only if it was free.
        std::error_code error;
        std::filesystem::path base = std::filesystem::temp_directory_path(error);
        for (unsigned attempt = 0; attempt < 1000; attempt++) {
            std::filesystem::path candidate =
                base /
                ("wstest." + std::to_string(_getpid()) + "." +
                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "." +
                 std::to_string(attempt));
            if (std::filesystem::create_directory(candidate, error)) {
                return candidate.string();
            }
        }
        return "";
#else
        char pattern[] = "/tmp/wstest.XXXXXX";
        const char* made = mkdtemp(pattern);
        return made ? made : "";
#endif
    }

    std::string path_;
    std::string previous_;
};
