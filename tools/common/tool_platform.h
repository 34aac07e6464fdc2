// What the tools' shared code needs from each platform: tool_posix.cpp, tool_win32.cpp and, in the
// browser, tool_web.cpp each define every function here, and nothing else, but for the save
// file's open, which open_save_posix.cpp has for the POSIX tools and the browser's alike.
#ifndef WS_TOOLS_TOOL_PLATFORM_H
#define WS_TOOLS_TOOL_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

// Outcome of load_save_image (save_file.h), and of tool_platform_open_save for the codes it can
// give (LOAD_OK, LOAD_NOT_FOUND, LOAD_NOT_REGULAR, LOAD_READ_ERROR).
enum LoadResult {
    LOAD_OK,
    LOAD_NOT_FOUND,
    LOAD_NOT_REGULAR,
    LOAD_EMPTY,
    LOAD_READ_ERROR,
    LOAD_TOO_SMALL,
};

// tool_arguments: argv on POSIX, the converted wide command line on Windows.
char** tool_platform_arguments(int argc, char** argv, int* count);

// Gives each standard stream the tool was started without (closed by a desktop launcher, cron, a
// service, or ">&-") the null device, before anything else is opened. On POSIX an open takes the
// lowest free descriptor: the port would otherwise become standard output, and every console line
// would reach the device as command bytes, or standard input, and the restore's question would
// read its answer from the device. Output that goes nowhere is lost; the device never sees it.
void tool_platform_keep_standard_streams();

// Arranges for on_interrupt to run, in ordinary thread context rather than in a signal handler (it
// may take locks, write to the port and exit), whenever the user or the system ends the run:
// - with SIGINT for Ctrl+C, and wherever the platform closes the tool's console or session in a
//   way it can be told of (on Windows the console window closed, the log-off and the shut-down),
//   since those too must leave the device stopped and the cartridge powered down;
// - with the signal's own number for a POSIX SIGHUP (the terminal closed; left alone when the
//   tool was started with it ignored, as nohup does) and SIGTERM.
// on_interrupt ends the process and never returns. The platform also makes sure that output that
// cannot be written (standard output piped into a program that has ended) never ends the process:
// the run goes on, and a failed write is dropped (POSIX ignores SIGPIPE). Called once, before any
// other thread.
void tool_platform_catch_interrupt(void (*on_interrupt)(int signal_number));

// Makes standard output reach a log or a pipe a whole line at a time, as it does on a console.
void tool_platform_buffer_lines();

// Writes UTF-8 text to standard output: on a Windows console as UTF-16 (WriteConsoleW), elsewhere
// as the bytes.
void tool_platform_write_text(const char* text);

// Takes the lock of standard output for good, so that nothing is printed after Ctrl+C, without
// waiting for it where the platform can: another thread may hold it in a write that waits for
// ever (standard output a pipe that nobody reads). True when the lock is held and what is buffered
// can go out at the exit without waiting; false when the lock is another thread's or the output
// would make the exit wait.
bool tool_platform_lock_console();

// The local time now.
void tool_platform_local_time(std::tm* local);

// Creates name for writing in binary, exclusively: nullptr with errno's value in *error when it
// cannot, EEXIST when the name is taken.
FILE* tool_platform_create_new(const char* name, int* error);

// The name of the group that owns the device node path, for the permission hint; "" when it
// cannot be told (and always on Windows, whose ports have no group).
void tool_platform_device_group(const char* path, char* group, std::size_t size);

// True when something, of any kind, exists under name (a dangling link included).
bool tool_platform_name_taken(const char* name);

// Flushes the file's data from the system's cache to the disk: 0, or errno's value.
int tool_platform_sync_file(FILE* file);

// True when name is, at this moment, a name of the file open as file: the very file (the same
// device and inode on POSIX, the same volume and file index on Windows), not one that another
// program put under the name since, nor a link to it; false too when nothing has the name.
bool tool_platform_names_file(const char* name, FILE* file);

// What tool_platform_name_open_file leaves beside its result: name is the name other than to
// that holds the file when the call returns ("" for none):
// - after 0: a second name of the file that could not be removed (the incomplete name, or the
//   tool's own name it had moved to), with errno's value of that failure in error;
// - after EEXIST or another errno: the name that holds the file, from unless the step back to
//   it failed (then the tool's own name);
// - after NAME_LOST: "" or, where another program's file could not be given back its name, the
//   name that file is under.
struct NamingLeft {
    char name[160];
    int error;
};

// Gives the file open as file (created by tool_platform_create_new under the name from, its data
// flushed and synced) the name to, never replacing a file that has that name and naming the open
// file itself, whatever another program may have put under from; then removes the name from, but
// only while it still names that file (tool_platform_names_file). Closes file in every case.
// Returns 0; EEXIST when to is taken; NAME_LOST when from, the file's only name, no longer named
// it and the file could not be named (another program replaced or removed it meanwhile); or
// another errno value. On failure nothing is renamed but what *left says.
constexpr int NAME_LOST = -1;
int tool_platform_name_open_file(FILE* file, const char* from, const char* to, NamingLeft* left);

// For the end of the run after a signal: holds off every naming (tool_platform_name_open_file)
// for good, once the one under way, if any, has ended, waiting for it up to ms milliseconds. True
// when no naming runs any more; false when one is still under way (a call hung on a network or
// FUSE folder), with the names its file may be under, joined by ", " and "or", in names.
bool tool_platform_hold_naming(int ms, char* names, std::size_t size);

// Puts the working folder's entries (a new name) on the disk, where the system needs that done
// apart from the file's data. Best effort: a failure changes nothing that matters.
void tool_platform_sync_folder();

// Opens path for reading in binary without blocking and measures it. Returns LOAD_OK with *file
// open and its full size (64-bit) in *size; LOAD_NOT_FOUND (it could not be opened: ENOENT when
// it is missing) or LOAD_READ_ERROR with errno's value in *error, or LOAD_NOT_REGULAR for a folder,
// a FIFO or a device, with nothing left open.
int tool_platform_open_save(const char* path, FILE** file, uint64_t* size, int* error);

// The words of port_hint (port_hint.h) for this system's open failures: the line, line end
// included, written into out (cut like snprintf) and 1, for the failures the user can fix here;
// 0 with out left alone for the others.
int tool_platform_port_hint(int failure, const char* device, const char* group, char* out,
                            std::size_t size);

// True where the tools are installed with their man pages, to which --help then points.
bool tool_platform_has_man_pages();

// Tells a page that runs the tool what the run is at, beside its console text (tool.h's
// tool_question, tool_transfer_begins, tool_transfer_ends, tool_outcome): what, its kind, and its
// values as "name=value" fields joined by TELL_FIELD. Everything printed before reaches the page
// before it. The console platforms have no page: they do nothing.
void tool_platform_tell(const char* what, const char* kind, const char* values);

// True where a command line may carry the tools' options (--help, -h, --version); false in the
// browser, whose page gives a tool nothing but the name of the file the user chose, whatever it
// looks like.
bool tool_platform_has_options();

// What a tool prints when discovery found no device, where this platform has its own words (the
// browser: the driver's line has given the browser's reason for the chosen port, so a port that
// opened and never answered is all that is left to tell); nullptr where the no-device message
// and the hints of its open failures are said.
const char* tool_platform_no_device_text();

#endif
