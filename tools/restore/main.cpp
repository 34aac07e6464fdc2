// ws_save_restore: writes the first 32 KiB of a save file (dropped onto the tool) into the
// cartridge's save memory in acknowledged 64-byte frames.
#include <cstdio>
#include <cstring>

#include "console.h"
#include "flows.h"
#include "image_check.h"
#include "protocol.h"
#include "save_file.h"
#include "tool.h"

namespace {

// Holds what load_dropped_file puts in it until restore_flow takes it, once the user has answered
// y.
unsigned char image[SAVE_SIZE];

const char* const usage =
    "ws_save_restore FILE\n"
    "       ws_save_restore --help | -h | --version\n"
    "\n"
    "Writes the first 32 KiB of FILE into the save memory of the WonderSwan cartridge in a\n"
    "TarsellBox, after asking for y, and waits before it exits: press Enter twice, or a key and\n"
    "Enter. Before writing, it keeps the cartridge's save in\n"
    "Wonderswan_YYYY-MM-DD_HH-MM-SS_before_restore.sav in the working folder, read twice and\n"
    "checked as ws_save_backup does; after writing, it reads the cartridge back and compares it\n"
    "with FILE. A FILE smaller than 8 KiB is refused. To restore a file whose name is an\n"
    "option, give its path: ./--help\n"
    "Exit status: 0 restore complete and read back equal, declined, no FILE given, or Ctrl+C;\n"
    "1 FILE cannot be used, no device found, the earlier save could not be kept, the transfer\n"
    "failed or the cartridge does not hold FILE" TOOL_SIGNAL_STATUSES "\n";

}  // namespace

int main(int argc, char** argv) {
    argv = tool_arguments(argc, argv, &argc);
    tool_answer_option(argc, argv, "ws_save_restore", usage, 1);
    tool_begin("TarsellBox - WS Adapter Restore Save v" WS_TOOLS_VERSION " by Quenmarkworks");
    if (argc < 2) {
        tool_outcome("noFile");
        std::printf("\n*** Please drag and drop your rom file to this program***\n");
        tool_finish(0);
    }
    if (more_than_one_file(argc - 1)) {
        tool_finish(1);
    }
    const char* path = argv[1];
    uint64_t size = 0;
    if (load_dropped_file(path, image, &size, "Restoring it would erase the save.") != 0) {
        tool_finish(1);
    }
    if (tool_start_up() != 0) {
        tool_finish(1);
    }
    char name[100];
    display_name(path, name);
    // The page asks with the whole name: the display name's cut may take off the extension, and
    // with it the mark of an incomplete backup.
    std::size_t own_length = 0;
    const char* own = own_name_in(path, &own_length);
    const int own_shown = static_cast<int>(own_length);
    const std::string shown = console_name(name);
    if (size > SAVE_SIZE) {
        tool_question("oversize", "name=%.*s", own_shown, own);
        tool_print(
            "\n%s \nFile size is larger than the available save space of 32KB.\nThis might be ok "
            "depending on the game. Press any key to continue the restore.\n",
            console_name(path).c_str());
        read_one_letter();
    }
    unsigned char value = 0;
    const bool blank = image_is_blank(image, SAVE_SIZE, &value);
    const unsigned bytes = static_cast<unsigned>(size < SAVE_SIZE ? size : SAVE_SIZE);
    tool_question("confirm",
                  "name=%.*s" TELL_FIELD "incomplete=%d" TELL_FIELD "blank=%d" TELL_FIELD
                  "value=0x%02X" TELL_FIELD "bytes=%u",
                  own_shown, own, names_incomplete_backup(path) ? 1 : 0, blank ? 1 : 0,
                  static_cast<unsigned>(value), bytes);
    // A backup keeps that name when it failed or was interrupted: the file may hold a part of a
    // read, or a read that a second one contradicted.
    if (names_incomplete_backup(path)) {
        std::printf(
            "\nWarning: the name of this file marks an incomplete backup: restore it only if you "
            "know it is whole.\n");
    }
    // A file of one value throughout is an erased or blank chip's image (a backup of an empty or
    // badly seated slot), no save: written, it would erase the save on the cartridge.
    if (blank) {
        tool_print(
            "\nWarning: all %u bytes of %s are 0x%02X, as in a blank save memory: restoring it "
            "would erase the save on the cartridge.\n",
            bytes, shown.c_str(), static_cast<unsigned>(value));
    }
    tool_print("\nGoing to write save from %s...", shown.c_str());
    std::printf("\n\n*** This will erase the save game from your Wonderswan Cartridge ***");
    std::printf("\nPress y to continue or any other key to abort.\n");
    std::printf(">");
    if (read_one_letter() != 'y') {
        tool_outcome("declined");
        tool_finish(0);
    }
    tool_finish(restore_flow(image, name));
}
