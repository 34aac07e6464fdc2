// The non-blocking open of a regular file (regular_file_posix.h).
#include "regular_file_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Opens first and then checks the descriptor, not the path, so the type and size belong to the
// very file the caller gets, even if path is replaced meanwhile.
int open_regular_file(const char* path, const char* mode, FILE** file, uint64_t* size, int* error) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return REGULAR_FILE_UNOPENED;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        *error = errno;
        // Comes after errno is saved, since close may overwrite it.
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
    // The FILE now owns fd, so the caller's fclose closes both.
    return REGULAR_FILE_OPEN;
}
