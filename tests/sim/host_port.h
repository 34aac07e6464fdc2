// The host side of the tests: a serial port opened on the emulator's slave, as a tool would.
#ifndef TBSIM_TESTS_HOST_PORT_H
#define TBSIM_TESTS_HOST_PORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "expected.h"
#include "tarsellbox.h"

namespace simtest {

using Bytes = ::Bytes;

enum class LineKind { Raw8N1, Cooked, Raw8O1, Raw8N2, RawRtsCts };

// termios2 with BOTHER on fd (host_port_termios2.cpp); false when the ioctl fails.
bool set_line(int fd, uint32_t speed, LineKind kind);

class HostPort {
   public:
    explicit HostPort(const std::string& path);  // non-blocking, O_NOCTTY, O_CLOEXEC
    ~HostPort();
    HostPort(const HostPort&) = delete;
    HostPort& operator=(const HostPort&) = delete;

    int fd() const {
        return fd_;
    }
    bool set(uint32_t speed, LineKind kind = LineKind::Raw8N1);
    void send(const Bytes& bytes);
    void send(const std::string& text);
    // Reads until n bytes came, timeout_s passed or the line hung up; returns what came.
    Bytes read_n(size_t n, double timeout_s = 5.0);
    // One read as soon as anything arrives: at most max bytes, empty after timeout_s.
    Bytes read_some(size_t max, double timeout_s = 5.0);
    // Everything that arrives within seconds.
    Bytes read_for(double seconds);
    void close();

   private:
    int fd_;
};

// The emulator and a host attached to it, raw 8N1 at the emulator's start-up speed.
struct HostRig {
    explicit HostRig(const tbsim::Options& o = {}, bool configure_host = true);
    tbsim::TarsellBox box;
    HostPort host;
};

Bytes hex_command(char command, const std::string& digits);  // command, digits, 0x00
Bytes frame(const Bytes& payload);                           // 0x84 and the payload
Bytes slice(const Bytes& b, size_t from, size_t n);
Bytes read_file(const std::string& path);  // the whole file; empty when it cannot be read
void write_file(const std::string& path, const Bytes& content);
// Whole streamed read of chunks from addr, ended with '0'; returns the bytes as they came.
Bytes stream(HostRig& rig, uint32_t addr, size_t chunks);
// Cartridge power-on, reading back the board's status byte.
void power_on(HostRig& rig);

}  // namespace simtest

#endif
