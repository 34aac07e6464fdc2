/*
 * Spells out the event list a device flow should leave on the scripted driver and compares it with
 * the recorded one. The larger steps are built from smaller ones, down to write, drain and pause,
 * which append to events_ in call order. A test therefore calls the steps in the order the device
 * should see them, then hands events() to same_events together with the driver's joined events.
 */
#include "expected_events.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "setup.h"

namespace expected_events {

void Flow::write(const Bytes& bytes) {
    if (!bytes.empty()) {
        events_.push_back({fake::EventKind::Write, port_, 0, bytes});
    }
}

void Flow::drain() {
    events_.push_back({fake::EventKind::Drain, port_, 0, {}});
}

void Flow::pause(int ms) {
    events_.push_back({fake::EventKind::Pause, -1, ms, {}});
}

void Flow::open(int baud) {
    events_.push_back({fake::EventKind::Open, port_, baud, {}});
}

void Flow::open_fails(int baud) {
    events_.push_back({fake::EventKind::OpenFailed, port_, baud, {}});
}

void Flow::close() {
    events_.push_back({fake::EventKind::Close, port_, 0, {}});
}

void Flow::purge() {
    events_.push_back({fake::EventKind::Purge, port_, 0, {}});
}

void Flow::bare(uint8_t command) {
    // For command 0 the byte list is empty and write adds no event, so just the drain and the 1 ms
    // pause remain.
    write(command == 0 ? Bytes{} : Bytes{command});
    drain();
    pause(1);
}

void Flow::bare_not_taken() {
    drain();
    pause(1);
}

void Flow::hex(uint8_t command, uint32_t number) {
    char digits[16];
    // The number 0x1f after 'L' gives the bytes 'L', '1', 'f', 0x00, and zero gives the single
    // digit '0'. A 32-bit value needs at most eight digits, so the buffer has room to spare.
    std::snprintf(digits, sizeof digits, "%x", static_cast<unsigned>(number));
    Bytes bytes{command};
    bytes.insert(bytes.end(), digits, digits + std::string(digits).size());
    bytes.push_back(0x00);
    write(bytes);
    drain();
    pause(1);
}

void Flow::query(uint8_t command, int empty_polls) {
    bare(command);
    // With empty_polls at 30 the loop stops after 25 pauses, 250 ms in all.
    for (int i = 0; i < std::min(empty_polls, 25); i++) {
        pause(10);
    }
}

void Flow::wake_up() {
    bare('!');
    pause(50);
}

void Flow::speed_switch() {
    bare('>');
    close();
    pause(200);
    open(1700000);
}

void Flow::power_up(int empty_polls) {
    purge();
    query(']', empty_polls);
    bare('/');
    pause(500);
}

void Flow::revision_asked_again(int empty_polls) {
    query('h', empty_polls);
    pause(10);
    purge();
}

void Flow::power_down() {
    bare('.');
    pause(500);
}

void Flow::pre_transfer() {
    bare(0x80);
    pause(200);
}

void Flow::stream_byte(uint8_t byte, bool luma) {
    write({byte});
    drain();
    if (luma) {
        pause(1);
    }
}

void Flow::frame(const Bytes& payload) {
    Bytes bytes{0x84};
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    write(bytes);
    drain();
}

void Flow::led_step(int step) {
    hex('#', LED_GUARD_VALUE);
    pause(5);
    hex('L', led_mask(step));
    pause(5);
    // The mask goes out on every step, the blink part just when led_blink gives a value; that
    // value follows 'B' as a bare command of its own.
    if (led_blink(step) != 0) {
        hex('#', LED_GUARD_VALUE);
        pause(5);
        bare('B');
        bare(static_cast<uint8_t>(led_blink(step)));
        pause(5);
    }
}

}  // namespace expected_events

::testing::AssertionResult same_events(const std::vector<fake::Event>& actual,
                                       const std::vector<fake::Event>& expected) {
    // Stops at the first difference or at the end of the shorter list: if 3 events match the start
    // of 5, first is 3 and the lists still count as different.
    size_t first = 0;
    while (first < actual.size() && first < expected.size() && actual[first] == expected[first]) {
        first++;
    }
    if (first == actual.size() && first == expected.size()) {
        return ::testing::AssertionSuccess();
    }
    std::ostringstream why;
    why << actual.size() << " events where " << expected.size() << " were expected; event " << first
        << " is the first that differs.\n";
    auto show = [&](const char* title, const std::vector<fake::Event>& list) {
        why << title << ":\n";
        // Shows up to four events on either side of the difference, so 10 gives 6 to 14. The test
        // for 4 keeps the unsigned subtraction from wrapping round.
        size_t from = first >= 4 ? first - 4 : 0;
        for (size_t i = from; i < list.size() && i < first + 5; i++) {
            why << (i == first ? " -> " : "    ") << i << ": " << fake::describe(list[i]) << "\n";
        }
    };
    show("seen", actual);
    show("expected", expected);
    return ::testing::AssertionFailure() << why.str();
}
