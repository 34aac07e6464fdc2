// Linux line set-up through termios2, the only way to reach rates without a Bxxx constant
// (1 700 000 baud). Kept apart because <asm/termbits.h> cannot share a file with <termios.h>.
#ifndef WS_SERIAL_RS232_LINUX_TERMIOS2_H
#define WS_SERIAL_RS232_LINUX_TERMIOS2_H

// Raw line at baud (BOTHER) with data bits 5-8, parity 'n', 'e' or 'o', 1 or 2 stop bits, no flow
// control, reads returning at once (VMIN = VTIME = 0). Returns 0, or the errno of the failing call.
int rs232_linux_set_line(int fd, int baud, int data_bits, char parity, int stop_bits);

#endif
