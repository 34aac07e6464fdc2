// Apart from host_port.cpp: <asm/termbits.h> cannot share a file with <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "host_port.h"

namespace simtest {

bool set_line(int fd, uint32_t speed, LineKind kind) {
    struct termios2 tio;
    if (ioctl(fd, TCGETS2, &tio) != 0) {
        return false;
    }
    // Clears the output and input speed fields along with the framing bits, so nothing of the
    // port's earlier setting survives the OR below.
    tio.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT) | CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    // BOTHER makes the kernel take the rate from c_ispeed and c_ospeed as plain numbers.
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT) | CS8 | CREAD | CLOCAL;
    if (kind == LineKind::Raw8O1) {
        tio.c_cflag |= PARENB | PARODD;
    }
    if (kind == LineKind::Raw8N2) {
        tio.c_cflag |= CSTOPB;
    }
    if (kind == LineKind::RawRtsCts) {
        tio.c_cflag |= CRTSCTS;
    }
    if (kind == LineKind::Cooked) {
        tio.c_iflag = ICRNL | IXON;
        tio.c_oflag = OPOST | ONLCR;
        tio.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
    } else {
        tio.c_iflag = 0;
        tio.c_oflag = 0;
        tio.c_lflag = 0;
    }
    // A raw read then returns at once, possibly with 0 bytes, so callers poll before they read.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    tio.c_ispeed = speed;
    tio.c_ospeed = speed;
    return ioctl(fd, TCSETS2, &tio) == 0;
}

}  // namespace simtest
