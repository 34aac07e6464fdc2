// Where the TarsellBox is: config.ini's saved port and speed, read and written, and the discovery
// that tries the saved port and then scans every port.
#ifndef WS_DEVICE_CONFIG_H
#define WS_DEVICE_CONFIG_H

#include <cstdint>

// Loads cport_nr (one-based in the file) and bdrate from config.ini, read as scanf's "%d\n%d"
// reads it, however much white space or how many leading zeros come first: the file is scanned as
// it is read, so its size costs no memory, and the reading stops at the first character that
// cannot belong to the two numbers. Complains on standard error with "Config file not found\n" or
// "Config file is corrupt\n".
void read_config();

// True once read_config has complained that config.ini is corrupt (present, but no two numbers
// could be read from it).
bool config_was_corrupt();

// Stores cport_nr + 1 and bdrate in config.ini. Prints nothing. The old file is replaced only
// by a complete new one.
void write_config();

// read_config's reading, from a text in memory: pure, for the tests and the fuzzer. Returns how
// many numbers it read (0, 1 or 2), each a decimal int with optional sign, separated by any white
// space; a number that overflows an int ends the reading there.
int parse_config_text(const char* text, int32_t* port, int32_t* baud);

// Discovery: saved port at 1 000 000, then 1 700 000, then a scan of every index at 1 000 000.
// Returns 1 with the port open, cport_nr and bdrate set; 0 with no port left open. config.ini is
// written when the scan found the device, or when it was corrupt and the saved port answered.
uint8_t com_test_port();

#endif
