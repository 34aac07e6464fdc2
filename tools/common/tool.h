// What both tools run around their own transfer: the Ctrl+C handler, the banner, the start-up
// sequence that finds and prepares the TarsellBox, the exit path, and the save-file helpers.
#ifndef WS_TOOLS_TOOL_H
#define WS_TOOLS_TOOL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "setup.h"

// Installs the Ctrl+C handling and prints the banner line with an underline of as many "#".
// Must run first in main, before any other thread exists.
void tool_begin(const char* banner_line);

// Start-up: config.ini, discovery, identification, speed switch, power, the commands before a
// transfer. Returns 0 with the device ready; 1 after the no-device message and its key wait, or
// after "The device was disconnected." and its key wait when the port cannot be reopened at the
// high speed.
int tool_start_up();

// Ends the process with status through exit(), so buffered output is written. If Ctrl+C is being
// handled at that moment the handler's exit wins and this never returns either way.
[[noreturn]] void tool_exit(int status);

// Ctrl+C: stop command, purge input, power down on codes 5-89, exit 0; no text, no key wait.
[[noreturn]] void sigintHandler(int signal_number);

// Creates a new backup file in the working folder, exclusively, named after the local time; a
// name already taken gets "_2", "_3", ... before ".sav". Returns the open file and its name, or
// nullptr with the name tried and errno's value in *error.
FILE* create_backup_file(char* name, std::size_t name_size, int* error);

// Outcome of load_save_image.
enum LoadResult { LOAD_OK, LOAD_NOT_FOUND, LOAD_NOT_REGULAR, LOAD_EMPTY, LOAD_READ_ERROR };

// Reads the first SAVE_SIZE bytes of the restore file into image and its full size (64-bit) into
// *size. A file shorter than the save memory is completed as fill_short_image says. Opens without
// blocking, so a FIFO or a device cannot hang the tool. *error holds errno's value on failure.
int load_save_image(const char* path, unsigned char* image, uint64_t* size, int* error);

// Completes an image of which only the first length bytes came from the file: an 8 or 16 KiB chip
// is mirrored through the 32 KiB window, so a power-of-two length is repeated (the chip ends up
// holding the file); any other length is padded with 0xFF, the erased state.
void fill_short_image(unsigned char* image, std::size_t length);

// Last non-empty component of the path (cut to 253 characters first), split at '\' and '/', cut
// to 99 characters; the cut path itself when it has no component. out holds 100 bytes.
void display_name(const char* path, char* out);

#endif
