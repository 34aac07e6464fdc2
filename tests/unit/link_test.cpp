// Command framing, queries and the board-dependent commands, against the scripted driver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_rs232.h"
#include "setup.h"

namespace {

using fake::Bytes;

// The tests talk through port 3 of the scripted driver. SetUp runs once per test, not once per
// case, so loops over cases repeat the reset and reopen the port themselves; cport_nr keeps its
// value through the loop.
class Link : public ::testing::Test {
   protected:
    void SetUp() override {
        fake::reset();
        cport_nr = 3;
        // With revision 0 the power and wake-up commands send nothing, so a test that needs them
        // sets its own code.
        tarsellPcbVersion = 0;
        fake::ports[3].open = true;
    }
    fake::Port& port() {
        return fake::ports[3];
    }
};

// The bytes are the characters alone, with no terminating zero added; commands that end in one
// spell it out in their tables.
Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Command 0x00 is the odd case: nothing is written for it, but the drain still happens. The values
// above 0x7F check that a command passes as a full byte.
TEST_F(Link, BareCommandsPutExactlyTheirByteOnTheWireAndDrain) {
    struct Case {
        uint8_t command;
        Bytes wire;
    } cases[] = {{0x80, {0x80}}, {0x83, {0x83}}, {'0', {'0'}}, {0x00, {}}};
    for (const auto& c : cases) {
        fake::reset();
        fake::ports[3].open = true;
        set_mode(c.command);
        EXPECT_EQ(fake::sent(3), c.wire) << int(c.command);
        EXPECT_EQ(port().drains, 1) << "a bare command is drained even when nothing went out";
    }
}

// The digits have no leading zeros, and the number 0 still gets one digit. For example 0x10000
// with 'A' becomes 'A', '1', '0', '0', '0', '0' and the zero byte, while 1 << 28 needs eight
// digits, one more than 0xfffffff.
TEST_F(Link, HexArgumentCommandsCarryLowerCaseDigitsAndATerminatingZero) {
    struct Case {
        uint32_t number;
        uint8_t command;
        Bytes wire;
    } cases[] = {
        {0x10000, 'A', {0x41, 0x31, 0x30, 0x30, 0x30, 0x30, 0x00}},
        {0, 'L', {'L', '0', 0x00}},
        {0xfffffff, 'L', {'L', 'f', 'f', 'f', 'f', 'f', 'f', 'f', 0x00}},
        {1u << 28, 'A', {'A', '1', '0', '0', '0', '0', '0', '0', '0', 0x00}},
        {0xABCDEF12, '#', {'#', 'a', 'b', 'c', 'd', 'e', 'f', '1', '2', 0x00}},
    };
    for (const auto& c : cases) {
        fake::reset();
        fake::ports[3].open = true;
        set_number(c.number, c.command);
        EXPECT_EQ(fake::sent(3), c.wire) << c.number;
        EXPECT_EQ(port().drains, 1);
    }
}

// Nothing is queued for the port, so the wait runs to its limit of 25 polls. The caller gets 0,
// the same result as for a device that answers 0.
TEST_F(Link, QueryToASilentDevicePollsTwentyFiveTimesAndReturnsZero) {
    EXPECT_EQ(request_value('C'), 0);
    EXPECT_EQ(port().polls, 25);
    EXPECT_EQ(fake::sent(3), text("C"));
}

TEST_F(Link, QueryReturnsAReplyThatComesAtTheLastPoll) {
    // An empty delivery is a poll that brings no data. Twenty-four of them use up all polls but
    // the last, so a limit lowered by one would lose the reply.
    for (int i = 0; i < 24; i++) {
        port().deliveries.push_back({});
    }
    port().deliveries.push_back({0x5A});
    EXPECT_EQ(request_value('h'), 0x5A);
    EXPECT_EQ(port().polls, 25);
}

TEST_F(Link, QueryAnsweredWithZeroIsLikeNoAnswer) {
    port().deliveries.push_back({0x00});
    EXPECT_EQ(request_value('V'), 0);
    // The poll count is what separates this from silence: a zero byte ends the wait at once, where
    // no answer would take 25 polls.
    EXPECT_EQ(port().polls, 1);
}

TEST_F(Link, CommandsNotTakenAreReportedAndTheirQueriesNotWaitedFor) {
    struct Case {
        const char* fault;
        int stall_writes, stall_drains;
    } cases[] = {{"the write takes nothing", 1, 0}, {"the drain gives up", 0, 1}};
    for (const auto& c : cases) {
        fake::reset();
        fake::ports[3].open = true;
        port().stall_writes = c.stall_writes;
        port().stall_drains = c.stall_drains;
        unsigned char command = 'C';
        // link_send returns 1 for a failed send whether the write or the drain fails. The stall is
        // remembered after it returns, which is how the following query can give 0 without a
        // single poll.
        EXPECT_EQ(link_send(&command, 1, LINK_BYTEWISE), 1) << c.fault;
        EXPECT_TRUE(link_stalled()) << c.fault;
        EXPECT_EQ(request_value('h'), 0) << c.fault;
        EXPECT_EQ(port().polls, 0) << c.fault << ": no reply waited for after a stall";
    }
    // A send that goes through returns 0 and leaves link_stalled() false, although the loop above
    // ended with a stall.
    fake::reset();
    fake::ports[3].open = true;
    unsigned char command = 'C';
    EXPECT_EQ(link_send(&command, 1, LINK_BYTEWISE), 0);
    EXPECT_FALSE(link_stalled());
}

TEST_F(Link, UnansweredRevisionQueryIsAskedOnceMore) {
    struct Case {
        const char* board;
        std::vector<Bytes> replies;  // what comes after the first and the second 'h'
        uint8_t code;
        Bytes wire;
    } cases[] = {
        {"answers at once", {{37}}, 37, text("h")},
        // A reply of 0 is an answer, garbled or not: the retry is for silence only.
        {"answers 0", {{0}}, 0, text("h")},
        {"answers only the second time", {{}, {37}}, 37, text("hh")},
        // The first reply came late: it answers the second query, and the second reply, which
        // follows, must not be left for the firmware query.
        {"answers the first time too late", {{}, {37, 37}}, 37, text("hh")},
        {"never answers", {{}, {}}, 0, text("hh")},
    };
    for (const auto& c : cases) {
        fake::reset();
        fake::ports[3].open = true;
        size_t asked = 0;
        fake::on_write = [&](int index, const Bytes& written) {
            // Each 'h' written uses up one entry of replies, and an empty entry queues nothing. In
            // the case that answers the second time, the first 'h' moves asked to 1 in silence and
            // the second queues entry 1, the 37.
            if (written == text("h") && asked < c.replies.size() && !c.replies[asked++].empty()) {
                fake::ports[index].deliveries.push_back(c.replies[asked - 1]);
            }
        };
        // A reply of 0 and no reply both return 0; the number of 'h' bytes on the wire tells them
        // apart.
        EXPECT_EQ(ask_board_revision(), c.code) << c.board;
        EXPECT_EQ(fake::sent(3), c.wire) << c.board;
        // One purge before the first query, and after a second one another for a late reply.
        EXPECT_EQ(port().rx_flushes, static_cast<int>(c.wire.size())) << c.board;
    }
}

TEST_F(Link, BoardDependentCommandsFollowTheRevisionCode) {
    // Power-state query answered 0 so that the power-on command follows where it is sent.
    struct Case {
        uint8_t code;
        Bytes power_up, power_down, wake_up;
    } cases[] = {
        {0, {}, {}, {}},
        {4, {}, {}, {}},
        {5, {']', '/'}, {'.'}, {}},
        {89, {']', '/'}, {'.'}, {}},
        {90, {}, {}, {'!'}},
        {100, {}, {}, {}},
        {101, {}, {}, {}},
    };
    for (const auto& c : cases) {
        fake::reset();
        fake::ports[3].open = true;
        // This answers the ']' query with "not powered". Codes that send no query leave it unread.
        fake::ports[3].deliveries.push_back({0x00});
        tarsellPcbVersion = c.code;
        tarsell_cart_power_up();
        EXPECT_EQ(fake::sent(3), c.power_up) << int(c.code);
        // Cleared so that the next check sees the bytes of one function alone.
        fake::ports[3].writes.clear();
        tarsell_cart_power_down();
        EXPECT_EQ(fake::sent(3), c.power_down) << int(c.code);
        fake::ports[3].writes.clear();
        luma_wake_up();
        EXPECT_EQ(fake::sent(3), c.wake_up) << int(c.code);
    }
}

TEST_F(Link, PoweredCartridgeIsNotPoweredAgain) {
    tarsellPcbVersion = 5;
    port().deliveries.push_back({0x01});
    tarsell_cart_power_up();
    // The non-zero answer to ']' means power is already on, so '/' must not follow.
    EXPECT_EQ(fake::sent(3), text("]"));
    EXPECT_EQ(port().polls, 1) << "no read after a non-zero power state";
}

TEST_F(Link, PowerOnDropsWhatTheBoardSendsDuringThePause) {
    tarsellPcbVersion = 5;
    port().deliveries.push_back({0x00});
    // The first delivery answers the state query, this one is discarded by the read after '/', and
    // the 'C' must stay queued for whoever reads next.
    port().deliveries.push_back({0x01, 0x02, 0x03});
    port().deliveries.push_back({'C'});
    tarsell_cart_power_up();
    EXPECT_EQ(fake::sent(3), text("]/"));
    EXPECT_EQ(port().deliveries.size(), 1u) << "only one read of up to 64 bytes";
}

// The codes include both ends of the revE span and the gaps at 3 and 91. High speed does not
// follow the order of the codes: 5 to 89 in the samples have it, 90 and 100 do not, 101 does.
TEST(Labels, RevisionTable) {
    struct Case {
        int code;
        const char* label;
        bool high_speed;
    } cases[] = {{1, "revA", false},      {2, "revB/revC", false}, {4, "revD", false},
                 {5, "revE", true},       {47, "revE", true},      {89, "revE", true},
                 {90, "LUMA", false},     {100, "Kova", false},    {101, "Kova revB", true},
                 {0, "unknown", false},   {3, "unknown", false},   {91, "unknown", false},
                 {102, "unknown", false}, {255, "unknown", false}};
    for (const auto& c : cases) {
        EXPECT_STREQ(board_revision_label(static_cast<uint8_t>(c.code)), c.label) << c.code;
        EXPECT_EQ(board_has_high_speed(static_cast<uint8_t>(c.code)), c.high_speed) << c.code;
    }
}

}  // namespace
