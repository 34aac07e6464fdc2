// The millisecond pause. The operating system's sleeps end late: on Linux a 1 ms nanosleep comes
// back some 75 us after its time (50 us of default timer slack, then the wake-up), and now and then
// milliseconds late; on Windows Sleep waits for the next tick of a 1-15.6 ms clock. So the pause
// sleeps only until a margin before its deadline and reads the clock for the rest.
#include <cstdint>

#ifdef _WIN32
#include <windows.h>
// After windows.h, whose types it uses.
#include <mmsystem.h>
#else
#include <errno.h>
#include <sched.h>
#include <time.h>
#endif

#include "setup.h"

namespace {

#ifdef _WIN32

// How long before the deadline the sleep must end. At a 1 ms timer period Sleep wakes on a tick
// after its time, up to about 2 ms late. A high-resolution waitable timer would need less, but
// under wine its waits go through the wine server and came back up to 2.7 ms late (p99 2.1 ms
// for 5 ms pauses), where Sleep was 73-93 us late in the median and 165 us at worst.
constexpr int64_t kSleepMarginUs = 2000;

int64_t counter_now() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

int64_t counter_frequency() {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
}

// Sleeps in whole milliseconds until less than one is left before the margin; again after a
// wake-up on an early tick.
void coarse_sleep_until(int64_t deadline, int64_t frequency) {
    auto left_us = [&] {
        return (deadline - counter_now()) * 1000000 / frequency - kSleepMarginUs;
    };
    int64_t us = left_us();
    if (us < 1000) {
        return;
    }
    // Without it Sleep counts in ticks of the default 15.6 ms clock. Counted: the Ctrl+C thread
    // may raise and drop it at the same time.
    timeBeginPeriod(1);
    for (; us >= 1000; us = left_us()) {
        Sleep(static_cast<DWORD>(us / 1000));
    }
    timeEndPeriod(1);
}

#else

constexpr int64_t kNsPerSecond = 1000000000;

// A pause no longer than this never sleeps. An absolute 1 ms sleep came back 69 us late in the
// median and 98 us in the 99th percentile on a shared 15-CPU KVM guest, but one wake-up in some
// tens came 2-7 ms late (a halted virtual CPU waits for its host to run it again): a LUMA
// restore, which pauses 264 times, met 12-17 of them and ended 7 % above the wire's limit. So the
// 1 ms pauses after commands and the 5 ms ones between LED commands spin through. The spin yields
// on every turn: a pause mostly follows a write, and without the yield a start-up query's reply
// now and then came in a poll (10 ms) late, as though the bytes had waited behind the spin for
// this CPU; on an idle CPU the yield returns at once.
constexpr int64_t kSpinOnlyNs = 6000000;

// How long before the deadline a longer pause (10 ms between query polls, 200 and 500 ms in the
// start-up) stops sleeping: the sleep's usual lateness. A rare late wake-up costs those pauses
// less than spinning through them would cost in CPU (the 30-port scan polls 800 times).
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

#endif

}  // namespace

void delay_ms(uint16_t ms) {
#ifdef _WIN32
    const int64_t frequency = counter_frequency();
    // Rounded up: the pause is never shorter than asked.
    const int64_t deadline = counter_now() + (static_cast<int64_t>(ms) * frequency + 999) / 1000;
    coarse_sleep_until(deadline, frequency);
    while (counter_now() < deadline) {
        YieldProcessor();
    }
#else
    const int64_t pause_ns = static_cast<int64_t>(ms) * 1000000;
    const timespec deadline = plus_ns(clock_now(), pause_ns);
    if (pause_ns > kSpinOnlyNs) {
        sleep_until(plus_ns(deadline, -kSpinNs));
    }
    while (before(clock_now(), deadline)) {
        sched_yield();
    }
#endif
}
