// POSIX side of the tools (tool_platform.h): Ctrl+C on a thread of its own, line-buffered output,
// the save files (their opening, syncing and renaming) and the words of the port hint.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "rs232.h"
#include "tool_platform.h"

namespace {

sigset_t interruptSignals;

// Held by the backup's naming (tool_platform_name_open_file) and, for good, by the end of the run
// after a signal (tool_platform_hold_naming): a signal between the link to the good name and the
// removal of the incomplete one would leave both names on the one file, so it waits for the
// naming's few calls to end, for a bounded time.
pthread_mutex_t namingLock = PTHREAD_MUTEX_INITIALIZER;

// The names of the naming under way, for the signal's end of the run to tell when the naming does
// not end. namesLock is held only to copy them, never across a call to the file system.
struct NamingUnderWay {
    char from[sizeof NamingLeft::name];
    char to[sizeof NamingLeft::name];
    char own[sizeof NamingLeft::name];
};
NamingUnderWay namingNow;
pthread_mutex_t namesLock = PTHREAD_MUTEX_INITIALIZER;

void wait_for_interrupt(void (*on_interrupt)(int)) {
    int signal_number = 0;
    while (sigwait(&interruptSignals, &signal_number) != 0) {
    }
    on_interrupt(signal_number);
}

}  // namespace

void tool_platform_keep_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free descriptor: fd itself, those below it being open.
        int null_fd = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null_fd > fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
}

// File names are bytes here: argv is passed on as it is.
char** tool_platform_arguments(int argc, char** argv, int* count) {
    *count = argc;
    return argv;
}

namespace {

// The signals taken by sigwait below besides SIGINT: every one whose default would end the
// process while another program, the terminal or the system may send it. SIGHUP (the terminal
// closed), SIGTERM, SIGQUIT (Ctrl+\ at a terminal), SIGUSR1 and SIGUSR2, the timer signals,
// SIGXCPU (a CPU time limit), a UPS daemon's SIGPWR and the real-time ones: left to their
// default, each would end a restore between two frames with the chip half written and the
// cartridge powered. Not the signals of the tool's own faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT, SIGTRAP, SIGSYS), which the kernel delivers to the faulting thread whatever is
// blocked, and after which no code of the tool can be trusted to run; SIGKILL and SIGSTOP cannot
// be caught.
void add_ending_signals(sigset_t* set) {
    const int ending[] = {SIGHUP,  SIGTERM,   SIGQUIT, SIGUSR1, SIGUSR2,
                          SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU};
    for (int signal_number : ending) {
        sigaddset(set, signal_number);
    }
    // The ones that not every system has (macOS has SIGEMT, Linux SIGPWR and SIGSTKFLT).
#ifdef SIGPOLL
    sigaddset(set, SIGPOLL);
#endif
#ifdef SIGPWR
    sigaddset(set, SIGPWR);
#endif
#ifdef SIGSTKFLT
    sigaddset(set, SIGSTKFLT);
#endif
#ifdef SIGEMT
    sigaddset(set, SIGEMT);
#endif
#ifdef SIGRTMIN
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; signal_number++) {
        sigaddset(set, signal_number);
    }
#endif
}

}  // namespace

// SIGINT and the ending signals are blocked in every thread and taken by sigwait on a thread of
// its own, so the handler's steps (locks, port writes, exit) run in ordinary thread context
// instead of a signal handler, where none of them would be safe. A signal the tool was started
// with ignored stays ignored: a blocked signal is queued for sigwait even when ignored, and
// nohup's SIGHUP (or the SIGQUIT that a shell ignores for a command run in the background) would
// then end the run it was meant to keep going. SIGPIPE is ignored: with the output piped into a
// program that has ended (head, a closed viewer), the first print would otherwise kill the tool
// in the middle of a transfer. SIGXFSZ is ignored too: at a file size limit (ulimit -f) the write
// of the backup then fails with EFBIG, and the run ends as on a full disk, its file named as
// incomplete and the device stopped.
void tool_platform_catch_interrupt(void (*on_interrupt)(int signal_number)) {
    sigset_t ending;
    sigemptyset(&ending);
    add_ending_signals(&ending);
    sigemptyset(&interruptSignals);
    sigaddset(&interruptSignals, SIGINT);
    for (int signal_number = 1; signal_number < NSIG; signal_number++) {
        struct sigaction current;
        if (sigismember(&ending, signal_number) == 1 &&
            sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            sigaddset(&interruptSignals, signal_number);
        }
    }
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGXFSZ, &ignore, nullptr);
    pthread_sigmask(SIG_BLOCK, &interruptSignals, nullptr);
    std::thread(wait_for_interrupt, on_interrupt).detach();
}

