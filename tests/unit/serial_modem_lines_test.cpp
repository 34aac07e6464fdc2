// DTR and RTS as the POSIX driver sets them on every open. A pseudo-terminal has no modem lines
// (their ioctls fail with ENOTTY), so the far end cannot see them: this binary is linked with
// --wrap=ioctl, and the wrapper below keeps the modem-line requests before passing them on. Many
// USB serial bridges send nothing until DTR is up, so an open that leaves either line down is a
// reader that never answers.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "rs232.h"
#include "temp_dir.h"

namespace {

struct ModemRequest {
    unsigned long request;  // TIOCMBIS, TIOCMBIC or TIOCMSET
    int bits;
};

std::vector<ModemRequest> modemRequests;
int failModemRequestsWith = 0;  // errno the wrapper answers modem-line requests with, 0: none

}  // namespace

extern "C" int __real_ioctl(int fd, unsigned long request, ...);

extern "C" int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (request == TIOCMBIS || request == TIOCMBIC || request == TIOCMSET) {
        modemRequests.push_back({request, *static_cast<const int*>(argument)});
        if (failModemRequestsWith != 0) {
            errno = failModemRequestsWith;
            return -1;
        }
    }
    return __real_ioctl(fd, request, argument);
}

namespace {

// The lines after the requests of one open, starting from both down.
int lines_after(const std::vector<ModemRequest>& requests) {
    int lines = 0;
    for (const auto& r : requests) {
        if (r.request == TIOCMBIS) {
            lines |= r.bits;
        } else if (r.request == TIOCMBIC) {
            lines &= ~r.bits;
        } else {
            lines = r.bits;
        }
    }
    return lines;
}

class ModemLines : public ::testing::Test {
   protected:
    void SetUp() override {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        ASSERT_EQ(mkdir("dev", 0755), 0);
        ASSERT_EQ(symlink(ptsname(master), "dev/ttyUSB0"), 0);
        ASSERT_EQ(symlink(ptsname(master), "dev/ttyACM3"), 0);
        failModemRequestsWith = 0;
    }
    void TearDown() override {
        for (int i = 0; i < RS232_PORTNR; i++) {
            RS232_CloseComport(i);
        }
        close(master);
        failModemRequestsWith = 0;
    }
    // Opens index at baud; the modem-line requests the open made, and what it printed.
    std::vector<ModemRequest> open_port(int index, int baud, int* result, std::string* out) {
        modemRequests.clear();
        testing::internal::CaptureStdout();
        *result = RS232_OpenComport(index, baud, "8N1");
        *out = testing::internal::GetCapturedStdout();
        return modemRequests;
    }
    TempDir dir{true};
    int master = -1;
};

TEST_F(ModemLines, EveryOpenRaisesDtrAndRts) {
    // The tools' opens: discovery at 1 000 000 then 1 700 000, the scan, the speed switch's
    // reopening; and another index reaching the same device.
    struct Case {
        int index, baud;
    } cases[] = {{0, 1000000}, {0, 1700000}, {13, 1000000}, {0, 1000000}, {0, 1700000}};
    for (const auto& c : cases) {
        int result = -1;
        std::string out;
        std::vector<ModemRequest> requests = open_port(c.index, c.baud, &result, &out);
        ASSERT_EQ(result, 0) << c.index << " at " << c.baud << ": " << out;
        EXPECT_FALSE(requests.empty()) << c.index << " at " << c.baud;
        EXPECT_EQ(lines_after(requests) & (TIOCM_DTR | TIOCM_RTS), TIOCM_DTR | TIOCM_RTS)
            << c.index << " at " << c.baud;
        RS232_CloseComport(c.index);
    }
}

TEST_F(ModemLines, PortsWithoutModemLinesOpenAndOtherFailuresAreRefused) {
    struct Case {
        int error;
        int result;
        std::string out;
    } cases[] = {
        {ENOTTY, 0, ""},  // a pseudo-terminal
        {EINVAL, 0, ""},  // USB bridges without the lines
        {EIO, 1, "unable to set comport cfg settings\n"},
    };
    for (const auto& c : cases) {
        failModemRequestsWith = c.error;
        int result = -1;
        std::string out;
        open_port(0, 1000000, &result, &out);
        EXPECT_EQ(result, c.result) << c.error;
        EXPECT_EQ(out.substr(0, c.out.size()), c.out) << c.error;
        EXPECT_EQ(out.empty(), c.out.empty()) << c.error;
        unsigned char byte = 'x';
        EXPECT_EQ(RS232_SendBuf(0, &byte, 1), c.result == 0 ? 1 : -1)
            << "the slot is open exactly when the open succeeded";
        RS232_CloseComport(0);
    }
}

}  // namespace
