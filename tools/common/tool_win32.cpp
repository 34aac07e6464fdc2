// Windows side of the tools (tool_platform.h): Ctrl+C through the console's control handler,
// unbuffered output, the opening of save files, and the words of the port hint.
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>

// After windows.h, which it needs.
#include <shellapi.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "rs232.h"
#include "tool_platform.h"

namespace {

// Set once by tool_platform_catch_interrupt, before the console can call console_control.
void (*onInterrupt)(int) = nullptr;

// The console runs this on a thread it creates for the event, so the handler's steps (locks,
// port writes, exit) run in ordinary thread context, as they do on POSIX. Closing the console
// window, the log-off and the shut-down would otherwise end the process between two frames with
// the cartridge powered; Windows gives the handler about 5 s for them, and the stop and power-off
// take well under one. (Windows sends the log-off and shut-down events only to a console program
// that has not loaded user32.dll; shell32, which splits the wide command line, loads it, so those
// two may never come.)
BOOL WINAPI console_control(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            onInterrupt(SIGINT);
            return TRUE;
        default:
            return FALSE;
    }
}

// path (UTF-8, as tool_arguments gives it) as the wide name Windows opens; empty when it is not
// UTF-8, which then opens nothing.
std::wstring wide_name(const char* path) {
    int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    if (length <= 0) {
        return std::wstring();
    }
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, &wide[0], length);
    wide.resize(static_cast<size_t>(length - 1));
    return wide;
}

// A Windows error of a file call as the errno value the shared code reports.
int errno_of(DWORD error) {
    switch (error) {
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS:
            return EEXIST;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return EACCES;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return ENOENT;
        case ERROR_WRITE_PROTECT:
            return EROFS;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        default:
            return EIO;
    }
}

}  // namespace

// The argv of main holds the command line in the ANSI code page, where a Japanese or emoji
// name dropped onto the tool turns into question marks: the wide command line is the whole name.
// Kept as UTF-8 from here on, and made wide again where a file is opened or a name shown.
char** tool_platform_arguments(int argc, char** argv, int* count) {
    int wide_count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &wide_count);
    if (!wide) {
        *count = argc;
        return argv;
    }
    char** utf8 =
        static_cast<char**>(std::calloc(static_cast<size_t>(wide_count) + 1, sizeof(char*)));
    for (int i = 0; utf8 && i < wide_count; i++) {
        int bytes = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        utf8[i] = static_cast<char*>(std::malloc(bytes > 0 ? static_cast<size_t>(bytes) : 1));
        if (!utf8[i] || bytes <= 0 ||
            WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, utf8[i], bytes, nullptr, nullptr) <= 0) {
            LocalFree(wide);
            *count = argc;
            return argv;
        }
    }
    LocalFree(wide);
    if (!utf8) {
        *count = argc;
        return argv;
    }
    *count = wide_count;
    return utf8;
}

// A program started without a console or with a stream closed has no handle (NULL or
// INVALID_HANDLE_VALUE) for it, and the C library's stream then has no descriptor: the null
// device takes its place, so that a later open cannot be given that stream's number.
void tool_platform_keep_standard_streams() {
    const struct {
        DWORD which;
        FILE* stream;
        const char* mode;
    } streams[] = {{STD_INPUT_HANDLE, stdin, "r"},
                   {STD_OUTPUT_HANDLE, stdout, "w"},
                   {STD_ERROR_HANDLE, stderr, "w"}};
    for (const auto& s : streams) {
        HANDLE handle = GetStdHandle(s.which);
        if (handle == nullptr || handle == INVALID_HANDLE_VALUE || _fileno(s.stream) < 0) {
            FILE* reopened = nullptr;
            freopen_s(&reopened, "NUL", s.mode, s.stream);
        }
    }
}

void tool_platform_catch_interrupt(void (*on_interrupt)(int signal_number)) {
    onInterrupt = on_interrupt;
    SetConsoleCtrlHandler(console_control, TRUE);
}

// The C library of Windows has no line buffering (_IOLBF means full buffering there): no buffer
// at all is the nearest.
void tool_platform_buffer_lines() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
}

