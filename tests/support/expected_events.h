// The events (opens, closes, writes, drains, purges and pauses) that the device library's flows
// must give on the scripted driver, written from the device's rules and not from the product's
// code: every bare or hex-argument command is drained and followed by 1 ms; a query waits 10 ms
// after each poll that found nothing; the LUMA board gets 50 ms after its wake-up command, 5 ms
// after each of its LED commands and 1 ms after each continue and stop byte; the speed switch
// waits 200 ms between closing and reopening; cartridge power-on and power-off take 500 ms; the
// 0x80 command is followed by 200 ms; a board-revision query that got no reply is asked once
// more, and that second query is followed by one poll interval (10 ms) and a purge of the input,
// for the duplicate that a first reply which only came late brings; nothing else pauses. Every
// query of the start-up but that second one follows a purge of the input, so that none takes a
// byte that came before it was sent.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "expected.h"
#include "fake_rs232.h"

namespace expected_events {

using Bytes = fake::Bytes;

// Builds the event list of a flow on one port, step by step.
class Flow {
   public:
    explicit Flow(int port) : port_(port) {}
    void on_port(int port) {
        port_ = port;
    }

    // The serial driver's own events.
    void open(int baud);
    void open_fails(int baud);
    void close();
    void purge();

    // A bare command: the byte (nothing for 0x00), drained, 1 ms.
    void bare(uint8_t command);
    // A bare command the device took nothing of (a stalled port): drained, 1 ms, no further
    // pause of the command.
    void bare_not_taken();
    // A hex-argument command: the byte, the number in lower-case hex, 0x00; drained, 1 ms.
    void hex(uint8_t command, uint32_t number);
    // A query answered after empty_polls polls that found nothing (25 or more: no answer at all):
    // the bare command, then 10 ms after each empty poll, at most 25 of them.
    void query(uint8_t command, int empty_polls = 0);

    // The board-dependent commands and the pauses that go with them.
    void wake_up();                              // '!', 50 ms
    void speed_switch();                         // '>', close, 200 ms, open at 1 700 000
    void power_up(int empty_polls = 0);          // purge, power-state query answered 0, '/',
                                                 // 500 ms
    void power_down();                           // '.', 500 ms
    void revision_asked_again(int empty_polls);  // 'h' query, 10 ms, purge
    void pre_transfer();                         // 0x80, 200 ms
    void stream_byte(uint8_t byte, bool luma);   // "1" or "0", drained, 1 ms on LUMA only
    void frame(const Bytes& payload);            // 0x84 and the payload in one write, drained
    void led_step(int step);                     // mask, and the blink on steps 1-27

    const std::vector<fake::Event>& events() const {
        return events_;
    }

   private:
    void write(const Bytes& bytes);
    void drain();
    void pause(int ms);
    int port_;
    std::vector<fake::Event> events_;
};

}  // namespace expected_events

// Compares the scripted driver's events (joined) with a flow's; on a difference, tells the first
// one with the events around it.
::testing::AssertionResult same_events(const std::vector<fake::Event>& actual,
                                       const std::vector<fake::Event>& expected);
