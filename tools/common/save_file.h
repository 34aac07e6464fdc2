// The save files of both tools: the backup's new time-stamped file, the restore's image, and the
// name a restore shows for its file.
#ifndef WS_TOOLS_SAVE_FILE_H
#define WS_TOOLS_SAVE_FILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Creates a new backup file in the working folder, exclusively, named after the local time; a
// name already taken gets "_2", "_3", ... before ".sav". Returns the open file and its name, or
// nullptr with the name tried and errno's value in *error.
FILE* create_backup_file(char* name, std::size_t name_size, int* error);

// Outcome of load_save_image.
enum LoadResult { LOAD_OK, LOAD_NOT_FOUND, LOAD_NOT_REGULAR, LOAD_EMPTY, LOAD_READ_ERROR };

// Reads the first SAVE_SIZE bytes of the restore file into image and its full size (64-bit) into
// *size. A file shorter than the save memory is completed as fill_short_image says. Only a
// regular file is read, and the open does not block, so a FIFO or a device cannot hang the tool.
// *error holds errno's value on failure.
int load_save_image(const char* path, unsigned char* image, uint64_t* size, int* error);

// Completes an image of which only the first length bytes came from the file: an 8 or 16 KiB chip
// is mirrored through the 32 KiB window, so a power-of-two length is repeated (the chip ends up
// holding the file); any other length is padded with ERASED_BYTE.
void fill_short_image(unsigned char* image, std::size_t length);

// Last non-empty component of the path (cut to 253 bytes first), split at '\' and '/', cut to 99
// bytes; the cut path itself when it has no component. out holds 100 bytes. Neither cut leaves a
// partial UTF-8 sequence: the cut moves back to the start of the character it would split.
void display_name(const char* path, char* out);

#endif