// A console shows text in its code page, which holds no Japanese on a Western Windows and no emoji
// anywhere: the text goes to it as UTF-16. Redirected to a file or a pipe, the UTF-8 bytes go out
// as they are. Under the lock of standard output, like printf, so that Ctrl+C's lock stops it too.
void tool_platform_write_text(const char* text) {
    HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    std::wstring wide;
    if (console != INVALID_HANDLE_VALUE && GetConsoleMode(console, &mode)) {
        int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
        if (length > 1) {
            wide.resize(static_cast<size_t>(length));
            MultiByteToWideChar(CP_UTF8, 0, text, -1, &wide[0], length);
            wide.resize(static_cast<size_t>(length - 1));
        }
    }
    _lock_file(stdout);
    if (wide.empty()) {
        std::fputs(text, stdout);
    } else {
        std::fflush(stdout);
        DWORD written = 0;
        WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    }
    _unlock_file(stdout);
}

namespace {

// How long the handler gives the main flow to end the print it is in before it goes on to stop
// the device: a print to a console or a read pipe takes far less.
const DWORD consoleLockWaitMs = 50;

DWORD WINAPI hold_console(LPVOID taken) {
    _lock_file(stdout);
    SetEvent(static_cast<HANDLE>(taken));
    // Held until the process ends: nothing more reaches the console.
    Sleep(INFINITE);
    return 0;
}

}  // namespace

// The C library of Windows has no lock that can be tried, and the main flow may hold it in a
// write that never ends (standard output a pipe that nobody reads): waiting for it would leave
// the device streaming and the cartridge powered, the tool running until the console window's
// close kills it. A thread of its own takes the lock for good instead, whenever it comes free,
// and the handler waits for that only briefly. False in every case: the lock is that thread's,
// and exit() would wait for it; standard output is unbuffered here, so nothing is lost.
bool tool_platform_lock_console() {
    HANDLE taken = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!taken) {
        return false;
    }
    HANDLE holder = CreateThread(nullptr, 0, hold_console, taken, 0, nullptr);
    if (holder) {
        WaitForSingleObject(taken, consoleLockWaitMs);
        CloseHandle(holder);
    }
    return false;
}

void tool_platform_local_time(std::tm* local) {
    std::time_t now = std::time(nullptr);
    localtime_s(local, &now);
}

FILE* tool_platform_create_new(const char* name, int* error) {
    // Opened with DELETE access, so that the finished backup can be named through this very
    // handle (tool_platform_name_open_file). No FILE_SHARE_DELETE: while the tool holds the file,
    // no other program can rename, replace or delete it.
    std::wstring wide = wide_name(name);
    HANDLE handle =
        CreateFileW(wide.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        *error = errno_of(GetLastError());
        return nullptr;
    }
    // _O_BINARY: the image is raw bytes, and text mode would turn every 0x0A into CR LF.
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        *error = errno;
        CloseHandle(handle);
        _wunlink(wide.c_str());
        return nullptr;
    }
    FILE* file = _fdopen(fd, "wb");
    if (!file) {
        *error = errno;
        _close(fd);
        _wunlink(wide.c_str());
    }
    return file;
}

void tool_platform_device_group(const char* path, char* group, std::size_t size) {
    (void)path;
    if (size > 0) {
        group[0] = '\0';
    }
}

