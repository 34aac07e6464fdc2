// Between the shared part of the serial driver (rs232_common.cpp) and each OS back end
// (rs232_posix.cpp, rs232_win32.cpp).
#ifndef WS_SERIAL_RS232_PLATFORM_H
#define WS_SERIAL_RS232_PLATFORM_H

#include <cstdint>

#include "rs232.h"

// The OS handle of an open port as the slot table keeps it: a descriptor on POSIX, a HANDLE on
// Windows, stored as an integer. RS232_NO_HANDLE (-1, which is INVALID_HANDLE_VALUE on Windows)
// marks a slot that is not open.
typedef intptr_t rs232_handle;
constexpr rs232_handle RS232_NO_HANDLE = -1;

// --- The slot table, kept by rs232_common.cpp ----------------------------------------------------

// Handle in the slot of index; RS232_NO_HANDLE when it is not open. Only the open validates the
// index, and the other operations are still called with whatever cport_nr holds (a config.ini
// naming port 0 leaves it at -1), so an index outside the table is a slot that is not open.
rs232_handle rs232_slot(int index);

// Records that a read on the open port of index found the device gone (RS232_PortFailed).
void rs232_mark_failed(int index);

// Records that a write or drain on the open port of index gave up (RS232_PortStalled).
void rs232_mark_stalled(int index);

// Records why the open of index failed (RS232_OpenFailure), from the back end's failing call.
void rs232_note_open_error(int index, int failure);

// --- Provided by each back end -------------------------------------------------------------------

// Text put in front of a user's device name by RS232_GetPortnr: the table's root ("\\.\" on
// Windows, the device folder elsewhere).
const char* rs232_platform_root();

// Device path of a valid index (0 to RS232_PORTNR - 1).
const char* rs232_platform_device(int index);

// The line of one open, checked and parsed once by rs232_common.cpp from the baud rate and the
// mode text: the fields for back ends that set the line piece by piece, and the same settings as
// the text of RS232_BuildSettings for those whose system call takes a text.
struct rs232_line {
    int baud;                        // one of the driver's rates
    int dataBits;                    // 5 to 8
    char parity;                     // 'n', 'e' or 'o'
    int stopBits;                    // 1 or 2
    char text[RS232_MODE_STR_SIZE];  // "baud=1000000 data=8 parity=n stop=1 dtr=on rts=on"
};

// Opens the device of a valid index and applies line. Returns the handle; or RS232_NO_HANDLE with
// nothing left open and, in *failure, the line RS232_OpenComport prints ("unable to open
// comport\n", ...), after rs232_note_open_error with the reason.
rs232_handle rs232_platform_open(int index, const rs232_line* line, const char** failure);

// Closes the handle of an open port.
void rs232_platform_close(rs232_handle handle);

#endif
