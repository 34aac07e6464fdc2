// POSIX back end (Linux, macOS): the device table and the terminal-device calls. The slot table
// holds the descriptors (rs232_common.cpp).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "rs232.h"
#include "rs232_platform.h"

#if defined(__linux__)
#include <linux/serial.h>

#include "rs232_linux_termios2.h"
#elif defined(__APPLE__)
#include "rs232_callout.h"
#if __has_include(<IOKit/serial/ioss.h>)
#include <IOKit/serial/ioss.h>
#else
// A cross toolchain's macOS headers have no IOKit. The request is an ioctl of the terminal
// driver that takes a speed_t; no framework is needed to make it.
#define IOSSIOSPEED _IOW('T', 2, speed_t)
#endif
#endif

#ifndef RS232_DEVICE_ROOT
#define RS232_DEVICE_ROOT "/dev/"
#endif

namespace {

struct DeviceTable {
    char names[RS232_PORTNR][64];
};

DeviceTable make_table() {
    DeviceTable table{};
#if defined(__APPLE__)
    std::vector<std::string> found = rs232_callout_devices(RS232_DEVICE_ROOT);
    for (size_t i = 0; i < found.size(); i++) {
        std::snprintf(table.names[i], sizeof table.names[i], "%s", found[i].c_str());
    }
#else
    static const char* const families[] = {"ttyUSB", "ttyACM", "ttyS"};
    for (int i = 0; i < RS232_PORTNR; i++) {
        std::snprintf(table.names[i], sizeof table.names[i], "%s%s%d", RS232_DEVICE_ROOT,
                      families[i / 10], i % 10);
    }
#endif
    return table;
}

const DeviceTable& table() {
    static const DeviceTable comports = make_table();
    return comports;
}

// Pseudo-terminals and some USB bridges have no modem lines: their ioctls fail with ENOTTY or
// EINVAL, which is no reason to refuse the port.
bool modem_ioctl(int fd, unsigned long request, int bits) {
    if (ioctl(fd, request, &bits) == 0) {
        return true;
    }
    return errno == ENOTTY || errno == EINVAL;
}

#if defined(__linux__)
// A USB serial adapter of the FTDI kind holds a reply shorter than its packet until its latency
// timer runs out, 16 ms by default: every acknowledgement and every chunk's last bytes wait that
// long, and a transfer takes four times as long. Linux's ftdi_sio programs the timer to 1 ms while
// the port's ASYNC_LOW_LATENCY flag is set, and lets any user who may open the port set that flag
// (setserial's low_latency). The driver keeps it until the adapter is unplugged, so it is left set
// at close. Best effort: a pseudo-terminal has no serial_struct (ENOTTY, also what a driver's
// ENOIOCTLCMD becomes), some drivers refuse the request (EINVAL) or the change (EPERM), and a port
// that would open without the flag opens as before, whatever the failure.
void request_low_latency(int fd) {
    struct serial_struct serial;
    std::memset(&serial, 0, sizeof serial);
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0 || (serial.flags & ASYNC_LOW_LATENCY) != 0) {
        return;
    }
    serial.flags |= ASYNC_LOW_LATENCY;
    ioctl(fd, TIOCSSERIAL, &serial);
}
#endif

int set_line(int fd, int baud, int data_bits, char parity, int stop_bits) {
#if defined(__linux__)
    return rs232_linux_set_line(fd, baud, data_bits, parity, stop_bits);
#else
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        return errno;
    }
    cfmakeraw(&tio);
    static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    tio.c_cflag |= sizes[data_bits - 5] | CREAD | CLOCAL;
    if (parity != 'n') {
        tio.c_cflag |= PARENB | (parity == 'o' ? PARODD : 0);
    }
    if (stop_bits == 2) {
        tio.c_cflag |= CSTOPB;
    }
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
#if defined(__APPLE__)
    // The Bxxx constants stop at 230400; IOSSIOSPEED sets any rate after the rest of the line.
    cfsetspeed(&tio, B9600);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        return errno;
    }
    speed_t speed = static_cast<speed_t>(baud);
    if (ioctl(fd, IOSSIOSPEED, &speed) != 0) {
        return errno;
    }
    return 0;
#else
#error "no way to set 1 000 000 baud on this system (serial/CMakeLists.txt refuses it)"
#endif
#endif
}

