// POSIX side of the device library (device_platform.h, regular_file_posix.h).
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "device_platform.h"
#include "regular_file_posix.h"

int open_regular_file(const char* path, const char* mode, FILE** file, uint64_t* size, int* error) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return REGULAR_FILE_UNOPENED;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        *error = errno;
        close(fd);
        return REGULAR_FILE_FAILED;
    }
    if (!S_ISREG(info.st_mode)) {
        close(fd);
        return REGULAR_FILE_NOT_REGULAR;
    }
    *file = fdopen(fd, mode);
    if (!*file) {
        *error = errno;
        close(fd);
        return REGULAR_FILE_FAILED;
    }
    *size = static_cast<uint64_t>(info.st_size);
    return REGULAR_FILE_OPEN;
}

FILE* device_platform_open_config(const char* name, bool* present) {
    FILE* file = nullptr;
    uint64_t size = 0;
    int error = 0;
    int result = open_regular_file(name, "r", &file, &size, &error);
    *present = result != REGULAR_FILE_OPEN && result != REGULAR_FILE_UNOPENED;
    return result == REGULAR_FILE_OPEN ? file : nullptr;
}

bool device_platform_replace_file(const char* from, const char* to) {
    return std::rename(from, to) == 0;
}

void device_platform_after_key_wait(int) {}
