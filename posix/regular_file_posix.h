// The one non-blocking open of a regular file on POSIX systems, shared by config.ini's reader
// (device/platform_posix.cpp) and the tools' save-file loader (tools/common/tool_posix.cpp): the
// library posix_files, which both folders' POSIX files include and link by design.
#ifndef WS_POSIX_REGULAR_FILE_POSIX_H
#define WS_POSIX_REGULAR_FILE_POSIX_H

#include <cstdint>
#include <cstdio>

enum RegularFileOpen {
    REGULAR_FILE_OPEN,         // *file open, *size its size
    REGULAR_FILE_UNOPENED,     // open(2) failed (missing, no permission, ...): errno in *error
    REGULAR_FILE_NOT_REGULAR,  // a folder, a FIFO, a device or a socket: nothing left open
    REGULAR_FILE_FAILED,       // fstat or fdopen failed: errno in *error, nothing left open
};

// Opens path read-only with O_NONBLOCK and O_CLOEXEC, and keeps it, as a FILE opened with mode,
// only when it is a regular file. O_NONBLOCK because a FIFO in its place would hold the open until
// some program writes into it, and a device node could hold the reads.
int open_regular_file(const char* path, const char* mode, FILE** file, uint64_t* size, int* error);

#endif
