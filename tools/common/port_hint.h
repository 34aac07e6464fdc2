// The line a tool adds after the no-device message when a port failed to open for a reason the
// user can fix: no permission to open the device node, or another program holding the port.
#ifndef WS_TOOLS_PORT_HINT_H
#define WS_TOOLS_PORT_HINT_H

#include <cstddef>

// failure: the port's RS232_OpenError; device: its path (RS232_DeviceName); group: the name of
// the group that owns the device node, "" when unknown. On POSIX a node of root's that its group
// may neither read nor write draws "only root may open it" in place of the group's name. Writes the
// line, line end included, into out (cut like snprintf) and returns 1; returns 0 with out empty for
// the failures that need no word (none, missing, other), and on Windows for PERMISSION, which its
// driver never reports.
int port_hint(int failure, const char* device, const char* group, char* out, std::size_t size);

#endif
