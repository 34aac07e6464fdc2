// Key wait and the console progress bar.
#include <cstdio>

#ifdef _WIN32
#include <io.h>
#endif

#include "setup.h"

int read_one_letter() {
    std::fflush(stdout);
    int first = std::getchar();
    int next;
    do {
        next = std::getchar();
    } while (next != '\n' && next != EOF);
#ifdef _WIN32
    // Ctrl+C on a Windows console also ends a pending console read, as end of input, while the
    // control handler is only being started on a thread of its own. Give it the time to claim
    // the exit, or the caller's own exit would cut its stop and power-off commands short.
    if (first == EOF && _isatty(_fileno(stdin))) {
        delay_ms(300);
    }
#endif
    return first;
}

void print_progress_percent(uint32_t done, uint32_t step) {
    if (done == 0 || step == 0 || done % step != 0) {
        return;
    }
    std::printf("#");
    std::fflush(stdout);
}
