// Save-memory block transfers: streamed reads steered by "1"/"0", acknowledged write frames sent
// by the one frame writer, send_frame, the whole save read or written with them, and the per-chunk
// primitives over the same two paths.
#include "transfer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "chunk_io.h"
#include "console.h"
#include "link.h"
#include "protocol.h"
#include "rs232.h"

namespace {

// Empty polls after which a block read gives up: a count of calls, not a time.
const uint16_t emptyPollLimit = 20000;

// After the last chunk the line must stay quiet this long: bytes still arriving mean the device
// sent more than the save holds.
const int quietAfterStreamMs = 3;

// After CMD_PRE_TRANSFER, before the transfer's first command.
const uint16_t preTransferPauseMs = 200;

using TransferClock = std::chrono::steady_clock;

// True once DEVICE_SILENCE_MS have passed since since.
bool silent_since(TransferClock::time_point since) {
    return TransferClock::now() - since >= std::chrono::milliseconds(DEVICE_SILENCE_MS);
}

// The whole transfers' time so far (save_transfer_seconds) and whether one was slow. Written by
// the main flow only.
double transferSeconds = 0;
bool slowTransfer = false;

void count_whole_transfer(TransferClock::time_point started) {
    double seconds = std::chrono::duration<double>(TransferClock::now() - started).count();
    transferSeconds += seconds;
    if (seconds > SLOW_TRANSFER_SECONDS) {
        slowTransfer = true;
    }
}

// A memory area filled from its start; filled counts every byte delivered, also those dropped for
// want of room.
struct MemoryFill {
    unsigned char* memory;
    size_t size;
    size_t filled;
};

bool memory_sink(void* context, const unsigned char* bytes, size_t count) {
    MemoryFill* fill = static_cast<MemoryFill*>(context);
    if (fill->filled < fill->size) {
        size_t room = fill->size - fill->filled;
        std::memcpy(fill->memory + fill->filled, bytes, count < room ? count : room);
    }
    fill->filled += count;
    return true;
}

void stream_byte(uint8_t byte) {
    if (link_send(&byte, 1, LINK_BYTEWISE) != 0) {
        return;
    }
    if (board_is_luma(tarsellPcbVersion)) {
        delay_ms(1);
    }
}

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

// A sink that remembers a refusal, so that the stream can end after the chunk under way.
struct CheckedSink {
    ByteSink sink;
    void* context;
    bool refused;
};

bool checked_sink(void* context, const unsigned char* bytes, size_t count) {
    CheckedSink* checked = static_cast<CheckedSink*>(context);
    if (!checked->refused && !checked->sink(checked->context, bytes, count)) {
        checked->refused = true;
    }
    return !checked->refused;
}

}  // namespace

int32_t com_read_to_sink(ByteSink sink, void* context, int32_t count) {
    uint16_t received = 0;
    uint16_t empty_polls = 0;
    while (count > 0 && received < count) {
        unsigned char chunk[CHUNK_SIZE];
        int n = RS232_PollComport(cport_nr, chunk, sizeof chunk);
        if (n > 0) {
            sink(context, chunk, static_cast<size_t>(n));
            received = static_cast<uint16_t>(received + n);
        } else if (++empty_polls >= emptyPollLimit || RS232_PortFailed(cport_nr)) {
            break;
        }
    }
    return received;
}

void com_read_cont() {
    stream_byte(CMD_CONTINUE);
}

void com_read_stop() {
    stream_byte(CMD_STOP);
}

int send_frame(uint8_t command, const unsigned char* bytes, int32_t count) {
    unsigned char frame[1 + FRAME_PAYLOAD_MAX];
    if (count < 0) {
        count = 0;
    }
    if (count > static_cast<int32_t>(FRAME_PAYLOAD_MAX)) {
        count = static_cast<int32_t>(FRAME_PAYLOAD_MAX);
    }
    frame[0] = command;
    if (count > 0) {
        std::memcpy(frame + 1, bytes, static_cast<size_t>(count));
    }
    return link_send(frame, count + 1, LINK_ONE_WRITE);
}

int com_wait_for_ack() {
    TransferClock::time_point last_byte = TransferClock::now();
    for (;;) {
        unsigned char reply = 0;
        if (RS232_PollComport(cport_nr, &reply, 1) > 0) {
            if (reply == REPLY_ACK) {
                return 0;
            }
            last_byte = TransferClock::now();
        } else if (RS232_PortFailed(cport_nr)) {
            return 1;
        } else if (silent_since(last_byte)) {
            return 2;
        }
    }
}

double save_transfer_seconds() {
    return transferSeconds;
}

bool save_transfer_was_slow() {
    return slowTransfer;
}

