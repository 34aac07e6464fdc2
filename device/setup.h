// The shared device library: configuration file, device discovery, key wait, progress bar, the
// TarsellBox command link (commands, queries, block transfers) and the LUMA board's LED indicator.
// Every function acts on the port cport_nr through the serial driver. Nothing here prints except
// read_config (its two complaints, on standard error), print_progress_percent (the bar) and the
// serial driver's own open messages.
#ifndef WS_DEVICE_SETUP_H
#define WS_DEVICE_SETUP_H

#include <atomic>
#include <cstdint>
#include <cstdio>

// --- Process-wide device state -----------------------------------------------------------------
// cport_nr and tarsellPcbVersion are read by the Ctrl+C thread while the main flow writes them.
extern std::atomic<int32_t> cport_nr;           // index of the port in use; 7 at start
extern int32_t bdrate;                          // speed of the discovery attempt / of the link
extern uint8_t cartridgeMode;                   // last reply to the cartridge-mode query
extern std::atomic<uint8_t> tarsellPcbVersion;  // board revision code; 0 until identified
extern uint8_t tarsellFirmwareVersion;          // firmware version
extern const uint32_t endAddr;                  // 0x7FFF: last offset of the save memory
extern unsigned char readBuffer[257];           // block reads given no file land here
extern unsigned char writeBuffer[257];          // write frames given no file are sent from here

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
bool board_has_high_speed(uint8_t code);  // 5-89 and 101: 1 700 000 baud after '>'
const char* board_revision_label(uint8_t code);

// --- Command link --------------------------------------------------------------------------------

// Pauses the caller for ms milliseconds (device/delay.cpp): never returns before ms have passed
// on the monotonic clock, and on an idle CPU within a few microseconds after. Sleeps for all but
// the last 150 us (2-3 ms on Windows) and spins on the clock through them. Keeps no state: safe on
// any thread, the Ctrl+C thread's included, at the same time as on the main flow.
void delay_ms(uint16_t ms);

// Bare command: the byte alone (nothing for 0x00), drained, then 1 ms.
void set_mode(uint8_t command);

// Hex-argument command: the byte, number in lower-case hex without leading zeros, 0x00; drained,
// then 1 ms. The address command with 0x10000 is 41 31 30 30 30 30 00.
void set_number(uint32_t number, uint8_t command);

// Query: bare command, then up to 25 polls 10 ms apart for one reply byte. 0 when none came.
uint8_t request_value(uint8_t command);

// Codes 5-89: power-state query, and on a 0 reply the power-on command, 500 ms, and one read of up
// to 64 bytes that are dropped. Other codes: nothing.
void tarsell_cart_power_up();

// Codes 5-89: power-off command and 500 ms. Other codes (0 before identification): nothing.
void tarsell_cart_power_down();

// Code 90: wake-up command and 50 ms. Other codes: nothing.
void luma_wake_up();

// Opening and closing the port through the link, so that the Ctrl+C thread never writes to a
// descriptor being opened or closed (it could have been reused for another file). Same results and
// messages as RS232_OpenComport and RS232_CloseComport on cport_nr.
int com_open_port(int index, int baud);
void com_close_port();

// Writes to the port are made whole under this lock, so that the Ctrl+C thread's bytes never land
// inside a command or frame. It is recursive and held only while bytes are handed to the driver.
void link_write_begin();
void link_write_end();

// Takes the write lock for the rest of the process, waiting at most timeout_ms (a main flow stuck
// in a write must not keep Ctrl+C from working). Returns true when the lock was taken.
bool link_seize(int timeout_ms);

// --- Block transfers -----------------------------------------------------------------------------

// Polls for up to 64 bytes at a time, passing each delivery on at once (to file, or to readBuffer
// from its start), until count or more bytes arrived, the 20 000th empty poll of the call, or the
// port failed. Returns the number of bytes received by this call (0 for count <= 0).
int32_t com_read_bytes(FILE* file, int32_t count);

// Continue byte "1" / stop byte "0", drained; 1 ms after it on code 90 only.
void com_read_cont();
void com_read_stop();

// Write frame: command byte and count (0-256) payload bytes from file (or writeBuffer) in one
// write, drained. Payload bytes a file does not supply are 0xFF, the erased state of the save
// memory.
void com_write_bytes_from_file(uint8_t command, FILE* file, int32_t count);

// Waits for the acknowledgement byte 0x31, dropping every other byte. Waits without limit for a
// silent device; returns 0 once acknowledged, 1 when the port failed (device unplugged).
int com_wait_for_ack();

// --- Start-up helpers ----------------------------------------------------------------------------

// Loads cport_nr (one-based in the file) and bdrate from config.ini. Complains on standard error
// with "Config file not found\n" or "Config file is corrupt\n".
void read_config();

// Stores cport_nr + 1 and bdrate in config.ini. Prints nothing. The old file is replaced only
// by a complete new one.
void write_config();

// Pure parser of config.ini's text, for read_config and its tests. Returns how many numbers it
// read (0, 1 or 2), each a decimal int with optional sign, separated by any white space; a number
// that overflows an int ends the reading there.
int parse_config_text(const char* text, int32_t* port, int32_t* baud);

// Discovery: saved port at 1 000 000, then 1 700 000, then a scan of every index at 1 000 000.
// Returns 1 with the port open, cport_nr and bdrate set; 0 with no port left open.
uint8_t com_test_port();

// First character of the next line of standard input (the rest of the line is dropped; a bare
// line end also consumes the following line), or EOF at end of input. Flushes standard output
// first so that a prompt is on screen before the wait.
int read_one_letter();

// --- Progress
// --------------------------------------------------------------------------------------

// One "#" (flushed) when done is a non-zero multiple of step.
void print_progress_percent(uint32_t done, uint32_t step);

// One LED step when position has reached the next due position (code 90 only).
void led_progress_percent(uint32_t position, uint32_t step);
void luma_set_leds(uint32_t leds);
void luma_blink_led(uint8_t led);

#endif
