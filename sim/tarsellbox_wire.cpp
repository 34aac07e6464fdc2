// The emulator thread: the host's bytes read from the pseudo-terminal's master and judged like a
// UART would, and the device's replies written back, paced like a real line when wire timing is
// on.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "host_line.h"
#include "tarsellbox_impl.h"

namespace tbsim {

namespace {

constexpr double kBitsPerByte = 10.0;
constexpr double kSpinAfterSend = 2e-3;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Rounds of the exchange the transfers make, between two threads that both busy-poll: the host
// writes one byte to the slave, drains and polls the slave as the tools do; the device, spinning on
// the master as run() does, answers each with a chunk at once. Appends the seconds from the start
// of each write until the other side has read its last byte: host to device to in, device to host
// to out. The pty hands bytes over in a kernel worker; between two busy threads that takes two to
// three times as long as when one thread writes one end and reads the other.
void pty_crossings(int slave, int master, int rounds, std::vector<double>& in,
                   std::vector<double>& out) {
    using Times = std::vector<Clock::time_point>;
    const size_t n = static_cast<size_t>(rounds);
    Times host_wrote(n), device_turned(n), host_read(n);  // the device reads, then writes at once
    std::atomic<bool> give_up{false};
    auto too_long = [](Clock::time_point t0) { return seconds_since(t0) > 0.1; };
    std::thread device([&] {
        std::vector<uint8_t> chunk(kChunk, 0x55);
        for (size_t i = 0; i < n; ++i) {
            const auto t0 = Clock::now();
            while (read(master, chunk.data(), chunk.size()) <= 0) {
                if (give_up.load() || too_long(t0)) {
                    give_up = true;
                    return;
                }
                std::this_thread::yield();
            }
            device_turned[i] = Clock::now();
            if (write(master, chunk.data(), kChunk) != static_cast<ssize_t>(kChunk)) {
                give_up = true;
                return;
            }
        }
    });
    size_t done = 0;
    std::vector<uint8_t> got(kChunk);
    for (; done < n && !give_up.load(); ++done) {
        const uint8_t one = '1';
        host_wrote[done] = Clock::now();
        if (write(slave, &one, 1) != 1) {
            break;
        }
        tcdrain(slave);
        size_t have = 0;
        while (have < kChunk && !give_up.load() && !too_long(host_wrote[done])) {
            pollfd p{slave, POLLIN, 0};
            const ssize_t r =
                poll(&p, 1, 0) > 0 ? read(slave, got.data() + have, kChunk - have) : 0;
            have += r > 0 ? static_cast<size_t>(r) : 0;
        }
        if (have < kChunk) {
            break;
        }
        host_read[done] = Clock::now();
    }
    give_up = true;
    device.join();
    for (size_t i = 0; i < done; ++i) {
        in.push_back(std::chrono::duration<double>(device_turned[i] - host_wrote[i]).count());
        out.push_back(std::chrono::duration<double>(host_read[i] - device_turned[i]).count());
    }
}

double median(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

}  // namespace

std::vector<UsbPacket> usb_packets(double first_in, double byte_time, size_t n, double timer_s) {
    std::vector<UsbPacket> packets;
    size_t held = 0;
    double timer_end = 0;
    for (size_t i = 0; i < n; ++i) {
        const double in = first_in + static_cast<double>(i) * byte_time;
        if (held > 0 && in > timer_end) {
            packets.push_back({timer_end, held});
            held = 0;
        }
        if (held == 0) {
            timer_end = in + timer_s;
        }
        if (++held == kUsbPacketPayload) {
            packets.push_back({in, held});
            held = 0;
        }
    }
    if (held > 0) {
        packets.push_back({timer_end, held});
    }
    return packets;
}

// The kernel's own delay across a pty, host to device and device to host (a write's cost
// included), measured on a scratch pair so that the host's line is never touched, between two
// busy threads as the host and this emulator are. Paced transfers subtract it: a real USB-serial
// link has its latency in latency_us, not on top.
std::pair<double, double> measure_pty_crossing() {
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0) {
        return {0, 0};
    }
    char name[128];
    int s = -1;
    if (grantpt(m) == 0 && unlockpt(m) == 0 && ptsname_r(m, name, sizeof name) == 0) {
        s = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    }
    std::vector<double> in, out;
    termios tio;
    if (s >= 0 && tcgetattr(s, &tio) == 0) {
        cfmakeraw(&tio);
        fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
        if (tcsetattr(s, TCSANOW, &tio) == 0) {
            pty_crossings(s, m, 100, in, out);
        }
    }
    if (s >= 0) {
        close(s);
    }
    close(m);
    // A calibration upset by a busy machine must never make the emulator outrun the wire.
    constexpr double kMaxCrossing = 25e-6;
    return {std::min(median(in), kMaxCrossing), std::min(median(out), kMaxCrossing)};
}

double TarsellBox::Impl::now() const {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double TarsellBox::Impl::byte_time() const {
    return kBitsPerByte / static_cast<double>(std::max<uint32_t>(link_speed, 1));
}

double TarsellBox::Impl::response_due(double arrival) const {
    const double usb_frame = opt.usb_latency_timer_ms > 0 ? kUsbFrameSeconds : 0;
    return arrival + opt.latency_us * 1e-6 + usb_frame;
}

bool TarsellBox::Impl::aborting() const {
    return stop_req.load() || hangup_req.load();
}

void TarsellBox::Impl::idle_wait_ms(int ms) {
    pollfd p{wake, POLLIN, 0};
    poll(&p, 1, ms);
}

void TarsellBox::Impl::run() {
    // The default 50 us timer slack would make every paced write late by about that much.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::vector<uint8_t> buf(4096);
    while (!stop_req.load()) {
        if (hangup_req.load()) {
            std::lock_guard<std::mutex> g(mu);
            hang_up_now_locked();
            return;
        }
        ssize_t n = read(master, buf.data(), buf.size());
        int err = n < 0 ? errno : 0;
        // Right after a response the host's next byte is due within microseconds; going to
        // sleep in poll() and being woken costs tens of them per turnaround, which at 1.7 Mbaud
        // made paced transfers some 5% slower than the wire. So spin briefly, on read().
        while (n < 0 && err == EAGAIN && opt.wire_timing && now() - last_send < kSpinAfterSend &&
               !aborting()) {
            std::this_thread::yield();
            n = read(master, buf.data(), buf.size());
            err = n < 0 ? errno : 0;
        }
        if (n > 0) {
            handle_batch(buf.data(), static_cast<size_t>(n));
            if (dead) {
                return;
            }
            continue;
        }
        if (err == EIO) {
            // No slave open: the host has not opened the port yet or has closed it.
            {
                std::lock_guard<std::mutex> g(mu);
                slave_open = false;
            }
            idle_wait_ms(1);
            continue;
        }
        if (err != EAGAIN) {
            continue;
        }
        {
            std::lock_guard<std::mutex> g(mu);
            slave_open = true;
        }
        pollfd fds[2] = {{master, POLLIN, 0}, {wake, POLLIN, 0}};
        if (poll(fds, 2, 20) > 0 && (fds[1].revents & POLLIN)) {
            uint64_t v;
            ssize_t ignored = read(wake, &v, sizeof v);
            (void)ignored;
        }
    }
}

void TarsellBox::Impl::handle_batch(const uint8_t* data, size_t n) {
    const double t = now();
    // Judged like a UART would: with the host's settings as they are when the bytes arrive.
    const HostLine hl = read_host_line(master);
    Lock lk(mu);
    slave_open = true;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = data[i];
        const bool garbage = !hl.ok || !hl.raw_8n1 || hl.speed != link_speed;
        double arrival = t;
        if (opt.wire_timing) {
            in_clock = std::max(in_clock, t - cross_in) + byte_time();
            arrival = in_clock;
        }
        log.push_back({t, Dir::HostToDevice, b, hl.speed, hl.raw_8n1, garbage, b, link_speed});
        if (garbage) {
            continue;
        }
        host_bytes.push_back(b);
        cur_t = t;
        const size_t parsed = commands.size();
        feed(b, arrival, lk);
        if (dead || aborting()) {
            return;
        }
        if (commands.size() > parsed) {
            double due = 0;
            const std::vector<uint8_t> strays = strays_after(commands.back().text, &due);
            if (!strays.empty()) {
                send(strays, due, lk);
            }
            if (hangs_up_after(commands.back().text)) {
                hang_up_now_locked();
                return;
            }
        }
    }
}

bool TarsellBox::Impl::send(const std::vector<uint8_t>& bytes, double due, Lock& lk, bool is_ack) {
    if (opt.faults.mute) {
        return false;
    }
    const uint32_t link = link_speed;
    // When the host has each piece of the response: all of it at once, its last stop bit in, or
    // through a USB adapter packet by packet.
    std::vector<UsbPacket> pieces{{due, bytes.size()}};
    double first_in = due;
    const double bt = opt.wire_timing ? byte_time() : 0;
    if (opt.wire_timing) {
        // Full duplex, one byte after the other: the reply starts when the device has its
        // turn and the line is free, and the host has it once the last stop bit is in.
        const double start = std::max(due, out_clock);
        first_in = start + bt;
        out_clock = start + static_cast<double>(bytes.size()) * bt;
        pieces.front().t = out_clock;
    }
    if (opt.usb_latency_timer_ms > 0) {
        pieces = usb_packets(first_in, bt, bytes.size(), opt.usb_latency_timer_ms * 1e-3);
    }
    lk.unlock();
    size_t sent = 0;
    bool ok = true;
    for (const UsbPacket& piece : pieces) {
        ok = sleep_until(opt.wire_timing ? piece.t - cross_out : piece.t);
        if (!ok) {
            break;
        }
        const bool last = sent + piece.bytes == bytes.size();
        if (is_ack && last) {
            // The emulator reads nothing while it waits to answer, so a host that sends its
            // next frame before this acknowledgement shows only here: its bytes are already
            // waiting.
            int waiting = 0;
            if (ioctl(master, FIONREAD, &waiting) == 0 && waiting > 0) {
                lk.lock();
                ++early_frames;
                lk.unlock();
            }
        }
        const HostLine hl = read_host_line(master);
        const bool scrambled = !hl.ok || !hl.framing_8n1 || hl.speed != link;
        const bool garbage = scrambled || !hl.raw_8n1;
        const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(sent);
        const std::vector<uint8_t> meant(from, from + static_cast<std::ptrdiff_t>(piece.bytes));
        std::vector<uint8_t> wire(meant);
        if (scrambled) {
            // A UART at another rate or framing samples the wrong bits; inverting keeps the
            // damage deterministic and never yields the byte that was meant.
            for (auto& b : wire) {
                b = static_cast<uint8_t>(~b);
            }
        }
        ok = write_all(wire);
        const double t = now();
        last_send = t;
        sent += piece.bytes;
        lk.lock();
        for (size_t i = 0; i < wire.size(); ++i) {
            log.push_back(
                {t, Dir::DeviceToHost, wire[i], hl.speed, hl.raw_8n1, garbage, meant[i], link});
        }
        lk.unlock();
        if (!ok) {
            break;
        }
    }
    lk.lock();
    return ok;
}

bool TarsellBox::Impl::write_all(const std::vector<uint8_t>& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t w = write(master, bytes.data() + off, bytes.size() - off);
        if (w > 0) {
            off += static_cast<size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (w < 0 && errno == EAGAIN) {
            // The host's input queue is full (about 13.5 KiB): wait for it to read.
            if (aborting()) {
                return false;
            }
            pollfd fds[2] = {{master, POLLOUT, 0}, {wake, POLLIN, 0}};
            poll(fds, 2, 10);
        } else {
            return false;
        }
    }
    return true;
}

bool pace_until(std::chrono::steady_clock::time_point when, const std::function<bool()>& abort) {
    for (;;) {
        const double rem = std::chrono::duration<double>(when - Clock::now()).count();
        if (rem <= 0) {
            return true;
        }
        if (abort()) {
            return false;
        }
        // Sleep in short slices so that abort is honoured, and spin only through the last
        // stretch where a sleep's wake-up jitter (tens of microseconds) would miss.
        if (rem > 80e-6) {
            std::this_thread::sleep_for(std::chrono::duration<double>(std::min(rem - 60e-6, 5e-3)));
        } else {
            std::this_thread::yield();
        }
    }
}

bool TarsellBox::Impl::sleep_until(double when) {
    return pace_until(
        t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(when)),
        [this] { return aborting(); });
}

void TarsellBox::Impl::hang_up_now_locked() {
    if (master >= 0) {
        close(master);
        master = -1;
    }
    slave_open = false;
    dead = true;
}

}  // namespace tbsim
