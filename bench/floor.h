// The shortest time a run of the tools can take over a given exchange: the pauses the tools are
// bound to make plus the time the exchanged bytes need on the wire at 10 bits per byte, plus the
// device's turnaround latency, laid out on one timeline the way the tools wait for one another
// and the device. Host CPU time, process start-up and sleep overshoot count as zero here; that is
// what the benchmark compares the real run against.
#ifndef WS_BENCH_FLOOR_H
#define WS_BENCH_FLOOR_H

#include <cstddef>
#include <vector>

#include "tarsellbox.h"

namespace wsbench {

// Where a turnaround starts and ends in the wire log: the host write that asks for a response
// (a continue byte, the streamed-read command, a write frame) and the device's response to it.
struct Turnaround {
    size_t request;   // log index of the first byte of the host's request
    size_t response;  // log index of the last byte of the device's response
    size_t next;      // log index of the host's next request or stop byte; npos at the end
};

struct Floor {
    double seconds = 0;         // the floor
    double pauses = 0;          // the fixed pauses on the host's timeline
    double wire = 0;            // every logged byte's wire time, both directions, overlap or not
    unsigned turnarounds = 0;   // device responses, each delayed by the latency
    unsigned sleep_calls = 0;   // separate millisecond sleeps among the pauses
    unsigned chunks = 0;        // 64-byte chunks streamed or write frames sent
    size_t transfer_start = 0;  // log index of the address command that opens the transfer
                                // (log size when there is none)
    std::vector<double> ideal;  // per log event, its time on the floor's timeline: a host byte
                                // when its write starts, a device byte when its response (its
                                // packet, through a USB adapter) is in
    std::vector<Turnaround> transfer_turnarounds;  // those after transfer_start
};

// The floor of one port's exchange, as logged by the virtual TarsellBox on that port, whose
// responses start latency_s after their request is in. The board code comes from the log too (the
// reply to the board-revision query): the tools pause after continue and stop bytes on the LUMA
// board only. With usb_latency_timer_s above 0 the box sat behind the USB adapter the emulator
// models (tbsim::usb_packets): one USB frame more per response, and each response's bytes in when
// their packet leaves the adapter. crossing_s is what every response starts later on this machine
// than on a serial line: the pseudo-terminal's round trip, which the emulator then did not take
// off its pacing (tbsim::Options::take_off_pty_crossing false), and the emulator's own lateness
// past its pacing.
Floor compute_floor(const std::vector<tbsim::WireEvent>& log, double latency_s,
                    double usb_latency_timer_s = 0, double crossing_s = 0);

}  // namespace wsbench

#endif
