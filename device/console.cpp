// Key wait and the console progress bar.
#include "console.h"

#include <cstdio>

#include "device_platform.h"

int read_one_letter() {
    std::fflush(stdout);
    // Kept as int so EOF stays distinct from byte 0xFF.
    int first = std::getchar();
    int next;
    do {
        next = std::getchar();
    } while (next != '\n' && next != EOF);
    device_platform_after_key_wait(first);
    return first;
}

void print_progress_percent(uint32_t done, uint32_t step) {
    // The zero test on step must precede the modulo, which would divide by zero.
    if (done == 0 || step == 0 || done % step != 0) {
        return;
    }
    std::printf("#");
    // Without a newline, line-buffered output would hold the mark back.
    std::fflush(stdout);
}
