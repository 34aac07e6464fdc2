/*
 * Replaces the serial driver with one that plays back scripted input and records what the code
 * under test does. The driver functions look up their port by index, change its state and add to
 * one shared event list, which a lock guards because two threads may add to it. Reads come from
 * the queues a test fills; writes go through record, which also calls the test's hook. Call reset
 * before each script, since the ports, the events and the hook are globals that outlive a test.
 */
#include "fake_rs232.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "rs232.h"
#include "setup.h"

namespace fake {

Port ports[RS232_PORTNR];
int open_result = 0;
std::function<void(int, const Bytes&)> on_write;
std::vector<Event> events;

void reset() {
    for (auto& p : ports) {
        p = Port{};
    }
    open_result = 0;
    // A hook left behind could still refer to locals of a test that has ended.
    on_write = nullptr;
    events.clear();
}

std::vector<Event> joined_events() {
    std::vector<Event> joined;
    for (const Event& e : events) {
        // Just neighbouring writes on the same port join. A drain, a pause or a write to another
        // port in between starts a new entry.
        if (e.kind == EventKind::Write && !joined.empty() &&
            joined.back().kind == EventKind::Write && joined.back().port == e.port) {
            joined.back().bytes.insert(joined.back().bytes.end(), e.bytes.begin(), e.bytes.end());
        } else {
            joined.push_back(e);
        }
    }
    return joined;
}

std::string describe(const Event& e) {
    // Indexed by the value of EventKind, so the order here must stay that of the enum.
    static const char* const names[] = {"open",  "open failed", "close", "write",
                                        "drain", "purge",       "pause"};
    std::string text = names[static_cast<int>(e.kind)];
    if (e.port >= 0) {
        text += " " + std::to_string(e.port);
    }
    if (e.kind == EventKind::Open || e.kind == EventKind::OpenFailed ||
        e.kind == EventKind::Pause) {
        text += " " + std::to_string(e.value);
    }
    if (e.kind == EventKind::Write) {
        text += " \"";
        for (uint8_t b : e.bytes) {
            // Quotes and backslashes are written as hex too, so that the quoted text can be read
            // in one way: byte 0x00 shows as \x00, a quote as \x22.
            if (b >= 0x20 && b < 0x7F && b != '\\' && b != '"') {
                text += static_cast<char>(b);
            } else {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", b);
                text += hex;
            }
        }
        text += "\"";
    }
    return text;
}

Bytes sent(int port) {
    Bytes all;
    for (const auto& w : ports[port].writes) {
        all.insert(all.end(), w.begin(), w.end());
    }
    return all;
}

}  // namespace fake

namespace {

fake::Port* port_of(int index) {
    return index >= 0 && index < RS232_PORTNR ? &fake::ports[index] : nullptr;
}

// A write the stalled device takes nothing of.
bool stalls(fake::Port* p) {
    if (p->stall_writes <= 0) {
        return false;
    }
    // With stall_writes at 2, two writes are refused and the third goes through, yet stalled stays
    // set until a successful open.
    p->stall_writes--;
    p->stalled = true;
    return true;
}

// The Ctrl+C thread's pauses and writes may come while the main flow's do.
std::mutex& event_lock() {
    static std::mutex lock;
    return lock;
}

void add_event(fake::EventKind kind, int port, int value, fake::Bytes bytes = {}) {
    std::lock_guard<std::mutex> hold(event_lock());
    fake::events.push_back(fake::Event{kind, port, value, std::move(bytes)});
}

void record(int index, const unsigned char* buf, int size) {
    // Callers must have checked the index, as the port is used here without a null test.
    fake::Port* p = port_of(index);
    p->writes.emplace_back(buf, buf + size);
    add_event(fake::EventKind::Write, index, 0, p->writes.back());
    // Runs after add_event has let go of its lock, so the hook may itself call driver functions
    // that add events.
    if (fake::on_write) {
        fake::on_write(index, p->writes.back());
    }
}

}  // namespace

int RS232_OpenComport(int comport_number, int baudrate, const char*) {
    fake::Port* p = port_of(comport_number);
    if (!p) {
        add_event(fake::EventKind::OpenFailed, comport_number, baudrate);
        return 1;
    }
    p->opens++;
    // A missing port fails even while open_result is 0.
    int result = p->missing ? 1 : fake::open_result;
    p->open = result == 0;
    // A successful open clears the stall; a failed one leaves it as it was.
    p->stalled = p->stalled && !p->open;
    if (p->open) {
        p->baud = baudrate;
    }
    add_event(p->open ? fake::EventKind::Open : fake::EventKind::OpenFailed, comport_number,
              baudrate);
    return result;
}

