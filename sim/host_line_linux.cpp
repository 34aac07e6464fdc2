// Alone in its file: <asm/termbits.h> redefines struct termios and clashes with <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "host_line.h"

namespace tbsim {

HostLine read_host_line(int master_fd) {
    HostLine line;
    struct termios2 tio;
    if (master_fd < 0 || ioctl(master_fd, TCGETS2, &tio) != 0) {
        return line;
    }
    line.ok = true;
    line.speed = tio.c_ospeed;
    // The pty driver forces CS8 and clears PARENB on every set, so 7 data bits and even parity
    // cannot be seen here; PARODD survives, and a host asking for odd parity leaves it set.
    line.framing_8n1 =
        (tio.c_cflag & CSIZE) == CS8 && (tio.c_cflag & (PARENB | PARODD | CSTOPB)) == 0;
    // The flags that make n_tty alter, hold back, echo or answer bytes in non-canonical mode, and
    // output post-processing (ONLCR turns every 0x0A of a frame into 0x0D 0x0A).
    const tcflag_t iflags = ISTRIP | IUCLC | IGNCR | ICRNL | INLCR | IXON | IXOFF | PARMRK;
    const tcflag_t lflags = ICANON | ECHO | ISIG;
    const bool untouched =
        (tio.c_iflag & iflags) == 0 && (tio.c_oflag & OPOST) == 0 && (tio.c_lflag & lflags) == 0;
    line.raw_8n1 = line.framing_8n1 && untouched && (tio.c_cflag & CRTSCTS) == 0;
    return line;
}

}  // namespace tbsim
