/*
 * Plays the host end of a serial line to the emulator, moving raw bytes under deadlines so that a
 * silent device gives a short result instead of a hang. The builders turn commands and payloads
 * into bytes, HostPort writes them and gathers the replies, and the helpers on HostRig chain both
 * into whole exchanges. Each exchange has to read its full reply, since bytes left in the line
 * would be taken for the start of the next one. Failures are reported through gtest, so this runs
 * inside a test.
 */
#include "host_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace simtest {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait forever".
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

// A failed open is not reported here: fd_ stays -1 and set() then returns false.
HostPort::HostPort(const std::string& path)
    : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK)) {}

HostPort::~HostPort() {
    close();
}

void HostPort::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Lets the destructor run after an explicit close() without closing a descriptor number
        // that has since been reused.
        fd_ = -1;
    }
}

bool HostPort::set(uint32_t speed, LineKind kind) {
    return fd_ >= 0 && set_line(fd_, speed, kind);
}

// A failed ASSERT returns from send only; the calling test goes on.
void HostPort::send(const Bytes& bytes) {
    size_t off = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (off < bytes.size() && Clock::now() < deadline) {
        ssize_t w = ::write(fd_, bytes.data() + off, bytes.size() - off);
        if (w > 0) {
            off += static_cast<size_t>(w);
        } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
            // The line's buffer is full. The short wait brings the loop back to its deadline
            // check.
            pollfd p{fd_, POLLOUT, 0};
            poll(&p, 1, 10);
        } else {
            break;
        }
    }
    ASSERT_EQ(off, bytes.size()) << "host write to the emulator failed";
}

void HostPort::send(const std::string& text) {
    send(Bytes(text.begin(), text.end()));
}

// One deadline covers the whole read, so bytes that trickle in do not extend it.
Bytes HostPort::read_n(size_t n, double timeout_s) {
    Bytes got;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(timeout_s));
    uint8_t buf[4096];
    while (got.size() < n) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, remaining_ms(deadline)) <= 0) {
            break;
        }
        // Asks for no more than is still missing, so bytes of a following reply stay in the line.
        ssize_t r = ::read(fd_, buf, std::min(sizeof buf, n - got.size()));
        if (r > 0) {
            got.insert(got.end(), buf, buf + r);
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
            break;
        }
    }
    return got;
}

Bytes HostPort::read_some(size_t max, double timeout_s) {
    Bytes got;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(timeout_s));
    // Goes round again only when a wake-up brought no data (EAGAIN or EINTR).
    while (got.empty()) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, remaining_ms(deadline)) <= 0) {
            break;
        }
        got.resize(max);
        ssize_t r = ::read(fd_, got.data(), max);
        got.resize(r > 0 ? static_cast<size_t>(r) : 0);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
            break;
        }
    }
    return got;
}

Bytes HostPort::read_for(double seconds) {
    // The count is out of reach, so only the time or a hang-up ends the read; proving silence
    // costs the full wait.
    return read_n(SIZE_MAX, seconds);
}

// box is declared before host, so the slave exists when host opens it, and host closes first.
HostRig::HostRig(const tbsim::Options& o, bool configure_host) : box(o), host(box.slave_path()) {
    if (configure_host) {
        EXPECT_TRUE(host.set(o.initial_speed));
    }
}

// Sized up front: GCC 12 reports a false -Warray-bounds for insert() into a one-byte vector.
Bytes hex_command(char command, const std::string& digits) {
    // The last byte stays 0 as the terminator: 'A' with "10000" gives 7 bytes.
    Bytes b(digits.size() + 2, 0);
    b[0] = static_cast<uint8_t>(command);
    std::copy(digits.begin(), digits.end(), b.begin() + 1);
    return b;
}

Bytes frame(const Bytes& payload) {
    Bytes b(payload.size() + 1, 0x84);
    std::copy(payload.begin(), payload.end(), b.begin() + 1);
    return b;
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& content) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
}

// The caller keeps from + n within b; nothing is checked here.
Bytes slice(const Bytes& b, size_t from, size_t n) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// chunks must be at least 1: with 0 the read is started and no '0' ends it.
Bytes stream(HostRig& rig, uint32_t addr, size_t chunks) {
    char digits[16];
    snprintf(digits, sizeof digits, "%x", addr);
    rig.host.send(hex_command('A', digits));
    rig.host.send(Bytes{0x83});
    Bytes all;
    for (size_t i = 0; i < chunks; ++i) {
        Bytes chunk = rig.host.read_n(64);
        EXPECT_EQ(chunk.size(), 64u) << "chunk " << i;
        all.insert(all.end(), chunk.begin(), chunk.end());
        // The box waits for this answer after a chunk: '1' asks for the next, '0' ends the stream.
        rig.host.send(i + 1 < chunks ? "1" : "0");
    }
    return all;
}

void power_on(HostRig& rig) {
    rig.host.send("/");
    EXPECT_EQ(rig.host.read_n(1), Bytes{0x01});
}

}  // namespace simtest
