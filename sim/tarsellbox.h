// The virtual TarsellBox: the reader board's firmware emulated behind a Linux pseudo-terminal, so
// that the tools and their tests can talk to "the device" through an ordinary serial port path.
//
// Firmware behaviour worth knowing when writing tests against it:
// - Bytes are judged against the host's termios at the time they arrive; a host at another
//   speed, with odd parity, two stop bits, RTS/CTS or any line processing (cooked, echo, CR/LF
//   mapping, XON/XOFF) is line noise. The pty driver forces CS8 and clears PARENB, so 7 data
//   bits and even parity cannot be detected.
// - '/' (power on) answers one status byte 0x01. ']' answers the power flag (0 or 1).
// - During a streamed read the LED commands ('#', 'L', 'B') are served without ending the
//   stream, as the LUMA edition's progress steps arrive between a continue byte and its chunk;
//   any other byte but '1' and '0' ends the stream and is taken as a command.
// - Reads outside 0x10000..0x1FFFF give 0xFF; writes there are dropped.
// - The slave's termios and unread input survive a host's close and reopen: only the first
//   host to open a new emulator finds the pty's cooked 38400-baud defaults.
#ifndef TBSIM_TARSELLBOX_H
#define TBSIM_TARSELLBOX_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tbsim {

enum class Dir { HostToDevice, DeviceToHost };

struct WireEvent {
    double t;  // seconds since the emulator started (steady clock)
    Dir dir;
    uint8_t byte;  // HostToDevice: as the host wrote it; DeviceToHost: as it went on the wire
    uint32_t host_speed;  // host's line speed (c_ospeed of the slave termios2) at that moment
    bool host_raw_8n1;    // host's line raw, CS8, no PARENB, no CSTOPB, no CRTSCTS
    bool garbage;         // host settings did not match the device link: line noise
    uint8_t meant;        // DeviceToHost: the byte the firmware sent (differs from byte when the
                          // host's speed or framing was wrong); HostToDevice: same as byte
    uint32_t link_speed;  // the device's link speed at that moment
};

struct Command {  // one host command as the device parsed it (garbage bytes never form commands)
    double t;
    std::string text;  // "0","1","C","h","V","!",">","3","]","/",".","80","83","A10000","84",
                       // "#1234567","L1","B0e", or "?xx" for an unknown byte
};

