// The host's line settings as the emulated UART sees them, read through the pty master.
#ifndef TBSIM_HOST_LINE_H
#define TBSIM_HOST_LINE_H

#include <cstdint>

namespace tbsim {

struct HostLine {
    bool ok = false;           // the settings could be read
    uint32_t speed = 0;        // c_ospeed of the slave's termios2
    bool framing_8n1 = false;  // CS8, no parity, one stop bit: the bits line up with the device's
    bool raw_8n1 = false;      // framing_8n1, no RTS/CTS and no line discipline touching the bytes
};

// Reads the slave's termios2 through the master (TCGETS2 on the master reports the slave's
// settings, custom BOTHER speeds included).
HostLine read_host_line(int master_fd);

}  // namespace tbsim

#endif