// What a failed open(2) of a port tells the user. ENXIO and ENODEV: a node whose hardware is
// gone (an unplugged adapter's ttyUSB that udev has not yet removed); EBUSY: TIOCEXCL held by
// another program.
int open_failure_of(int error) {
    switch (error) {
        case ENOENT:
        case ENXIO:
        case ENODEV:
            return RS232_OPEN_MISSING;
        case EACCES:
        case EPERM:
            return RS232_OPEN_PERMISSION;
        case EBUSY:
            return RS232_OPEN_BUSY;
        default:
            return RS232_OPEN_OTHER;
    }
}

int slot_fd(int comport_number) {
    return static_cast<int>(rs232_slot(comport_number));
}

rs232_handle open_failure(int fd, const char* message, const char** failure) {
    close(fd);
    *failure = message;
    return RS232_NO_HANDLE;
}

}  // namespace

const char* rs232_platform_root() {
    return RS232_DEVICE_ROOT;
}

const char* rs232_platform_device(int index) {
    return table().names[index];
}

rs232_handle rs232_platform_open(int index, const rs232_line* settings, const char** failure) {
    const char* path = table().names[index];
    // O_NONBLOCK so that the open itself cannot hang on a port waiting for carrier detect.
    int fd = path[0] ? open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) : -1;
    int reason = path[0] ? open_failure_of(errno) : RS232_OPEN_MISSING;
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Held by another program, or by an earlier opening in this process: TIOCEXCL does not
        // stop root, the lock does.
        reason = errno == EWOULDBLOCK ? RS232_OPEN_BUSY : RS232_OPEN_OTHER;
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        rs232_note_open_error(index, reason);
        *failure = "unable to open comport\n";
        return RS232_NO_HANDLE;
    }
    ioctl(fd, TIOCEXCL);
    int line =
        set_line(fd, settings->baud, settings->dataBits, settings->parity, settings->stopBits);
    if (line == 0 && !modem_ioctl(fd, TIOCMBIS, TIOCM_DTR | TIOCM_RTS)) {
        line = errno;
    }
    if (line != 0) {
        return open_failure(fd, "unable to set comport cfg settings\n", failure);
    }
#if defined(__linux__)
    request_low_latency(fd);
#endif
    // The descriptor stays non-blocking: reads return at once, and a write to a device that takes
    // no byte returns EAGAIN instead of waiting for ever (bounded_write).
    return fd;
}

void rs232_platform_close(rs232_handle handle) {
    close(static_cast<int>(handle));
}

int RS232_PollComport(int comport_number, unsigned char* buf, int size) {
    int fd = slot_fd(comport_number);
    if (fd < 0 || size <= 0) {
        return 0;
    }
    struct pollfd pfd = {fd, POLLIN, 0};
    int ready = poll(&pfd, 1, 0);
    if (ready < 0) {
        if (errno != EINTR) {
            rs232_mark_failed(comport_number);
        }
        return 0;
    }
    if (ready == 0) {
        return 0;
    }
    if (pfd.revents & POLLIN) {
        ssize_t n = read(fd, buf, static_cast<size_t>(size));
        if (n > 0) {
            return static_cast<int>(n);
        }
        // A read of 0 after POLLIN is either input discarded meanwhile by a flush or the end of
        // the line; only the hang-up flags tell the two apart.
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            rs232_mark_failed(comport_number);
        }
    }
    if (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) {
        rs232_mark_failed(comport_number);
    }
    return 0;
}

