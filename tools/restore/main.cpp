// ws_save_restore: writes the first 32 KiB of a save file (dropped onto the tool) into the
// cartridge's save memory in acknowledged 64-byte frames.
#include <cstdio>
#include <cstring>

#include "save_file.h"
#include "setup.h"
#include "tool.h"

namespace {

unsigned char image[SAVE_SIZE];

const char* const usage =
    "ws_save_restore FILE\n"
    "       ws_save_restore --help | -h | --version\n"
    "\n"
    "Writes the first 32 KiB of FILE into the save memory of the WonderSwan cartridge in a\n"
    "TarsellBox, after asking for y, and waits for Enter before it exits. To restore a file\n"
    "whose name is an option, give its path: ./--help\n"
    "Exit status: 0 restore complete, declined, no FILE given, or Ctrl+C; 1 FILE cannot be used,\n"
    "no device found, or the transfer failed.\n";

}  // namespace

int main(int argc, char** argv) {
    argv = tool_arguments(argc, argv, &argc);
    tool_answer_option(argc, argv, "ws_save_restore", usage, 1);
    tool_begin("TarsellBox - WS Adapter Restore Save v" WS_TOOLS_VERSION " by Quenmarkworks");
    if (argc < 2) {
        std::printf("\n*** Please drag and drop your rom file to this program***\n");
        tool_finish(0);
    }
    const char* path = argv[1];
    uint64_t size = 0;
    if (load_dropped_file(path, image, &size) != 0) {
        tool_finish(1);
    }
    if (tool_start_up() != 0) {
        tool_exit(1);
    }
    char name[100];
    display_name(path, name);
    if (size > SAVE_SIZE) {
        tool_print(
            "\n%s \nFile size is larger than the available save space of 32KB.\nThis might be ok "
            "depending on the game. Press any key to continue the restore.\n",
            path);
        read_one_letter();
    }
    tool_print("\nGoing to write save from %s...", name);
    std::printf("\n\n*** This will erase the save game from your Wonderswan Cartridge ***");
    std::printf("\nPress y to continue or any other key to abort.\n");
    std::printf(">");
    if (read_one_letter() != 'y') {
        tool_finish(0);
    }
    tool_print("\n\nRestoring save from %s\n", name);
    std::printf(PROGRESS_HEADER);
    uint32_t written = 0;
    SaveWriteResult result = com_write_save_image(image, &written);
    if (result == SAVE_WRITE_STALLED) {
        std::printf(
            "\n\nThe device stopped responding.\n"
            "The save on the cartridge is incomplete: %u of %u bytes were written.\n",
            static_cast<unsigned>(written), static_cast<unsigned>(SAVE_SIZE));
        tool_finish(1);
    }
    if (result != SAVE_WRITE_OK) {
        std::printf(
            "\n\nThe device was disconnected after %u of %u bytes.\n"
            "The save on the cartridge is incomplete.\n",
            static_cast<unsigned>(written), static_cast<unsigned>(SAVE_SIZE));
        tool_finish(1);
    }
    std::printf("\n\nCompleted");
    tool_finish(0);
}
