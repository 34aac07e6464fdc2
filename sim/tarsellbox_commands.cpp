// The firmware: the command parser, the query replies, the save memory behind its window, and
// the streamed reads and write frames of a transfer. Runs on the emulator thread with mu held.
#include <algorithm>
#include <string>
#include <vector>

#include "tarsellbox_impl.h"

namespace tbsim {

namespace {

std::string hex2(uint8_t b) {
    static const char digits[] = "0123456789abcdef";
    return {digits[b >> 4], digits[b & 15]};
}

// Reads digits up to the first character that is not hexadecimal, so "1Fz" gives 1 * 16 + 15 = 31
// and an empty string gives 0. Past eight digits the unsigned value wraps and keeps the last
// eight.
uint32_t parse_hex(const std::string& s) {
    uint32_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            break;
        }
        v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
}

}  // namespace

void TarsellBox::Impl::record(std::string text) {
    commands.push_back({cur_t, std::move(text)});
}

// Takes one byte from the host according to the mode the previous bytes left. Argument and payload
// bytes are consumed here; a byte that falls out of the switch is a command.
void TarsellBox::Impl::feed(uint8_t b, double arrival, Lock& lk) {
    switch (mode) {
        case Mode::HexArg:
            if (b != 0) {
                arg.push_back(static_cast<char>(b));
            } else {
                // A zero byte ends the argument. An LED command sent during a read goes back to
                // Stream, so the next '1' still fetches a chunk.
                mode = in_stream ? Mode::Stream : Mode::Idle;
                finish_hex_arg();
            }
            return;
        case Mode::Blink:
            mode = in_stream ? Mode::Stream : Mode::Idle;
            record("B" + hex2(b));
            return;
        case Mode::Frame:
            frame.push_back(b);
            // Asked after each payload byte, so a hang-up set for 10 bytes comes once the tenth is
            // in. It precedes the check for a full frame, so such a frame is neither stored nor
            // answered.
            if (hangs_up_inside(frames_received, frame.size())) {
                hang_up_now_locked();
                return;
            }
            if (frame.size() == kChunk) {
                mode = Mode::Idle;
                finish_frame(arrival, lk);
            }
            return;
        case Mode::Stream:
            if (b == '1') {
                record("1");
                send_chunk(response_due(arrival), lk);
                return;
            }
            // The LUMA edition's LED steps follow a continue byte while its chunk streams: they
            // are served without ending the stream. Anything else ends it.
            if (b == '#' || b == 'L' || b == 'B') {
                in_stream = true;
                mode = b == 'B' ? Mode::Blink : Mode::HexArg;
                arg_cmd = b;
                arg.clear();
                return;
            }
            // '0' only stops the stream and is used up here. Another byte ends it too, but then
            // goes on to command(), so a host may start its next command without a '0'.
            mode = Mode::Idle;
            in_stream = false;
            if (b == '0') {
                record("0");
                return;
            }
            break;
        case Mode::Idle:
            break;
    }
    command(b, arrival, lk);
}

void TarsellBox::Impl::command(uint8_t b, double arrival, Lock& lk) {
    const double due = response_due(arrival);
    switch (b) {
        case '0':
        case '1':
        case '!':
        case '3':
            record(std::string(1, static_cast<char>(b)));
            break;
        case 0x80: {
            record("80");
            const std::vector<uint8_t> noise = noise_after_80();
            if (!noise.empty()) {
                send(noise, due, lk);
            }
            break;
        }
        case 'C':
        case 'h':
        case 'V':
        case ']': {
            record(std::string(1, static_cast<char>(b)));
            // A negative value means that no reply is sent, though the query has been recorded
            // already.
            const int value = b == 'C'   ? cart_mode_answer()
                              : b == 'h' ? query_reply(b, opt.board)
                              : b == 'V' ? query_reply(b, opt.firmware)
                                         : query_reply(b, powered ? 1 : 0);
            if (value >= 0) {
                // query_delay_s() relies on query_reply() having counted this query, so the value
                // must be worked out first.
                send({static_cast<uint8_t>(value)}, due + query_delay_s(b), lk);
            }
            break;
        }
        case '>':
            record(">");
            link_speed = kHighSpeed;
            break;
        case '/':
            record("/");
            powered = true;
            // The board reports the power switch with a status byte the host reads and drops.
            send({0x01}, due, lk);
            break;
        case '.':
            record(".");
            powered = false;
            break;
        case 'A':
        case '#':
        case 'L':
            // Nothing is recorded yet: finish_hex_arg() records the letter and its argument
            // together once the zero byte has come.
            mode = Mode::HexArg;
            arg_cmd = b;
            arg.clear();
            break;
        case 'B':
            mode = Mode::Blink;
            break;
        case 0x83:
            record("83");
            // The counters move before the first chunk goes out, because misread() and
            // fault_count() expect them to include this read. The read starts wherever address
            // stands.
            ++reads_started;
            ++transfers_started;
            transfer_done = 0;
            mode = Mode::Stream;
            send_chunk(due + first_chunk_delay_s(), lk);
            break;
        case 0x84:
            // Frames that follow one 'A' form a single transfer, so only the first of them resets
            // the count: after 'A', three frames find transfer_done at 0, 1 and 2.
            if (frames_begin) {
                frames_begin = false;
                ++transfers_started;
                transfer_done = 0;
            }
            if (hangs_up_at(frames_received)) {
                hang_up_now_locked();
                return;
            }
            mode = Mode::Frame;
            frame.clear();
            // feed() asks only after a byte has come in, so a hang-up after zero payload bytes has
            // to be caught here.
            if (hangs_up_inside(frames_received, 0)) {
                hang_up_now_locked();
            }
            break;
        default:
            record("?" + hex2(b));
            break;
    }
}

