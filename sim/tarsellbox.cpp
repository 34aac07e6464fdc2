#include "tarsellbox.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>

#include "host_line.h"

namespace tbsim {

namespace {

using Clock = std::chrono::steady_clock;
using Lock = std::unique_lock<std::mutex>;

constexpr uint32_t kWindowBase = 0x10000;
constexpr uint32_t kWindowSize = 0x10000;
constexpr size_t kChunk = 64;
constexpr uint32_t kHighSpeed = 1700000;
constexpr double kBitsPerByte = 10.0;
constexpr double kSpinAfterSend = 2e-3;
// Bytes a confused board puts in front of an acknowledgement: none of them is '1'.
constexpr uint8_t kStrays[] = {0x30, 0x00, 0xAA, 0x55, 0xFF, 0x32};

std::string hex2(uint8_t b) {
    static const char digits[] = "0123456789abcdef";
    return {digits[b >> 4], digits[b & 15]};
}

uint32_t parse_hex(const std::string& s) {
    uint32_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            break;
        }
        v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
}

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

}  // namespace

struct TarsellBox::Impl {
    enum class Mode { Idle, HexArg, Blink, Stream, Frame };

    explicit Impl(Options o);
    void start_thread();
    void shut_down();
    void request_hang_up();

    // Emulator thread.
    void run();
    void handle_batch(const uint8_t* data, size_t n);
    void feed(uint8_t b, double arrival, Lock& lk);
    void command(uint8_t b, double arrival, Lock& lk);
    void finish_hex_arg();
    void send_chunk(double due, Lock& lk);
    void finish_frame(double arrival, Lock& lk);
    bool send(const std::vector<uint8_t>& bytes, double due, Lock& lk, bool is_ack = false);
    bool write_all(const std::vector<uint8_t>& bytes);
    bool sleep_until(double when);
    void idle_wait_ms(int ms);
    void hang_up_now_locked();
    void record(std::string text);
    uint8_t query_reply(int value);
    bool gated() const;
    uint8_t read_byte(uint32_t addr) const;
    void write_byte(uint32_t addr, uint8_t v);
    double now() const;
    double byte_time() const;
    bool aborting() const;

    const Options opt;
    const Clock::time_point t0 = Clock::now();
    std::string slave;
    int master = -1;  // owned by the emulator thread while it runs
    int wake = -1;    // eventfd that interrupts the thread's poll
    std::thread th;
    std::atomic<bool> stop_req{false};
    std::atomic<bool> hangup_req{false};
    std::atomic<bool> stopped{false};
    bool dead = false;  // master closed by a fault; thread only

    mutable std::mutex mu;  // guards everything below
    std::vector<uint8_t> chip;
    uint32_t link_speed;
    bool powered;
    uint32_t address = 0;
    size_t chunks_sent = 0;
    size_t frames_received = 0;
    size_t frames_stored = 0;
    size_t early_frames = 0;
    bool slave_open = false;
    std::vector<WireEvent> log;
    std::vector<uint8_t> host_bytes;
    std::vector<Command> commands;
    std::vector<std::string> links;

    // Parser and wire clock, touched by the emulator thread only.
    Mode mode = Mode::Idle;
    uint8_t arg_cmd = 0;
    std::string arg;
    bool in_stream = false;  // an LED command interrupted a streamed read, which resumes after
    std::vector<uint8_t> frame;
    double cur_t = 0;
    double in_clock = 0;
    double out_clock = 0;
    double last_send = -1;
    double cross_in = 0;   // measured pty delay host to device
    double cross_out = 0;  // and device to host
    std::mt19937 rng;
};

TarsellBox::Impl::Impl(Options o)
    : opt(std::move(o)),
      link_speed(opt.initial_speed),
      powered(opt.cart_powered),
      rng(opt.faults.seed) {
    if (opt.chip_size == 0) {
        throw std::runtime_error("chip_size must not be 0");
    }
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        throw std::runtime_error("posix_openpt failed");
    }
    char name[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name)) {
        close(master);
        throw std::runtime_error("cannot set up the pseudo-terminal");
    }
    slave = name;
    // Never tcsetattr the master: termios requests on a pty master act on the slave and would
    // overwrite the host's own line settings, which the line check has to see as the host left
    // them. Non-blocking only affects this descriptor.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    // Until a slave has been opened once, a master read reports EAGAIN like an attached idle
    // host; only after a slave close does it report EIO. One open/close here makes "no host"
    // look the same before the first host and between hosts.
    int s = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (s >= 0) {
        close(s);
    }
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        close(master);
        throw std::runtime_error("eventfd failed");
    }

    if (opt.wire_timing) {
        std::tie(cross_in, cross_out) = measure_pty_crossing();
    }

    chip.assign(opt.chip_size, 0xFF);
    if (!opt.save_file.empty()) {
        std::ifstream in(opt.save_file, std::ios::binary);
        if (in) {
            in.read(reinterpret_cast<char*>(chip.data()),
                    static_cast<std::streamsize>(chip.size()));
        }
    } else {
        // A fixed pattern that differs from byte to byte, so a copy that is shifted, truncated
        // or all one value never passes for the original.
        std::mt19937 pattern(opt.faults.seed ^ 0x9E3779B9u);
        for (auto& b : chip) {
            b = static_cast<uint8_t>(pattern() >> 24);
        }
    }
}

