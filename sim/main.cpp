// tarsellbox_sim: the virtual TarsellBox as a program, for the demo and for tests that run the
// tools as separate processes.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "tarsellbox.h"

namespace {

// The caller picks the stream: --help prints to stdout and exits 0, a bad command line prints to
// stderr and exits 2. The text is itself the printf format, so a percent sign added to it has to
// be doubled. The defaults it quotes are copies of those in Options and Faults, and a change there
// has to be repeated here.
void usage(FILE* out) {
    std::fprintf(out,
                 "usage: tarsellbox_sim --link PATH [options]\n"
                 "  --link PATH       symlink to create for the device (parent folder created)\n"
                 "  --save FILE       load the save chip from FILE; on exit, write it back only\n"
                 "                    when the device changed it, at FILE's own size (a FILE\n"
                 "                    larger than the chip is refused)\n"
                 "  --board N         board revision code (default 5)\n"
                 "  --firmware N      firmware version (default 12)\n"
                 "  --speed N         link speed at power-up (default 1000000)\n"
                 "  --chip N          save chip size in bytes (default 65536)\n"
                 "  --cart-mode N     reply to the cartridge-mode query (default 1)\n"
                 "  --powered         cartridge powered at start\n"
                 "  --seed N          seed of the initial chip pattern and fault choices\n"
                 "  --mute            read everything, never answer\n"
                 "  --timing          pace bytes at the link speed\n"
                 "  --latency-us N    extra delay before each response\n"
                 "  --usb-latency-timer-ms N\n"
                 "                    reply through a USB serial adapter with this latency\n"
                 "                    timer: packets of up to 62 bytes, a shorter rest held N ms,\n"
                 "                    and 1 ms of USB frame before each response (0: off)\n"
                 "  --log FILE        write the wire log on exit: t dir byte speed garbage\n"
                 "  --commands FILE   write the parsed commands on exit, one a line: t text\n"
                 "Faults:\n"
                 "  --garble MODE     replies to the garbled queries: random, zero or none\n"
                 "  --garble-queries Q  which queries (any of h V ] C; default hV)\n"
                 "  --garble-after CMD  only the queries after this command (e.g. 3)\n"
                 "  --stray-after CMD   send '1' bytes after this command (e.g. 80, 0)\n"
                 "  --stray-nth N     ... the Nth time it comes (default 1)\n"
                 "  --stray-delay-ms N  ... this long after it (default 0)\n"
                 "  --stray-count N   ... this many (default 1)\n"
                 "  --stray-in-stream-after-chunk N  a streamed read sends one byte too many\n"
                 "                    after its chunk N (0-based)\n"
                 "  --hangup-inside N   hang up inside chunk or frame N ...\n"
                 "  --hangup-inside-bytes K  ... after K of its 64 bytes (default 0)\n"
                 "  --fault-transfer N  count the hang-up's chunks and frames within transfer N\n"
                 "                    alone (0-based; each read, and each run of frames, is one)\n"
                 "  --flip-in-read N  streamed read N (0-based) sends the byte at --flip-address\n"
                 "                    inverted (default 0x10000; the chip keeps it)\n"
                 "  --flip-address A  the address, in hex\n"
                 "  --revision-silent N  no reply to the first N board-revision queries\n"
                 "  --revision-late-ms N  the first reply to it comes this late\n"
                 "  --unpowered-slot MODE  acks (default) or silent: what an unpowered slot\n"
                 "                    does with write frames (it never stores them)\n"
                 "Runs until SIGINT or SIGTERM.\n");
}

// Takes a decimal number only when the conversion reaches the end of the string: "12" gives 12,
// while "12x" leaves end on the x and is refused. v is written even on refusal, so use it only
// after a true result.
bool parse_number(const char* s, unsigned long& v) {
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so an ERANGE left by an
    // earlier call would make a good number fail.
    errno = 0;
    v = std::strtoul(s, &end, 10);
    // The first test is for the empty string: nothing is converted there, yet end already points
    // at the terminator and the second test would pass.
    return *s != '\0' && *end == '\0' && errno == 0;
}

// Replaces whatever path held. The lines are buffered, so a full disk may show only when fclose
// flushes them; that is why its result decides the return value.
bool write_log(const std::string& path, const std::vector<tbsim::WireEvent>& log) {
    FILE* f = std::fopen(path.c_str(), "we");
    if (f == nullptr) {
        return false;
    }
    for (const auto& e : log) {
        // One event per line, for example "0.001500 H2D 43 1000000 0". The speed is the host's at
        // that moment, not the device's link speed, and the byte is the one on the wire, not
        // WireEvent::meant.
        std::fprintf(f, "%.6f %s %02x %u %d\n", e.t,
                     e.dir == tbsim::Dir::HostToDevice ? "H2D" : "D2H", e.byte, e.host_speed,
                     e.garbage ? 1 : 0);
    }
    return std::fclose(f) == 0;
}

// Same file handling as write_log, with lines such as "0.250000 A10000".
bool write_commands(const std::string& path, const std::vector<tbsim::Command>& commands) {
    FILE* f = std::fopen(path.c_str(), "we");
    if (f == nullptr) {
        return false;
    }
    for (const auto& c : commands) {
        std::fprintf(f, "%.6f %s\n", c.t, c.text.c_str());
    }
    return std::fclose(f) == 0;
}

}  // namespace