struct Faults {
    int cart_mode_reply = -2;      // -2: use Options::cart_mode; -1: never reply to 'C'; 0..255
    bool mute = false;             // a silent port: reads everything, never sends anything
    int split_chunks = 0;          // >0: each streamed chunk is sent in up to this many pieces
    int split_delay_us = 0;        // pause between pieces
    int split_every = 1;           // with split_chunks: only chunks 0, N, 2N, ... are split
    int first_chunk_delay_ms = 0;  // delay before the first chunk after the streamed-read command
    int stray_before_ack = 0;      // this many non-'1' bytes sent before each write-frame ack
    int stray_after_80 = 0;        // this many '1' bytes sent after the 0x80 command (line noise
                                   // that reads as an acknowledgement)
    int stray_in_stream_after_chunk = -1;  // >=0: one extra byte after chunk N (0-based)
    int silence_after_chunks = -1;    // >=0: no chunks after this many chunks; frames after this
                                      // many frames are neither stored nor acknowledged
    int no_ack_after_frames = -1;     // >=0: frames after this many are stored but not acknowledged
    int wrong_ack_after_frames = -1;  // >=0: frames after this many are acknowledged with '0'
    int held_ack_frame = -1;          // >=0: the acknowledgement of frame N comes held_ack_ms
    int held_ack_ms = 0;              // late, and meanwhile one non-'1' byte comes every
    int held_ack_stray_ms = 0;        // held_ack_stray_ms (0: none): a board that is busy but
                                      // still talking
    int hangup_after_chunks = -1;     // >=0: close the master when chunk N is asked for or frame N
                                      // begins (N chunks or frames completed)
    int query_reply_garbage = 0;      // replies to the queries of garbled_queries: 1 random,
                                      // 2 zero, 3 none at all
    std::string garbled_queries = "hV";  // any of 'h', 'V', ']', 'C'
    std::string garble_after;  // "": every such query; else only those after this command (a
                               // Command text: "3" leaves discovery alone and takes the power-
                               // state query and the start-up's second cartridge-mode query)
    // Stray bytes outside a transfer: stray_count bytes '1' (they read as an acknowledgement and
    // as save data) stray_delay_ms after the stray_nth time (from 1) the device got the command
    // stray_after ("80": in the pause before a transfer, or later while a restore waits at its
    // prompt; "0" with nth 3: after a backup's stop byte, the start-up having sent two).
    std::string stray_after;
    int stray_nth = 1;
    int stray_delay_ms = 0;
    int stray_count = 1;
    // Close the master (device unplugged) as soon as the device has got the command
    // hangup_after_command for the hangup_after_nth time (from 1): "80" with 3 is the restore's
    // pause before its write, before any frame.
    std::string hangup_after_command;
    int hangup_after_nth = 1;
    int hangup_inside = -1;           // >=0: close the master inside chunk or frame N ...
    int hangup_inside_bytes = 0;      // ... once k (0-63) of its 64 bytes went out or came in
    int revision_silent = 0;          // the first N board-revision queries get no reply
    int revision_late_ms = 0;         // the first reply to the board-revision query comes this late
    int flip_in_read = -1;            // >=0: in streamed read N (0-based, one per 0x83) the byte
    uint32_t flip_address = 0x10000;  // at this address goes out inverted (a contact that
                                      // fails now and then); the chip keeps it
    bool writes_lost = false;         // write frames are acknowledged but nothing is kept (a chip
                                      // whose writes fail)
    uint32_t write_flip_address = 0;  // non-zero: the byte a frame writes at this address is kept
                                      // inverted (a cell that does not take its value)
    int fault_transfer = -1;  // >=0: the chunk and frame counts of silence_after_chunks, the
                              // hang-ups, stray_in_stream_after_chunk, no_ack_after_frames and
                              // wrong_ack_after_frames count within transfer N alone (0-based;
                              // each 0x83, and the first 0x84 after an 'A', begins one), and
                              // these faults strike in no other transfer
    int blank_in_read = -1;   // >=0: streamed read N (0-based) goes out all 0xFF, as from
                              // a cartridge whose contacts were lost; the chip keeps it
    uint32_t seed = 1;        // fault randomness and the initial chip pattern
};

// What a slot whose cartridge is not powered does with the save memory (boards 5-89 only).
enum class UnpoweredSlot {
    ErasedAcknowledged,  // reads 0xFF, acknowledges write frames and stores nothing
    ErasedSilent,        // reads 0xFF, neither stores nor acknowledges write frames
};

struct Options {
    int board = 5;                     // board revision code (reply to 'h')
    int firmware = 12;                 // reply to 'V'
    int cart_mode = 1;                 // reply to 'C'
    uint32_t initial_speed = 1000000;  // link speed at power-up (1700000: left fast by a prior run)
    bool cart_powered = false;         // cartridge power at start
    size_t chip_size = 65536;          // save chip size, mirrored through the 64 KiB window
    std::string save_file;  // chip loaded from it at start (missing file: 0xFF fill; a file
                            // larger than chip_size: the constructor throws), written back by
                            // stop()/destructor only when the device changed the chip: at the
                            // file's own size, grown only to the power of two that holds the bytes
                            // written past its end (a missing file: the whole chip)
    bool wire_timing = false;           // pace bytes at 10 bits per byte of the link speed
    unsigned latency_us = 0;            // added before the response to each command/frame/continue
    unsigned usb_latency_timer_ms = 0;  // >0: the host reaches the board through a USB serial
                                        // adapter with this latency timer (see usb_packets)
    // With wire_timing: the pseudo-terminal's own delay both ways, measured on a scratch pair when
    // the box is made (at most 25 us each way), is taken off the pacing, as a serial line has
    // none. false: paced as if the crossing were part of the line, for a caller that counts this
    // machine's crossing itself (the benchmark's floor).
    bool take_off_pty_crossing = true;
    UnpoweredSlot unpowered_slot = UnpoweredSlot::ErasedAcknowledged;
    Faults faults;
};

