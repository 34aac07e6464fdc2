// The port table of macOS: the call-out devices of the device folder, built from that folder's
// listing so that it can be checked on any POSIX system.
#ifndef WS_SERIAL_RS232_CALLOUT_H
#define WS_SERIAL_RS232_CALLOUT_H

#include <string>
#include <vector>

// The paths folder + name of the call-out devices ("cu.*") in folder, sorted by name, Bluetooth
// serial services left out, at most RS232_PORTNR of them: the first ones of that order. folder
// ends with '/'. Empty when the folder cannot be read.
std::vector<std::string> rs232_callout_devices(const char* folder);

#endif
