// Serial port driver: a table of RS232_PORTNR ports addressed by a port index, one handle slot per
// index, and free functions over that process-wide table. Only RS232_OpenComport prints (one line
// on standard output per reason a port cannot be opened); every other function reports through its
// result alone. Index i is the port the user knows as number i + 1.
#ifndef WS_SERIAL_RS232_H
#define WS_SERIAL_RS232_H

#include <cstddef>

#define RS232_PORTNR 30

// Longest settings text, "baud=1700000 data=8 parity=n stop=1 dtr=on rts=on", plus its NUL.
#define RS232_MODE_STR_SIZE 50

// Opens index at baudrate with a three-character mode ("8N1"). Returns 0 when the port is open and
// configured, 1 otherwise after printing one message. Only the first failing check speaks. An index
// that is already open is opened again, which fails because the first opening holds the device
// exclusively; the slot is then not open and the first opening stays in force.
int RS232_OpenComport(int comport_number, int baudrate, const char* mode);

// One read that never waits: stores up to size bytes of what has already arrived and returns how
// many (0 when nothing has arrived, when the read failed, or when the slot is not open).
int RS232_PollComport(int comport_number, unsigned char* buf, int size);

// How long a write or a drain waits for a device that takes no byte before it gives up and marks
// the port stalled (RS232_PortStalled): a USB reader whose endpoint stalls, or whose adapter's
// buffer is full, would otherwise keep the caller waiting for ever.
#define RS232_STALL_MS 2000

// One write of one byte, given up as RS232_SendBuf gives up. Always returns 0; a byte not taken
// shows in RS232_PortStalled.
int RS232_SendByte(int comport_number, unsigned char byte);

// One write of size bytes. Returns the count written, or -1 when the write failed or the slot is
// not open. Returns once the platform has taken the bytes (RS232_drain waits for the line), or
// with fewer than size once RS232_STALL_MS have passed without the device taking a byte: the port
// is then marked stalled. On a port marked stalled it waits no more: the POSIX back end takes what
// goes at once, the Windows one (whose every write can only wait out the bound) sends nothing.
// On Windows every write that fails marks the port stalled too.
int RS232_SendBuf(int comport_number, const unsigned char* buf, int size);

// Closes the port; the slot becomes not open. No effect on a slot that is not open.
void RS232_CloseComport(int comport_number);

// Sends the bytes of a NUL-terminated text, each with its own RS232_SendByte.
void RS232_cputs(int comport_number, const char* text);

// Modem-status inputs: 1 or 0; 0 when the status cannot be read.
int RS232_IsDCDEnabled(int comport_number);
int RS232_IsCTSEnabled(int comport_number);
int RS232_IsDSREnabled(int comport_number);

void RS232_enableDTR(int comport_number);
void RS232_disableDTR(int comport_number);
void RS232_enableRTS(int comport_number);
void RS232_disableRTS(int comport_number);

// Discards received bytes not yet read (RX), written bytes not yet transmitted (TX), or both.
void RS232_flushRX(int comport_number);
void RS232_flushTX(int comport_number);
void RS232_flushRXTX(int comport_number);

// Returns once every byte written so far has been transmitted, or once RS232_STALL_MS have passed
// without the output queue going down: the port is then marked stalled. On a port marked stalled
// it looks at the queue once and waits no more.
void RS232_drain(int comport_number);

// Port index of a device name (the name without the table's root, e.g. "COM1" on Windows,
// "ttyUSB0" on Linux), comparing the first 16 characters exactly; -1 when no entry matches.
int RS232_GetPortnr(const char* devname);

// --- Additions of this driver ---------------------------------------------------------------

// 1 once a read on the open port has found the device gone (read error, hang-up: the reader was
// unplugged), or on POSIX a write failed with an error other than a full queue, 0 otherwise.
// RS232_PollComport still returns 0 for such a read, so that callers that only count bytes are
// unchanged; a caller that must not wait forever asks this. Cleared by a successful
// RS232_OpenComport of the index.
int RS232_PortFailed(int comport_number);

// 1 once a write or drain on the open port gave up on a device that took no byte for
// RS232_STALL_MS, 0 otherwise. Stays set, so that every later write and drain, the Ctrl+C thread's
// included, is tried without waiting again. Cleared by a successful RS232_OpenComport of the
// index.
int RS232_PortStalled(int comport_number);

// Why the last RS232_OpenComport of an index did not get the device (captured at the failing OS
// call): RS232_OPEN_NONE after a successful open and before any; MISSING when the device does not
// exist; PERMISSION when the OS refused access to the device node (EACCES, EPERM); BUSY when
// another program holds it (the lock, TIOCEXCL's EBUSY; on Windows access denied or a sharing
// violation); OTHER for every other failure, those of the line settings included. A call whose
// arguments fail the checks leaves it as it was. The open still prints only its own line; the
// caller decides what to tell the user.
enum RS232_OpenFailure {
    RS232_OPEN_NONE,
    RS232_OPEN_MISSING,
    RS232_OPEN_PERMISSION,
    RS232_OPEN_BUSY,
    RS232_OPEN_OTHER
};
int RS232_OpenError(int comport_number);

// The device path of an index as the platform opens it ("\\.\COM1", "/dev/ttyUSB0"); NULL for an
// index outside the table.
const char* RS232_DeviceName(int comport_number);

// Bytes beyond the length of the mode text that always hold a message of RS232_BuildSettings (the
// longest fixed message is 33 characters; the mode message carries the whole mode text).
#define RS232_MESSAGE_ROOM 64

// The checks and the settings text of RS232_OpenComport, without touching any device: returns 0
// and writes the settings text into settings (RS232_MODE_STR_SIZE bytes), or returns 1 and writes
// the exact message the open prints into message, cut to message_size like snprintf; the length
// of mode plus RS232_MESSAGE_ROOM always holds it whole. Pure; unit-tested.
int RS232_BuildSettings(int comport_number, int baudrate, const char* mode, char* settings,
                        char* message, std::size_t message_size);

#endif
