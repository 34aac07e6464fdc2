#include "floor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace wsbench {

namespace {

// The tools' fixed pauses, in seconds.
constexpr double kCommandPause = 1e-3;        // after every bare or hex-argument command
constexpr double kQueryPollInterval = 10e-3;  // a query's polls, the first at its pause's end
constexpr double kQueryTimeout = 25 * kQueryPollInterval;  // 25 empty polls, 10 ms apart
constexpr double kPowerPause = 500e-3;                     // after power-on and power-off
constexpr double kWakeUpPause = 50e-3;                     // after the LUMA board's wake-up command
constexpr double kSpeedSwitchPause = 200e-3;  // between closing and reopening at 1.7 Mbaud
constexpr double kTransferPause = 200e-3;     // after the 0x80 command
constexpr double kLedPause = 5e-3;            // after each LED command
constexpr unsigned kQueryPolls = 25;
constexpr unsigned kChunksPerSave = 512;
constexpr uint8_t kStreamedRead = 0x83;
constexpr size_t kChunk = 64;
constexpr int kLumaBoard = 90;
constexpr double kBitsPerByte = 10;

enum class Wait {
    None,   // the host goes on after its pause
    Now,    // the host waits for the response right after sending (a write frame's ack)
    Query,  // polls at the pause's end and every 10 ms, until the reply is in or 25 are empty
    Chunk,  // a streamed chunk, read before the next continue or stop byte
};

struct Step {
    std::vector<size_t> host;   // log indices of the command's bytes, written at once
    std::vector<size_t> reply;  // log indices of the device's response
    double pause = 0;
    unsigned sleeps = 0;
    Wait wait = Wait::None;
    bool stream_control = false;  // a continue or stop byte
    bool request = false;         // asks for a chunk or an ack: starts a transfer turnaround
    bool address = false;
    uint8_t command = 0;
};

// How many of a query's polls come back empty when its reply comes `after` seconds past the end
// of the pause that follows the query command (kQueryPolls: all of them, the query times out).
unsigned polls_before_reply(double after) {
    if (after <= 0) {
        return 0;
    }
    const double polls = std::ceil(after / kQueryPollInterval);
    return polls < kQueryPolls ? static_cast<unsigned>(polls) : kQueryPolls;
}

double byte_time(uint32_t speed) {
    return speed > 0 ? kBitsPerByte / speed : 0;
}

double wire_time(const tbsim::WireEvent& e) {
    const uint32_t speed =
        e.dir == tbsim::Dir::HostToDevice && e.host_speed > 0 ? e.host_speed : e.link_speed;
    return byte_time(speed);
}

// Splits the host's bytes into the commands the tools send, with the pause that follows each,
// and gives every device byte to the command it answers. The emulator logs a response right
// after the byte that asked for it, so a device byte belongs to the command of the host byte
// before it. Bytes the device took for line noise count too: the host sent them and paused.
std::vector<Step> parse(const std::vector<tbsim::WireEvent>& log) {
    enum class Mode { Idle, Hex, LedNumber, Frame };
    std::vector<Step> steps;
    Mode mode = Mode::Idle;
    bool in_stream = false;
    int board = 0;
    auto add = [&](size_t i, uint8_t b, double pause, unsigned sleeps, Wait wait) {
        Step s;
        s.host.push_back(i);
        s.command = b;
        s.pause = pause;
        s.sleeps = sleeps;
        s.wait = wait;
        steps.push_back(s);
        return &steps.back();
    };
    for (size_t i = 0; i < log.size(); ++i) {
        const tbsim::WireEvent& e = log[i];
        if (e.dir == tbsim::Dir::DeviceToHost) {
            if (i > 0 && log[i - 1].dir == tbsim::Dir::HostToDevice && mode == Mode::Idle) {
                steps.back().reply.push_back(i);
            } else if (i > 0 && log[i - 1].dir == tbsim::Dir::DeviceToHost && !steps.empty() &&
                       !steps.back().reply.empty() && steps.back().reply.back() == i - 1) {
                steps.back().reply.push_back(i);
            }
            if (!steps.empty() && steps.back().command == 'h' && steps.back().reply.size() == 1) {
                board = e.byte;
            }
            continue;
        }
        const uint8_t b = e.byte;
        switch (mode) {
            case Mode::Hex:
                steps.back().host.push_back(i);
                if (b == 0) {
                    mode = Mode::Idle;
                }
                continue;
            case Mode::LedNumber:
                add(i, b, kCommandPause + kLedPause, 2, Wait::None);
                mode = Mode::Idle;
                continue;
            case Mode::Frame:
                steps.back().host.push_back(i);
                if (steps.back().host.size() == 1 + kChunk) {
                    mode = Mode::Idle;
                }
                continue;
            case Mode::Idle:
                break;
        }
        const double stream_pause = board == kLumaBoard ? kCommandPause : 0;
        const unsigned stream_sleeps = board == kLumaBoard ? 1 : 0;
        if (in_stream && (b == '1' || b == '0')) {
            Step* s = add(i, b, stream_pause, stream_sleeps, b == '1' ? Wait::Chunk : Wait::None);
            s->stream_control = true;
            s->request = b == '1';
            in_stream = b == '1';
            continue;
        }
        switch (b) {
            case 'A':
                add(i, b, kCommandPause, 1, Wait::None)->address = true;
                mode = Mode::Hex;
                break;
            case '#':
            case 'L':
                add(i, b, kCommandPause + kLedPause, 2, Wait::None);
                mode = Mode::Hex;
                break;
            case 'B':
                add(i, b, kCommandPause, 1, Wait::None);
                mode = Mode::LedNumber;
                break;
            case 0x84:
                add(i, b, 0, 0, Wait::Now)->request = true;
                mode = Mode::Frame;
                break;
            case kStreamedRead:
                add(i, b, kCommandPause, 1, Wait::Chunk)->request = true;
                in_stream = true;
                break;
            case 'C':
            case 'h':
            case 'V':
            case ']':
                add(i, b, kCommandPause, 1, Wait::Query);
                break;
            case '/':
            case '.':
                add(i, b, kCommandPause + kPowerPause, 2, Wait::None);
                break;
            case '!':
                add(i, b, kCommandPause + kWakeUpPause, 2, Wait::None);
                break;
            case '>':
                add(i, b, kCommandPause + kSpeedSwitchPause, 2, Wait::None);
                break;
            case 0x80:
                add(i, b, kCommandPause + kTransferPause, 2, Wait::None);
                break;
            default:
                add(i, b, kCommandPause, 1, Wait::None);
                break;
        }
        if (in_stream && b != '#' && b != 'L' && b != 'B' && b != kStreamedRead) {
            in_stream = false;
        }
    }
    return steps;
}

}  // namespace

