// Save-memory block transfers: streamed reads steered by "1"/"0", acknowledged write frames.
#include <cstring>

#include "rs232.h"
#include "setup.h"

unsigned char readBuffer[257];
unsigned char writeBuffer[257];

int32_t com_read_bytes(FILE* file, int32_t count) {
    uint16_t received = 0;
    uint16_t empty_polls = 0;
    while (count > 0 && received < count) {
        unsigned char chunk[CHUNK_SIZE];
        int n = RS232_PollComport(cport_nr, chunk, sizeof chunk);
        if (n > 0) {
            if (file) {
                std::fwrite(chunk, 1, static_cast<size_t>(n), file);
            } else if (received < sizeof readBuffer) {
                size_t room = sizeof readBuffer - received;
                std::memcpy(readBuffer + received, chunk, n < static_cast<int>(room) ? n : room);
            }
            received = static_cast<uint16_t>(received + n);
        } else if (++empty_polls >= 20000 || RS232_PortFailed(cport_nr)) {
            break;
        }
    }
    return received;
}

namespace {

void stream_byte(uint8_t byte) {
    link_send(&byte, 1, LINK_BYTEWISE);
    if (board_is_luma(tarsellPcbVersion)) {
        delay_ms(1);
    }
}

}  // namespace

void com_read_cont() {
    stream_byte(CMD_CONTINUE);
}

void com_read_stop() {
    stream_byte(CMD_STOP);
}

void com_write_bytes_from_file(uint8_t command, FILE* file, int32_t count) {
    unsigned char frame[257];
    if (count < 0) {
        count = 0;
    }
    if (count > 256) {
        count = 256;
    }
    frame[0] = command;
    if (file) {
        size_t got = std::fread(frame + 1, 1, static_cast<size_t>(count), file);
        std::memset(frame + 1 + got, ERASED_BYTE, static_cast<size_t>(count) - got);
    } else {
        std::memcpy(frame + 1, writeBuffer, static_cast<size_t>(count));
    }
    link_send(frame, count + 1, LINK_ONE_WRITE);
}

int com_wait_for_ack() {
    for (;;) {
        unsigned char reply = 0;
        if (RS232_PollComport(cport_nr, &reply, 1) > 0) {
            if (reply == REPLY_ACK) {
                return 0;
            }
        } else if (RS232_PortFailed(cport_nr)) {
            return 1;
        }
    }
}
