// A scripted serial driver for unit tests of the device library: every poll takes the next
// scripted delivery (an empty one is an empty poll), every write is recorded. It also stands in
// for delay_ms, which returns at once: opens, closes, writes, drains, purges and pauses go into
// one ordered list of events, so a test sees each pause where it falls without a clock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "rs232.h"

namespace fake {

using Bytes = std::vector<uint8_t>;

struct Port {
    bool open = false;
    std::deque<Bytes> deliveries;  // front is the next poll's result; empty Bytes = empty poll
    // Bytes already in the driver's input queue: a poll takes them before any delivery, and
    // RS232_flushRX drops them (deliveries stand for bytes still to come and are kept). A close
    // and reopen keeps them, as for a late byte that comes in just after the reopening.
    Bytes received;
    bool failed = false;  // RS232_PortFailed once the deliveries run out
    long polls = 0;
    long empty_polls = 0;
    std::vector<Bytes> writes;  // one entry per platform write
    int drains = 0;
    int rx_flushes = 0;
    int tx_flushes = 0;
    int opens = 0;
    // A device that stops taking bytes: the next stall_writes writes take nothing and the next
    // stall_drains drains give up, as the real driver's do after RS232_STALL_MS; each marks the
    // port stalled (RS232_PortStalled) until it is opened again.
    int stall_writes = 0;
    int stall_drains = 0;
    bool stalled = false;
    // Reads of a stalled port then report it failed too, so that a flow that went on waiting for
    // input after the stall ends (with a result that tells) instead of hanging.
    bool fail_when_stalled = false;
    bool missing = false;  // RS232_OpenComport fails on this index, whatever open_result holds
    int baud = 0;          // speed of the last successful open
};

extern Port ports[RS232_PORTNR];
extern int open_result;  // result of RS232_OpenComport for every index (0 = opens)

enum class EventKind { Open, OpenFailed, Close, Write, Drain, Purge, Pause };

struct Event {
    EventKind kind;
    int port;     // -1 for a pause
    int value;    // the baud rate of an open, the milliseconds of a pause
    Bytes bytes;  // what a write handed to the driver
    bool operator==(const Event& other) const {
        return kind == other.kind && port == other.port && value == other.value &&
               bytes == other.bytes;
    }
};

// Every event since reset(), in order.
extern std::vector<Event> events;

// events with each run of writes to one port joined into one write: a command sent byte by byte
// reads as one entry.
std::vector<Event> joined_events();

// One event as a line of text, e.g. "open 7 1000000", "write 7 \"A10000\\x00\"", "pause 200".
std::string describe(const Event& event);

// Called after each recorded write: lets a test answer like a device (e.g. queue a query reply).
extern std::function<void(int port, const Bytes& written)> on_write;

void reset();

// All bytes written on a port, concatenated.
Bytes sent(int port);

}  // namespace fake
