// ws_save_backup: copies the cartridge's 32 KiB save memory into a new time-stamped file.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "rs232.h"
#include "setup.h"
#include "tool.h"

namespace {

enum StreamResult { STREAM_OK, STREAM_STRAY, STREAM_DISCONNECTED, STREAM_WRITE_ERROR };

// After the last chunk the stream must be over: bytes still arriving mean the device sent more
// than the save holds, so the file would be shifted somewhere.
bool stream_has_more(int quiet_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(quiet_ms);
    while (std::chrono::steady_clock::now() < end) {
        unsigned char extra[64];
        if (RS232_PollComport(cport_nr, extra, sizeof extra) > 0) {
            return true;
        }
    }
    return false;
}

// 512 chunks of 64 bytes. A chunk that arrives in pieces is completed by asking for what is still
// missing, never read again; the device sends the next one only after the continue byte.
int backup_stream(FILE* file) {
    for (uint32_t address = 0x10000; address <= 0x17FFF;) {
        int32_t have = 0;
        while (have < 64) {
            have += com_read_bytes(file, 64 - have);
            if (RS232_PortFailed(cport_nr)) {
                return STREAM_DISCONNECTED;
            }
        }
        if (have > 64) {
            com_read_stop();
            return STREAM_STRAY;
        }
        if (std::ferror(file)) {
            com_read_stop();
            return STREAM_WRITE_ERROR;
        }
        address += 64;
        uint32_t done = address - 0x10000;
        if (address <= 0x17FFF) {
            com_read_cont();
        }
        print_progress_percent(done, 512);
        led_progress_percent(done, 1170);
    }
    com_read_stop();
    if (stream_has_more(3)) {
        return STREAM_STRAY;
    }
    if (RS232_PortFailed(cport_nr)) {
        return STREAM_DISCONNECTED;
    }
    return STREAM_OK;
}

}  // namespace

int main() {
    tool_begin("TarsellBox - WS Adapter Backup Save v1.1 by Quenmarkworks");
    if (tool_start_up() != 0) {
        tool_exit(1);
    }
    char name[80];
    char incomplete[96];
    int error = 0;
    FILE* file = create_backup_file(name, sizeof name, incomplete, sizeof incomplete, &error);
    if (!file) {
        std::printf("\nCould not create %s: %s\n", incomplete, std::strerror(error));
        read_one_letter();
        tool_exit(1);
    }
    std::printf("\nBacking up Wonderswan save to %s\n", name);
    std::printf(PROGRESS_HEADER);
    set_number(0x10000, 'A');
    set_mode(0x83);
    int result = backup_stream(file);
    int write_error = std::ferror(file) ? errno : 0;
    int finish = FINISH_WRITE_ERROR;
    if (result == STREAM_OK) {
        finish = finish_backup_file(file, incomplete, name, &write_error);
        if (finish == FINISH_WRITE_ERROR) {
            result = STREAM_WRITE_ERROR;
        }
    } else {
        // What came stays under the incomplete name, which says what it is.
        std::fclose(file);
    }
    switch (result) {
        case STREAM_OK:
            break;
        case STREAM_STRAY:
            std::printf(
                "\n\nThe device sent more data than the save memory holds.\n"
                "%s is incomplete.\n",
                incomplete);
            break;
        case STREAM_DISCONNECTED:
            std::printf("\n\nThe device was disconnected.\n%s is incomplete.\n", incomplete);
            break;
        default:
            std::printf("\n\nCould not write %s: %s\nThe backup in this file is incomplete.\n",
                        incomplete, std::strerror(write_error ? write_error : EIO));
            break;
    }
    if (result == STREAM_OK) {
        switch (finish) {
            case FINISH_OK:
                std::printf("\n\nCompleted");
                break;
            case FINISH_NAME_TAKEN:
                std::printf(
                    "\n\nThe backup is complete, but another file took the name %s meanwhile "
                    "and was left alone.\nThe backup is in %s.\n",
                    name, incomplete);
                break;
            default:
                std::printf(
                    "\n\nThe backup is complete, but it could not be renamed to %s: %s\n"
                    "The backup is in %s.\n",
                    name, std::strerror(write_error), incomplete);
                break;
        }
    }
    read_one_letter();
    tool_exit(result == STREAM_OK && finish == FINISH_OK ? 0 : 1);
}