void TarsellBox::Impl::start_thread() {
    th = std::thread(&Impl::run, this);
}

double TarsellBox::Impl::now() const {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double TarsellBox::Impl::byte_time() const {
    return kBitsPerByte / static_cast<double>(std::max<uint32_t>(link_speed, 1));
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
        feed(b, arrival, lk);
        if (dead || aborting()) {
            return;
        }
    }
}

void TarsellBox::Impl::record(std::string text) {
    commands.push_back({cur_t, std::move(text)});
}

void TarsellBox::Impl::feed(uint8_t b, double arrival, Lock& lk) {
    switch (mode) {
        case Mode::HexArg:
            if (b != 0) {
                arg.push_back(static_cast<char>(b));
            } else {
                mode = in_stream ? Mode::Stream : Mode::Idle;
                finish_hex_arg();
            }
            return;
        case Mode::Blink:
            mode = in_stream ? Mode::Stream : Mode::Idle;
            record("B" + hex2(b));
            return;
        case Mode::Frame:
            frame.push_back(b);
            if (frame.size() == kChunk) {
                mode = Mode::Idle;
                finish_frame(arrival, lk);
            }
            return;
        case Mode::Stream:
            if (b == '1') {
                record("1");
                send_chunk(arrival + opt.latency_us * 1e-6, lk);
                return;
            }
            // The LUMA edition's LED steps follow a continue byte while its chunk streams: they
            // are served without ending the stream. Anything else ends it.
            if (b == '#' || b == 'L' || b == 'B') {
                in_stream = true;
                mode = b == 'B' ? Mode::Blink : Mode::HexArg;
                arg_cmd = b;
                arg.clear();
                return;
            }
            mode = Mode::Idle;
            in_stream = false;
            if (b == '0') {
                record("0");
                return;
            }
            break;
        case Mode::Idle:
            break;
    }
    command(b, arrival, lk);
}

uint8_t TarsellBox::Impl::query_reply(int value) {
    switch (opt.faults.query_reply_garbage) {
        case 1:
            return static_cast<uint8_t>(rng());
        case 2:
            return 0;
        default:
            return static_cast<uint8_t>(value);
    }
}

void TarsellBox::Impl::command(uint8_t b, double arrival, Lock& lk) {
    const Faults& f = opt.faults;
    const double due = arrival + opt.latency_us * 1e-6;
    switch (b) {
        case '0':
        case '1':
        case '!':
        case '3':
            record(std::string(1, static_cast<char>(b)));
            break;
        case 0x80:
            record("80");
            if (f.stray_after_80 > 0) {
                send(std::vector<uint8_t>(static_cast<size_t>(f.stray_after_80), '1'), due, lk);
            }
            break;
        case 'C': {
            record("C");
            const int v = f.cart_mode_reply == -2 ? opt.cart_mode : f.cart_mode_reply;
            if (v >= 0) {
                send({static_cast<uint8_t>(v)}, due, lk);
            }
            break;
        }
        case 'h':
            record("h");
            send({query_reply(opt.board)}, due, lk);
            break;
        case 'V':
            record("V");
            send({query_reply(opt.firmware)}, due, lk);
            break;
        case ']':
            record("]");
            send({static_cast<uint8_t>(powered ? 1 : 0)}, due, lk);
            break;
        case '>':
            record(">");
            link_speed = kHighSpeed;
            break;
        case '/':
            record("/");
            powered = true;
            // The board reports the power switch with a status byte the host reads and drops.
            send({0x01}, due, lk);
            break;
        case '.':
            record(".");
            powered = false;
            break;
        case 'A':
        case '#':
        case 'L':
            mode = Mode::HexArg;
            arg_cmd = b;
            arg.clear();
            break;
        case 'B':
            mode = Mode::Blink;
            break;
        case 0x83:
            record("83");
            mode = Mode::Stream;
            send_chunk(due + f.first_chunk_delay_ms * 1e-3, lk);
            break;
        case 0x84:
            if (f.hangup_after_chunks >= 0 &&
                frames_received >= static_cast<size_t>(f.hangup_after_chunks)) {
                hang_up_now_locked();
                return;
            }
            mode = Mode::Frame;
            frame.clear();
            break;
        default:
            record("?" + hex2(b));
            break;
    }
}