Floor compute_floor(const std::vector<tbsim::WireEvent>& log, double latency_s,
                    double usb_latency_timer_s, double crossing_s) {
    const bool usb = usb_latency_timer_s > 0;
    const double request_delay = latency_s + (usb ? tbsim::kUsbFrameSeconds : 0) + crossing_s;
    Floor f;
    f.ideal.assign(log.size(), 0);
    f.transfer_start = log.size();
    for (const auto& e : log) {
        f.wire += wire_time(e);
    }
    const std::vector<Step> steps = parse(log);

    double t = 0;            // the host's timeline
    double device_free = 0;  // when the device's line to the host is free again
    double pending = -1;     // a streamed chunk asked for and not yet read: when it is in
    bool pending_last = false;
    unsigned chunks_asked = 0;  // in the stream at hand: a verify reads the save twice
    for (const Step& s : steps) {
        // The backup reads chunk n before it sends the byte that follows it; after the last
        // chunk no continue byte comes, so whatever the host sends next waits for that chunk.
        if (pending >= 0 && (s.stream_control || pending_last)) {
            t = std::max(t, pending);
            pending = -1;
        }
        if (s.command == kStreamedRead && !s.stream_control) {
            chunks_asked = 0;
        }
        if (s.address && f.transfer_start == log.size()) {
            f.transfer_start = s.host.front();
        }
        for (size_t i : s.host) {
            f.ideal[i] = t;
        }
        for (size_t i : s.host) {
            t += wire_time(log[i]);
        }
        double response = -1;
        if (!s.reply.empty()) {
            const double start = std::max(t + request_delay, device_free);
            device_free = start;
            for (size_t i : s.reply) {
                device_free += wire_time(log[i]);
            }
            for (size_t i : s.reply) {
                f.ideal[i] = device_free;
            }
            if (usb) {
                // Through the adapter each byte is in when its packet leaves.
                const double bt = wire_time(log[s.reply.front()]);
                size_t k = 0;
                for (const tbsim::UsbPacket& p :
                     tbsim::usb_packets(start + bt, bt, s.reply.size(), usb_latency_timer_s)) {
                    for (size_t n = 0; n < p.bytes; ++n) {
                        f.ideal[s.reply[k++]] = p.t;
                    }
                }
            }
            response = f.ideal[s.reply.back()];
            ++f.turnarounds;
        }
        t += s.pause;
        f.pauses += s.pause;
        f.sleep_calls += s.sleeps;
        switch (s.wait) {
            case Wait::Now:
                if (response >= 0) {
                    t = std::max(t, response);
                }
                break;
            case Wait::Query: {
                // The reply is taken at the first poll that finds it in: a reply that comes
                // just after the pause's end waits for the next poll, 10 ms later.
                const unsigned polls =
                    response < 0 ? kQueryPolls : polls_before_reply(response - t);
                const double waited =
                    polls < kQueryPolls ? polls * kQueryPollInterval : kQueryTimeout;
                t += waited;
                f.pauses += waited;
                f.sleep_calls += polls;
                break;
            }
            case Wait::Chunk:
                if (response >= 0) {
                    pending = response;
                    pending_last = ++chunks_asked == kChunksPerSave;
                }
                break;
            case Wait::None:
                break;
        }
        if (s.request && !s.reply.empty()) {
            ++f.chunks;
        }
    }
    if (pending >= 0) {
        t = std::max(t, pending);
    }
    f.seconds = t;

    for (size_t k = 0; k < steps.size(); ++k) {
        const Step& s = steps[k];
        if (!s.request || s.reply.empty() || s.host.front() < f.transfer_start) {
            continue;
        }
        Turnaround ta{s.host.front(), s.reply.back(), static_cast<size_t>(-1)};
        for (size_t n = k + 1; n < steps.size(); ++n) {
            if (steps[n].request || steps[n].stream_control) {
                ta.next = steps[n].host.front();
                break;
            }
        }
        f.transfer_turnarounds.push_back(ta);
    }
    return f;
}

}  // namespace wsbench
