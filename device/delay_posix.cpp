// The millisecond pause on POSIX systems (delay_win32.cpp on Windows). The kernel's sleeps end
// late, by the timer slack and the wake-up, and now and then by milliseconds: the pause sleeps
// only until a margin before its deadline, on the monotonic clock, and reads the clock for the
// rest.
#include <errno.h>
#include <sched.h>
#include <time.h>

#include <cstdint>

#include "link.h"

namespace {

constexpr int64_t kNsPerSecond = 1000000000;

// A pause no longer than this never sleeps: on a virtual machine a sleep now and then wakes
// milliseconds late, which the many 1 ms and 5 ms pauses of a LUMA transfer meet often enough to
// slow it by several per cent. The spin yields on every turn, so that the bytes just written are
// not held behind it. Measurements: docs/performance.md, "The pauses".
constexpr int64_t kSpinOnlyNs = 6000000;

// How long before the deadline a longer pause (10 ms between query polls, 200 and 500 ms in the
// start-up) stops sleeping: above the sleep's usual lateness. A rare late wake-up costs those
// pauses less than spinning through them would cost in CPU (the 30-port scan polls 800 times).
constexpr int64_t kSpinNs = 150000;

timespec clock_now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

timespec plus_ns(timespec t, int64_t ns) {
    t.tv_sec += static_cast<time_t>(ns / kNsPerSecond);
    t.tv_nsec += static_cast<long>(ns % kNsPerSecond);
    if (t.tv_nsec >= kNsPerSecond) {
        t.tv_sec += 1;
        t.tv_nsec -= kNsPerSecond;
    } else if (t.tv_nsec < 0) {
        t.tv_sec -= 1;
        t.tv_nsec += kNsPerSecond;
    }
    return t;
}

bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Sleeps until the clock reads about wake, never before it (a signal only restarts the sleep).
void sleep_until(const timespec& wake) {
#ifdef __APPLE__
    // No clock_nanosleep: relative sleeps, each for what is left.
    for (timespec now = clock_now(); before(now, wake); now = clock_now()) {
        const int64_t left =
            (wake.tv_sec - now.tv_sec) * kNsPerSecond + (wake.tv_nsec - now.tv_nsec);
        timespec rest = {static_cast<time_t>(left / kNsPerSecond),
                         static_cast<long>(left % kNsPerSecond)};
        nanosleep(&rest, nullptr);
    }
#else
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
    }
#endif
}

}  // namespace

void delay_ms(uint16_t ms) {
    const int64_t pause_ns = static_cast<int64_t>(ms) * 1000000;
    const timespec deadline = plus_ns(clock_now(), pause_ns);
    if (pause_ns > kSpinOnlyNs) {
        sleep_until(plus_ns(deadline, -kSpinNs));
    }
    while (before(clock_now(), deadline)) {
        sched_yield();
    }
}
