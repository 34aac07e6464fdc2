// The backup's and the restore's transfers after their start-up, each checked: a backup is read
// twice and kept only when the reads agree; a restore first keeps such a backup of the cartridge's
// save, then writes, then reads the cartridge back and compares. Both print everything the user
// sees up to the key wait and return the exit status; the caller ends with tool_finish. Beside
// them, the whole-save read into memory and the images it fills, which the verify reads with too.
#ifndef WS_TOOLS_FLOWS_H
#define WS_TOOLS_FLOWS_H

#include "protocol.h"

// The images the tools read the cartridge into: a backup's or a verify's first and second read,
// and a restore's read-back.
extern unsigned char firstRead[SAVE_SIZE];
extern unsigned char secondRead[SAVE_SIZE];
extern unsigned char readBack[SAVE_SIZE];

// Which transfer of the run a whole-save read is.
enum SaveReadRole {
    READ_FIRST,  // the run's first: the start-up sent its 0x80, and the LUMA board shows its steps
    READ_LATER,  // after another transfer: the 0x80 command and its pause first, no LED steps
};

// One whole streamed read of the cartridge into image (SAVE_SIZE bytes), the transfer named step
// (tool_transfer_begins): the progress header, the 0x80 command and its pause for a READ_LATER,
// the read, and its failure's message (print_read_failure). True when the read succeeded.
bool read_whole_save(unsigned char* image, SaveReadRole role, const char* step);

// ws_save_backup after its start-up: the save read into Wonderswan_<stamp>_incomplete.sav, read
// again into memory, and the file given its good name when the two agree ("\n\nCompleted" and,
// when all bytes hold one value, the blank-read warning): 0. Otherwise what failed, or the
// mismatch report and where the first read is kept: 1.
int backup_flow();

// ws_save_restore after "y" at its prompt, for image (SAVE_SIZE bytes, as the file was loaded)
// shown as name:
// 1. the cartridge's save kept as the backup keeps one, under Wonderswan_<stamp>_before_restore
//    .sav; when that fails, the backup's message and "Nothing was written to the cartridge.\n": 1;
//    when it read blank, the blank-read warning before the write;
// 2. image written, with the LED steps;
// 3. the cartridge read back (the blank-read warning when it is blank and none was given) and
//    compared with image: "\n\nCompleted" and 0 when equal, else the mismatch report and where
//    the earlier save is kept: 1.
// A failed write or read-back ends with its message and where the earlier save is kept: 1; a
// write that failed before its first frame says that nothing was written. A blank safety backup
// is named as what the cartridge read before the restore, not as its earlier save.
int restore_flow(const unsigned char* image, const char* name);

#endif