void TarsellBox::Impl::finish_hex_arg() {
    record(std::string(1, static_cast<char>(arg_cmd)) + arg);
    if (arg_cmd == 'A') {
        address = parse_hex(arg);
    }
}

bool TarsellBox::Impl::gated() const {
    return opt.board >= 5 && opt.board <= 89 && !powered;
}

uint8_t TarsellBox::Impl::read_byte(uint32_t addr) const {
    if (gated() || addr < kWindowBase || addr - kWindowBase >= kWindowSize) {
        return 0xFF;
    }
    return chip[(addr - kWindowBase) % chip.size()];
}

void TarsellBox::Impl::write_byte(uint32_t addr, uint8_t v) {
    if (addr >= kWindowBase && addr - kWindowBase < kWindowSize) {
        chip[(addr - kWindowBase) % chip.size()] = v;
    }
}

void TarsellBox::Impl::send_chunk(double due, Lock& lk) {
    const Faults& f = opt.faults;
    const size_t index = chunks_sent;
    if (f.hangup_after_chunks >= 0 && index >= static_cast<size_t>(f.hangup_after_chunks)) {
        hang_up_now_locked();
        return;
    }
    if (f.silence_after_chunks >= 0 && index >= static_cast<size_t>(f.silence_after_chunks)) {
        return;
    }
    std::vector<uint8_t> data(kChunk);
    for (size_t i = 0; i < kChunk; ++i) {
        data[i] = read_byte(address + static_cast<uint32_t>(i));
    }
    address += kChunk;

    std::vector<size_t> cuts{0, kChunk};
    if (f.split_chunks > 1) {
        for (int i = 1; i < f.split_chunks; ++i) {
            cuts.push_back(1 + rng() % (kChunk - 1));
        }
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    }
    bool ok = true;
    for (size_t p = 0; ok && p + 1 < cuts.size(); ++p) {
        std::vector<uint8_t> piece(data.begin() + static_cast<std::ptrdiff_t>(cuts[p]),
                                   data.begin() + static_cast<std::ptrdiff_t>(cuts[p + 1]));
        ok = send(piece, due, lk);
        due = now() + f.split_delay_us * 1e-6;
    }
    if (ok && f.stray_in_stream_after_chunk >= 0 &&
        index == static_cast<size_t>(f.stray_in_stream_after_chunk)) {
        ok = send({static_cast<uint8_t>(rng())}, now(), lk);
    }
    if (ok) {
        ++chunks_sent;
    }
}

void TarsellBox::Impl::finish_frame(double arrival, Lock& lk) {
    const Faults& f = opt.faults;
    record("84");
    const size_t index = frames_received++;
    auto after = [index](int limit) { return limit >= 0 && index >= static_cast<size_t>(limit); };
    if (after(f.silence_after_chunks)) {
        return;
    }
    if (!gated()) {
        for (size_t i = 0; i < kChunk; ++i) {
            write_byte(address + static_cast<uint32_t>(i), frame[i]);
        }
        ++frames_stored;
    }
    address += kChunk;
    if (after(f.no_ack_after_frames)) {
        return;
    }
    std::vector<uint8_t> out;
    for (int k = 0; k < f.stray_before_ack; ++k) {
        out.push_back(kStrays[static_cast<size_t>(k) % std::size(kStrays)]);
    }
    out.push_back(after(f.wrong_ack_after_frames) ? '0' : '1');
    send(out, arrival + opt.latency_us * 1e-6, lk, true);
}

