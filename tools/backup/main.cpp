// ws_save_backup: copies the cartridge's 32 KiB save memory into a new time-stamped file.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "save_file.h"
#include "setup.h"
#include "tool.h"

int main() {
    tool_begin("TarsellBox - WS Adapter Backup Save v1.1 by Quenmarkworks");
    if (tool_start_up() != 0) {
        tool_exit(1);
    }
    char name[80];
    int error = 0;
    FILE* file = create_backup_file(name, sizeof name, &error);
    if (!file) {
        std::printf("\nCould not create %s: %s\n", name, std::strerror(error));
        read_one_letter();
        tool_exit(1);
    }
    std::printf("\nBacking up Wonderswan save to %s\n", name);
    std::printf(PROGRESS_HEADER);
    SaveReadResult result = com_read_save_to_file(file);
    int write_error = std::ferror(file) ? errno : 0;
    if (std::fclose(file) != 0 && write_error == 0) {
        write_error = errno;
    }
    if (result == SAVE_READ_OK && write_error != 0) {
        result = SAVE_READ_WRITE_ERROR;
    }
    switch (result) {
        case SAVE_READ_OK:
            std::printf("\n\nCompleted");
            break;
        case SAVE_READ_EXTRA_BYTES:
            std::printf(
                "\n\nThe device sent more data than the save memory holds.\n"
                "%s is incomplete.\n",
                name);
            break;
        case SAVE_READ_DISCONNECTED:
            std::printf("\n\nThe device was disconnected.\n%s is incomplete.\n", name);
            break;
        case SAVE_READ_STALLED:
            std::printf("\n\nThe device stopped responding.\n%s is incomplete.\n", name);
            break;
        default:
            std::printf("\n\nCould not write %s: %s\nThe backup in this file is incomplete.\n",
                        name, std::strerror(write_error ? write_error : EIO));
            break;
    }
    read_one_letter();
    tool_exit(result == SAVE_READ_OK ? 0 : 1);
}
