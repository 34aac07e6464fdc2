// The virtual TarsellBox's insides, shared by its source files and by nothing else:
//   tarsellbox.cpp           the public interface, the pseudo-terminal's set-up and shut-down
//   tarsellbox_commands.cpp  the firmware: command parser, queries, save memory, streamed reads
//                            and write frames
//   tarsellbox_faults.cpp    the faults of Options::faults, asked where the firmware would show
//                            them
//   tarsellbox_wire.cpp      the emulator thread: reading the host's bytes, the line check, and
//                            pacing replies like a real line
#ifndef TBSIM_TARSELLBOX_IMPL_H
#define TBSIM_TARSELLBOX_IMPL_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tarsellbox.h"

namespace tbsim {

using Clock = std::chrono::steady_clock;
using Lock = std::unique_lock<std::mutex>;

inline constexpr uint32_t kWindowBase = 0x10000;  // the save memory as the host addresses it
inline constexpr uint32_t kWindowSize = 0x10000;
inline constexpr size_t kChunk = 64;  // streamed chunk and write-frame payload
inline constexpr uint32_t kHighSpeed = 1700000;

struct TarsellBox::Impl {
    enum class Mode { Idle, HexArg, Blink, Stream, Frame };

    // tarsellbox.cpp
    explicit Impl(Options o);
    void start_thread();
    void shut_down();
    void write_back_save_file();  // at shut-down, under mu
    void request_hang_up();

    // tarsellbox_wire.cpp, the emulator thread.
    void run();
    void handle_batch(const uint8_t* data, size_t n);
    bool send(const std::vector<uint8_t>& bytes, double due, Lock& lk, bool is_ack = false);
    bool write_all(const std::vector<uint8_t>& bytes);
    bool sleep_until(double when);
    void idle_wait_ms(int ms);
    void hang_up_now_locked();
    double now() const;
    double byte_time() const;
    double response_due(double arrival) const;  // when the board starts its response
    bool aborting() const;

    // tarsellbox_commands.cpp, called with mu held through lk.
    void feed(uint8_t b, double arrival, Lock& lk);
    void command(uint8_t b, double arrival, Lock& lk);
    void finish_hex_arg();
    void send_chunk(double due, Lock& lk);
    void finish_frame(double arrival, Lock& lk);
    void record(std::string text);
    bool gated() const;
    uint8_t read_byte(uint32_t addr) const;
    void write_byte(uint32_t addr, uint8_t v);

    // tarsellbox_faults.cpp: what the configured faults make of each step. `done` counts the
    // chunks or frames completed before the one at hand.
    int query_reply(uint8_t query, int value);  // to 'h', 'V', ']' and 'C'; -1 for none
    double query_delay_s(uint8_t query) const;  // before that reply
    int cart_mode_answer();                     // to 'C'; -1 for none
    std::vector<uint8_t> strays_after(const std::string& command, double* due);
    bool hangs_up_inside(size_t index, size_t bytes) const;
    bool hangs_up_after(const std::string& command);  // counts Faults::hangup_after_command
    std::vector<uint8_t> noise_after_80() const;
    double first_chunk_delay_s() const;
    long fault_count(size_t done) const;                // done as the faults count it; -1: spared
    bool hangs_up_at(size_t done) const;                // the master closes instead
    bool hangs_up_inside_chunk(size_t index) const;     // chunk index goes out only in part
    uint8_t kept_byte(uint32_t addr, uint8_t v) const;  // what the chip keeps of a written byte
    bool silent_from(size_t done) const;           // no chunk, frames neither stored nor answered
    std::vector<size_t> chunk_cuts(size_t index);  // where chunk index is split: 0, ..., kChunk
    double piece_gap_s() const;                    // pause between the pieces of a chunk
    bool stray_after_chunk(size_t index) const;
    void misread(uint32_t chunk_address,
                 std::vector<uint8_t>& data) const;  // of read reads_started
    uint8_t stray_byte();
    bool acknowledges(size_t index) const;  // frame index gets an answer at all
    std::vector<uint8_t> ack_bytes(size_t index) const;
    // The moments, from the frame's arrival, of the bytes that come before frame index's
    // acknowledgement while it is held, and of the acknowledgement (the last); empty when it is
    // not held.
    std::vector<double> held_ack_times(size_t index) const;

    const Options opt;
    const Clock::time_point t0 = Clock::now();
    std::string slave;
    int master = -1;  // owned by the emulator thread while it runs
    int wake = -1;    // eventfd that interrupts the thread's poll
    std::thread th;
    std::atomic<bool> stop_req{false};
    std::atomic<bool> hangup_req{false};
    std::atomic<bool> stopped{false};
    bool dead = false;  // master closed by a fault; thread only

    // The chip as Options::save_file gave it, and the file's size (0: no file), so that the file
    // is written back only when the device changed it, and at its own size.
    std::vector<uint8_t> loaded_chip;
    size_t save_file_size = 0;

    mutable std::mutex mu;  // guards everything below
    std::vector<uint8_t> chip;
    uint32_t link_speed;
    bool powered;
    uint32_t address = 0;
    size_t chunks_sent = 0;
    size_t reads_started = 0;      // 0x83 commands received
    size_t transfers_started = 0;  // streamed reads and runs of frames begun
    size_t transfer_done = 0;      // chunks or frames done in the transfer under way
    bool frames_begin = true;      // the next 0x84 begins a run of frames (after an 'A')
    size_t frames_received = 0;
    size_t frames_stored = 0;
    size_t early_frames = 0;
    bool slave_open = false;
    std::vector<WireEvent> log;
    std::vector<uint8_t> host_bytes;
    std::vector<Command> commands;
    std::vector<std::string> links;
    size_t revision_asked = 0;    // board-revision queries so far
    int stray_seen = 0;           // times the device got Faults::stray_after
    int hangup_command_seen = 0;  // times the device got Faults::hangup_after_command
    bool garbling = false;        // Faults::garble_after has come

    // Parser and wire clock, touched by the emulator thread only.
    Mode mode = Mode::Idle;
    uint8_t arg_cmd = 0;
    std::string arg;
    bool in_stream = false;  // an LED command interrupted a streamed read, which resumes after
    std::vector<uint8_t> frame;
    double cur_t = 0;
    double in_clock = 0;
    double out_clock = 0;
    double last_send = -1;
    double cross_in = 0;   // measured pty delay host to device
    double cross_out = 0;  // and device to host
    std::mt19937 rng;
};

// The pty's own delay host to device and device to host, measured on a scratch pair
// (tarsellbox_wire.cpp).
std::pair<double, double> measure_pty_crossing();

}  // namespace tbsim

#endif
