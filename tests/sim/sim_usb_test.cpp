// The box behind a modelled USB serial adapter (Options::usb_latency_timer_ms): replies leave in
// packets of at most 62 data bytes, a short rest waits for the latency timer, and every response
// starts one USB frame late.
#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "host_port.h"

using namespace simtest;
using tbsim::Dir;
using tbsim::Options;
using tbsim::UsbPacket;
using tbsim::WireEvent;

namespace {

constexpr double kUs = 1e-6;
constexpr double kByte = 10.0 / 1000000;  // one byte at 1 Mbaud

struct PacketCase {
    const char* name;
    const char* what;
    size_t bytes;
    double byte_time;
    double timer;
    std::vector<UsbPacket> want;
};

void PrintTo(const PacketCase& c, std::ostream* os) {
    *os << c.what;
}

// Bytes in the adapter's buffer from 1 s on (in this time base), one byte time apart.
const PacketCase kPacketCases[] = {
    {"OneByteReply", "a one-byte reply waits one timer period", 1, kByte, 16e-3, {{1 + 16e-3, 1}}},
    {"Chunk",
     "a 64-byte chunk: 62 bytes leave when the 62nd is in, 2 wait for the timer",
     64,
     kByte,
     1e-3,
     {{1 + 61 * kByte, 62}, {1 + 62 * kByte + 1e-3, 2}}},
    {"FullPacket",
     "62 bytes fill one packet and nothing is held",
     62,
     kByte,
     16e-3,
     {{1 + 61 * kByte, 62}}},
    {"TwoFullPackets",
     "124 bytes fill two packets",
     124,
     kByte,
     16e-3,
     {{1 + 61 * kByte, 62}, {1 + 123 * kByte, 62}}},
    // Bytes 600 us apart, a 1 ms timer started by the first: the timer runs out between the
    // second and the third byte, which starts it again.
    {"TimerFromTheFirstByte",
     "the timer runs from the first byte of the rest, not the last",
     3,
     600 * kUs,
     1e-3,
     {{1 + 1e-3, 2}, {1 + 1200 * kUs + 1e-3, 1}}},
};

class UsbPackets : public ::testing::TestWithParam<PacketCase> {};

TEST_P(UsbPackets, LeaveFullOrWhenTheLatencyTimerRunsOut) {
    const PacketCase& c = GetParam();
    const std::vector<UsbPacket> got = tbsim::usb_packets(1.0, c.byte_time, c.bytes, c.timer);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i].t, c.want[i].t, 1e-9) << "packet " << i;
        EXPECT_EQ(got[i].bytes, c.want[i].bytes) << "packet " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UsbPackets, ::testing::ValuesIn(kPacketCases),
                         [](const ::testing::TestParamInfo<PacketCase>& i) {
                             return std::string(i.param.name);
                         });

// The device's bytes of the log from index `from` on, grouped by the write that sent them (one
// time stamp each): the packets as the host got them.
std::vector<size_t> writes_from(const std::vector<WireEvent>& log, size_t from) {
    std::vector<size_t> sizes;
    double t = -1;
    for (size_t i = from; i < log.size() && log[i].dir == Dir::DeviceToHost; ++i) {
        if (log[i].t != t) {
            sizes.push_back(0);
            t = log[i].t;
        }
        ++sizes.back();
    }
    return sizes;
}

// Index of the last host byte logged before the first device byte at or after from.
size_t request_before_reply(const std::vector<WireEvent>& log, size_t from) {
    size_t i = from;
    while (i < log.size() && log[i].dir == Dir::HostToDevice) {
        ++i;
    }
    return i - 1;
}

}  // namespace

class UsbAdapter : public ::testing::TestWithParam<unsigned> {};

// A chunk, a query reply and a write frame's acknowledgement through the adapter, on a paced
// line. The host's bytes are logged when the emulator reads them and the device's when they are
// written, so a reply can come earlier than its hold only by the pseudo-terminal's crossing
// (at most 25 us each way), which the emulator takes off.
TEST_P(UsbAdapter, HoldsShortRestsForTheTimerAndFullPacketsNot) {
    const unsigned timer_ms = GetParam();
    Options o;
    o.wire_timing = true;
    o.cart_powered = true;
    o.usb_latency_timer_ms = timer_ms;
    HostRig rig(o);
    const double hold = (timer_ms > 0 ? tbsim::kUsbFrameSeconds : 0) + timer_ms * 1e-3 - 60 * kUs;
    const std::vector<size_t> chunk_writes =
        timer_ms > 0 ? std::vector<size_t>{62, 2} : std::vector<size_t>{64};

    rig.host.send(hex_command('A', "10000"));
    rig.host.send(Bytes{0x83});
    EXPECT_EQ(rig.host.read_n(64), slice(rig.box.window(), 0, 64));
    rig.host.send("0");
    rig.host.send("h");
    EXPECT_EQ(rig.host.read_n(1), Bytes{5});
    rig.host.send(frame(Bytes(64, 0xA5)));
    EXPECT_EQ(rig.host.read_n(1), Bytes{'1'});

    // The emulator logs a response once its write has returned, and the host may have read the
    // acknowledgement before that: wait for its log entry.
    ASSERT_TRUE(tbsim::wait_until(
        [&] {
            const std::vector<WireEvent> l = rig.box.wire_log();
            return !l.empty() && l.back().dir == Dir::DeviceToHost && l.back().byte == '1';
        },
        2.0));
    const std::vector<WireEvent> log = rig.box.wire_log();
    const size_t chunk = request_before_reply(log, 0) + 1;
    EXPECT_EQ(log[chunk - 1].byte, 0x83);
    EXPECT_EQ(writes_from(log, chunk), chunk_writes);
    EXPECT_GE(log[chunk + 63].t - log[chunk - 1].t, hold + 63 * kByte);

    const size_t query = request_before_reply(log, chunk + 64);
    EXPECT_EQ(log[query].byte, 'h');
    EXPECT_EQ(writes_from(log, query + 1), std::vector<size_t>{1});
    EXPECT_GE(log[query + 1].t - log[query].t, hold);

    const size_t ack = request_before_reply(log, query + 2) + 1;
    EXPECT_EQ(ack, query + 2 + 65);
    EXPECT_EQ(log[ack].byte, '1');
    EXPECT_GE(log[ack].t - log[ack - 1].t, hold);
}

INSTANTIATE_TEST_SUITE_P(LatencyTimers, UsbAdapter, ::testing::Values(0u, 1u, 16u),
                         [](const ::testing::TestParamInfo<unsigned>& i) {
                             return i.param ? "Timer" + std::to_string(i.param) + "ms"
                                            : std::string("Off");
                         });
