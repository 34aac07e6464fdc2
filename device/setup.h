// The shared device library: configuration file, device discovery, key wait, progress bar, the
// TarsellBox command link (commands, queries, block transfers) and the LUMA board's LED indicator.
// Every function acts on the port cport_nr through the serial driver. Nothing here prints except
// read_config (its two complaints, on standard error), print_progress_percent (the bar) and the
// serial driver's own open messages.
#ifndef WS_DEVICE_SETUP_H
#define WS_DEVICE_SETUP_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// --- Protocol of the TarsellBox firmware ---------------------------------------------------------
// Command bytes. Bare commands go out alone (set_mode), hex-argument commands with their number in
// hex and a 0x00 (set_number), queries are bare commands answered by one byte (request_value).
constexpr uint8_t CMD_STOP = '0';              // bare; ends a streamed read, first word on any port
constexpr uint8_t CMD_CONTINUE = '1';          // the next chunk of a streamed read, please
constexpr uint8_t CMD_PRE_POWER = '3';         // bare, at start-up before the cartridge is powered
constexpr uint8_t CMD_CART_MODE = 'C';         // query; 1 or 2 from a live device
constexpr uint8_t CMD_BOARD_REVISION = 'h';    // query; the board revision code
constexpr uint8_t CMD_FIRMWARE_VERSION = 'V';  // query; the firmware version
constexpr uint8_t CMD_HIGH_SPEED = '>';        // bare; the board moves to LINK_BAUD_HIGH at once
constexpr uint8_t CMD_PRE_TRANSFER = 0x80;     // bare; precedes every save transfer
constexpr uint8_t CMD_STREAM_READ = 0x83;      // bare; chunks from the set address follow
constexpr uint8_t CMD_WRITE_FRAME = 0x84;      // first byte of a write frame of CHUNK_SIZE bytes
constexpr uint8_t CMD_POWER_STATE = ']';       // query; 0 while the cartridge is unpowered
constexpr uint8_t CMD_POWER_ON = '/';          // bare; powers the cartridge
constexpr uint8_t CMD_POWER_OFF = '.';         // bare; removes the cartridge's power
constexpr uint8_t CMD_WAKE_UP = '!';           // bare; wakes the LED board of the LUMA edition
constexpr uint8_t CMD_LED_GUARD = '#';         // hex-argument LED_GUARD_VALUE, before LED commands
constexpr uint8_t CMD_LED_MASK = 'L';          // hex-argument; the LEDs to light
constexpr uint8_t CMD_LED_BLINK = 'B';         // bare, then the LED number as a bare byte
constexpr uint8_t CMD_ADDRESS = 'A';           // hex-argument; where the next transfer starts

// Ends the argument of a hex-argument command.
constexpr uint8_t CMD_ARG_END = 0x00;

// The byte the device answers a write frame with once the frame is stored.
constexpr uint8_t REPLY_ACK = '1';

// Replies to CMD_CART_MODE that mark a live TarsellBox; anything else, a time-out's 0 included,
// is not one.
bool cart_mode_is_live(uint8_t reply);

// Link speeds and line settings of every open.
constexpr int LINK_BAUD_FIRST = 1000000;  // discovery, and the link of the boards without '>'
constexpr int LINK_BAUD_HIGH = 1700000;   // after CMD_HIGH_SPEED
#define LINK_MODE "8N1"

// The save memory: SAVE_SIZE bytes at device address SAVE_BASE, moved in SAVE_CHUNKS chunks of
// CHUNK_SIZE bytes. Byte i of a save file holds device address SAVE_BASE + i.
constexpr uint32_t SAVE_BASE = 0x10000;
constexpr uint32_t SAVE_SIZE = 32768;
constexpr uint32_t CHUNK_SIZE = 64;
constexpr uint32_t SAVE_CHUNKS = SAVE_SIZE / CHUNK_SIZE;

// The most payload bytes one write frame carries after its command byte.
constexpr uint32_t FRAME_PAYLOAD_MAX = 256;

// What an erased save-memory byte holds.
constexpr uint8_t ERASED_BYTE = 0xFF;

// Bytes per mark of the console bar (64 marks for a save) and per step of the LUMA board's LEDs.
constexpr uint32_t PROGRESS_STEP = 512;
constexpr uint32_t LED_STEP = 1170;

// Board revision codes (replies to CMD_BOARD_REVISION) that the tools tell apart.
constexpr uint8_t BOARD_REV_A = 1;
constexpr uint8_t BOARD_REV_BC = 2;
constexpr uint8_t BOARD_REV_D = 4;
constexpr uint8_t BOARD_REV_E_FIRST = 5;  // revE is every code from here ...
constexpr uint8_t BOARD_REV_E_LAST = 89;  // ... to here
constexpr uint8_t BOARD_LUMA = 90;        // the LUMA edition, with LEDs
constexpr uint8_t BOARD_KOVA = 100;
constexpr uint8_t BOARD_KOVA_REV_B = 101;

