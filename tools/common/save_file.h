// The save files of the tools: the backup's file under its incomplete name and then its good one,
// the image of a file dropped onto the restore or the verify, and the name they show for it.
#ifndef WS_TOOLS_SAVE_FILE_H
#define WS_TOOLS_SAVE_FILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tool_platform.h"  // LoadResult

// A backup's data lives under a name that says it is incomplete until the whole image is safely
// on disk: a failed, interrupted or killed backup must never leave a file that looks like a good
// one, or a later restore would write its garbage back.
//
// Creates, exclusively, the file that receives a backup in the working folder, named after the
// local time and tag ("" for the backup tool's, "_before_restore" for the copy the restore keeps
// of the cartridge's save): Wonderswan_<stamp><tag>_incomplete.sav, and its good name
// Wonderswan_<stamp><tag>.sav goes to name. A name whose good or incomplete form is taken moves
// on to "_2", "_3", ... for both (Wonderswan_<stamp><tag>_2_incomplete.sav, good name
// Wonderswan_<stamp><tag>_2.sav). The file is unbuffered: every byte received is in the file at
// once, even if the process is killed. Returns the open file with both names, or nullptr with the
// incomplete name tried and errno's value in *error.
FILE* create_backup_file(const char* tag, char* name, std::size_t name_size, char* incomplete,
                         std::size_t incomplete_size, int* error);

// Outcome of finish_backup_file.
enum FinishResult {
    FINISH_OK,            // the complete backup is under its good name
    FINISH_WRITE_ERROR,   // the data could not be written, flushed or synced; under incomplete
    FINISH_NAME_TAKEN,    // complete, but another file took the good name; under left->name
    FINISH_RENAME_ERROR,  // complete, but the renaming failed for another reason; under
                          // left->name
    FINISH_REPLACED,      // another program replaced or removed the file under incomplete: that
                          // name holds another file or none, and the backup has no name left
    FINISH_NAME_LEFT,     // complete under its good name, but left->name, which holds the same
                          // file, could not be removed (left->error)
};

// For a backup whose every chunk and stop byte went through: flushes the file and syncs it to the
// disk, makes sure the incomplete name still names this very file, gives the file (the one the
// tool holds open, whatever is under the incomplete name by then) its good name without ever
// replacing a file of that name, closes it and syncs the folder. The file is closed whatever the
// outcome, and nothing of another program's is touched: a file it put under the incomplete name
// is left there (FINISH_REPLACED; left->name says where that file went when it could not be given
// its name back, else it is ""), and on any other failure the data stays under the name in
// left->name: the incomplete name, or the tool's own name (tool_platform_name_open_file) where
// the way back to it failed. *error holds errno's value on failure.
int finish_backup_file(FILE* file, const char* incomplete, const char* name, NamingLeft* left,
                       int* error);

// The smallest save memory the 32 KiB window holds: an 8 KiB chip, mirrored four times. A shorter
// file is no image of any chip, and repeating it would turn the whole save into its few bytes.
constexpr uint32_t SMALLEST_SAVE_SIZE = 8192;

// Reads the first SAVE_SIZE bytes of the restore file into image and its full size (64-bit) into
// *size. A file shorter than the save memory is completed as fill_short_image says; an empty one
// is LOAD_EMPTY and one of 1 to SMALLEST_SAVE_SIZE - 1 bytes LOAD_TOO_SMALL. Only a regular file
// is read, and the open does not block, so a FIFO or a device cannot hang the tool. *error holds
// errno's value on failure.
int load_save_image(const char* path, unsigned char* image, uint64_t* size, int* error);

// load_save_image for a file the user dropped onto a tool: on failure prints why the file cannot be
// used ("\n%s \nFile not found\n" for a missing file, "\n%s \nFile could not be opened: <reason>\n"
// for one that exists but cannot be opened, and the like, with the full path; for an empty file
// "\n%s \nFile is empty. " and empty_consequence, which says what the tool would do with it) and
// returns 1; 0 when the image is loaded. Both the restore and the verify load their file this way,
// before the device is touched: a file that cannot be used must not cost a start-up.
int load_dropped_file(const char* path, unsigned char* image, uint64_t* size,
                      const char* empty_consequence);

// For the files given to a tool that takes one: when there are more (several files dropped onto
// it at once, and which one was meant cannot be told), prints "\nGive one file.\n" and returns
// true; the caller ends the run as for a refused file.
bool more_than_one_file(int count);

// True when the path (the whole of it: a display name is cut) names a file that has the name a
// backup has until it is complete and checked, or the name the tool gives it for a moment while
// it names it: it ends, in any case, in "_incomplete.sav" or "_incomplete.<16 hex digits>.sav",
// or in such a name with the marks of a copy after it: " (N)" and "(N)" (a browser's second
// download, a file manager's copy), " - Copy" and " - Copy (N)" (Windows), " copy" and " N"
// (macOS), any number of times.
bool names_incomplete_backup(const char* path);

// Completes an image of which only the first length bytes came from the file: an 8 or 16 KiB chip
// is mirrored through the 32 KiB window, so a power-of-two length is repeated (the chip ends up
// holding the file); any other length is padded with ERASED_BYTE.
void fill_short_image(unsigned char* image, std::size_t length);

// Last non-empty component of the path (cut to 253 bytes first), split at '\' and '/', cut to 99
// bytes; the cut path itself when it has no component. out holds 100 bytes. Neither cut leaves a
// partial UTF-8 sequence: the cut moves back to the start of the character it would split.
void display_name(const char* path, char* out);

// The file's own name in path, whole however long: the last non-empty part between '/' and '\'
// (path itself when it has none). Gives where it starts in path and sets *length to its bytes.
const char* own_name_in(const char* path, std::size_t* length);

// name as the console shows it: every control character a visible escape, \n, \r and \t for
// those three, \x1b and the like for the other C0 bytes and DEL, \xc2\x9b and the like for a C1
// control in UTF-8; every other byte as it is. A terminal takes these as commands (cursor
// moves, erased lines, a new title), so a name could otherwise rewrite what the tool said before
// it, a warning included. The name of the file on the disk is what it is.
std::string console_name(const char* name);

#endif
