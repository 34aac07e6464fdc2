// Save-memory transfers over the link: the block primitives of a streamed read and of an
// acknowledged write frame, the whole save read or written in one call as the tools move it, and
// how long those whole transfers took.
#ifndef WS_DEVICE_TRANSFER_H
#define WS_DEVICE_TRANSFER_H

#include <cstddef>
#include <cstdint>

#include "protocol.h"

// --- Block transfers -----------------------------------------------------------------------------

// Where the bytes of a streamed read go, C style: called with every delivery from the port, in
// order, with the context it was given. Returns false when it could not store the bytes.
typedef bool (*ByteSink)(void* context, const unsigned char* bytes, size_t count);

// Polls for up to CHUNK_SIZE bytes at a time, passing each delivery on at once, until count or
// more bytes arrived, the 20 000th empty poll of the call, or the port failed. Returns the number
// of bytes received by this call (0 for count <= 0). A sink's false does not end the call; the
// caller asks the sink's own record of the failure.
int32_t com_read_to_sink(ByteSink sink, void* context, int32_t count);

// Continue byte "1" / stop byte "0", drained; 1 ms after it on code 90 only.
void com_read_cont();
void com_read_stop();

// The one frame writer: command byte and count (0-FRAME_PAYLOAD_MAX, clamped) bytes from bytes in
// one write, drained. Returns link_send's 0, or 1 when the device took not all of it
// (link_stalled).
int send_frame(uint8_t command, const unsigned char* bytes, int32_t count);

// Inside a transfer, the longest the device may send nothing while a chunk or an acknowledgement
// is awaited. A frozen firmware or a lost contact otherwise leaves the tool polling for ever;
// a device that is only slow to start a chunk sends it well within this.
constexpr int DEVICE_SILENCE_MS = 5000;

// Waits for the acknowledgement byte REPLY_ACK, dropping every other byte. Returns 0 once
// acknowledged, 1 when the port failed (device unplugged), 2 when no byte at all came for
// DEVICE_SILENCE_MS.
int com_wait_for_ack();

// --- Whole-save transfers ------------------------------------------------------------------------
// The save memory read or written in one call, exactly as the backup and the restore move it.
// After every chunk both draw their progress: print_progress_percent(done, PROGRESS_STEP), then
// led_progress_percent(done, LED_STEP), done being the bytes moved so far.

enum SaveReadResult {
    SAVE_READ_OK,            // every chunk delivered, the stream stopped and the line quiet after
    SAVE_READ_EXTRA_BYTES,   // the device sent more than a chunk, or more after the last one: the
                             // bytes delivered are shifted somewhere
    SAVE_READ_DISCONNECTED,  // the port failed (reader unplugged); the stream is left as it was
    SAVE_READ_WRITE_ERROR,   // the sink could not store bytes
    SAVE_READ_STALLED,       // the device stopped taking bytes (link_stalled): a command or a
                             // continue byte was not taken; or it sent no byte of a chunk for
                             // DEVICE_SILENCE_MS, and was then stopped (com_stop_device)
};

// Before every save transfer of a run, the first at the end of the start-up: CMD_PRE_TRANSFER
// and its 200 ms pause (the firmware expects 0x80 ahead of every transfer); no pause when the
// device took nothing of it. Kept out of the transfers themselves, which begin with their purge
// and address command.
void com_prepare_next_transfer();

// Streamed read of the save memory into sink: purges stray input (a byte left from the start-up
// would pass for the first byte of the image and shift all of it), address command with
// SAVE_BASE, CMD_STREAM_READ, then SAVE_CHUNKS chunks of CHUNK_SIZE bytes. With show_leds, each
// chunk's LED step follows its progress mark (a LUMA board shows one transfer of a run: the one
// the user waits for); without, none is sent. A chunk that arrives in pieces is completed by
// asking for what is still missing, never read again (the device sends the next chunk only after
// the continue byte). The continue byte follows every chunk but the last, before its progress
// calls. The stop byte ends the stream after the last chunk, and at once after a chunk that came
// with extra bytes or that the sink refused; after the last chunk a few milliseconds must pass
// without a byte. Waits as long as the device keeps sending and the port stays up; a command not
// taken ends the read at once, and so does a chunk of which no byte came for DEVICE_SILENCE_MS,
// after com_stop_device (both SAVE_READ_STALLED).
SaveReadResult com_read_save_image(ByteSink sink, void* context, bool show_leds);

// com_read_save_image into image, SAVE_SIZE bytes; extra bytes beyond them are dropped.
SaveReadResult com_read_save_to_memory(unsigned char* image, bool show_leds);

enum SaveWriteResult {
    SAVE_WRITE_OK,            // every frame acknowledged
    SAVE_WRITE_DISCONNECTED,  // the port failed before a frame was acknowledged
    SAVE_WRITE_STALLED,       // the device stopped taking bytes (link_stalled): the address
                              // command or a frame was not taken, and no acknowledgement waited
                              // for; or no acknowledgement came for DEVICE_SILENCE_MS, and the
                              // device was then stopped (com_stop_device)
    SAVE_WRITE_NOT_STARTED,   // the port failed before the first frame went out whole: nothing
                              // was written
};

// Writes image (SAVE_SIZE bytes) into the save memory: purges stray input (a byte left from the
// start-up would pass for the first acknowledgement and put every later frame one ahead), sends
// the address command with SAVE_BASE, then SAVE_CHUNKS write frames of CMD_WRITE_FRAME and
// CHUNK_SIZE bytes, each sent only after the previous one's REPLY_ACK. *acknowledged holds the
// bytes acknowledged when the call returns. show_leds as for com_read_save_image. A port found
// failed before the first frame went out whole (the reader unplugged before the write) gives
// SAVE_WRITE_NOT_STARTED; an acknowledgement that does not come within DEVICE_SILENCE_MS ends
// the write after com_stop_device (SAVE_WRITE_STALLED).
SaveWriteResult com_write_save_image(const unsigned char* image, uint32_t* acknowledged,
                                     bool show_leds);

// --- How long the whole-save transfers took --------------------------------------------------
// Each call of com_read_save_image or com_write_save_image that moves all SAVE_CHUNKS chunks is
// timed on the monotonic clock from its address command to its stop byte (read) or its last
// acknowledgement (write): not the purge before it, nor the 0x80 command and pause a caller makes
// between transfers, nor the read's quiet check after the stop byte. A transfer that ends early
// (disconnected, stalled, extra bytes mid-stream, a refused sink) is not counted: its time is
// the failure's, not the line's.

// A whole transfer takes at most about 1.3 s through a USB serial adapter whose latency timer is
// 1 ms, and about 9 s through one left at the usual 16 ms: a transfer above this is slowed by the
// adapter's latency timer.
constexpr double SLOW_TRANSFER_SECONDS = 3.0;

// Seconds taken by the whole transfers of this process so far, added up; 0 before the first.
double save_transfer_seconds();

// True once a whole transfer of this process took longer than SLOW_TRANSFER_SECONDS.
bool save_transfer_was_slow();

#endif
