/*
 * Sets a serial descriptor to a raw line at a numeric rate by reading its current settings,
 * rewriting the line fields and writing the whole structure back.
 */
#include "rs232_linux_termios2.h"

#include <asm/termbits.h>
#include <errno.h>
#include <sys/ioctl.h>

int rs232_linux_set_line(int fd, int baud, int data_bits, char parity, int stop_bits) {
    struct termios2 tio;
    if (ioctl(fd, TCGETS2, &tio) != 0) {
        return errno;
    }
    static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    tio.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT) | CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    // data_bits must already be 5 to 8, as it indexes sizes directly: 8 picks sizes[3], CS8.
    // CLOCAL makes the line ignore carrier detect.
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT) | sizes[data_bits - 5] | CREAD | CLOCAL;
    if (parity != 'n') {
        tio.c_cflag |= PARENB | (parity == 'o' ? PARODD : 0);
    }
    if (stop_bits == 2) {
        tio.c_cflag |= CSTOPB;
    }
    // Every byte value must pass unchanged: no break, CR/LF, XON/XOFF or parity-mark handling.
    tio.c_iflag = parity != 'n' ? INPCK : 0;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    tio.c_ispeed = static_cast<speed_t>(baud);
    tio.c_ospeed = static_cast<speed_t>(baud);
    if (ioctl(fd, TCSETS2, &tio) != 0) {
        return errno;
    }
    return 0;
}
