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
        unsigned char extra[CHUNK_SIZE];
        if (RS232_PollComport(cport_nr, extra, sizeof extra) > 0) {
            return true;
        }
    }
    return false;
}

// 512 chunks of 64 bytes. A chunk that arrives in pieces is completed by asking for what is still
// missing, never read again; the device sends the next one only after the continue byte.
int backup_stream(FILE* file) {
    const uint32_t end = SAVE_BASE + SAVE_SIZE;
    for (uint32_t address = SAVE_BASE; address < end;) {
        int32_t have = 0;
        while (have < static_cast<int32_t>(CHUNK_SIZE)) {
            have += com_read_bytes(file, static_cast<int32_t>(CHUNK_SIZE) - have);
            if (RS232_PortFailed(cport_nr)) {
                return STREAM_DISCONNECTED;
            }
        }
        if (have > static_cast<int32_t>(CHUNK_SIZE)) {
            com_read_stop();
            return STREAM_STRAY;
        }
        if (std::ferror(file)) {
            com_read_stop();
            return STREAM_WRITE_ERROR;
        }
        address += CHUNK_SIZE;
        uint32_t done = address - SAVE_BASE;
        if (address < end) {
            com_read_cont();
        }
        print_progress_percent(done, PROGRESS_STEP);
        led_progress_percent(done, LED_STEP);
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
    int error = 0;
    FILE* file = create_backup_file(name, sizeof name, &error);
    if (!file) {
        std::printf("\nCould not create %s: %s\n", name, std::strerror(error));
        read_one_letter();
        tool_exit(1);
    }
    std::printf("\nBacking up Wonderswan save to %s\n", name);
    std::printf(PROGRESS_HEADER);
    set_number(SAVE_BASE, CMD_ADDRESS);
    set_mode(CMD_STREAM_READ);
    int result = backup_stream(file);
    int write_error = std::ferror(file) ? errno : 0;
    if (std::fclose(file) != 0 && write_error == 0) {
        write_error = errno;
    }
    if (result == STREAM_OK && write_error != 0) {
        result = STREAM_WRITE_ERROR;
    }
    switch (result) {
        case STREAM_OK:
            std::printf("\n\nCompleted");
            break;
        case STREAM_STRAY:
            std::printf(
                "\n\nThe device sent more data than the save memory holds.\n"
                "%s is incomplete.\n",
                name);
            break;
        case STREAM_DISCONNECTED:
            std::printf("\n\nThe device was disconnected.\n%s is incomplete.\n", name);
            break;
        default:
            std::printf("\n\nCould not write %s: %s\nThe backup in this file is incomplete.\n",
                        name, std::strerror(write_error ? write_error : EIO));
            break;
    }
    read_one_letter();
    tool_exit(result == STREAM_OK ? 0 : 1);
}
