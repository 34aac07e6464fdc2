// A tmpfs of a few KiB mounted on a folder for a test's duration: a disk that really fills up, or
// is really read-only, even for root (who ignores permission bits). Needs the right to mount
// (root in CI); ok() is false where it is missing, and the test falls back or skips.
#pragma once

#include <sys/mount.h>

#include <cstddef>
#include <string>

class SmallFs {
   public:
    SmallFs(const std::string& folder, std::size_t bytes) : folder_(folder) {
        std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        mounted_ = mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID, options.c_str()) == 0;
    }
    ~SmallFs() {
        if (mounted_) {
            umount2(folder_.c_str(), MNT_DETACH);
        }
    }
    SmallFs(const SmallFs&) = delete;
    SmallFs& operator=(const SmallFs&) = delete;

    bool ok() const {
        return mounted_;
    }
    // From now on nothing can be created or written in the folder.
    bool make_read_only() {
        return mounted_ && mount("tmpfs", folder_.c_str(), "tmpfs",
                                 MS_REMOUNT | MS_RDONLY | MS_NOSUID, nullptr) == 0;
    }

   private:
    std::string folder_;
    bool mounted_ = false;
};