int RS232_PollComport(int comport_number, unsigned char* buf, int size) {
    fake::Port* p = port_of(comport_number);
    if (!p || !p->open) {
        return 0;
    }
    p->polls++;
    // Bytes already received go out first, and such a poll leaves the deliveries alone.
    if (!p->received.empty() && size > 0) {
        int n = std::min<int>(size, static_cast<int>(p->received.size()));
        std::memcpy(buf, p->received.data(), static_cast<size_t>(n));
        p->received.erase(p->received.begin(), p->received.begin() + n);
        return n;
    }
    // An empty delivery is used up by the one poll it answers, whereas an empty queue keeps giving
    // 0.
    if (p->deliveries.empty() || p->deliveries.front().empty()) {
        if (!p->deliveries.empty()) {
            p->deliveries.pop_front();
        }
        p->empty_polls++;
        return 0;
    }
    fake::Bytes& next = p->deliveries.front();
    int n = std::min<int>(size, static_cast<int>(next.size()));
    std::memcpy(buf, next.data(), static_cast<size_t>(n));
    // What does not fit stays at the front for the next poll: 600 bytes read 256 at a time come as
    // 256, 256 and 88.
    next.erase(next.begin(), next.begin() + n);
    if (next.empty()) {
        p->deliveries.pop_front();
    }
    return n;
}

int RS232_SendByte(int comport_number, unsigned char byte) {
    if (port_of(comport_number) && port_of(comport_number)->open &&
        !stalls(port_of(comport_number))) {
        record(comport_number, &byte, 1);
    }
    // The result is 0 even for a byte that was not taken; a stall shows through RS232_PortStalled.
    return 0;
}

int RS232_SendBuf(int comport_number, const unsigned char* buf, int size) {
    // A port that is not open gives -1 and uses up none of stall_writes; a stalled one gives 0.
    if (!port_of(comport_number) || !port_of(comport_number)->open) {
        return -1;
    }
    if (stalls(port_of(comport_number))) {
        return 0;
    }
    record(comport_number, buf, size);
    return size;
}

void RS232_CloseComport(int comport_number) {
    // The event is added even for a port that is not open or an index out of range, so a surplus
    // close shows up in the comparison.
    add_event(fake::EventKind::Close, comport_number, 0);
    if (fake::Port* p = port_of(comport_number)) {
        p->open = false;
    }
}

void RS232_cputs(int comport_number, const char* text) {
    while (*text) {
        // One write and one event per byte, which joined_events later merges.
        RS232_SendByte(comport_number, static_cast<unsigned char>(*text++));
    }
}

void RS232_flushRX(int comport_number) {
    add_event(fake::EventKind::Purge, comport_number, 0);
    if (fake::Port* p = port_of(comport_number)) {
        p->rx_flushes++;
        p->received.clear();
    }
}

void RS232_flushTX(int comport_number) {
    if (fake::Port* p = port_of(comport_number)) {
        p->tx_flushes++;
    }
}

void RS232_drain(int comport_number) {
    add_event(fake::EventKind::Drain, comport_number, 0);
    if (fake::Port* p = port_of(comport_number)) {
        p->drains++;
        // A drain that gives up is still counted and recorded like any other; the difference is
        // the stalled mark.
        if (p->stall_drains > 0) {
            p->stall_drains--;
            p->stalled = true;
        }
    }
}

void delay_ms(uint16_t ms) {
    add_event(fake::EventKind::Pause, -1, ms);
}

int RS232_PortFailed(int comport_number) {
    fake::Port* p = port_of(comport_number);
    // Failure is held back until both queues are empty, so a flow can read all the scripted bytes
    // before it sees the port fail.
    return p && (p->failed || (p->fail_when_stalled && p->stalled)) && p->deliveries.empty() &&
                   p->received.empty()
               ? 1
               : 0;
}

int RS232_PortStalled(int comport_number) {
    fake::Port* p = port_of(comport_number);
    return p && p->stalled ? 1 : 0;
}

// Every scripted open succeeds or fails as open_result says, for no reason a user could mend.
int RS232_OpenError(int) {
    return RS232_OPEN_NONE;
}

const char* RS232_DeviceName(int comport_number) {
    return port_of(comport_number) ? "fake" : nullptr;
}
