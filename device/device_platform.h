// What the device library needs from each operating system: platform_posix.cpp,
// platform_win32.cpp and, in the browser, platform_web.cpp each define every function here (the
// pause has delay_posix.cpp and delay_win32.cpp of its own).
#ifndef WS_DEVICE_DEVICE_PLATFORM_H
#define WS_DEVICE_DEVICE_PLATFORM_H

#include <cstdio>

// Opens config.ini (name) for reading as text; nullptr when it cannot be read, with *present
// telling whether something of that name is there. On POSIX only a regular file is read, and the
// open does not wait (open_regular_file).
FILE* device_platform_open_config(const char* name, bool* present);

// Puts the file from in the place of the file to in one step, replacing it: no moment, and no
// failure, leaves neither. True when done.
bool device_platform_replace_file(const char* from, const char* to);

// How many ports the scan after the saved port tries, from index 0: every port of the driver's
// table, or none in the browser, whose only port is the one the page chose, the saved port itself.
int device_platform_scanned_ports();

// Called by read_one_letter when its read ended at end of input (first is EOF), before it
// returns: lets a Ctrl+C that ended the read claim the exit first (Windows); nothing elsewhere.
void device_platform_after_key_wait(int first);

#endif
