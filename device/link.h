// The command link to the TarsellBox: the process-wide device state, the pause, bare commands,
// hex-argument commands and queries, the board-dependent power and wake-up commands, the port's
// open and close, and the one write sequence under the write lock that the Ctrl+C thread shares.
// Every function here acts on the port cport_nr, read where the bytes go out, except
// com_open_port and com_close_port, which take the index: discovery opens and closes ports other
// than cport_nr while it probes them, and sets cport_nr only to the one that opened.
#ifndef WS_DEVICE_LINK_H
#define WS_DEVICE_LINK_H

#include <atomic>
#include <cstdint>

#include "protocol.h"

// --- Process-wide device state -----------------------------------------------------------------
// cport_nr and tarsellPcbVersion are read by the Ctrl+C thread while the main flow writes them.
extern std::atomic<int32_t> cport_nr;           // index of the port in use; 7 at start
extern int32_t bdrate;                          // speed of the discovery attempt / of the link
extern uint8_t cartridgeMode;                   // last reply to the cartridge-mode query
extern std::atomic<uint8_t> tarsellPcbVersion;  // board revision code; 0 until identified
extern uint8_t tarsellFirmwareVersion;          // firmware version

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

// What Ctrl+C does to the device, also done to one that fell silent in a transfer: stop command,
// purge of the input, and on codes 5-89 the power-off command with its 500 ms.
void com_stop_device();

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

#endif
