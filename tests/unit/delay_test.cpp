// The millisecond pause is a minimum: the device gets at least that long after a command, so a
// pause must never end early, whatever the moment, the thread or a signal. The upper bounds only
// catch a hang; how late a pause ends is the benchmark's to measure.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

#include "setup.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto kHang = std::chrono::seconds(10);

// Pauses ms once; returns false (with a failure recorded) if it ended before its time.
bool pause_is_whole(uint16_t ms) {
    const auto t0 = Clock::now();
    delay_ms(ms);
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, milliseconds(ms)) << "a pause of " << ms << " ms";
    EXPECT_LT(took, milliseconds(ms) + kHang) << "a pause of " << ms << " ms";
    return took >= milliseconds(ms);
}

TEST(Delay, NeverEndsBeforeItsTime) {
    for (uint16_t ms : {0, 1, 2, 3, 5, 10, 50, 200, 1000}) {
        pause_is_whole(ms);
    }
}

// Back-to-back 1 ms pauses for more than a second: some deadline falls just past a whole second
// of the clock, where a pause that mishandles the carry would end at once.
TEST(Delay, PausesAcrossASecondOfTheClockStayWhole) {
    const auto t0 = Clock::now();
    int short_ones = 0;
    while (Clock::now() - t0 < milliseconds(1100)) {
        short_ones += pause_is_whole(1) ? 0 : 1;
    }
    EXPECT_EQ(short_ones, 0);
}

// The Ctrl+C thread pauses while the main flow may be pausing too.
TEST(Delay, PausesOnTwoThreadsAtOnceAreEachWhole) {
    std::atomic<int> short_ones{0};
    std::thread other([&] {
        for (int i = 0; i < 40; ++i) {
            short_ones += pause_is_whole(3) ? 0 : 1;
        }
    });
    for (int i = 0; i < 100; ++i) {
        short_ones += pause_is_whole(1) ? 0 : 1;
    }
    other.join();
    EXPECT_EQ(short_ones.load(), 0);
}

#ifndef _WIN32
void ignore_signal(int) {}

// A signal interrupts the sleep inside the pause (the tools block SIGINT, but a debugger's or a
// profiler's signals and SIGWINCH from a resized terminal still arrive).
TEST(Delay, SignalsDoNotCutAPauseShort) {
    struct sigaction handler {};
    struct sigaction previous {};
    handler.sa_handler = ignore_signal;
    sigemptyset(&handler.sa_mask);
    handler.sa_flags = 0;  // no SA_RESTART: the sleep returns EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &handler, &previous), 0);

    const pthread_t sleeper = pthread_self();
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    std::thread interrupter([&] {
        while (!done.load()) {
            pthread_kill(sleeper, SIGUSR1);
            ++sent;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    for (uint16_t ms : {1, 5, 20, 20, 20}) {
        pause_is_whole(ms);
    }
    done = true;
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GT(sent.load(), 10);
}
#endif

}  // namespace
