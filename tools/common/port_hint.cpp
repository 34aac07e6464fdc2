// Why a port would not open, in words: the hint after the no-device message.
#include "port_hint.h"

#include <cstdio>
#include <cstring>

#include "rs232.h"

int port_hint(int failure, const char* device, const char* group, char* out, std::size_t size) {
    if (size > 0) {
        out[0] = '\0';
    }
#ifdef _WIN32
    // "\\.\COM3" is the driver's path; the user knows the port as COM3.
    const char* root = "\\\\.\\";
    if (std::strncmp(device, root, std::strlen(root)) == 0) {
        device += std::strlen(root);
    }
    if (failure == RS232_OPEN_BUSY) {
        std::snprintf(out, size,
                      "%s is in use by another program (access denied): close that program and "
                      "try again.\n",
                      device);
        return 1;
    }
    (void)group;
#else
    if (failure == RS232_OPEN_PERMISSION) {
        if (group[0]) {
            std::snprintf(out, size,
                          "No permission to open %s (group %s): add yourself to that group and "
                          "log in again.\n",
                          device, group);
        } else {
            std::snprintf(out, size,
                          "No permission to open %s: add yourself to the group that owns it and "
                          "log in again.\n",
                          device);
        }
        return 1;
    }
    if (failure == RS232_OPEN_BUSY) {
        std::snprintf(out, size,
                      "%s is in use by another program: close that program and try again.\n",
                      device);
        return 1;
    }
#endif
    return 0;
}