namespace {

using StallClock = std::chrono::steady_clock;

// Milliseconds left of the stall bound since the device last took a byte; 0 once it is over, and
// at once on a port already marked stalled (the Ctrl+C thread's write then ends together with the
// main flow's that found the stall).
int stall_ms_left(int comport_number, StallClock::time_point progress) {
    if (RS232_PortStalled(comport_number)) {
        return 0;
    }
    auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(StallClock::now() - progress);
    return waited.count() >= RS232_STALL_MS ? 0 : RS232_STALL_MS - static_cast<int>(waited.count());
}

// Writes until every byte is taken, the write fails (-1 when nothing was taken), or the device
// has taken no byte for RS232_STALL_MS (the count taken, the port marked stalled).
int bounded_write(int comport_number, int fd, const unsigned char* buf, int size) {
    int sent = 0;
    auto progress = StallClock::now();
    while (sent < size) {
        ssize_t n = write(fd, buf + sent, static_cast<size_t>(size - sent));
        if (n > 0) {
            sent += static_cast<int>(n);
            progress = StallClock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // An unplugged reader (or a pseudo-terminal whose other end closed) fails the write
        // with EIO: the port is gone, as a read would find.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            rs232_mark_failed(comport_number);
            return sent > 0 ? sent : -1;
        }
        int left = stall_ms_left(comport_number, progress);
        if (left == 0) {
            rs232_mark_stalled(comport_number);
            break;
        }
        // Short slices, so that a stall found by the other thread's write ends this one too.
        struct pollfd pfd = {fd, POLLOUT, 0};
        poll(&pfd, 1, std::min(left, 20));
    }
    return sent;
}

}  // namespace

int RS232_SendByte(int comport_number, unsigned char byte) {
    int fd = slot_fd(comport_number);
    if (fd >= 0) {
        bounded_write(comport_number, fd, &byte, 1);
    }
    return 0;
}

int RS232_SendBuf(int comport_number, const unsigned char* buf, int size) {
    int fd = slot_fd(comport_number);
    if (fd < 0) {
        return -1;
    }
    return bounded_write(comport_number, fd, buf, size);
}

namespace {

int modem_status(int comport_number, int bit) {
    int fd = slot_fd(comport_number);
    int status = 0;
    if (fd < 0 || ioctl(fd, TIOCMGET, &status) != 0) {
        return 0;
    }
    return (status & bit) ? 1 : 0;
}

void modem_set(int comport_number, unsigned long request, int bit) {
    int fd = slot_fd(comport_number);
    if (fd >= 0) {
        ioctl(fd, request, &bit);
    }
}

void queue_flush(int comport_number, int queue) {
    int fd = slot_fd(comport_number);
    if (fd >= 0) {
        tcflush(fd, queue);
    }
}

}  // namespace

int RS232_IsDCDEnabled(int comport_number) {
    return modem_status(comport_number, TIOCM_CAR);
}

int RS232_IsCTSEnabled(int comport_number) {
    return modem_status(comport_number, TIOCM_CTS);
}

int RS232_IsDSREnabled(int comport_number) {
    return modem_status(comport_number, TIOCM_DSR);
}

void RS232_enableDTR(int comport_number) {
    modem_set(comport_number, TIOCMBIS, TIOCM_DTR);
}

void RS232_disableDTR(int comport_number) {
    modem_set(comport_number, TIOCMBIC, TIOCM_DTR);
}

void RS232_enableRTS(int comport_number) {
    modem_set(comport_number, TIOCMBIS, TIOCM_RTS);
}

void RS232_disableRTS(int comport_number) {
    modem_set(comport_number, TIOCMBIC, TIOCM_RTS);
}

void RS232_flushRX(int comport_number) {
    queue_flush(comport_number, TCIFLUSH);
}

void RS232_flushTX(int comport_number) {
    queue_flush(comport_number, TCOFLUSH);
}

void RS232_drain(int comport_number) {
    int fd = slot_fd(comport_number);
    if (fd < 0) {
        return;
    }
    // tcdrain has no time-out: a reader that stops taking bytes would keep it waiting for ever.
    // The output queue is watched instead, and the wait given up once it has not gone down for
    // RS232_STALL_MS. A pseudo-terminal reports 0 at once (it takes every byte); a port without
    // TIOCOUTQ is left to tcdrain.
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) != 0) {
        if (errno == ENOTTY || errno == EINVAL) {
            while (tcdrain(fd) != 0 && errno == EINTR) {
            }
        }
        return;
    }
    auto progress = StallClock::now();
    while (queued > 0) {
        if (stall_ms_left(comport_number, progress) == 0) {
            rs232_mark_stalled(comport_number);
            return;
        }
        // At 1 000 000 baud a byte takes 10 us: a short nap keeps the drain close to the line.
        struct timespec nap = {0, 50 * 1000};
        nanosleep(&nap, nullptr);
        int before = queued;
        if (ioctl(fd, TIOCOUTQ, &queued) != 0) {
            return;
        }
        if (queued < before) {
            progress = StallClock::now();
        }
    }
}
