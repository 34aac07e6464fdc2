// ws_save_backup: copies the cartridge's 32 KiB save memory into a new time-stamped file.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "save_file.h"
#include "setup.h"
#include "tool.h"

namespace {

const char* const usage =
    "ws_save_backup\n"
    "       ws_save_backup --help | -h | --version\n"
    "\n"
    "Backs up the 32 KiB save memory of the WonderSwan cartridge in a TarsellBox into a new file\n"
    "in the working folder, Wonderswan_YYYY-MM-DD_HH-MM-SS.sav after the local time (_2, _3, ...\n"
    "when the name is taken), and waits for Enter before it exits.\n"
    "Exit status: 0 backup complete or Ctrl+C; 1 no device found, or the backup failed.\n";

// The stream goes to the file as it arrives, and its first SAVE_SIZE bytes to memory as well, for
// the blank-read check once the backup is complete.
struct Received {
    FILE* file;
    size_t count;
    unsigned char image[SAVE_SIZE];
};

Received received;

bool to_file_and_image(void* context, const unsigned char* bytes, size_t count) {
    Received* r = static_cast<Received*>(context);
    size_t room = r->count < SAVE_SIZE ? SAVE_SIZE - r->count : 0;
    std::memcpy(r->image + r->count, bytes, count < room ? count : room);
    r->count += count;
    return std::fwrite(bytes, 1, count, r->file) == count;
}

}  // namespace

int main(int argc, char** argv) {
    argv = tool_arguments(argc, argv, &argc);
    tool_answer_option(argc, argv, "ws_save_backup", usage, 1);
    tool_begin("TarsellBox - WS Adapter Backup Save v" WS_TOOLS_VERSION " by Quenmarkworks");
    if (tool_start_up() != 0) {
        tool_exit(1);
    }
    char name[80];
    char incomplete[96];
    int error = 0;
    FILE* file = create_backup_file(name, sizeof name, incomplete, sizeof incomplete, &error);
    if (!file) {
        std::printf("\nCould not create %s: %s\n", incomplete, std::strerror(error));
        tool_finish(1);
    }
    // The name shown is the one the file gets once complete; until then it is incomplete.
    std::printf("\nBacking up Wonderswan save to %s\n", name);
    std::printf(PROGRESS_HEADER);
    received.file = file;
    SaveReadResult result = com_read_save_image(to_file_and_image, &received);
    int write_error = std::ferror(file) ? errno : 0;
    int finish = FINISH_WRITE_ERROR;
    if (result == SAVE_READ_OK) {
        finish = finish_backup_file(file, incomplete, name, &write_error);
        if (finish == FINISH_WRITE_ERROR) {
            result = SAVE_READ_WRITE_ERROR;
        }
    } else {
        // What came stays under the incomplete name, which says what it is.
        std::fclose(file);
    }
    int status = 1;
    switch (result) {
        case SAVE_READ_OK:
            if (finish == FINISH_OK) {
                std::printf("\n\nCompleted");
                warn_if_blank_read(received.image);
                status = 0;
            } else if (finish == FINISH_NAME_TAKEN) {
                std::printf(
                    "\n\nThe backup is complete, but another file took the name %s meanwhile "
                    "and was left alone.\nThe backup is in %s.\n",
                    name, incomplete);
            } else {
                std::printf(
                    "\n\nThe backup is complete, but it could not be renamed to %s: %s\n"
                    "The backup is in %s.\n",
                    name, std::strerror(write_error), incomplete);
            }
            break;
        case SAVE_READ_EXTRA_BYTES:
            std::printf(
                "\n\nThe device sent more data than the save memory holds.\n"
                "%s is incomplete.\n",
                incomplete);
            break;
        case SAVE_READ_DISCONNECTED:
            std::printf("\n\nThe device was disconnected.\n%s is incomplete.\n", incomplete);
            break;
        case SAVE_READ_STALLED:
            std::printf("\n\nThe device stopped responding.\n%s is incomplete.\n", incomplete);
            break;
        default:
            std::printf("\n\nCould not write %s: %s\nThe backup in this file is incomplete.\n",
                        incomplete, std::strerror(write_error ? write_error : EIO));
            break;
    }
    tool_finish(status);
}