// A USB serial adapter of the usual kind (FTDI-like) between the host and the board's UART, as
// the emulator models it when Options::usb_latency_timer_ms is set:
// - Host to device, a request waits for the USB frame that carries it: modelled as a flat
//   kUsbFrameSeconds added to every response, as if the request reached the board one frame
//   later (a real one waits for the next frame boundary, up to a frame).
// - Device to host, the adapter collects the UART's bytes and sends them in bulk packets of at
//   most kUsbPacketPayload data bytes (a 64-byte full-speed packet carries two modem-status
//   bytes too). A packet leaves as soon as it is full; a shorter rest leaves when the latency
//   timer, started by the first byte that came into the empty buffer, runs out. So a one-byte
//   reply is held a whole timer period, and a 64-byte chunk arrives as 62 bytes at once and 2
//   bytes one period later. A real adapter's timer also restarts with the status packets it
//   sends every period while idle, so a reply that comes at a random moment waits up to one
//   period; in a request-and-reply exchange nearly a whole one, which this model takes.
// Packets reach the host at once: its controller asks for bulk data all through each frame.
inline constexpr size_t kUsbPacketPayload = 62;
inline constexpr double kUsbFrameSeconds = 1e-3;

struct UsbPacket {
    double t;      // when the packet leaves the adapter for the host
    size_t bytes;  // data bytes in it, the response's next ones
};

// The packets of one response of n bytes whose bytes are in the adapter's buffer at first_in,
// first_in + byte_time, ... (the moments their stop bits end), with a latency timer of timer_s.
std::vector<UsbPacket> usb_packets(double first_in, double byte_time, size_t n, double timer_s);

class TarsellBox {
   public:
    // Throws std::runtime_error when no pseudo-terminal can be had, chip_size is 0 or save_file
    // is larger than the chip.
    explicit TarsellBox(Options o);
    ~TarsellBox();  // stop()
    TarsellBox(const TarsellBox&) = delete;
    TarsellBox& operator=(const TarsellBox&) = delete;

    const std::string& slave_path() const;  // /dev/pts/N
    // Creates (replaces) a symlink at path pointing to the slave, creating missing parent folders.
    // stop() removes every such link that still points to this emulator's slave.
    bool link(const std::string& path);
    void stop();     // stop the thread, close the master, write back save_file (when changed),
                     // remove links
    void hang_up();  // close the master now (device unplugged); the state stays for inspection

    std::vector<WireEvent> wire_log() const;
    std::vector<uint8_t> host_bytes() const;  // HostToDevice bytes that were not garbage, in order
    std::vector<Command> commands() const;
    std::vector<uint8_t> window() const;  // 65536 bytes as the host sees 0x10000..0x1FFFF
    std::vector<uint8_t> chip() const;    // chip_size bytes
    void set_chip(const std::vector<uint8_t>& bytes);  // a shorter vector leaves 0xFF after it
    uint32_t link_speed() const;
    bool cart_powered() const;
    uint32_t address() const;        // the address the next chunk or frame uses
    size_t transfers() const;        // streamed reads and runs of write frames begun
    size_t chunks_sent() const;      // streamed chunks fully sent
    size_t frames_received() const;  // complete write frames received, stored or not
    size_t frames_stored() const;    // write frames received and stored in the chip (also when
                                     // a fault keeps them wrong or not at all)
    size_t early_frames() const;     // acknowledgements the host had not waited for: bytes of its
                                     // next frame were already there when the "1" went out
    bool slave_open() const;         // best effort: is a host attached (master read not EIO)

   private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Sleeps until when as the emulator does before each paced response, with the same wake-up
// lateness: in slices of at most 5 ms to 60 us before it, then yielding until it has passed.
// Returns false, early, once abort() is true. A thread that wants the emulator's timing sets
// its timer slack to 1 ns first, as the emulator's thread does.
bool pace_until(std::chrono::steady_clock::time_point when, const std::function<bool()>& abort);

// Waits until pred() is true or timeout; returns pred()'s last value. Polls every 1 ms.
bool wait_until(const std::function<bool()>& pred, double timeout_s);

}  // namespace tbsim

#endif