// Parses the options into opt, runs the emulator until a signal comes, then stops it and writes
// the requested logs. Exit status is 0 for --help and a normal stop, 1 when the emulator, the link
// or an output file fails, and 2 for a bad command line.
int main(int argc, char** argv) {
    tbsim::Options opt;
    std::string link_path;
    std::string log_path;
    std::string commands_path;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Looks ahead without consuming; null when the option is the last argument. Only number()
        // and text() move i past it, so options without a value leave the next argument to the
        // loop.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long n = 0;
        // Call at most once per option: a second call would skip one more argument and return the
        // same value again. It may leave through exit because no emulator, link or thread exists
        // yet during parsing.
        auto number = [&]() {
            if (value == nullptr || !parse_number(value, n)) {
                std::fprintf(stderr, "tarsellbox_sim: %s needs a number\n", a.c_str());
                std::exit(2);
            }
            ++i;
            return n;
        };
        auto text = [&]() {
            if (value == nullptr) {
                std::fprintf(stderr, "tarsellbox_sim: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            ++i;
            return std::string(value);
        };
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--link") {
            link_path = text();
        } else if (a == "--save") {
            opt.save_file = text();
        } else if (a == "--log") {
            log_path = text();
        } else if (a == "--commands") {
            commands_path = text();
        } else if (a == "--board") {
            opt.board = static_cast<int>(number());
        } else if (a == "--firmware") {
            opt.firmware = static_cast<int>(number());
        } else if (a == "--speed") {
            opt.initial_speed = static_cast<uint32_t>(number());
        } else if (a == "--chip") {
            // A size of 0 is not refused here; the TarsellBox constructor throws on it, which ends
            // in the catch below with status 1.
            opt.chip_size = number();
        } else if (a == "--cart-mode") {
            opt.cart_mode = static_cast<int>(number());
        } else if (a == "--seed") {
            opt.faults.seed = static_cast<uint32_t>(number());
        } else if (a == "--latency-us") {
            opt.latency_us = static_cast<unsigned>(number());
        } else if (a == "--usb-latency-timer-ms") {
            opt.usb_latency_timer_ms = static_cast<unsigned>(number());
        } else if (a == "--powered") {
            opt.cart_powered = true;
        } else if (a == "--mute") {
            opt.faults.mute = true;
        } else if (a == "--timing") {
            opt.wire_timing = true;
        } else if (a == "--garble") {
            const std::string mode = text();
            // The numbers are the codes Faults::query_reply_garbage defines. An unknown word
            // becomes -1 rather than 0, since 0 is the valid "no garbling" default.
            opt.faults.query_reply_garbage = mode == "random" ? 1
                                             : mode == "zero" ? 2
                                             : mode == "none" ? 3
                                                              : -1;
            if (opt.faults.query_reply_garbage < 0) {
                std::fprintf(stderr, "tarsellbox_sim: --garble takes random, zero or none\n");
                return 2;
            }
        } else if (a == "--garble-queries") {
            opt.faults.garbled_queries = text();
        } else if (a == "--garble-after") {
            opt.faults.garble_after = text();
        } else if (a == "--stray-after") {
            opt.faults.stray_after = text();
        } else if (a == "--stray-nth") {
            opt.faults.stray_nth = static_cast<int>(number());
        } else if (a == "--stray-delay-ms") {
            opt.faults.stray_delay_ms = static_cast<int>(number());
        } else if (a == "--stray-count") {
            opt.faults.stray_count = static_cast<int>(number());
        } else if (a == "--stray-in-stream-after-chunk") {
            opt.faults.stray_in_stream_after_chunk = static_cast<int>(number());
        } else if (a == "--hangup-inside") {
            opt.faults.hangup_inside = static_cast<int>(number());
        } else if (a == "--hangup-inside-bytes") {
            opt.faults.hangup_inside_bytes = static_cast<int>(number());
        } else if (a == "--fault-transfer") {
            opt.faults.fault_transfer = static_cast<int>(number());
        } else if (a == "--flip-in-read") {
            opt.faults.flip_in_read = static_cast<int>(number());
        } else if (a == "--flip-address") {
            char* end = nullptr;
            // Kept in a named string because end points into its buffer and is read after the
            // conversion; with a temporary it would dangle.
            const std::string hex = text();
            // Base 16 accepts an optional 0x prefix, so "10000" and "0x10000" both give 65536.
            // number() would read the first as decimal ten thousand.
            opt.faults.flip_address = static_cast<uint32_t>(std::strtoul(hex.c_str(), &end, 16));
            if (hex.empty() || *end != '\0') {
                std::fprintf(stderr, "tarsellbox_sim: --flip-address needs a hex address\n");
                return 2;
            }
        } else if (a == "--revision-silent") {
            opt.faults.revision_silent = static_cast<int>(number());
        } else if (a == "--revision-late-ms") {
            opt.faults.revision_late_ms = static_cast<int>(number());
        } else if (a == "--unpowered-slot") {
            const std::string mode = text();
            // Both words are checked first, so the choice below can treat anything but "acks" as
            // "silent".
            if (mode != "acks" && mode != "silent") {
                std::fprintf(stderr, "tarsellbox_sim: --unpowered-slot takes acks or silent\n");
                return 2;
            }
            opt.unpowered_slot = mode == "acks" ? tbsim::UnpoweredSlot::ErasedAcknowledged
                                                : tbsim::UnpoweredSlot::ErasedSilent;
        } else {
            std::fprintf(stderr, "tarsellbox_sim: unknown option %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    // Tested after the loop so that --link may stand anywhere among the options. An empty path
    // counts as none given.
    if (link_path.empty()) {
        usage(stderr);
        return 2;
    }

    // Blocked before the emulator thread starts so that it inherits the mask and the signals
    // reach sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // With SIGHUP in the set, closing the terminal also goes through the orderly stop, which
    // writes back the save file and removes the link.
    sigaddset(&stop_signals, SIGHUP);
    // The mask stays in place to the end. A signal that comes during construction stays pending
    // until sigwait takes it, and a second Ctrl-C cannot cut short the writing of the files.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // Each way out of this block destroys box, and its destructor calls stop(). After the explicit
    // stop() below that second call does nothing, as shut_down runs its work once.
    try {
        tbsim::TarsellBox box(opt);
        if (!box.link(link_path)) {
            std::fprintf(stderr, "tarsellbox_sim: cannot create the link %s\n", link_path.c_str());
            return 1;
        }
        std::printf("tarsellbox_sim: %s -> %s\n", link_path.c_str(), box.slave_path().c_str());
        // Into a pipe stdout is fully buffered, and the program now sleeps in sigwait, so without
        // the flush a waiting parent process would not see the line. The link already exists when
        // the line appears.
        std::fflush(stdout);
        int sig = 0;
        sigwait(&stop_signals, &sig);
        // Has to come before the logs are read: it joins the emulator thread, so no further events
        // are added. It also writes the save file back first, so a log that cannot be written does
        // not cost the save.
        box.stop();
        // The log stays readable after stop(), which closes the pseudo-terminal but keeps the
        // recorded state. A failure here returns at once, and the commands file is then not
        // written.
        if (!log_path.empty() && !write_log(log_path, box.wire_log())) {
            std::fprintf(stderr, "tarsellbox_sim: cannot write %s\n", log_path.c_str());
            return 1;
        }
        if (!commands_path.empty() && !write_commands(commands_path, box.commands())) {
            std::fprintf(stderr, "tarsellbox_sim: cannot write %s\n", commands_path.c_str());
            return 1;
        }
    } catch (const std::exception& e) {
        // Reached, for example, when no pseudo-terminal can be had, the chip size is 0 or the save
        // file is larger than the chip.
        std::fprintf(stderr, "tarsellbox_sim: %s\n", e.what());
        return 1;
    }
    return 0;
}