bool TarsellBox::Impl::send(const std::vector<uint8_t>& bytes, double due, Lock& lk, bool is_ack) {
    if (opt.faults.mute) {
        return false;
    }
    const uint32_t link = link_speed;
    double when = due;
    if (opt.wire_timing) {
        // Full duplex, one byte after the other: the reply starts when the device has its
        // turn and the line is free, and the host has it once the last stop bit is in.
        const double start = std::max(due, out_clock);
        when = start + static_cast<double>(bytes.size()) * byte_time();
        out_clock = when;
    }
    lk.unlock();
    bool ok = sleep_until(opt.wire_timing ? when - cross_out : when);
    if (ok && is_ack) {
        // The emulator reads nothing while it waits to answer, so a host that sends its next
        // frame before this acknowledgement shows only here: its bytes are already waiting.
        int waiting = 0;
        if (ioctl(master, FIONREAD, &waiting) == 0 && waiting > 0) {
            lk.lock();
            ++early_frames;
            lk.unlock();
        }
    }
    if (ok) {
        const HostLine hl = read_host_line(master);
        const bool scrambled = !hl.ok || !hl.framing_8n1 || hl.speed != link;
        const bool garbage = scrambled || !hl.raw_8n1;
        std::vector<uint8_t> wire(bytes);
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
        lk.lock();
        for (size_t i = 0; i < wire.size(); ++i) {
            log.push_back(
                {t, Dir::DeviceToHost, wire[i], hl.speed, hl.raw_8n1, garbage, bytes[i], link});
        }
        return ok;
    }
    lk.lock();
    return false;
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

bool TarsellBox::Impl::sleep_until(double when) {
    for (;;) {
        const double rem = when - now();
        if (rem <= 0) {
            return true;
        }
        if (aborting()) {
            return false;
        }
        // Sleep in short slices so stop() and hang_up() are honoured, and spin only through
        // the last stretch where a sleep's wake-up jitter (tens of microseconds) would miss.
        if (rem > 80e-6) {
            std::this_thread::sleep_for(std::chrono::duration<double>(std::min(rem - 60e-6, 5e-3)));
        } else {
            std::this_thread::yield();
        }
    }
}

void TarsellBox::Impl::hang_up_now_locked() {
    if (master >= 0) {
        close(master);
        master = -1;
    }
    slave_open = false;
    dead = true;
}

void TarsellBox::Impl::request_hang_up() {
    hangup_req = true;
    if (wake >= 0) {
        uint64_t one = 1;
        ssize_t ignored = write(wake, &one, sizeof one);
        (void)ignored;
    }
    if (th.joinable()) {
        th.join();
    }
    std::lock_guard<std::mutex> g(mu);
    hang_up_now_locked();
}

void TarsellBox::Impl::shut_down() {
    if (stopped.exchange(true)) {
        return;
    }
    stop_req = true;
    if (wake >= 0) {
        uint64_t one = 1;
        ssize_t ignored = write(wake, &one, sizeof one);
        (void)ignored;
    }
    if (th.joinable()) {
        th.join();
    }
    std::lock_guard<std::mutex> g(mu);
    if (master >= 0) {
        close(master);
        master = -1;
    }
    slave_open = false;
    if (wake >= 0) {
        close(wake);
        wake = -1;
    }
    if (!opt.save_file.empty()) {
        std::ofstream out(opt.save_file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(chip.data()),
                  static_cast<std::streamsize>(chip.size()));
        if (!out) {
            std::fprintf(stderr, "tarsellbox_sim: cannot write %s\n", opt.save_file.c_str());
        }
    }
    for (const auto& path : links) {
        std::error_code ec;
        if (std::filesystem::read_symlink(path, ec) == slave) {
            std::filesystem::remove(path, ec);
        }
    }
    links.clear();
}

TarsellBox::TarsellBox(Options o) : impl_(std::make_unique<Impl>(std::move(o))) {
    impl_->start_thread();
}

TarsellBox::~TarsellBox() {
    stop();
}

const std::string& TarsellBox::slave_path() const {
    return impl_->slave;
}

bool TarsellBox::link(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path p(path);
    if (p.has_parent_path()) {
        fs::create_directories(p.parent_path(), ec);
    }
    fs::remove(p, ec);
    fs::create_symlink(impl_->slave, p, ec);
    if (ec) {
        return false;
    }
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->links.push_back(path);
    return true;
}

void TarsellBox::stop() {
    impl_->shut_down();
}

void TarsellBox::hang_up() {
    impl_->request_hang_up();
}

std::vector<WireEvent> TarsellBox::wire_log() const {
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->log;
}

std::vector<uint8_t> TarsellBox::host_bytes() const {
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->host_bytes;
}

std::vector<Command> TarsellBox::commands() const {
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->commands;
}

std::vector<uint8_t> TarsellBox::window() const {
    std::lock_guard<std::mutex> g(impl_->mu);
    std::vector<uint8_t> w(kWindowSize);
    for (size_t i = 0; i < w.size(); ++i) {
        w[i] = impl_->chip[i % impl_->chip.size()];
    }
    return w;
}

std::vector<uint8_t> TarsellBox::chip() const {
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->chip;
}

void TarsellBox::set_chip(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> g(impl_->mu);
    auto& c = impl_->chip;
    std::fill(c.begin(), c.end(), 0xFF);
    std::copy_n(bytes.begin(), std::min(bytes.size(), c.size()), c.begin());
}

uint32_t TarsellBox::link_speed() const {
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->link_speed;
}

bool TarsellBox::cart_powered() const {
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->powered;
}

uint32_t TarsellBox::address() const {
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->address;
}

size_t TarsellBox::chunks_sent() const {
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->chunks_sent;
}

size_t TarsellBox::frames_received() const {
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->frames_received;
}

size_t TarsellBox::early_frames() const {
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->early_frames;
}

size_t TarsellBox::frames_stored() const {
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->frames_stored;
}

bool TarsellBox::slave_open() const {
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->slave_open;
}

bool wait_until(const std::function<bool()>& pred, double timeout_s) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
        if (pred()) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return pred();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace tbsim
