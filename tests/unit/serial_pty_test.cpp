// The POSIX serial driver on real pseudo-terminals: line settings as the far end sees them,
// exclusive opening, reads that never wait, and a hang-up told apart from silence.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "expected.h"
#include "host_line.h"
#include "linked_pty.h"
#include "rs232.h"
#include "temp_dir.h"

namespace {

class Pty : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_linked_pty(&master, {"ttyUSB0"}));
    }
    void TearDown() override {
        for (int i = 0; i < RS232_PORTNR; i++) {
            RS232_CloseComport(i);
        }
        if (master >= 0) {
            close(master);
        }
    }
    std::string open_port(int index, int baud, const char* mode, int* result) {
        testing::internal::CaptureStdout();
        *result = RS232_OpenComport(index, baud, mode);
        return testing::internal::GetCapturedStdout();
    }
    void from_device(const std::string& bytes) {
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        // Let the line discipline move the bytes to the slave's input queue.
        struct pollfd p = {master, POLLOUT, 0};
        poll(&p, 1, 50);
        usleep(20000);
    }
    TempDir dir{true};
    int master = -1;
};

TEST_F(Pty, OpensRaw8N1AtEveryToolSpeed) {
    for (int baud : {1000000, 1700000, 9600}) {
        int result = -1;
        EXPECT_EQ(open_port(0, baud, "8N1", &result), "");
        ASSERT_EQ(result, 0) << baud;
        tbsim::HostLine line = tbsim::read_host_line(master);
        ASSERT_TRUE(line.ok);
        EXPECT_EQ(line.speed, static_cast<uint32_t>(baud));
        EXPECT_TRUE(line.raw_8n1) << baud;
        RS232_CloseComport(0);
    }
    int result = -1;
    open_port(0, 9600, "7E2", &result);
    ASSERT_EQ(result, 0);
    EXPECT_FALSE(tbsim::read_host_line(master).framing_8n1);
}

TEST_F(Pty, SecondOpeningFailsAndLeavesTheFirstInForce) {
    int result = -1;
    open_port(0, 1000000, "8N1", &result);
    ASSERT_EQ(result, 0);
    ASSERT_EQ(symlink(ptsname(master), "dev/ttyUSB1"), 0);
    EXPECT_EQ(open_port(1, 1000000, "8N1", &result), kCannotOpenPort);
    EXPECT_EQ(result, 1) << "another index for the same device";
    EXPECT_EQ(open_port(0, 1000000, "8N1", &result), kCannotOpenPort);
    EXPECT_EQ(result, 1);
    unsigned char byte = 'x';
    EXPECT_EQ(RS232_SendBuf(0, &byte, 1), -1) << "the slot is not open any more";
    EXPECT_EQ(open_port(0, 1000000, "8N1", &result), kCannotOpenPort)
        << "the first opening still holds the device";
}

