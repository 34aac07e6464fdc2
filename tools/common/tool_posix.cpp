// POSIX side of the tools: Ctrl+C on a thread of its own, and the save files.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "tool.h"

namespace {

sigset_t interruptSignals;

void wait_for_interrupt() {
    int signal_number = 0;
    while (sigwait(&interruptSignals, &signal_number) != 0) {
    }
    sigintHandler(signal_number);
}

}  // namespace

// SIGINT is blocked in every thread and taken by sigwait on a thread of its own, so the handler's
// steps (locks, port writes, exit) run in ordinary thread context instead of a signal handler,
// where none of them would be safe.
void sigint_platform_install() {
    sigemptyset(&interruptSignals);
    sigaddset(&interruptSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interruptSignals, nullptr);
    std::thread(wait_for_interrupt).detach();
}

void sigint_platform_lock_console() {
    flockfile(stdout);
}

void tool_local_time(std::tm* local) {
    std::time_t now = std::time(nullptr);
    localtime_r(&now, local);
}

FILE* tool_create_new(const char* name, int* error) {
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        *error = errno;
        return nullptr;
    }
    FILE* file = fdopen(fd, "wb");
    if (!file) {
        *error = errno;
        close(fd);
        unlink(name);
    }
    return file;
}

bool tool_name_taken(const char* name) {
    struct stat info;
    return lstat(name, &info) == 0;
}

int tool_sync_file(FILE* file) {
    return fsync(fileno(file)) == 0 ? 0 : errno;
}

// Renaming without replacing: rename() would silently replace a file that took the name
// meanwhile. renameat2 with RENAME_NOREPLACE does it in one step on Linux; where the kernel or the
// file system refuses the flag, a hard link to the new name (which fails on an existing name)
// and the removal of the old one do the same in two. Killed between them, both names hold the
// complete backup.
int tool_rename_new(const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        return errno;
    }
#endif
    if (link(from, to) != 0) {
        return errno;
    }
    unlink(from);
    return 0;
}

// A new name is an entry of the folder: it reaches the disk with the folder's own sync.
void tool_sync_folder() {
    int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

int load_save_image(const char* path, unsigned char* image, uint64_t* size, int* error) {
    *size = 0;
    *error = 0;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return LOAD_NOT_FOUND;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        *error = errno;
        close(fd);
        return LOAD_READ_ERROR;
    }
    if (!S_ISREG(info.st_mode)) {
        close(fd);
        return LOAD_NOT_REGULAR;
    }
    *size = static_cast<uint64_t>(info.st_size);
    std::size_t got = 0;
    while (got < SAVE_SIZE) {
        ssize_t n = read(fd, image + got, SAVE_SIZE - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *error = errno;
            close(fd);
            return LOAD_READ_ERROR;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    if (got == 0) {
        return LOAD_EMPTY;
    }
    fill_short_image(image, got);
    return LOAD_OK;
}
