// What every tool runs around its own transfer: the Ctrl+C handler, the banner, the start-up
// sequence that finds and prepares the TarsellBox, and the exit path.
#ifndef WS_TOOLS_TOOL_H
#define WS_TOOLS_TOOL_H

#include <cstdint>

#include "transfer.h"

// WS_TOOLS_VERSION, the version that --version prints and the banners carry, is the project's
// version in CMakeLists.txt, defined for every user of this library by its build.
#ifndef WS_TOOLS_VERSION
#error "WS_TOOLS_VERSION is defined by the build (tools/common/CMakeLists.txt)"
#endif

// The command line as UTF-8 texts: argv itself on POSIX; on Windows the wide command line,
// converted, so that a file name outside the ANSI code page arrives whole. *count gets the number
// of entries; the array lives until the process ends.
char** tool_arguments(int argc, char** argv, int* count);

// When the only argument is exactly "--help" or "-h", prints "Usage: " and usage (the tool's own
// lines) followed by the lines every tool shares, and exits 0; when it is "--version", prints
// program, a space and WS_TOOLS_VERSION, and exits 0. Both print to standard output and end at
// once: no banner, no config.ini, no port, no key wait. When standard output cannot be written
// or flushed (a full disk, a closed descriptor) they exit with failure_status instead (the tool's
// status for a failure that is not its result: 1, or 2 for the verify, whose 1 means a
// mismatch), after "<program>: write error: <reason>" on standard error. Any other command line
// returns, so "./--help" is a file name; in the browser every command line does, since its page
// gives a tool only file names (tool_platform_has_options). Call it first in main, before
// tool_begin.
void tool_answer_option(int argc, char** argv, const char* program, const char* usage,
                        int failure_status);

// The end of each usage's exit status list: the statuses of the signals that stop a run (128 + the
// signal's number) where the system has such signals. Windows has none: closing the console window,
// logging off and a shutdown all arrive as Ctrl+C does, and end with 0.
#if defined(_WIN32)
#define TOOL_SIGNAL_STATUSES "."
#else
#define TOOL_SIGNAL_STATUSES \
    "; 129 hang-up (SIGHUP); 143 SIGTERM; 128 + N another signal N that stops the run."
#endif

// Formatted printing for texts that carry a file name (UTF-8): shown whole on a Windows console,
// whatever its code page; the bytes elsewhere. Same output as printf on POSIX.
void tool_print(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Gives every standard stream the tool was started without the null device
// (tool_platform_keep_standard_streams), installs the Ctrl+C handling, sets standard output to go
// out line by line, and prints the banner line with an underline of as many "#". Must run first in
// main, before any other thread exists and anything opens a file or a port (only
// tool_answer_option comes before it: an answer to --help that cannot be written still fails).
void tool_begin(const char* banner_line);

// Start-up: config.ini, discovery, identification, speed switch, power, the commands before a
// transfer. Returns 0 with the device ready; 1 after the no-device message (in the browser the
// words of tool_platform_no_device_text), after "The device was
// disconnected." when the reader is found gone at the revision query or the port cannot be
// reopened at the high speed, after "The device did not report its board revision. ..." when
// the revision code is 0 after the second asking (no command follows), or after "The device
// stopped responding." when the device took no byte of a command for RS232_STALL_MS. The caller
// ends the run (tool_finish).
int tool_start_up();

// Ends the process with status through exit(), so buffered output is written; on a port found
// stalled the output the device never took is dropped first, as the close at exit would wait
// for it. If Ctrl+C is being handled at that moment the handler's exit wins and this never
// returns either way.
[[noreturn]] void tool_exit(int status);

// The end of every run that the user sees: when a whole transfer of the run was slow
// (save_transfer_was_slow), one line that gives the run's transfer time and points to the README;
// then waits for a key (read_one_letter), then tool_exit with status. Every ending of a tool after
// its banner goes through here, so that what each run prints last before the key wait is written
// once.
[[noreturn]] void tool_finish(int status);

// The line a whole-save read that failed ends with, the same in every tool:
// "\n\nThe device was disconnected.\n", "\n\nThe device stopped responding.\n" or
// "\n\nThe device sent more data than the save memory holds.\n". Prints nothing for SAVE_READ_OK
// and SAVE_READ_WRITE_ERROR, whose file the caller names.
void print_read_failure(SaveReadResult result);

// The lines a whole-save write that failed after written acknowledged bytes ends with; nothing
// for SAVE_WRITE_OK.
void print_write_failure(SaveWriteResult result, uint32_t written);

// The report of two SAVE_SIZE images that differ: "\n\nMismatch: N of 32768 bytes differ, the
// first at address 0x....\n", up to DIFF_RANGES_KEPT ranges of device addresses and "  ...\n" when
// there are more, then "CRC32 <read> (read_role), <other> (other_role)\n".
void print_mismatch(const unsigned char* read, const char* read_role, const unsigned char* other,
                    const char* other_role);

// When all SAVE_SIZE bytes of image hold one value, returns true, and prints the warning that the
// cartridge may be missing, badly seated or unpowered, or its save blank, unless an earlier call
// of the process printed it already (the warning is given once a run); else prints nothing.
bool warn_if_blank_read(const unsigned char* image);

// Ctrl+C, and every other end of the run by the user or the system that the platform passes on
// (tool_platform_catch_interrupt): once the main flow's write under way is whole,
// tool_stop_device, then exit 0 for SIGINT and 128 + signal_number for another signal (129 for a
// SIGHUP, 143 for a SIGTERM); no text, no key wait.
[[noreturn]] void sigintHandler(int signal_number);

// What the run tells a page that runs it, beside the text it prints (tool_platform_tell; the
// console tools tell nothing). Each marks the point of the text where it is called:
// - tool_question, before the text of a key wait that the user answers, by its kind ("oversize",
//   "confirm") and values as tool_outcome_values has them: the page asks it in its own words;
// - tool_transfer_begins, before a transfer's progress header, by its step ("backup",
//   "secondRead", "safetyBackup", "restore", "check") and the file it reads into or writes from
//   (null for none), and tool_transfer_ends after its last mark,
//   whether or not it went through: the transfer's marks are the "#" between the two;
// - tool_outcome, before the sentences that say one thing about the run's end, by its kind, with
//   its values (tool_outcome_values: a printf format of "name=value" fields joined by TELL_FIELD):
//   the page says it in its own words where it knows the kind, else with those sentences, which
//   run to the next mark.
#define TELL_FIELD "\037"
void tool_question(const char* kind, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
void tool_transfer_begins(const char* step, const char* file);
void tool_transfer_ends();
void tool_outcome(const char* kind);
void tool_outcome_values(const char* kind, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// What Ctrl+C does to the device: com_stop_device (stop command, purge input, and on codes 5-89
// the power-off command with its 500 ms). Prints nothing and takes no lock beyond the link's own.
// The stop byte and power-off are given up like every write of the link (RS232_STALL_MS, and no
// wait at all on a port already found stalled), so a device that takes no byte cannot keep the tool
// running; what it never took is then dropped, so that the port's close at exit does not wait for
// it.
void tool_stop_device();

#endif
