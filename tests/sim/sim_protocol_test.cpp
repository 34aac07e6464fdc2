// Command parsing, query replies and the UART-like line check.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <ostream>
#include <set>

#include "expected.h"
#include "host_port.h"

using namespace simtest;
using tbsim::Dir;
using tbsim::Options;

namespace {

// Runs the emulator inside the test process and plays the host on the other end of its pty. The
// tests compare two views: the bytes the host reads back, and what the box recorded as parsed
// commands, accepted host bytes and a wire log of both directions. The box works concurrently, so
// a test waits for a reply or uses wait_until before it looks at the recorded state. Tables of
// settings drive the query and line cases. Silence is shown by a further query whose answer must
// come next, or by a short read that stays empty.
size_t count_dir(const tbsim::TarsellBox& box, Dir dir) {
    size_t n = 0;
    for (const auto& e : box.wire_log()) {
        n += e.dir == dir;
    }
    return n;
}

}  // namespace

TEST(Protocol, ParsesEveryCommandAndAnswersOnlyQueries) {
    Options o;
    o.cart_mode = 2;
    HostRig rig(o);
    Bytes sent;
    auto tx = [&](const Bytes& b) {
        rig.host.send(b);
        sent.insert(sent.end(), b.begin(), b.end());
    };
    auto query = [&](char q) {
        tx(Bytes{static_cast<uint8_t>(q)});
        return rig.host.read_n(1);
    };
    // Each query's reply is read before the next command, so a reply where none belongs would
    // surface as the wrong answer to the next query.
    tx(Bytes{'0'});
    EXPECT_EQ(query('C'), Bytes{2});
    EXPECT_EQ(query('h'), Bytes{5});
    EXPECT_EQ(query('V'), Bytes{12});
    EXPECT_EQ(query(']'), Bytes{0});
    EXPECT_EQ(query('/'), Bytes{0x01});
    EXPECT_EQ(query(']'), Bytes{1});
    tx(Bytes{'!', '3', 0x80, '1'});
    tx(hex_command('A', "10000"));
    tx(hex_command('#', "1234567"));
    tx(hex_command('L', "fffffff"));
    // 'B' takes the raw byte after it and is logged as B0e. 0x99 is no known command: it is logged
    // as ?99 and draws no reply, and the '.' after it is still parsed.
    tx(Bytes{'B', 0x0E, 0x99, '.'});
    // This reply also proves that the commands before it have been handled, so the state checks
    // below need no wait.
    EXPECT_EQ(query(']'), Bytes{0});
    EXPECT_TRUE(rig.host.read_for(0.1).empty());

    const std::vector<std::string> expected{"0",        "C",        "h",   "V",   "]", "/",
                                            "]",        "!",        "3",   "80",  "1", "A10000",
                                            "#1234567", "Lfffffff", "B0e", "?99", ".", "]"};
    EXPECT_EQ(command_texts(rig.box), expected);
    EXPECT_EQ(rig.box.address(), 0x10000u);
    EXPECT_FALSE(rig.box.cart_powered());
    EXPECT_EQ(rig.box.host_bytes(), sent);
    // The seven replies belong to C, h, V, ], /, ] and ]; the other commands sent nothing back.
    EXPECT_EQ(count_dir(rig.box, Dir::DeviceToHost), 7u);
}

struct QueryCase {
    const char* name;
    std::function<void(Options&)> setup;
    char query;
    // Empty means that the query must stay unanswered.
    std::optional<uint8_t> reply;
};

// Names the case in test listings; the default dumps its bytes, std::function pointers included.
void PrintTo(const QueryCase& c, std::ostream* os) {
    *os << c.name;
}

class QueryReply : public ::testing::TestWithParam<QueryCase> {};

