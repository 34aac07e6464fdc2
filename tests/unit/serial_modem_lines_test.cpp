// What the POSIX driver asks of the port on every open beyond the line: DTR and RTS, and on Linux
// the low-latency flag of the port's serial_struct. A pseudo-terminal has neither (their ioctls
// fail with ENOTTY), so the far end cannot see them: this binary is linked with --wrap=ioctl, and
// the wrapper below keeps those requests, and answers the serial_struct ones like a USB serial
// driver would. Many USB serial bridges send nothing until DTR is up, so an open that leaves either
// line down is a reader that never answers; an FTDI adapter without the flag holds every short
// reply 16 ms, which makes each transfer four times as long.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "linked_pty.h"
#include "rs232.h"
#include "temp_dir.h"

namespace {

struct ModemRequest {
    unsigned long request;  // TIOCMBIS, TIOCMBIC or TIOCMSET
    int bits;
};

std::vector<ModemRequest> modemRequests;
int failModemRequestsWith = 0;  // errno the wrapper answers modem-line requests with, 0: none

// The serial_struct of a USB serial port as the wrapper plays it, while portHasSerial is set; else
// the requests reach the pseudo-terminal, which refuses them.
bool portHasSerial = false;
struct serial_struct portSerial;
int failGetSerialWith = 0;                       // errno for TIOCGSERIAL, 0: none
int failSetSerialWith = 0;                       // errno for TIOCSSERIAL, 0: none
std::vector<struct serial_struct> serialWrites;  // what each TIOCSSERIAL was given
std::vector<unsigned long> requestOrder;  // the modem-line and serial_struct requests, in order

}  // namespace

extern "C" int __real_ioctl(int fd, unsigned long request, ...);

