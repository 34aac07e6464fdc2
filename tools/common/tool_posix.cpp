// POSIX side of the tools (tool_platform.h): Ctrl+C on a thread of its own, line-buffered output,
// the save files (their opening, syncing and renaming) and the words of the port hint.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <thread>

#include "rs232.h"
#include "tool_platform.h"

namespace {

sigset_t interruptSignals;

void wait_for_interrupt(void (*on_interrupt)(int)) {
    int signal_number = 0;
    while (sigwait(&interruptSignals, &signal_number) != 0) {
    }
    on_interrupt(signal_number);
}

}  // namespace

// File names are bytes here: argv is passed on as it is.
char** tool_platform_arguments(int argc, char** argv, int* count) {
    *count = argc;
    return argv;
}

// SIGINT, SIGHUP and SIGTERM are blocked in every thread and taken by sigwait on a thread of its
// own, so the handler's steps (locks, port writes, exit) run in ordinary thread context instead of
// a signal handler, where none of them would be safe. Left to their default, SIGHUP (the terminal
// closed) and SIGTERM would end a restore between two frames with the cartridge powered. A
// signal the tool was started with ignored stays ignored: a blocked signal is queued for sigwait
// even when ignored, and nohup's SIGHUP would then end the run it was meant to keep going.
// SIGPIPE is ignored: with the output piped into a program that has ended (head, a closed
// viewer), the first print would otherwise kill the tool in the middle of a transfer.
void tool_platform_catch_interrupt(void (*on_interrupt)(int signal_number)) {
    sigemptyset(&interruptSignals);
    sigaddset(&interruptSignals, SIGINT);
    const int sessionEnds[] = {SIGHUP, SIGTERM};
    for (int session_end : sessionEnds) {
        struct sigaction current;
        if (sigaction(session_end, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            sigaddset(&interruptSignals, session_end);
        }
    }
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    pthread_sigmask(SIG_BLOCK, &interruptSignals, nullptr);
    std::thread(wait_for_interrupt, on_interrupt).detach();
}

void tool_platform_buffer_lines() {
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

void tool_platform_write_text(const char* text) {
    std::fputs(text, stdout);
}

void tool_platform_lock_console() {
    flockfile(stdout);
}

void tool_platform_local_time(std::tm* local) {
    std::time_t now = std::time(nullptr);
    localtime_r(&now, local);
}

FILE* tool_platform_create_new(const char* name, int* error) {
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

void tool_platform_device_group(const char* path, char* group, std::size_t size) {
    group[0] = '\0';
    struct stat info;
    if (stat(path, &info) != 0) {
        return;
    }
    struct group entry;
    struct group* found = nullptr;
    char buffer[4096];
    if (getgrgid_r(info.st_gid, &entry, buffer, sizeof buffer, &found) == 0 && found) {
        std::snprintf(group, size, "%s", found->gr_name);
    }
}

bool tool_platform_name_taken(const char* name) {
    struct stat info;
    return lstat(name, &info) == 0;
}

int tool_platform_sync_file(FILE* file) {
    if (fsync(fileno(file)) == 0) {
        return 0;
    }
    // EINVAL and ENOTSUP: a file system that offers no sync (some network and FUSE ones). The
    // data reached it without a write error, which is all such a file system can promise.
    return errno == EINVAL || errno == ENOTSUP ? 0 : errno;
}

bool tool_platform_names_file(const char* name, FILE* file) {
    struct stat named;
    struct stat open_file;
    return lstat(name, &named) == 0 && fstat(fileno(file), &open_file) == 0 &&
           named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino;
}

namespace {

// Renaming without replacing: rename() would silently replace a file that took the name
// meanwhile. renameat2 with RENAME_NOREPLACE does it in one step on Linux; where the kernel or the
// file system refuses the flag, a hard link to the new name (which fails on an existing name)
// and the removal of the old one do the same in two. Killed between them, both names hold the
// complete backup. Both go by the name from, so they are the way only where the open file itself
// cannot be named.
int rename_new(const char* from, const char* to) {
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

}  // namespace

// A name given by the old name would go to whatever file is under it by then: a program that
// swapped it during the transfer would get its file named as the checked backup. Linux names the
// open file itself through its /proc/self/fd entry: linkat with AT_SYMLINK_FOLLOW links the file
// that entry stands for, and fails on an existing name as link() does (and on a file whose last
// name another program took away). Without /proc (a chroot, a container that hides it) or on a
// file system without hard links, the name goes by from, once more checked to name the file.
int tool_platform_name_open_file(FILE* file, const char* from, const char* to) {
    int error = 0;
#ifdef __linux__
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fileno(file));
    if (linkat(AT_FDCWD, self, AT_FDCWD, to, AT_SYMLINK_FOLLOW) == 0) {
        if (tool_platform_names_file(from, file)) {
            unlink(from);
        }
    } else if (errno == EEXIST) {
        error = EEXIST;
    } else {
        error = tool_platform_names_file(from, file) ? rename_new(from, to) : NAME_LOST;
    }
#else
    error = tool_platform_names_file(from, file) ? rename_new(from, to) : NAME_LOST;
#endif
    // The data was synced before: a close that fails now loses nothing.
    std::fclose(file);
    return error;
}

// A new name is an entry of the folder: it reaches the disk with the folder's own sync.
void tool_platform_sync_folder() {
    int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

int tool_platform_port_hint(int failure, const char* device, const char* group, char* out,
                            std::size_t size) {
    if (failure == RS232_OPEN_PERMISSION) {
        if (group[0]) {
            std::snprintf(out, size,
                          "No permission to open %s (group %s): add yourself to that group and "
                          "log in again.\n",
                          device, group);
        } else {
            std::snprintf(out, size,
                          "No permission to open %s: add yourself to the group that owns it and "
                          "log in again.\n",
                          device);
        }
        return 1;
    }
    if (failure == RS232_OPEN_BUSY) {
        std::snprintf(out, size,
                      "%s is in use by another program: close that program and try again.\n",
                      device);
        return 1;
    }
    return 0;
}

bool tool_platform_has_man_pages() {
    return true;
}

// A console shows the run as its text alone.
void tool_platform_tell(const char*, const char*, const char*) {}