// --- Process-wide device state -----------------------------------------------------------------
// cport_nr and tarsellPcbVersion are read by the Ctrl+C thread while the main flow writes them.
extern std::atomic<int32_t> cport_nr;           // index of the port in use; 7 at start
extern int32_t bdrate;                          // speed of the discovery attempt / of the link
extern uint8_t cartridgeMode;                   // last reply to the cartridge-mode query
extern std::atomic<uint8_t> tarsellPcbVersion;  // board revision code; 0 until identified
extern uint8_t tarsellFirmwareVersion;          // firmware version
// SAVE_SIZE - 1, the last offset of the save memory. The transfers and the file checks count to
// SAVE_SIZE, which it is derived from; it stays as the name the protocol's size bound is known by.
extern const uint32_t endAddr;

// LED indicator state of the LUMA board, all zero at start and never reset.
extern uint32_t bytesReadPrevious;
extern uint32_t ledStatus;
extern uint8_t ledSegment;
extern int32_t ledCountLeft;
extern int32_t ledCountRight;
extern uint8_t ledBlinking;
extern uint8_t ledProgress;

// Fixed number sent with the LED guard command before every LED command; the LUMA firmware ignores
// LED commands that do not follow it. Seven hexadecimal digits.
extern const uint32_t LED_GUARD_VALUE;

// Board classes by revision code.
bool board_switches_power(uint8_t code);  // 5-89: power-state query, power on and off
bool board_is_luma(uint8_t code);         // 90: wake-up, LED progress, pause after "1" and "0"
bool board_has_high_speed(uint8_t code);  // 5-89 and 101: LINK_BAUD_HIGH after CMD_HIGH_SPEED
const char* board_revision_label(uint8_t code);

// --- Command link --------------------------------------------------------------------------------

// Pauses the caller for ms milliseconds (device/delay_posix.cpp, device/delay_win32.cpp): never
// returns before ms have passed on the monotonic clock, and on an idle CPU within a few
// microseconds after. A pause of up to 6 ms spins on the clock through (on POSIX); a longer one
// sleeps for all but the last 150 us (2-3 ms on Windows) and spins through them. Keeps no state:
// safe on any thread, the Ctrl+C thread's included, at the same time as on the main flow.
void delay_ms(uint16_t ms);

// Bare command: the byte alone (nothing for 0x00), drained, then 1 ms.
void set_mode(uint8_t command);

// Hex-argument command: the byte, number in lower-case hex without leading zeros, 0x00; drained,
// then 1 ms. The address command with 0x10000 is 41 31 30 30 30 30 00.
void set_number(uint32_t number, uint8_t command);

// Query: bare command, then up to QUERY_POLLS polls QUERY_POLL_MS apart for one reply byte. 0
// when none came, at once when the port failed or the command was not taken (link_stalled).
constexpr int QUERY_POLLS = 25;
constexpr uint16_t QUERY_POLL_MS = 10;
uint8_t request_value(uint8_t command);

// request_value after a purge of the input, so that it cannot take a byte that arrived before its
// command was sent: a reply that came after its own query gave up (a board slow to answer, or a
// USB adapter holding a short packet for its latency timer) would otherwise answer the next
// query, and a firmware version or power state read from another query's reply misleads the
// start-up (a cartridge taken for powered is never powered). Every query of the start-up goes
// this way.
uint8_t request_fresh_value(uint8_t command);

// The board-revision query after a purge of the input (request_fresh_value), asked once more,
// without a purge, when it gets no reply byte at all (a reply of 0 is an answer; a stalled or
// failed port is not asked again): a board 5-89 that missed one reply is then still powered and
// moved to LINK_BAUD_HIGH like the others. After the second query, what a board whose first reply
// was only late sends again is dropped (one poll interval, then the input is purged), so that the
// next query does not take it for its reply. 0 when neither query was answered.
uint8_t ask_board_revision();

// Codes 5-89: power-state query (request_fresh_value), and on a 0 reply the power-on command,
// 500 ms, and one read of up to 64 bytes that are dropped; after a command not taken
// (link_stalled) nothing more. Other codes: nothing.
void tarsell_cart_power_up();

// Codes 5-89: power-off command and 500 ms (no pause when the command was not taken,
// link_stalled). Other codes (0 before identification): nothing.
void tarsell_cart_power_down();

// Code 90: wake-up command and 50 ms. Other codes: nothing.
void luma_wake_up();

