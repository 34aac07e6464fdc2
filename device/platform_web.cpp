// Browser side of the device library (device_platform.h).
#include <cstdio>

#include "device_platform.h"
#include "rs232_web.h"

// config.ini is not kept in the browser: the page has one port, the one the user picked, so
// every run looks for the device there as on a first run.
FILE* device_platform_open_config(const char*, bool* present) {
    *present = false;
    return nullptr;
}

bool device_platform_replace_file(const char*, const char*) {
    return false;
}

// The page ends a key wait with end of input when Cancel is clicked during it.
void device_platform_after_key_wait(int first) {
    if (first == EOF) {
        RS232_web_cancel_point();
    }
}