extern "C" int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (request == TIOCGSERIAL || request == TIOCSSERIAL) {
        requestOrder.push_back(request);
        if (request == TIOCSSERIAL) {
            serialWrites.push_back(*static_cast<const struct serial_struct*>(argument));
        }
        int error = request == TIOCGSERIAL ? failGetSerialWith : failSetSerialWith;
        if (error != 0) {
            errno = error;
            return -1;
        }
        if (portHasSerial) {
            if (request == TIOCGSERIAL) {
                *static_cast<struct serial_struct*>(argument) = portSerial;
            } else {
                portSerial = serialWrites.back();
            }
            return 0;
        }
    }
    if (request == TIOCMBIS || request == TIOCMBIC || request == TIOCMSET) {
        requestOrder.push_back(request);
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
        ASSERT_NO_FATAL_FAILURE(open_linked_pty(&master, {"ttyUSB0", "ttyACM3"}));
        failModemRequestsWith = 0;
        portHasSerial = false;
        failGetSerialWith = failSetSerialWith = 0;
    }
    void TearDown() override {
        for (int i = 0; i < RS232_PORTNR; i++) {
            RS232_CloseComport(i);
        }
        close(master);
        failModemRequestsWith = 0;
        portHasSerial = false;
        failGetSerialWith = failSetSerialWith = 0;
    }
    // Opens index at baud; the modem-line requests the open made, and what it printed.
    std::vector<ModemRequest> open_port(int index, int baud, int* result, std::string* out) {
        modemRequests.clear();
        serialWrites.clear();
        requestOrder.clear();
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

// A USB serial port's serial_struct as its driver reports it: flags of its own, and a close_delay
// and closing_wait that a user without CAP_SYS_ADMIN may not change (EPERM if they differ).
struct serial_struct usb_serial(int flags) {
    struct serial_struct serial;
    std::memset(&serial, 0, sizeof serial);
    serial.type = PORT_16550A;
    serial.line = 3;
    serial.flags = flags;
    serial.baud_base = 3000000;
    serial.close_delay = 50;
    serial.closing_wait = 3000;
    serial.custom_divisor = 7;
    return serial;
}

std::vector<long> fields(const struct serial_struct& s) {
    return {s.type,
            s.line,
            static_cast<long>(s.port),
            s.irq,
            s.flags,
            s.xmit_fifo_size,
            s.custom_divisor,
            s.baud_base,
            s.close_delay,
            s.io_type,
            s.hub6,
            s.closing_wait,
            s.closing_wait2,
            s.iomem_reg_shift,
            static_cast<long>(s.port_high),
            static_cast<long>(s.iomap_base)};
}

TEST_F(ModemLines, EveryOpenAsksForLowLatencyAfterTheLineKeepingAllElse) {
    const int own_flags = ASYNC_SKIP_TEST | ASYNC_SPD_HI;
    struct Case {
        int index, baud;
    } cases[] = {{0, 1000000}, {0, 1700000}, {13, 1000000}};
    for (const auto& c : cases) {
        portHasSerial = true;
        portSerial = usb_serial(own_flags);
        int result = -1;
        std::string out;
        open_port(c.index, c.baud, &result, &out);
        ASSERT_EQ(result, 0) << c.index << " at " << c.baud << ": " << out;
        ASSERT_EQ(serialWrites.size(), 1u) << c.index << " at " << c.baud;
        struct serial_struct want = usb_serial(own_flags | ASYNC_LOW_LATENCY);
        EXPECT_EQ(fields(serialWrites[0]), fields(want))
            << "only ASYNC_LOW_LATENCY added, every other field as read";
        // The modem lines come with the line settings; the serial_struct after them.
        std::vector<unsigned long> order = requestOrder;
        ASSERT_GE(order.size(), 3u);
        EXPECT_EQ(order[order.size() - 2], static_cast<unsigned long>(TIOCGSERIAL));
        EXPECT_EQ(order.back(), static_cast<unsigned long>(TIOCSSERIAL));
        EXPECT_EQ(order[order.size() - 3], static_cast<unsigned long>(TIOCMBIS));
        RS232_CloseComport(c.index);
    }
}

TEST_F(ModemLines, LowLatencyAlreadySetIsNotWrittenAgain) {
    portHasSerial = true;
    portSerial = usb_serial(ASYNC_LOW_LATENCY | ASYNC_SKIP_TEST);
    for (int baud : {1000000, 1700000}) {
        int result = -1;
        std::string out;
        open_port(0, baud, &result, &out);
        ASSERT_EQ(result, 0) << out;
        EXPECT_EQ(std::count(requestOrder.begin(), requestOrder.end(),
                             static_cast<unsigned long>(TIOCGSERIAL)),
                  1)
            << baud;
        EXPECT_TRUE(serialWrites.empty()) << baud;
        RS232_CloseComport(0);
    }
}

TEST_F(ModemLines, PortsWithoutOrRefusingLowLatencyOpenSilently) {
    struct Case {
        int get_error, set_error;
        const char* what;
    } cases[] = {
        {ENOTTY, 0, "no serial_struct (a pseudo-terminal; ENOIOCTLCMD)"},
        {EINVAL, 0, "a driver without serial_struct"},
        {EIO, 0, "a failing read of it"},
        {0, EPERM, "a driver that refuses the change"},
        {0, EINVAL, "a driver that refuses the flag"},
    };
    for (const auto& c : cases) {
        portHasSerial = true;
        portSerial = usb_serial(0);
        failGetSerialWith = c.get_error;
        failSetSerialWith = c.set_error;
        int result = -1;
        std::string out;
        open_port(0, 1700000, &result, &out);
        EXPECT_EQ(result, 0) << c.what;
        EXPECT_EQ(out, "") << c.what;
        EXPECT_EQ(serialWrites.size(), c.get_error == 0 ? 1u : 0u) << c.what;
        unsigned char byte = 'x';
        EXPECT_EQ(RS232_SendBuf(0, &byte, 1), 1) << c.what << ": the port is open";
        RS232_CloseComport(0);
    }
}

}  // namespace