void tool_platform_buffer_lines() {
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

void tool_platform_write_text(const char* text) {
    std::fputs(text, stdout);
}

bool tool_platform_lock_console() {
    if (ftrylockfile(stdout) != 0) {
        return false;
    }
    struct pollfd output = {STDOUT_FILENO, POLLOUT, 0};
    return poll(&output, 1, 0) == 1 && (output.revents & POLLOUT);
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

// renameat2 with RENAME_NOREPLACE, which renames in one step and fails on an existing name:
// 0, errno, or ENOTSUP where the kernel or the file system refuses the flag (or the system has
// none).
int rename_no_replace(const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
        return 0;
    }
    return errno == EINVAL || errno == ENOSYS ? ENOTSUP : errno;
#else
    (void)from;
    (void)to;
    return ENOTSUP;
#endif
}

// What link() fails with on a file system that has no hard links: EPERM on FUSE exFAT, fusefat
// and the kernel's FAT, ENOTSUP or EOPNOTSUPP on others.
bool links_refused(int error) {
    return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS;
}

// A plain rename() onto a name found free just before: on a file system that refuses both
// RENAME_NOREPLACE and hard links (FUSE exFAT, fusefat) the only way to give a name. A file that
// another program creates under to between the lstat and the rename would be replaced: the
// window is those two calls.
int rename_onto_free(const char* from, const char* to) {
    if (tool_platform_name_taken(to)) {
        return EEXIST;
    }
    return rename(from, to) == 0 ? 0 : errno;
}

// Renaming without replacing: rename() would silently replace a file that took the name
// meanwhile. Where the flag is refused, a hard link to the new name (which fails on an existing
// name) and the removal of the old one do the same in two steps; killed between them, both names
// hold the complete backup. Where links are refused too, rename_onto_free. 0 or errno; *kept is
// errno's value when the link was made but from could not be removed (both names then hold the
// file), else 0.
int rename_new(const char* from, const char* to, int* kept) {
    *kept = 0;
    int error = rename_no_replace(from, to);
    if (error != ENOTSUP) {
        return error;
    }
    if (link(from, to) == 0) {
        if (unlink(from) != 0) {
            *kept = errno;
        }
        return 0;
    }
    if (!links_refused(errno)) {
        return errno;
    }
    return rename_onto_free(from, to);
}

// A name of the tool's own beside from, in the same folder (a rename never crosses one): from
// with a dot and 16 random hex digits before its ".sav", so that no other program can guess it,
// and a file left under it is still seen as a save file, and as no complete one:
// X_incomplete.sav gives X_incomplete.0123456789abcdef.sav. 0; ENAMETOOLONG when it does not
// fit; EAGAIN when every name drawn is taken.
int own_name(const char* from, char* own, std::size_t size) {
    const char* const extension = ".sav";
    std::size_t stem = std::strlen(from);
    if (stem >= std::strlen(extension) &&
        std::strcmp(from + stem - std::strlen(extension), extension) == 0) {
        stem -= std::strlen(extension);
    }
    for (int draw = 0; draw < 4; draw++) {
        unsigned char noise[8] = {};
        if (getentropy(noise, sizeof noise) != 0) {
            // No entropy to be had: the process and the clock still keep it apart from every
            // other.
            struct timespec now = {};
            clock_gettime(CLOCK_MONOTONIC, &now);
            unsigned long long mix = static_cast<unsigned long long>(getpid()) << 32 ^
                                     static_cast<unsigned long long>(now.tv_nsec) ^
                                     static_cast<unsigned long long>(now.tv_sec) << 40;
            for (unsigned char& byte : noise) {
                byte = static_cast<unsigned char>(mix);
                mix >>= 8;
            }
        }
        char hex[2 * sizeof noise + 1];
        for (std::size_t i = 0; i < sizeof noise; i++) {
            std::snprintf(hex + 2 * i, 3, "%02x", noise[i]);
        }
        int length =
            std::snprintf(own, size, "%.*s.%s%s", static_cast<int>(stem), from, hex, extension);
        if (length <= 0 || static_cast<std::size_t>(length) >= size) {
            own[0] = '\0';
            return ENAMETOOLONG;
        }
        if (!tool_platform_name_taken(own)) {
            return 0;
        }
    }
    own[0] = '\0';
    return EAGAIN;
}

// Moves whatever is under from to the fresh name own, never over a file: 0 or errno. A plain
// rename where the flag is refused, own having just been found free (own_name).
int move_aside(const char* from, const char* own) {
    int error = rename_no_replace(from, own);
    if (error != ENOTSUP) {
        return error;
    }
    return rename(from, own) == 0 ? 0 : errno;
}

void keep_name(NamingLeft* left, const char* name, int error) {
    std::snprintf(left->name, sizeof left->name, "%s", name);
    left->error = error;
}

// Takes the name from off the open file, which has its good name already, and off nothing else:
// another program can swap its own file in under from at any moment, and a removal by name would
// remove that one. The entry under from moves to the tool's own name in one step, and is removed
// there only when it is the file; another program's goes back under from. A step that fails
// leaves its name in *left.
void remove_own_name(const char* from, FILE* file, const char* own, int own_error,
                     NamingLeft* left) {
    int moved = own_error != 0 ? own_error : move_aside(from, own);
    if (moved != 0) {
        keep_name(left, from, moved);
        return;
    }
    if (tool_platform_names_file(own, file)) {
        if (unlink(own) != 0) {
            keep_name(left, own, errno);
        }
        return;
    }
    // Should the way back fail, that program's file keeps the tool's own name: no name of the
    // backup's is at stake any more.
    int kept = 0;
    rename_new(own, from, &kept);
}

// Names the open file itself, whatever is under any name by then: 0, or errno (EEXIST when to is
// taken). Linux links the file of a descriptor with AT_EMPTY_PATH where the process may
// (CAP_DAC_READ_SEARCH), and otherwise through its /proc/self/fd entry with AT_SYMLINK_FOLLOW;
// both fail on an existing name as link() does, and on a file whose last name another program
// took away.
int link_open_file(FILE* file, const char* to) {
#ifdef __linux__
    if (linkat(fileno(file), "", AT_FDCWD, to, AT_EMPTY_PATH) == 0) {
        return 0;
    }
    if (errno == EEXIST) {
        return EEXIST;
    }
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fileno(file));
    return linkat(AT_FDCWD, self, AT_FDCWD, to, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
#else
    (void)file;
    (void)to;
    return ENOTSUP;
#endif
}

// Without a way to name the open file (no /proc in a chroot or a container, a system without
// these calls, a file system without hard links) the name goes by from: what is under it moves
// to the tool's own name first, and only when that is the file does it take the good name; the
// good name is then checked once more, since the own name is a name too. Every step that is
// undone after a failure is checked: the name that holds the file at the end goes to *left.
int rename_by_name(FILE* file, const char* from, const char* to, const char* own, int own_error,
                   NamingLeft* left) {
    if (own_error != 0) {
        keep_name(left, from, 0);
        return own_error;
    }
    int moved = move_aside(from, own);
    if (moved != 0) {
        if (moved == ENOENT) {
            return NAME_LOST;
        }
        keep_name(left, from, 0);
        return moved;
    }
    int kept = 0;
    if (!tool_platform_names_file(own, file)) {
        if (rename_new(own, from, &kept) != 0) {
            keep_name(left, own, 0);
        }
        return NAME_LOST;
    }
    int error = rename_new(own, to, &kept);
    if (error != 0) {
        keep_name(left, rename_new(own, from, &kept) == 0 ? from : own, 0);
        return error;
    }
    if (!tool_platform_names_file(to, file)) {
        if (rename_new(to, from, &kept) != 0) {
            keep_name(left, to, 0);
        }
        return NAME_LOST;
    }
    if (kept != 0) {
        keep_name(left, own, kept);
    }
    return 0;
}

void tell_naming(const char* from, const char* to, const char* own) {
    pthread_mutex_lock(&namesLock);
    std::snprintf(namingNow.from, sizeof namingNow.from, "%s", from);
    std::snprintf(namingNow.to, sizeof namingNow.to, "%s", to);
    std::snprintf(namingNow.own, sizeof namingNow.own, "%s", own);
    pthread_mutex_unlock(&namesLock);
}

}  // namespace

