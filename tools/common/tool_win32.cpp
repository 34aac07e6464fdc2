// Windows side of the tools (tool_platform.h): Ctrl+C through the console's control handler,
// unbuffered output, and the opening of save files.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>

#include <csignal>
#include <cstdio>
#include <ctime>

#include "save_file.h"
#include "tool.h"
#include "tool_platform.h"

namespace {

// The console runs this on a thread it creates for the event, so the handler's steps (locks,
// port writes, exit) run in ordinary thread context, as they do on POSIX.
BOOL WINAPI console_control(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        sigintHandler(SIGINT);
    }
    // Closing the console window, log-off and shut-down keep the system's default: the process
    // ends.
    return FALSE;
}

}  // namespace

void tool_platform_catch_interrupt() {
    SetConsoleCtrlHandler(console_control, TRUE);
}

// The C library of Windows has no line buffering (_IOLBF means full buffering there): no buffer
// at all is the nearest.
void tool_platform_buffer_lines() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
}

void tool_platform_lock_console() {
    _lock_file(stdout);
}

void tool_platform_local_time(std::tm* local) {
    std::time_t now = std::time(nullptr);
    localtime_s(local, &now);
}

FILE* tool_platform_create_new(const char* name, int* error) {
    // _O_BINARY: the image is raw bytes, and text mode would turn every 0x0A into CR LF.
    int fd = _open(name, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                   _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        *error = errno;
        return nullptr;
    }
    FILE* file = _fdopen(fd, "wb");
    if (!file) {
        *error = errno;
        _close(fd);
        _unlink(name);
    }
    return file;
}

bool tool_platform_name_taken(const char* name) {
    return GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES;
}

// _commit is FlushFileBuffers on the file's handle: the data leaves the system's cache.
int tool_platform_sync_file(FILE* file) {
    return _commit(_fileno(file)) == 0 ? 0 : errno;
}

// Without MOVEFILE_REPLACE_EXISTING the move fails on a name that exists; MOVEFILE_WRITE_THROUGH
// returns only once the new name is on the disk, which stands in for a sync of the folder.
int tool_platform_rename_new(const char* from, const char* to) {
    if (MoveFileExA(from, to, MOVEFILE_WRITE_THROUGH)) {
        return 0;
    }
    switch (GetLastError()) {
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS:
            return EEXIST;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return EACCES;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        case ERROR_DISK_FULL:
            return ENOSPC;
        default:
            return EIO;
    }
}

void tool_platform_sync_folder() {}

int tool_platform_open_save(const char* path, FILE** file, uint64_t* size, int* error) {
    int fd = _open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) {
        int open_error = errno;
        // Windows refuses to open a folder as a file (EACCES), so a dropped folder is recognised
        // by its name instead.
        struct _stat64 named;
        if (_stat64(path, &named) == 0 && (named.st_mode & _S_IFMT) != _S_IFREG) {
            return LOAD_NOT_REGULAR;
        }
        *error = open_error;
        return LOAD_NOT_FOUND;
    }
    // The 64-bit call: the plain _fstat's st_size is 32 bits and wraps for a file over 2 GiB.
    struct _stat64 info;
    if (_fstat64(fd, &info) != 0) {
        *error = errno;
        _close(fd);
        return LOAD_READ_ERROR;
    }
    // Device names such as NUL, CON or COM1 open as character devices; a read could wait for
    // ever on them.
    if ((info.st_mode & _S_IFMT) != _S_IFREG) {
        _close(fd);
        return LOAD_NOT_REGULAR;
    }
    *file = _fdopen(fd, "rb");
    if (!*file) {
        *error = errno;
        _close(fd);
        return LOAD_READ_ERROR;
    }
    *size = static_cast<uint64_t>(info.st_size);
    return LOAD_OK;
}
