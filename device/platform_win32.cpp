// Windows side of the device library (device_platform.h).
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "device_platform.h"
#include "link.h"
#include "rs232.h"

FILE* device_platform_open_config(const char* name, bool* present) {
    *present = false;
    return std::fopen(name, "r");
}

bool device_platform_replace_file(const char* from, const char* to) {
    // rename() does not replace an existing file on Windows. Deleting the old file first is no
    // way round it: while another program reads the file with delete sharing the deletion only
    // marks it, the rename then fails on the name still taken, and both files are lost.
    // WRITE_THROUGH returns once the move is on the disk.
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

int device_platform_scanned_ports() {
    return RS232_PORTNR;
}

void device_platform_after_key_wait(int first) {
    // Ctrl+C on a Windows console also ends a pending console read, as end of input, while the
    // control handler is only being started on a thread of its own. Give it the time to claim
    // the exit, or the caller's own exit would cut its stop and power-off commands short.
    if (first == EOF && _isatty(_fileno(stdin))) {
        delay_ms(300);
    }
}