// A name given by the old name would go to whatever file is under it by then: a program that
// swapped it during the transfer would get its file named as the checked backup. So the open file
// itself is named where the system allows it, and every step by name goes through a name of the
// tool's own. The end of the run after a signal waits for the naming (tool_platform_hold_naming).
int tool_platform_name_open_file(FILE* file, const char* from, const char* to, NamingLeft* left) {
    left->name[0] = '\0';
    left->error = 0;
    char own[sizeof left->name];
    int own_error = own_name(from, own, sizeof own);
    tell_naming(from, to, own);
    pthread_mutex_lock(&namingLock);
    int error = link_open_file(file, to);
    if (error == 0) {
        remove_own_name(from, file, own, own_error, left);
    } else if (error == EEXIST) {
        keep_name(left, from, 0);
    } else {
        error = rename_by_name(file, from, to, own, own_error, left);
    }
    pthread_mutex_unlock(&namingLock);
    tell_naming("", "", "");
    // The data was synced before: a close that fails now loses nothing.
    std::fclose(file);
    return error;
}

bool tool_platform_hold_naming(int ms, char* names, std::size_t size) {
    // Tried again every 10 ms rather than with pthread_mutex_timedlock, which macOS lacks.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (pthread_mutex_trylock(&namingLock) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            pthread_mutex_lock(&namesLock);
            if (namingNow.own[0]) {
                std::snprintf(names, size, "%s, %s or %s", namingNow.from, namingNow.own,
                              namingNow.to);
            } else {
                std::snprintf(names, size, "%s or %s", namingNow.from, namingNow.to);
            }
            pthread_mutex_unlock(&namesLock);
            return false;
        }
        usleep(10 * 1000);
    }
    return true;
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
        // A node of root's that its group may neither read nor write (mode 0600): joining the
        // group would not help.
        struct stat node;
        if (stat(device, &node) == 0 && node.st_uid == 0 &&
            (node.st_mode & (S_IRGRP | S_IWGRP)) == 0) {
            std::snprintf(out, size,
                          "No permission to open %s: only root may open it (its group has no "
                          "access).\n",
                          device);
        } else if (group[0]) {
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

bool tool_platform_has_options() {
    return true;
}

const char* tool_platform_no_device_text() {
    return nullptr;
}
