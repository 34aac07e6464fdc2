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

FILE* create_backup_file(char* name, std::size_t name_size, int* error) {
    char stamp[80];
    std::time_t now = std::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "Wonderswan_%Y-%m-%d_%H-%M-%S", &local);
    for (int copy = 1; copy <= 999; copy++) {
        if (copy == 1) {
            std::snprintf(name, name_size, "%s.sav", stamp);
        } else {
            std::snprintf(name, name_size, "%s_%d.sav", stamp, copy);
        }
        int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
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
    *error = EEXIST;
    return nullptr;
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
