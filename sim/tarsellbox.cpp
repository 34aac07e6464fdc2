// The virtual TarsellBox's public interface (tarsellbox.h), and the pseudo-terminal's set-up and
// shut-down. The firmware, the faults and the wire live in the files tarsellbox_impl.h lists.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>

#include "tarsellbox_impl.h"

namespace tbsim {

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

    if (opt.wire_timing && opt.take_off_pty_crossing) {
        std::tie(cross_in, cross_out) = measure_pty_crossing();
    }

    chip.assign(opt.chip_size, 0xFF);
    if (!opt.save_file.empty()) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(opt.save_file, ec);
        if (!ec && size > chip.size()) {
            close(master);
            close(wake);
            throw std::runtime_error(opt.save_file + " holds " + std::to_string(size) +
                                     " bytes, more than the " + std::to_string(chip.size()) +
                                     "-byte chip: it is no image of this chip (see --chip)");
        }
        std::ifstream in(opt.save_file, std::ios::binary);
        if (in) {
            in.read(reinterpret_cast<char*>(chip.data()),
                    static_cast<std::streamsize>(chip.size()));
            save_file_size = static_cast<size_t>(in.gcount());
        }
        loaded_chip = chip;
    } else {
        // A fixed pattern that differs from byte to byte, so a copy that is shifted, truncated
        // or all one value never passes for the original.
        std::mt19937 pattern(opt.faults.seed ^ 0x9E3779B9u);
        for (auto& b : chip) {
            b = static_cast<uint8_t>(pattern() >> 24);
        }
    }
}

// A file the device did not change is left as it was; a changed one keeps its own size (a 32 KiB
// backup tried against the 64 KiB chip stays a 32 KiB backup), growing only to hold what the
// device wrote past its end, to the next power of two. A file that did not exist gets the whole
// chip.
void TarsellBox::Impl::write_back_save_file() {
    if (opt.save_file.empty() || chip == loaded_chip) {
        return;
    }
    size_t changed_end = chip.size();
    while (changed_end > 0 && chip[changed_end - 1] == loaded_chip[changed_end - 1]) {
        changed_end--;
    }
    size_t size = save_file_size > 0 ? save_file_size : chip.size();
    if (changed_end > size) {
        size_t grown = 1;
        while (grown < changed_end) {
            grown *= 2;
        }
        size = std::min(grown, chip.size());
    }
    std::ofstream out(opt.save_file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(chip.data()), static_cast<std::streamsize>(size));
    if (!out) {
        std::fprintf(stderr, "tarsellbox_sim: cannot write %s\n", opt.save_file.c_str());
    }
}

void TarsellBox::Impl::start_thread() {
    th = std::thread(&Impl::run, this);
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
    write_back_save_file();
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

size_t TarsellBox::transfers() const {
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->transfers_started;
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
