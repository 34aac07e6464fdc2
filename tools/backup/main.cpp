// ws_save_backup: copies the cartridge's 32 KiB save memory into a new time-stamped file.
#include "flows.h"
#include "tool.h"

namespace {

const char* const usage =
    "ws_save_backup\n"
    "       ws_save_backup --help | -h | --version\n"
    "\n"
    "Backs up the 32 KiB save memory of the WonderSwan cartridge in a TarsellBox into a new file\n"
    "in the working folder, Wonderswan_YYYY-MM-DD_HH-MM-SS.sav after the local time (_2, _3, ...\n"
    "when the name is taken), reads it a second time to check the first, and waits before it\n"
    "exits: press Enter twice, or a key and Enter. Until the two reads agree, the file is named\n"
    "..._incomplete.sav.\n"
    "Exit status: 0 backup complete and checked, or Ctrl+C; 1 no device found, the backup failed\n"
    "or its two reads differ" TOOL_SIGNAL_STATUSES "\n";

}  // namespace

int main(int argc, char** argv) {
    // The count and the array are both replaced here, so later lines must use these values and not
    // the ones main was given.
    argv = tool_arguments(argc, argv, &argc);
    tool_answer_option(argc, argv, "ws_save_backup", usage, 1);
    tool_begin("TarsellBox - WS Adapter Backup Save v" WS_TOOLS_VERSION " by Quenmarkworks");
    // No return follows: this relies on tool_finish ending the process, or the backup would run
    // after a failed start-up.
    if (tool_start_up() != 0) {
        tool_finish(1);
    }
    // The flow's result, 0 or 1, becomes the exit status.
    tool_finish(backup_flow());
}