SaveReadResult com_read_save_image(ByteSink sink, void* context, bool show_leds) {
    CheckedSink checked = {sink, context, false};
    const int32_t chunk = static_cast<int32_t>(CHUNK_SIZE);
    RS232_flushRX(cport_nr);
    const TransferClock::time_point started = TransferClock::now();
    set_number(SAVE_BASE, CMD_ADDRESS);
    if (link_stalled()) {
        return SAVE_READ_STALLED;
    }
    set_mode(CMD_STREAM_READ);
    if (link_stalled()) {
        return SAVE_READ_STALLED;
    }
    for (uint32_t done = 0; done < SAVE_SIZE;) {
        int32_t have = 0;
        TransferClock::time_point last_byte = TransferClock::now();
        while (have < chunk) {
            int32_t got = com_read_to_sink(checked_sink, &checked, chunk - have);
            have += got;
            if (RS232_PortFailed(cport_nr)) {
                return SAVE_READ_DISCONNECTED;
            }
            if (got > 0) {
                last_byte = TransferClock::now();
            } else if (silent_since(last_byte)) {
                com_stop_device();
                return SAVE_READ_STALLED;
            }
        }
        if (have > chunk) {
            com_read_stop();
            return SAVE_READ_EXTRA_BYTES;
        }
        if (checked.refused) {
            com_read_stop();
            return SAVE_READ_WRITE_ERROR;
        }
        done += CHUNK_SIZE;
        if (done < SAVE_SIZE) {
            com_read_cont();
        }
        print_progress_percent(done, PROGRESS_STEP);
        // A continue byte not taken asks for no chunk: waiting for one would be for ever.
        if (link_stalled()) {
            return SAVE_READ_STALLED;
        }
        if (show_leds) {
            led_progress_percent(done, LED_STEP);
        }
    }
    com_read_stop();
    if (link_stalled()) {
        return SAVE_READ_STALLED;
    }
    count_whole_transfer(started);
    if (stream_has_more(quietAfterStreamMs)) {
        return SAVE_READ_EXTRA_BYTES;
    }
    if (RS232_PortFailed(cport_nr)) {
        return SAVE_READ_DISCONNECTED;
    }
    return SAVE_READ_OK;
}

SaveReadResult com_read_save_to_memory(unsigned char* image, bool show_leds) {
    MemoryFill fill = {image, SAVE_SIZE, 0};
    return com_read_save_image(memory_sink, &fill, show_leds);
}

SaveWriteResult com_write_save_image(const unsigned char* image, uint32_t* acknowledged,
                                     bool show_leds) {
    *acknowledged = 0;
    RS232_flushRX(cport_nr);
    const TransferClock::time_point started = TransferClock::now();
    set_number(SAVE_BASE, CMD_ADDRESS);
    // A frame after an address command not taken would land elsewhere.
    if (link_stalled()) {
        return SAVE_WRITE_STALLED;
    }
    for (uint32_t done = 0; done < SAVE_SIZE;) {
        send_frame(CMD_WRITE_FRAME, image + done, static_cast<int32_t>(CHUNK_SIZE));
        // A frame not taken is never acknowledged.
        if (link_stalled()) {
            return SAVE_WRITE_STALLED;
        }
        // The reader was found gone by a write (the address command's or this frame's): this
        // frame did not go out whole, and a device stores no part of one.
        if (RS232_PortFailed(cport_nr)) {
            return done == 0 ? SAVE_WRITE_NOT_STARTED : SAVE_WRITE_DISCONNECTED;
        }
        int ack = com_wait_for_ack();
        if (ack == 1) {
            return SAVE_WRITE_DISCONNECTED;
        }
        if (ack != 0) {
            com_stop_device();
            return SAVE_WRITE_STALLED;
        }
        done += CHUNK_SIZE;
        *acknowledged = done;
        if (done == SAVE_SIZE) {
            count_whole_transfer(started);
        }
        print_progress_percent(done, PROGRESS_STEP);
        if (show_leds) {
            led_progress_percent(done, LED_STEP);
        }
    }
    return SAVE_WRITE_OK;
}

void com_prepare_next_transfer() {
    set_mode(CMD_PRE_TRANSFER);
    // A device that took nothing gets nothing more; the transfer that follows reports it.
    if (link_stalled()) {
        return;
    }
    delay_ms(preTransferPauseMs);
}

// --- The per-chunk primitives over the frame writer and the stream reader ----------------------

const uint32_t endAddr = SAVE_SIZE - 1;
unsigned char readBuffer[1 + FRAME_PAYLOAD_MAX];
unsigned char writeBuffer[1 + FRAME_PAYLOAD_MAX];

namespace {

bool file_sink(void* context, const unsigned char* bytes, size_t count) {
    FILE* file = static_cast<FILE*>(context);
    std::fwrite(bytes, 1, count, file);
    return std::ferror(file) == 0;
}

}  // namespace

int32_t com_read_bytes(FILE* file, int32_t count) {
    if (file) {
        return com_read_to_sink(file_sink, file, count);
    }
    MemoryFill fill = {readBuffer, sizeof readBuffer, 0};
    return com_read_to_sink(memory_sink, &fill, count);
}

void com_write_bytes_from_file(uint8_t command, FILE* file, int32_t count) {
    if (!file) {
        send_frame(command, writeBuffer, count);
        return;
    }
    unsigned char payload[FRAME_PAYLOAD_MAX];
    size_t wanted = count < 0 ? 0 : std::min(static_cast<size_t>(count), sizeof payload);
    size_t got = std::fread(payload, 1, wanted, file);
    std::memset(payload + got, ERASED_BYTE, wanted - got);
    send_frame(command, payload, static_cast<int32_t>(wanted));
}