bool tool_platform_name_taken(const char* name) {
    return GetFileAttributesW(wide_name(name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// _commit is FlushFileBuffers on the file's handle: the data leaves the system's cache.
int tool_platform_sync_file(FILE* file) {
    return _commit(_fileno(file)) == 0 ? 0 : errno;
}

namespace {

// The file's identity: its volume and its index on that volume.
bool identity_of(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info) {
    return handle != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handle, info);
}

// Without MOVEFILE_REPLACE_EXISTING the move fails on a name that exists; MOVEFILE_WRITE_THROUGH
// returns only once the new name is on the disk, which stands in for a sync of the folder.
int rename_new(const char* from, const char* to) {
    if (MoveFileExW(wide_name(from).c_str(), wide_name(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
        return 0;
    }
    return errno_of(GetLastError());
}

}  // namespace

bool tool_platform_names_file(const char* name, FILE* file) {
    BY_HANDLE_FILE_INFORMATION open_file;
    if (!identity_of(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))), &open_file)) {
        return false;
    }
    // No access asked, and every sharing allowed: the look must not collide with the tool's own
    // handle. FILE_FLAG_OPEN_REPARSE_POINT looks at a link itself, not at what it points to.
    HANDLE named = CreateFileW(
        wide_name(name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION found;
    bool same = identity_of(named, &found) &&
                found.dwVolumeSerialNumber == open_file.dwVolumeSerialNumber &&
                found.nFileIndexHigh == open_file.nFileIndexHigh &&
                found.nFileIndexLow == open_file.nFileIndexLow;
    if (named != INVALID_HANDLE_VALUE) {
        CloseHandle(named);
    }
    return same;
}

// The rename goes through the open handle (FileRenameInfo), so it names the file the tool wrote.
// ReplaceIfExists FALSE: it fails on a name that exists. A bare name, with no root folder, renames
// the file within its own folder, the working folder. The file's name is flushed with the handle
// before it is closed, in place of MOVEFILE_WRITE_THROUGH. Where the file system refuses a rename
// by handle, the file is closed and moved by its name, which was checked a moment before.
int tool_platform_name_open_file(FILE* file, const char* from, const char* to, NamingLeft* left) {
    left->name[0] = '\0';
    left->error = 0;
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    std::wstring wide = wide_name(to);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + wide.size() * sizeof(wchar_t));
    FILE_RENAME_INFO* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(wide.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
    if (SetFileInformationByHandle(handle, FileRenameInfo, rename,
                                   static_cast<DWORD>(buffer.size()))) {
        FlushFileBuffers(handle);
        std::fclose(file);
        return 0;
    }
    int error = errno_of(GetLastError());
    bool named = tool_platform_names_file(from, file);
    // The data was synced before: a close that fails now loses nothing.
    std::fclose(file);
    if (error == EEXIST || !named) {
        if (named) {
            std::snprintf(left->name, sizeof left->name, "%s", from);
        }
        return named ? EEXIST : NAME_LOST;
    }
    // A move by name that fails leaves the file where it was.
    error = rename_new(from, to);
    if (error != 0) {
        std::snprintf(left->name, sizeof left->name, "%s", from);
    }
    return error;
}

// The naming is one call on the open handle (or one move by name): a signal finds it whole.
bool tool_platform_hold_naming(int, char*, std::size_t) {
    return true;
}

void tool_platform_sync_folder() {}

int tool_platform_open_save(const char* path, FILE** file, uint64_t* size, int* error) {
    // The wide name: the ANSI calls would turn a Japanese or emoji name into question marks.
    std::wstring wide = wide_name(path);
    if (wide.empty()) {
        *error = ENOENT;
        return LOAD_NOT_FOUND;
    }
    int fd = _wopen(wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) {
        int open_error = errno;
        // Windows refuses to open a folder as a file (EACCES), so a dropped folder is recognised
        // by its name instead.
        struct _stat64 named;
        if (_wstat64(wide.c_str(), &named) == 0 && (named.st_mode & _S_IFMT) != _S_IFREG) {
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

// No PERMISSION here: the driver never reports it on Windows, where a refused COM port is one
// held by another program.
int tool_platform_port_hint(int failure, const char* device, const char* group, char* out,
                            std::size_t size) {
    (void)group;
    // "\\.\COM3" is the driver's path; the user knows the port as COM3.
    const char* root = "\\\\.\\";
    if (std::strncmp(device, root, std::strlen(root)) == 0) {
        device += std::strlen(root);
    }
    if (failure == RS232_OPEN_BUSY) {
        std::snprintf(out, size,
                      "%s is in use by another program (access denied): close that program and "
                      "try again.\n",
                      device);
        return 1;
    }
    return 0;
}

// The zip carries a README, not man pages.
bool tool_platform_has_man_pages() {
    return false;
}

// A console shows the run as its text alone.
void tool_platform_tell(const char*, const char*, const char*) {}

bool tool_platform_has_options() {
    return true;
}

const char* tool_platform_no_device_text() {
    return nullptr;
}
