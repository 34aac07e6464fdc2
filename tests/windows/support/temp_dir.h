// Windows build of the tests' temporary folder (the POSIX one rests on mkdtemp and chmod): a
// folder under %TEMP% removed with its contents at the end of a test; optionally the working
// folder for the test's duration. Found before tests/support/temp_dir.h through the include path.
#pragma once

#include <direct.h>
#include <process.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

// The tests create folders with the POSIX call; Windows' mkdir takes no mode.
inline int mkdir(const char* path, int) {
    return _mkdir(path);
}

class TempDir {
   public:
    explicit TempDir(bool enter = false) {
        std::error_code error;
        std::filesystem::path base = std::filesystem::temp_directory_path(error);
        for (unsigned attempt = 0; attempt < 1000 && path_.empty(); attempt++) {
            std::filesystem::path candidate =
                base /
                ("wstest." + std::to_string(_getpid()) + "." +
                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "." +
                 std::to_string(attempt));
            if (std::filesystem::create_directory(candidate, error)) {
                path_ = candidate.string();
            }
        }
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
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const {
        return path_;
    }
    std::string operator/(const std::string& name) const {
        return path_ + "\\" + name;
    }

   private:
    std::string path_;
    std::string previous_;
};