// Opening and closing the port through the link, so that the Ctrl+C thread never writes to a
// descriptor being opened or closed (it could have been reused for another file). Same results and
// messages as RS232_OpenComport (with LINK_MODE) and RS232_CloseComport.
int com_open_port(int index, int baud);
void com_close_port(int index);

// Writes to the port are made whole under this lock, so that the Ctrl+C thread's bytes never land
// inside a command or frame. It is recursive and held only while bytes are handed to the driver.
void link_write_begin();
void link_write_end();

// How link_send hands its bytes to the serial driver.
enum LinkWrite {
    LINK_BYTEWISE,   // one RS232_SendByte per byte, as RS232_cputs sends a text: the commands
    LINK_ONE_WRITE,  // one RS232_SendBuf: a write frame
};

// The one write sequence of the link: under the write lock, count bytes to cport_nr; then, with
// the lock released, waits until they have left the port (RS232_drain). Count 0 writes nothing
// and still drains. Returns 0, or 1 when the device stopped taking bytes: a write or the drain
// gave up after RS232_STALL_MS (link_stalled), and what is left of the bytes is not sent.
int link_send(const unsigned char* bytes, int count, LinkWrite how);

// True once a write or drain on the port cport_nr gave up on a device that took no byte for
// RS232_STALL_MS (RS232_PortStalled); cleared when the port is opened again. Every later command
// is then tried without waiting, and every query answers 0 at once.
bool link_stalled();

// Takes the write lock for the rest of the process, waiting at most timeout_ms (a main flow stuck
// in a write must not keep Ctrl+C from working). Returns true when the lock was taken.
bool link_seize(int timeout_ms);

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

// What Ctrl+C does to the device, also done to one that fell silent in a transfer: stop command,
// purge of the input, and on codes 5-89 the power-off command with its 500 ms.
void com_stop_device();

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

// --- Per-chunk primitives --------------------------------------------------------------------
// A chunk at a time over the same two paths as the whole-save transfers, with a file or the two
// process-wide buffers as the other end.

extern unsigned char readBuffer[1 + FRAME_PAYLOAD_MAX];   // block reads given no file land here
extern unsigned char writeBuffer[1 + FRAME_PAYLOAD_MAX];  // frames given no file come from here

// com_read_to_sink into file, or without one into readBuffer from its start (what does not fit
// its 257 bytes is dropped).
int32_t com_read_bytes(FILE* file, int32_t count);

// send_frame with count (0-FRAME_PAYLOAD_MAX) payload bytes from file, or without one from
// writeBuffer. Payload bytes a file does not supply are ERASED_BYTE, the erased state of the save
// memory.
void com_write_bytes_from_file(uint8_t command, FILE* file, int32_t count);

// --- Start-up helpers ----------------------------------------------------------------------------

// Loads cport_nr (one-based in the file) and bdrate from config.ini, read as scanf's "%d\n%d"
// reads it, however much white space or how many leading zeros come first: the file is scanned as
// it is read, so its size costs no memory, and the reading stops at the first character that
// cannot belong to the two numbers. Complains on standard error with "Config file not found\n" or
// "Config file is corrupt\n".
void read_config();

// Stores cport_nr + 1 and bdrate in config.ini. Prints nothing. The old file is replaced only
// by a complete new one.
void write_config();

// read_config's reading, from a text in memory: pure, for the tests and the fuzzer. Returns how
// many numbers it read (0, 1 or 2), each a decimal int with optional sign, separated by any white
// space; a number that overflows an int ends the reading there.
int parse_config_text(const char* text, int32_t* port, int32_t* baud);

// Discovery: saved port at 1 000 000, then 1 700 000, then a scan of every index at 1 000 000.
// Returns 1 with the port open, cport_nr and bdrate set; 0 with no port left open.
uint8_t com_test_port();

// First character of the next line of standard input (the rest of the line is dropped; a bare
// line end also consumes the following line), or EOF at end of input. Flushes standard output
// first so that a prompt is on screen before the wait.
int read_one_letter();

// --- Progress -----------------------------------------------------------------------------------

// Scale line of the console bar and the bracket that opens the bar beneath it, printed by each
// transfer before its first chunk (through printf: the %% show single signs).
#define PROGRESS_HEADER "[             25%%             50%%             75%%            100%%]\n["

// One "#" (flushed) when done is a non-zero multiple of step.
void print_progress_percent(uint32_t done, uint32_t step);

// One LED step when position has reached the next due position (code 90 only).
void led_progress_percent(uint32_t position, uint32_t step);
void luma_set_leds(uint32_t leds);
void luma_blink_led(uint8_t led);

#endif
