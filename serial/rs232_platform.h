// What the shared part of the serial driver needs from each OS back end.
#ifndef WS_SERIAL_RS232_PLATFORM_H
#define WS_SERIAL_RS232_PLATFORM_H

// Text put in front of a user's device name by RS232_GetPortnr: the table's root ("\\.\" on
// Windows, the device folder elsewhere).
const char* rs232_platform_root();

// Device path of a valid index (0 to RS232_PORTNR - 1).
const char* rs232_platform_device(int index);

#endif
