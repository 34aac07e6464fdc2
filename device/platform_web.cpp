// Browser side of the device library (device_platform.h).
#include <cstdio>

#include "device_platform.h"
#include "rs232_web.h"

namespace {

// The port the user picked on the page is what config.ini names elsewhere: port 1, the only one.
// A board switched to 1 700 000 baud by an earlier run stays there until it is unplugged, and
// only the saved port is tried at that speed too (a scan tries 1 000 000 alone).
const char chosenPort[] = "1\n1000000\n";

}  // namespace

// Nothing is kept in the browser: every run reads the page's choice.
FILE* device_platform_open_config(const char*, bool* present) {
    *present = true;
    return fmemopen(const_cast<char*>(chosenPort), sizeof chosenPort - 1, "r");
}

bool device_platform_replace_file(const char*, const char*) {
    return false;
}

// A scan would open the chosen port again, and would print its failure again: the port is tried
// once, at the first speed and, when it opens but stays mute, at the high speed.
int device_platform_scanned_ports() {
    return 0;
}

// The page ends a key wait with end of input when Cancel is clicked during it.
void device_platform_after_key_wait(int first) {
    if (first == EOF) {
        RS232_web_cancel_point();
    }
}
