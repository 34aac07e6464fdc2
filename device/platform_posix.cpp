// POSIX side of the device library (device_platform.h).
#include <cstdint>
#include <cstdio>

#include "device_platform.h"
#include "regular_file_posix.h"
#include "rs232.h"

FILE* device_platform_open_config(const char* name, bool* present) {
    FILE* file = nullptr;
    uint64_t size = 0;
    int error = 0;
    int result = open_regular_file(name, "r", &file, &size, &error);
    *present = result != REGULAR_FILE_OPEN && result != REGULAR_FILE_UNOPENED;
    return result == REGULAR_FILE_OPEN ? file : nullptr;
}

// POSIX rename() replaces an existing target in one step, but only within one file system: across
// two it fails, and false comes back with both files untouched.
bool device_platform_replace_file(const char* from, const char* to) {
    return std::rename(from, to) == 0;
}

// An exclusive bound: com_test_port tries the indexes 0 to RS232_PORTNR - 1.
int device_platform_scanned_ports() {
    return RS232_PORTNR;
}

void device_platform_after_key_wait(int) {}
