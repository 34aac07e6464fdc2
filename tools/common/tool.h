// What both tools run around their own transfer: the Ctrl+C handler, the banner, the start-up
// sequence that finds and prepares the TarsellBox, and the exit path.
#ifndef WS_TOOLS_TOOL_H
#define WS_TOOLS_TOOL_H

// Installs the Ctrl+C handling, sets standard output to go out line by line, and prints the banner
// line with an underline of as many "#". Must run first in main, before any other thread exists.
void tool_begin(const char* banner_line);

// Start-up: config.ini, discovery, identification, speed switch, power, the commands before a
// transfer. Returns 0 with the device ready; 1 after the no-device message and its key wait,
// after "The device was disconnected." and its key wait when the port cannot be reopened at the
// high speed, or after "The device stopped responding." and its key wait when the device took no
// byte of a command for RS232_STALL_MS.
int tool_start_up();

// Ends the process with status through exit(), so buffered output is written; on a port found
// stalled the output the device never took is dropped first, as the close at exit would wait
// for it. If Ctrl+C is being handled at that moment the handler's exit wins and this never
// returns either way.
[[noreturn]] void tool_exit(int status);

// When all SAVE_SIZE bytes of image hold one value, prints the warning that the cartridge may be
// missing, badly seated or unpowered, or its save blank, and returns true; else prints nothing.
bool warn_if_blank_read(const unsigned char* image);

// Ctrl+C: once the main flow's write under way is whole, tool_stop_device, then exit 0; no text,
// no key wait.
[[noreturn]] void sigintHandler(int signal_number);

// What Ctrl+C does to the device: stop command, purge input, and on codes 5-89 the power-off
// command with its 500 ms. Prints nothing and takes no lock beyond the link's own. The stop byte
// and power-off are given up like every write of the link (RS232_STALL_MS, and no wait at all on
// a port already found stalled), so a device that takes no byte cannot keep the tool running;
// what it never took is then dropped, so that the port's close at exit does not wait for it.
void tool_stop_device();

#endif