void TarsellBox::Impl::finish_hex_arg() {
    record(std::string(1, static_cast<char>(arg_cmd)) + arg);
    // Only 'A' has an effect beyond the record: it sets where the next read or frame starts and
    // makes the next 0x84 open a new transfer.
    if (arg_cmd == 'A') {
        address = parse_hex(arg);
        frames_begin = true;
    }
}

// Boards numbered 5 to 89 reach the chip only while powered; for other numbers the power state
// does not matter here.
bool TarsellBox::Impl::gated() const {
    return opt.board >= 5 && opt.board <= 89 && !powered;
}

uint8_t TarsellBox::Impl::read_byte(uint32_t addr) const {
    // The lower bound is tested before the subtraction, which would otherwise wrap for a smaller
    // address.
    if (gated() || addr < kWindowBase || addr - kWindowBase >= kWindowSize) {
        return 0xFF;
    }
    // A chip smaller than the window repeats through it: with 0x8000 bytes, address 0x18000 has
    // offset 0x8000 and reads chip[0] again.
    return chip[(addr - kWindowBase) % chip.size()];
}

// Writes outside the window are dropped. Power is not checked here; finish_frame() does that for
// the whole frame.
void TarsellBox::Impl::write_byte(uint32_t addr, uint8_t v) {
    if (addr >= kWindowBase && addr - kWindowBase < kWindowSize) {
        chip[(addr - kWindowBase) % chip.size()] = v;
    }
}

// Sends the next 64 bytes from address, or what the faults make of them. It serves both the 0x83
// that opens a read and each '1' that continues it.
void TarsellBox::Impl::send_chunk(double due, Lock& lk) {
    // Counts chunks over the box's whole life, not per read; fault_count() turns it into a count
    // within one transfer where the faults ask for that.
    const size_t index = chunks_sent;
    if (hangs_up_at(index)) {
        hang_up_now_locked();
        return;
    }
    // Returns before address moves, so a chunk that is held back does not use up its place in the
    // memory.
    if (silent_from(index)) {
        return;
    }
    std::vector<uint8_t> data(kChunk);
    for (size_t i = 0; i < kChunk; ++i) {
        data[i] = read_byte(address + static_cast<uint32_t>(i));
    }
    misread(address, data);
    address += kChunk;

    if (hangs_up_inside_chunk(index)) {
        // The first k bytes go out, then the reader is gone.
        const long k = std::clamp(opt.faults.hangup_inside_bytes, 0, 63);
        if (k > 0 && send(std::vector<uint8_t>(data.begin(), data.begin() + k), due, lk)) {
            // A pty drops what the host has not read when the master closes: give the host,
            // which polls for the rest of the chunk, time to take these bytes first.
            lk.unlock();
            sleep_until(now() + 0.05);
            lk.lock();
        }
        hang_up_now_locked();
        return;
    }
    const std::vector<size_t> cuts = chunk_cuts(index);
    bool ok = true;
    // Each neighbouring pair of cuts bounds one piece: {0, 20, 64} sends bytes 0 to 19, then 20 to
    // 63. The first piece keeps the response time, and later ones wait the gap after the piece
    // before.
    for (size_t p = 0; ok && p + 1 < cuts.size(); ++p) {
        std::vector<uint8_t> piece(data.begin() + static_cast<std::ptrdiff_t>(cuts[p]),
                                   data.begin() + static_cast<std::ptrdiff_t>(cuts[p + 1]));
        ok = send(piece, due, lk);
        due = now() + piece_gap_s();
    }
    if (ok && stray_after_chunk(index)) {
        ok = send({stray_byte()}, now(), lk);
    }
    // Only a chunk that went out whole is counted, although address has moved on either way.
    if (ok) {
        ++chunks_sent;
        ++transfer_done;
    }
}

// Runs once all 64 payload bytes are in: counts the frame, stores it if the chip can be reached,
// and answers it.
void TarsellBox::Impl::finish_frame(double arrival, Lock& lk) {
    record("84");
    const size_t index = frames_received++;
    // The faults ask for this frame's count in its transfer; the frame is done once answered.
    const bool silent = silent_from(index);
    const bool answers = acknowledges(index);
    const std::vector<uint8_t> ack = ack_bytes(index);
    ++transfer_done;
    if (silent) {
        return;
    }
    if (!gated()) {
        // With writes_lost the loop does not run, yet the frame still counts as stored and is
        // acknowledged as usual.
        for (size_t i = 0; !opt.faults.writes_lost && i < kChunk; ++i) {
            const uint32_t at = address + static_cast<uint32_t>(i);
            write_byte(at, kept_byte(at, frame[i]));
        }
        ++frames_stored;
    }
    // The address moves on even when the frame was not stored or gets no answer, so later frames
    // keep their places. Only a silent frame leaves it alone.
    address += kChunk;
    if (!answers || (gated() && opt.unpowered_slot == UnpoweredSlot::ErasedSilent)) {
        return;
    }
    const std::vector<double> held = held_ack_times(index);
    for (size_t i = 0; i + 1 < held.size(); ++i) {
        // A zero byte: no acknowledgement, and nothing the host could take for one.
        if (!send({uint8_t{0}}, arrival + held[i], lk)) {
            return;
        }
    }
    // The last held time belongs to the acknowledgement itself, which is why the loop above stops
    // one short of it.
    send(ack, held.empty() ? response_due(arrival) : arrival + held.back(), lk, true);
}

}  // namespace tbsim
