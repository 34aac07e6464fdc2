#include "fake_rs232.h"

#include <algorithm>
#include <cstring>

#include "rs232.h"

namespace fake {

Port ports[RS232_PORTNR];
int open_result = 0;
std::function<void(int, const Bytes&)> on_write;

void reset() {
    for (auto& p : ports) {
        p = Port{};
    }
    open_result = 0;
    on_write = nullptr;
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
    p->stall_writes--;
    p->stalled = true;
    return true;
}

void record(int index, const unsigned char* buf, int size) {
    fake::Port* p = port_of(index);
    p->writes.emplace_back(buf, buf + size);
    if (fake::on_write) {
        fake::on_write(index, p->writes.back());
    }
}

}  // namespace

int RS232_OpenComport(int comport_number, int, const char*) {
    fake::Port* p = port_of(comport_number);
    if (!p) {
        return 1;
    }
    p->opens++;
    p->open = fake::open_result == 0;
    p->stalled = p->stalled && !p->open;
    return fake::open_result;
}

int RS232_PollComport(int comport_number, unsigned char* buf, int size) {
    fake::Port* p = port_of(comport_number);
    if (!p || !p->open) {
        return 0;
    }
    p->polls++;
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
    return 0;
}

int RS232_SendBuf(int comport_number, const unsigned char* buf, int size) {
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
    if (fake::Port* p = port_of(comport_number)) {
        p->open = false;
    }
}

void RS232_cputs(int comport_number, const char* text) {
    while (*text) {
        RS232_SendByte(comport_number, static_cast<unsigned char>(*text++));
    }
}

void RS232_flushRX(int comport_number) {
    if (fake::Port* p = port_of(comport_number)) {
        p->rx_flushes++;
    }
}

void RS232_flushTX(int comport_number) {
    if (fake::Port* p = port_of(comport_number)) {
        p->tx_flushes++;
    }
}

void RS232_drain(int comport_number) {
    if (fake::Port* p = port_of(comport_number)) {
        p->drains++;
        if (p->stall_drains > 0) {
            p->stall_drains--;
            p->stalled = true;
        }
    }
}

int RS232_PortFailed(int comport_number) {
    fake::Port* p = port_of(comport_number);
    return p && (p->failed || (p->fail_when_stalled && p->stalled)) && p->deliveries.empty() ? 1
                                                                                             : 0;
}

int RS232_PortStalled(int comport_number) {
    fake::Port* p = port_of(comport_number);
    return p && p->stalled ? 1 : 0;
}
