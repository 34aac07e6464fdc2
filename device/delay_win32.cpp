// The millisecond pause on Windows: Sleep at a 1 ms timer period until a margin before the
// deadline, then a spin on the performance counter (delay_posix.cpp elsewhere). Sleep waits for
// the next tick of a 1-15.6 ms clock, so it alone cannot end a pause on time.
#include <windows.h>
// After windows.h, whose types it uses.
#include <mmsystem.h>

#include <cstdint>

#include "link.h"

namespace {

// How long before the deadline the sleep must end: at a 1 ms timer period Sleep wakes on a tick
// after its time, up to about 2 ms late. A high-resolution waitable timer came back later than
// Sleep under wine, whose server its waits go through (docs/performance.md, "The pauses").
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

}  // namespace

void delay_ms(uint16_t ms) {
    const int64_t frequency = counter_frequency();
    // Rounded up: the pause is never shorter than asked.
    const int64_t deadline = counter_now() + (static_cast<int64_t>(ms) * frequency + 999) / 1000;
    coarse_sleep_until(deadline, frequency);
    while (counter_now() < deadline) {
        YieldProcessor();
    }
}
