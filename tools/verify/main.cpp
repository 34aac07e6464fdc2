// ws_save_verify: compares the cartridge's 32 KiB save memory with a save file dropped onto the
// tool, or, started without one, with a second read of itself. Reads exactly as the backup does,
// into memory; writes nothing to the cartridge or the disk.
#include <cstdio>
#include <cstring>

#include "flows.h"
#include "image_check.h"
#include "protocol.h"
#include "save_file.h"
#include "tool.h"

namespace {

// Exit statuses as cmp(1) has them: equal, different, trouble.
const int VERIFY_SAME = 0;
const int VERIFY_DIFFERENT = 1;
const int VERIFY_TROUBLE = 2;

unsigned char fileImage[SAVE_SIZE];

const char* const usage =
    "ws_save_verify [FILE]\n"
    "       ws_save_verify --help | -h | --version\n"
    "\n"
    "Reads the save memory of the WonderSwan cartridge in a TarsellBox, writing nothing, and\n"
    "compares it with FILE as ws_save_restore would write it; without FILE, reads it twice and\n"
    "compares the two reads. Waits before it exits: press Enter twice, or a key and Enter. To\n"
    "verify a file whose name is an option, give its path: ./--help\n"
    "Exit status: 0 match, or Ctrl+C; 1 mismatch; 2 FILE cannot be used, no device found, or a\n"
    "read failed" TOOL_SIGNAL_STATUSES "\n";

}  // namespace

int main(int argc, char** argv) {
    argv = tool_arguments(argc, argv, &argc);
    tool_answer_option(argc, argv, "ws_save_verify", usage, VERIFY_TROUBLE);
    tool_begin("TarsellBox - WS Adapter Verify Save v" WS_TOOLS_VERSION " by Quenmarkworks");
    if (more_than_one_file(argc - 1)) {
        tool_finish(VERIFY_TROUBLE);
    }
    const char* path = argc >= 2 ? argv[1] : nullptr;
    // The file is loaded as the restore loads it, before the device is touched, so that the
    // cartridge is compared with the very image a restore of it would write.
    if (path) {
        uint64_t size = 0;
        if (load_dropped_file(path, fileImage, &size,
                              "There is no save in it to compare the cartridge with.") != 0) {
            tool_finish(VERIFY_TROUBLE);
        }
    }
    if (tool_start_up() != 0) {
        tool_finish(VERIFY_TROUBLE);
    }
    if (path) {
        char name[100];
        display_name(path, name);
        tool_print("\nComparing the cartridge with %s\n", console_name(name).c_str());
        if (!read_whole_save(firstRead, READ_FIRST, "check")) {
            tool_finish(VERIFY_TROUBLE);
        }
        warn_if_blank_read(firstRead);
        if (std::memcmp(firstRead, fileImage, SAVE_SIZE) == 0) {
            tool_outcome_values("match", "name=%s" TELL_FIELD "crc=%08X", name,
                                static_cast<unsigned>(crc32_of(firstRead, SAVE_SIZE)));
            tool_print("\n\nMatch: the cartridge holds %s.\nCRC32 %08X\n",
                       console_name(name).c_str(),
                       static_cast<unsigned>(crc32_of(firstRead, SAVE_SIZE)));
            tool_finish(VERIFY_SAME);
        }
        print_mismatch(firstRead, "cartridge", fileImage, "file");
        tool_finish(VERIFY_DIFFERENT);
    }
    // Two full reads, one after the other: reads that disagree are the sign of dirty contacts.
    std::printf("\nReading the cartridge twice\n");
    if (!read_whole_save(firstRead, READ_FIRST, "check")) {
        tool_finish(VERIFY_TROUBLE);
    }
    std::printf("\n");
    if (!read_whole_save(secondRead, READ_LATER, "check")) {
        tool_finish(VERIFY_TROUBLE);
    }
    // Two reads that agree are one warning; of two that do not, the first blank one is told.
    if (!warn_if_blank_read(firstRead)) {
        warn_if_blank_read(secondRead);
    }
    if (std::memcmp(firstRead, secondRead, SAVE_SIZE) == 0) {
        tool_outcome_values("readsAgree", "crc=%08X",
                            static_cast<unsigned>(crc32_of(firstRead, SAVE_SIZE)));
        std::printf("\n\nBoth reads agree.\nCRC32 %08X\n",
                    static_cast<unsigned>(crc32_of(firstRead, SAVE_SIZE)));
        tool_finish(VERIFY_SAME);
    }
    print_mismatch(firstRead, "first read", secondRead, "second read");
    tool_outcome("secondReadDiffers");
    tool_finish(VERIFY_DIFFERENT);
}
