// The POSIX driver's drain against a USB serial adapter whose device stopped taking bytes: the
// adapter keeps them, so TIOCOUTQ stays above zero for good. A pseudo-terminal always reports 0,
// so this binary is linked with --wrap=ioctl,--wrap=poll,--wrap=write: the ioctl wrapper answers
// TIOCOUTQ with the stuck count, the write wrapper can refuse the port's writes as a full adapter
// does (EAGAIN on the non-blocking descriptor), and the poll wrapper counts the writes' waits.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "linked_pty.h"
#include "rs232.h"
#include "temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> stuckQueue{0};  // TIOCOUTQ's answer while > 0; 0: the real one
std::atomic<long> queueLooks{0};
std::atomic<long> writeWaits{0};  // polls for POLLOUT
std::atomic<bool> refuseWrites{false};
dev_t portDevice = 0;  // the pseudo-terminal behind the port, whose writes are refused
// Only a guard against the hang a drain that never gives up would be: the queue empties once
// this much has passed since the first look at the stuck one.
constexpr auto kLetGoAfter = std::chrono::seconds(20);
Clock::time_point firstLook;
std::atomic<bool> letGo{false};

}  // namespace

extern "C" int __real_ioctl(int fd, unsigned long request, ...);
extern "C" int __real_poll(struct pollfd* fds, nfds_t count, int timeout);
extern "C" ssize_t __real_write(int fd, const void* buf, size_t count);

extern "C" ssize_t __wrap_write(int fd, const void* buf, size_t count) {
    struct stat info;
    if (refuseWrites && fstat(fd, &info) == 0 && S_ISCHR(info.st_mode) &&
        info.st_rdev == portDevice) {
        errno = EAGAIN;
        return -1;
    }
    return __real_write(fd, buf, count);
}

extern "C" int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (request == TIOCOUTQ && stuckQueue > 0) {
        if (queueLooks++ == 0) {
            firstLook = Clock::now();
        }
        if (Clock::now() - firstLook < kLetGoAfter) {
            *static_cast<int*>(argument) = stuckQueue;
            return 0;
        }
        letGo = true;
    }
    return __real_ioctl(fd, request, argument);
}

extern "C" int __wrap_poll(struct pollfd* fds, nfds_t count, int timeout) {
    if (count == 1 && (fds[0].events & POLLOUT)) {
        writeWaits++;
    }
    return __real_poll(fds, count, timeout);
}

namespace {

class StuckQueue : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_linked_pty(&master, {"ttyUSB0"}));
        struct stat info;
        ASSERT_EQ(stat(ptsname(master), &info), 0);
        portDevice = info.st_rdev;
        refuseWrites = false;
        testing::internal::CaptureStdout();
        int result = RS232_OpenComport(0, 1000000, "8N1");
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(result, 0) << out;
    }
    void TearDown() override {
        stuckQueue = 0;
        refuseWrites = false;
        RS232_CloseComport(0);
        close(master);
    }
    TempDir dir{true};
    int master = -1;
};

// The drain gives up once the queue has not gone down for the bound, and marks the port stalled:
// from then on a drain looks at the queue once, and a write that finds no room returns at once,
// without waiting for it (the Ctrl+C thread's stop byte and every exit depend on that).
TEST_F(StuckQueue, DrainGivesUpMarksThePortStalledAndLaterCallsDoNotWait) {
    stuckQueue = 5;
    queueLooks = 0;
    letGo = false;
    RS232_drain(0);
    EXPECT_FALSE(letGo) << "the drain waited until the test emptied the queue";
    EXPECT_EQ(RS232_PortStalled(0), 1);

    queueLooks = 0;
    RS232_drain(0);
    EXPECT_EQ(queueLooks, 1) << "a drain on a stalled port waited again";

    refuseWrites = true;
    writeWaits = 0;
    RS232_SendByte(0, '0');
    const unsigned char frame[65] = {0x84};
    EXPECT_EQ(RS232_SendBuf(0, frame, sizeof frame), 0);
    EXPECT_EQ(writeWaits, 0) << "a write on a stalled port waited for room";
}

// A queue that goes down, however slowly, is no stall.
TEST_F(StuckQueue, QueueThatGoesDownIsDrained) {
    stuckQueue = 30;
    queueLooks = 0;
    std::atomic<bool> drained{false};
    std::thread taker([&] {
        while (!drained && stuckQueue > 1) {
            usleep(100 * 1000);
            stuckQueue--;
        }
        stuckQueue = 0;
    });
    RS232_drain(0);
    drained = true;
    taker.join();
    EXPECT_EQ(RS232_PortStalled(0), 0);
    EXPECT_FALSE(letGo);
}

}  // namespace