TEST_P(QueryReply, FollowsOptionsAndFaults) {
    const QueryCase& c = GetParam();
    Options o;
    c.setup(o);
    HostRig rig(o);
    // The power-state query behind it bounds the reply: anything extra would come before it.
    rig.host.send(std::string(1, c.query) + "]");
    Bytes expected;
    if (c.reply) {
        expected.push_back(*c.reply);
    }
    // Mute silences the ']' as well. Otherwise its answer closes the expected bytes: CartModeZero
    // expects 0 and 0, CartModeSilent just the final 0.
    if (!o.faults.mute) {
        expected.push_back(o.cart_powered ? 1 : 0);
        EXPECT_EQ(rig.host.read_n(expected.size()), expected);
    }
    // A muted device gives no reply to wait for, so the recorded commands have to show that both
    // bytes have arrived.
    ASSERT_TRUE(tbsim::wait_until([&] { return rig.box.commands().size() >= 2; }, 5));
    EXPECT_TRUE(rig.host.read_for(o.faults.mute ? 0.3 : 0.05).empty());
    // Recorded either way: a silent device still heard the host.
    EXPECT_EQ(command_texts(rig.box), (std::vector<std::string>{std::string(1, c.query), "]"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueryReply,
    ::testing::Values(
        QueryCase{"BoardLuma", [](Options& o) { o.board = 90; }, 'h', 90},
        QueryCase{"Firmware", [](Options& o) { o.firmware = 200; }, 'V', 200},
        QueryCase{"PoweredAtStart", [](Options& o) { o.cart_powered = true; }, ']', 1},
        QueryCase{"CartModeOverride", [](Options& o) { o.faults.cart_mode_reply = 7; }, 'C', 7},
        QueryCase{"CartModeZero", [](Options& o) { o.faults.cart_mode_reply = 0; }, 'C', 0},
        QueryCase{"CartModeSilent", [](Options& o) { o.faults.cart_mode_reply = -1; }, 'C', {}},
        QueryCase{"BoardZeroed", [](Options& o) { o.faults.query_reply_garbage = 2; }, 'h', 0},
        QueryCase{"FirmwareZeroed", [](Options& o) { o.faults.query_reply_garbage = 2; }, 'V', 0},
        QueryCase{"CartModeMissing",
                  [](Options& o) {
                      // 3 drops the reply, where 2 above turns it into 0. 'C' is named in
                      // garbled_queries here, whereas the 'h' and 'V' cases rely on the default.
                      o.faults.query_reply_garbage = 3;
                      o.faults.garbled_queries = "C";
                  },
                  'C',
                  {}},
        QueryCase{"BoardAnswersOnlyTheSecondTime",
                  [](Options& o) { o.faults.revision_silent = 1; },
                  'h',
                  {}},
        QueryCase{"Mute", [](Options& o) { o.faults.mute = true; }, 'C', {}}),
    [](const ::testing::TestParamInfo<QueryCase>& i) { return std::string(i.param.name); });

// Even parity and 7 data bits are missing: the pty driver forces CS8 and clears PARENB, so no
// emulator can see them.
struct LineCase {
    const char* name;
    std::optional<LineKind> kind;  // none: the fresh slave's cooked 38400
    // Unused without a kind; the test then expects 38400.
    uint32_t speed;
};

// Names the case in test listings; the default dumps its bytes, std::function pointers included.
void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

class LineCheck : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineCheck, WrongHostSettingsAreLineNoise) {
    const LineCase& c = GetParam();
    HostRig rig(Options{}, false);
    if (c.kind) {
        ASSERT_TRUE(rig.host.set(c.speed, *c.kind));
    }
    rig.host.send("C");
    // The byte must be logged before the line is put right, or it could be judged by the new
    // settings and count as a valid command.
    ASSERT_TRUE(tbsim::wait_until([&] { return count_dir(rig.box, Dir::HostToDevice) >= 1; }, 5));

    // Put right, the host gets exactly one answer: the device did not answer the noise (an
    // answer held back by a cooked line is released by the switch to raw and would show here).
    ASSERT_TRUE(rig.host.set(1000000));
    rig.host.send("C");
    EXPECT_EQ(rig.host.read_n(1), Bytes{1});
    EXPECT_TRUE(rig.host.read_for(0.1).empty());

    // Noise stays out of both the parsed commands and host_bytes(); the wire log still keeps it,
    // marked as garbage.
    EXPECT_EQ(command_texts(rig.box), std::vector<std::string>{"C"});
    EXPECT_EQ(rig.box.host_bytes(), Bytes{'C'});
    const auto log = rig.box.wire_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().dir, Dir::HostToDevice);
    EXPECT_EQ(log.front().byte, 'C');
    EXPECT_TRUE(log.front().garbage);
    EXPECT_EQ(log.front().host_speed, c.kind ? c.speed : 38400u);
    // An empty kind compares unequal to Raw8N1, so the fresh slave counts as not raw. The two
    // Raw8N1 cases at other speeds are true here and still garbage, since the speed has to match
    // too.
    EXPECT_EQ(log.front().host_raw_8n1, c.kind == LineKind::Raw8N1);
    EXPECT_FALSE(log.back().garbage);
    EXPECT_TRUE(log.back().host_raw_8n1);
    EXPECT_EQ(count_dir(rig.box, Dir::DeviceToHost), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineCheck,
    ::testing::Values(LineCase{"FreshSlaveCooked38400", {}, 0},
                      LineCase{"RawAtHighSpeed", LineKind::Raw8N1, 1700000},
                      LineCase{"RawAt115200", LineKind::Raw8N1, 115200},
                      LineCase{"CookedAtLinkSpeed", LineKind::Cooked, 1000000},
                      LineCase{"OddParity", LineKind::Raw8O1, 1000000},
                      LineCase{"TwoStopBits", LineKind::Raw8N2, 1000000},
                      LineCase{"HardwareFlowControl", LineKind::RawRtsCts, 1000000}),
    [](const ::testing::TestParamInfo<LineCase>& i) { return std::string(i.param.name); });

TEST(LinkSpeed, HighSpeedCommandMovesTheLink) {
    HostRig rig;
    rig.host.send("C");
    EXPECT_EQ(rig.host.read_n(1), Bytes{1});
    rig.host.send(">");
    ASSERT_TRUE(tbsim::wait_until([&] { return rig.box.link_speed() == 1700000; }, 5));
    rig.host.send("C");  // still at 1 000 000: noise now
    // Three host bytes: the first 'C', '>' and the noisy 'C'. The last must be seen before the
    // host changes speed, or it might be accepted.
    ASSERT_TRUE(tbsim::wait_until([&] { return count_dir(rig.box, Dir::HostToDevice) >= 3; }, 5));
    ASSERT_TRUE(rig.host.set(1700000));
    rig.host.send("C");
    EXPECT_EQ(rig.host.read_n(1), Bytes{1});
    EXPECT_TRUE(rig.host.read_for(0.1).empty());
    EXPECT_EQ(command_texts(rig.box), (std::vector<std::string>{"C", ">", "C"}));
}

TEST(LinkSpeed, BoardLeftFastAnswersOnlyAtHighSpeed) {
    Options o;
    o.initial_speed = 1700000;
    HostRig rig(o, false);
    ASSERT_TRUE(rig.host.set(1000000));
    rig.host.send("C");
    ASSERT_TRUE(tbsim::wait_until([&] { return count_dir(rig.box, Dir::HostToDevice) >= 1; }, 5));
    ASSERT_TRUE(rig.host.set(1700000));
    rig.host.send("C");
    EXPECT_EQ(rig.host.read_n(1), Bytes{1});
    EXPECT_TRUE(rig.host.read_for(0.1).empty());
    EXPECT_EQ(command_texts(rig.box), std::vector<std::string>{"C"});
}

TEST(LinkSpeed, DeviceBytesReachAHostAtTheWrongSpeedScrambled) {
    Options o;
    o.cart_powered = true;
    // Without this pause the chunk could go out before the host has changed its speed below.
    o.faults.first_chunk_delay_ms = 300;
    HostRig rig(o);
    rig.host.send(hex_command('A', "10000"));
    rig.host.send(Bytes{0x83});
    ASSERT_TRUE(tbsim::wait_until(
        [&] {
            auto t = command_texts(rig.box);
            return !t.empty() && t.back() == "83";
        },
        5));
    ASSERT_TRUE(rig.host.set(1700000));  // before the delayed chunk goes out
    const Bytes got = rig.host.read_n(64);
    const Bytes meant = slice(rig.box.window(), 0, 64);
    ASSERT_EQ(got.size(), 64u);
    EXPECT_NE(got, meant);
    size_t garbage = 0;
    size_t i = 0;
    for (const auto& e : rig.box.wire_log()) {
        if (e.dir == Dir::DeviceToHost) {
            garbage += e.garbage;
            // meant is the byte the device set out to send, and byte is the scrambled one that the
            // host read at the same position.
            EXPECT_EQ(e.meant, meant[i]);
            EXPECT_EQ(e.byte, got[i]);
            EXPECT_EQ(e.host_speed, 1700000u);
            EXPECT_EQ(e.link_speed, 1000000u);
            ++i;
        }
    }
    EXPECT_EQ(i, 64u);
    EXPECT_EQ(garbage, 64u);
}

TEST(HostAttachment, StateOutlivesAPortCloseAndReopen) {
    HostRig rig;
    EXPECT_TRUE(tbsim::wait_until([&] { return rig.box.slave_open(); }, 5));
    power_on(rig);
    rig.host.send(hex_command('A', "10040"));
    ASSERT_TRUE(tbsim::wait_until([&] { return rig.box.address() == 0x10040; }, 5));
    rig.host.close();
    // The box has to notice the close before the port is opened again, otherwise the two openings
    // could look like one to it.
    EXPECT_TRUE(tbsim::wait_until([&] { return !rig.box.slave_open(); }, 5));

    HostPort again(rig.box.slave_path());
    ASSERT_TRUE(again.set(1000000));
    EXPECT_TRUE(tbsim::wait_until([&] { return rig.box.slave_open(); }, 5));
    again.send("]");
    EXPECT_EQ(again.read_n(1), Bytes{1});
    // No new 'A' is sent: the stream starts at 0x10040, kept from before the close, which is
    // offset 0x40 in the window.
    again.send(Bytes{0x83});
    EXPECT_EQ(again.read_n(64), slice(rig.box.window(), 0x40, 64));
    again.send("0");
}

TEST(Emulator, EveryDescriptorIsCloseOnExec) {
    auto open_fds = [] {
        std::set<int> fds;
        DIR* d = opendir("/proc/self/fd");
        int own = dirfd(d);
        while (dirent* e = readdir(d)) {
            // Leaves out the . and .. entries and the descriptor that opendir itself uses, which
            // is closed again before the set is returned.
            if (e->d_name[0] != '.' && atoi(e->d_name) != own) {
                fds.insert(atoi(e->d_name));
            }
        }
        closedir(d);
        return fds;
    };
    const std::set<int> before = open_fds();
    HostRig rig;
    rig.host.send("C");
    EXPECT_EQ(rig.host.read_n(1), Bytes{1});
    size_t checked = 0;
    for (int fd : open_fds()) {
        // Counts descriptors opened since the snapshot, less the host port, which belongs to the
        // test's side of the link.
        if (before.count(fd) == 0 && fd != rig.host.fd()) {
            const int flags = fcntl(fd, F_GETFD);
            ASSERT_GE(flags, 0);
            // A spawned process would otherwise inherit the descriptor, and an inherited pty
            // master keeps the link from hanging up when the emulator closes its own.
            EXPECT_TRUE(flags & FD_CLOEXEC) << "fd " << fd;
            ++checked;
        }
    }
    EXPECT_GE(checked, 2u);  // the master and the wake-up descriptor
}

TEST(Emulator, LinkPointsAtTheSlaveUntilStop) {
    char tmpl[] = "/tmp/tbsim_link_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The dev directory does not exist yet, so link() has to create it.
    const std::string path = std::string(tmpl) + "/dev/ttyUSB0";
    {
        tbsim::TarsellBox box(Options{});
        ASSERT_TRUE(box.link(path));
        char target[256] = {};
        ASSERT_GT(readlink(path.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(box.slave_path(), target);
        box.stop();
        EXPECT_NE(access(path.c_str(), F_OK), 0);
    }
    rmdir((std::string(tmpl) + "/dev").c_str());
    rmdir(tmpl);
}
