// The TarsellBox firmware's protocol: its command bytes and replies, the link speeds, the save
// memory's address and sizes, and the table of board revision codes with the board classes the
// tools tell apart. Values only, and the pure functions over them; nothing here touches a port.
#ifndef WS_DEVICE_PROTOCOL_H
#define WS_DEVICE_PROTOCOL_H

#include <cstdint>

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

// Board revision codes (replies to CMD_BOARD_REVISION) that the tools tell apart.
constexpr uint8_t BOARD_REV_A = 1;
constexpr uint8_t BOARD_REV_BC = 2;
constexpr uint8_t BOARD_REV_D = 4;
constexpr uint8_t BOARD_REV_E_FIRST = 5;  // revE is every code from here ...
constexpr uint8_t BOARD_REV_E_LAST = 89;  // ... to here
constexpr uint8_t BOARD_LUMA = 90;        // the LUMA edition, with LEDs
constexpr uint8_t BOARD_KOVA = 100;
constexpr uint8_t BOARD_KOVA_REV_B = 101;

// Fixed number sent with the LED guard command before every LED command; the LUMA firmware ignores
// LED commands that do not follow it. Seven hexadecimal digits.
extern const uint32_t LED_GUARD_VALUE;

// Board classes by revision code.
bool board_switches_power(uint8_t code);  // 5-89: power-state query, power on and off
bool board_is_luma(uint8_t code);         // 90: wake-up, LED progress, pause after "1" and "0"
bool board_has_high_speed(uint8_t code);  // 5-89 and 101: LINK_BAUD_HIGH after CMD_HIGH_SPEED
const char* board_revision_label(uint8_t code);

#endif