TEST_F(Pty, MissingDeviceAndFailedChecksDoNotTouchTheSlot) {
    int result = -1;
    EXPECT_EQ(open_port(3, 1000000, "8N1", &result), kCannotOpenPort);
    EXPECT_EQ(result, 1);
    open_port(0, 1000000, "8N1", &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(open_port(0, 1234, "8N1", &result), "invalid baudrate\n");
    unsigned char byte = 'k';
    EXPECT_EQ(RS232_SendBuf(0, &byte, 1), 1) << "a refused rate leaves the open slot alone";
}

// The reason a tool's hint is built on, taken where the open failed; the argument checks leave
// it alone and a good open clears it.
TEST_F(Pty, OpenErrorTellsMissingFromHeldAndClearsOnSuccess) {
    int result = -1;
    EXPECT_EQ(RS232_OpenError(3), RS232_OPEN_NONE) << "never opened";
    open_port(3, 1000000, "8N1", &result);
    EXPECT_EQ(RS232_OpenError(3), RS232_OPEN_MISSING);
    open_port(3, 1234, "8N1", &result);
    EXPECT_EQ(RS232_OpenError(3), RS232_OPEN_MISSING) << "a refused rate never reached the device";
    open_port(0, 1000000, "8N1", &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(RS232_OpenError(0), RS232_OPEN_NONE);
    ASSERT_EQ(symlink(ptsname(master), "dev/ttyUSB1"), 0);
    open_port(1, 1000000, "8N1", &result);
    EXPECT_EQ(RS232_OpenError(1), RS232_OPEN_BUSY) << "the device is locked by index 0";
    RS232_CloseComport(0);
    open_port(1, 1000000, "8N1", &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(RS232_OpenError(1), RS232_OPEN_NONE);
    ASSERT_EQ(symlink("/proc/self/status", "dev/ttyUSB2"), 0);
    open_port(2, 1000000, "8N1", &result);
    EXPECT_EQ(RS232_OpenError(2), RS232_OPEN_OTHER) << "a file that is no terminal";
}

TEST_F(Pty, PollsNeverWaitAndTakeAtMostTheSizeAsked) {
    int result = -1;
    open_port(0, 1000000, "8N1", &result);
    ASSERT_EQ(result, 0);
    unsigned char buf[128];
    EXPECT_EQ(RS232_PollComport(0, buf, 64), 0);
    from_device(std::string(10, 'a'));
    EXPECT_EQ(RS232_PollComport(0, buf, 64), 10);
    from_device(std::string(100, 'b'));
    EXPECT_EQ(RS232_PollComport(0, buf, 64), 64);
    EXPECT_EQ(RS232_PollComport(0, buf, 64), 36);
    EXPECT_EQ(RS232_PollComport(0, buf, 64), 0);
    from_device("zz");
    RS232_flushRX(0);
    EXPECT_EQ(RS232_PollComport(0, buf, 64), 0) << "flushed input is gone";
    EXPECT_EQ(RS232_PortFailed(0), 0) << "silence is not a failure";
}

TEST_F(Pty, WritesReachTheFarEndUnchanged) {
    int result = -1;
    open_port(0, 1000000, "8N1", &result);
    ASSERT_EQ(result, 0);
    RS232_cputs(0, "");
    RS232_cputs(0, "1");
    const unsigned char frame[] = {0x84, 0x00, 0x0a, 0x0d, 0x11, 0x13, 0xff, 0x03};
    EXPECT_EQ(RS232_SendBuf(0, frame, sizeof frame), static_cast<int>(sizeof frame));
    RS232_SendByte(0, 0x00);
    RS232_drain(0);
    unsigned char got[32];
    usleep(20000);
    ssize_t n = read(master, got, sizeof got);
    ASSERT_EQ(n, 10);
    const unsigned char want[] = {'1', 0x84, 0x00, 0x0a, 0x0d, 0x11, 0x13, 0xff, 0x03, 0x00};
    EXPECT_EQ(std::string(got, got + n), std::string(want, want + sizeof want));
}

TEST_F(Pty, HangUpIsToldApartFromSilence) {
    int result = -1;
    // A descriptor of our own keeps the pty's number taken after the hang-up: a test running
    // alongside could otherwise get the same /dev/pts/N, and the reopen below would find a live
    // device behind the old link. Opened before the driver's open, whose TIOCEXCL would refuse it.
    int keep = open(ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(keep, 0);
    open_port(0, 1000000, "8N1", &result);
    ASSERT_EQ(result, 0);
    unsigned char buf[64];
    EXPECT_EQ(RS232_PollComport(0, buf, 64), 0);
    EXPECT_EQ(RS232_PortFailed(0), 0);
    close(master);
    master = -1;
    EXPECT_EQ(RS232_PollComport(0, buf, 64), 0);
    EXPECT_EQ(RS232_PortFailed(0), 1);
    RS232_CloseComport(0);
    EXPECT_EQ(open_port(0, 1000000, "8N1", &result), kCannotOpenPort);
    close(keep);
}

// A far end that reads nothing fills the pty's few KiB of buffer, and from then on takes no byte,
// as a USB reader whose endpoint stalls. The write ends with what was taken and the port is
// marked stalled; a second thread's write (Ctrl+C's stop byte) that waits meanwhile ends with it,
// and every later write and drain returns at once. Only a hang is bounded here.
TEST_F(Pty, WriteToAFarEndThatTakesNothingEndsAndMarksThePortStalled) {
    int result = -1;
    open_port(0, 1000000, "8N1", &result);
    ASSERT_EQ(result, 0);
    const std::vector<unsigned char> lots(256 * 1024, '1');
    const int size = static_cast<int>(lots.size());
    auto main_write =
        std::async(std::launch::async, [&] { return RS232_SendBuf(0, lots.data(), size); });
    // The write still waits, its bound far from over: a stop byte from another thread meanwhile.
    ASSERT_EQ(main_write.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "the pty took " << size << " bytes unread";
    auto stop_write = std::async(std::launch::async, [] {
        const unsigned char stop = '0';
        return RS232_SendBuf(0, &stop, 1);
    });
    ASSERT_EQ(stop_write.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the second write waited for ever";
    EXPECT_EQ(stop_write.get(), 0) << "the full buffer took the stop byte";
    ASSERT_EQ(main_write.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the write waited for ever";
    const int taken = main_write.get();
    EXPECT_GT(taken, 0);
    EXPECT_LT(taken, size);
    EXPECT_EQ(RS232_PortStalled(0), 1);
    auto later = std::async(std::launch::async, [] {
        RS232_SendByte(0, '.');
        RS232_drain(0);
    });
    EXPECT_EQ(later.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    RS232_flushTX(0);
    RS232_CloseComport(0);
    open_port(0, 1000000, "8N1", &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(RS232_PortStalled(0), 0) << "a reopened port starts afresh";
}

// A far end that takes bytes slowly but steadily is no stall, however long the write takes: the
// bound counts from the last byte taken. Here the far end reads 2 KiB every 100 ms for 3 s, then
// the rest at once. (A pseudo-terminal wakes its writer only once the far end's buffer is nearly
// empty, so reads of a few bytes would leave it without progress for seconds; 2 KiB reads give it
// room every 200 ms or so.)
TEST_F(Pty, WriteToAFarEndThatReadsSlowlyButSteadilyTakesEveryByte) {
    int result = -1;
    open_port(0, 1000000, "8N1", &result);
    ASSERT_EQ(result, 0);
    std::vector<unsigned char> lots(512 * 1024);
    for (size_t i = 0; i < lots.size(); i++) {
        lots[i] = static_cast<unsigned char>(i * 7 + i / 251);
    }
    std::atomic<bool> written{false};
    auto far_end = std::async(std::launch::async, [&] {
        std::vector<unsigned char> got;
        unsigned char buf[4096];
        const auto slow_until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < slow_until && !written) {
            usleep(100 * 1000);
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 0) == 1) {
                ssize_t n = read(master, buf, 2048);
                got.insert(got.end(), buf, buf + std::max<ssize_t>(n, 0));
            }
        }
        // The rest, until everything came or the write has ended and nothing more comes.
        while (got.size() < lots.size()) {
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 500) != 1) {
                if (written) {
                    break;
                }
                continue;
            }
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    });
    const int sent = RS232_SendBuf(0, lots.data(), static_cast<int>(lots.size()));
    written = true;
    EXPECT_EQ(sent, static_cast<int>(lots.size()));
    EXPECT_EQ(RS232_PortStalled(0), 0);
    ASSERT_EQ(far_end.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(far_end.get() == lots) << "not every byte arrived, in order";
}

}  // namespace
