// ws_bench: how long the tools take against the virtual TarsellBox with wire timing on, next to
// the shortest time their pauses and the wire allow (floor.h). Runs the testbed tools as a user
// would, from start to exit, and prints the medians of several runs as Markdown tables.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "expected.h"
#include "floor.h"
#include "rs232.h"
#include "setup.h"
#include "tarsellbox.h"

namespace {

constexpr double kNotApplicable = std::numeric_limits<double>::quiet_NaN();

std::string port_path(int index) {
    return "dev/" + port_name(index);
}

class WorkDir {
   public:
    WorkDir() {
        char pattern[] = "/tmp/wsbench.XXXXXX";
        if (!mkdtemp(pattern)) {
            throw std::runtime_error("cannot create a working folder under /tmp");
        }
        path_ = pattern;
    }
    ~WorkDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    std::string operator/(const std::string& name) const {
        return path_ + "/" + name;
    }

   private:
    std::string path_;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

enum class Kind {
    Backup,
    Restore,
    VerifyFile,   // ws_save_verify with the cartridge's own save: one read, "Match"
    VerifyTwice,  // ws_save_verify without a file: two reads that agree
    Discovery,
    ReferenceBackup,
    ReferenceRestore,
    WebBackup,  // the site's backup and restore in Chromium, through the web tests' rig
    WebRestore
};

bool is_web(Kind k) {
    return k == Kind::WebBackup || k == Kind::WebRestore;
}

struct Case {
    const char* name;
    Kind kind;
    int board;
    // >0: the box behind the emulator's USB serial adapter with this latency timer
    // (tbsim::usb_packets), whose USB frame is the turnaround latency; run once, not once per
    // --latency.
    unsigned usb_timer_ms = 0;
};

const Case kCases[] = {
    {"revE backup", Kind::Backup, 5},
    {"revE restore", Kind::Restore, 5},
    {"revE backup, in the browser", Kind::WebBackup, 5},
    {"revE restore, in the browser", Kind::WebRestore, 5},
    {"LUMA backup", Kind::Backup, 90},
    {"LUMA restore", Kind::Restore, 90},
    {"revE verify with file", Kind::VerifyFile, 5},
    {"revE verify, two reads", Kind::VerifyTwice, 5},
    {"discovery, 30 silent ports", Kind::Discovery, 0},
    {"reference host, revE backup transfer", Kind::ReferenceBackup, 5},
    {"reference host, revE restore transfer", Kind::ReferenceRestore, 5},
    {"revE backup, USB adapter, latency timer 1 ms", Kind::Backup, 5, 1},
    {"revE backup, USB adapter, latency timer 16 ms", Kind::Backup, 5, 16},
    {"revE restore, USB adapter, latency timer 1 ms", Kind::Restore, 5, 1},
    {"revE restore, USB adapter, latency timer 16 ms", Kind::Restore, 5, 16},
};

struct Args {
    int runs = 5;
    std::vector<unsigned> latencies{0, 1000};
    std::vector<std::string> only;
    long slack_ns = -1;
    std::string tools = WS_TESTBED_DIR;
    // Each run's tool, with its spawner, on one CPU and its emulators on another; -1: not pinned.
    // Left to the scheduler, a run's threads land on other CPUs each time, and on a virtual
    // machine the crossing moved with them by up to 50 us a turnaround (docs/performance.md,
    // "The crossing between two CPUs"); a probe on two other CPUs met another crossing.
    int tool_cpu = -1, device_cpu = -1;
    bool pin = true;
    bool busy_other_cpus = false;  // a spinning thread on every other CPU allowed
};

struct Spawned {
    int status = -1;
    double start = 0, end = 0;  // seconds on the steady clock
    double cpu = 0;             // seconds, user + system
    long peak_kib = 0;
    long slack_ns = 0;
};

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Runs a program through ws_bench_spawn (see spawn.cpp) in run_dir with the given standard input.
Spawned spawn(const WorkDir& root, const std::string& run_dir, const std::string& program,
              const std::vector<std::string>& args, const std::string& input, long slack) {
    const std::string in = root / "stdin", out = root / "output", result = root / "result";
    write_file(in, input);
    std::vector<std::string> text{WS_BENCH_SPAWN,        result, run_dir, in, out,
                                  std::to_string(slack), program};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : text) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        throw std::runtime_error("ws_bench_spawn failed");
    }
    Spawned s;
    long long start_ns = 0, end_ns = 0, user_us = 0, sys_us = 0;
    std::istringstream line(read_file(result));
    if (!(line >> s.status >> start_ns >> end_ns >> user_us >> sys_us >> s.peak_kib >>
          s.slack_ns)) {
        throw std::runtime_error("ws_bench_spawn wrote no result");
    }
    s.start = start_ns * 1e-9;
    s.end = end_ns * 1e-9;
    s.cpu = (user_us + sys_us) * 1e-6;
    return s;
}

std::vector<uint8_t> first_save(const tbsim::TarsellBox& box) {
    std::vector<uint8_t> w = box.window();
    w.resize(kSaveSize);
    return w;
}

// One run's figures; times beyond the floor are "extra". NaN where a figure does not apply.
struct Measure {
    double wall_ms;        // the program's process, from the fork to its reaping
    double from_first_ms;  // from the first byte the device receives to the reaping
    double floor_ms, ratio, cpu_ms, peak_kib, pauses_ms, sleeps;
    double to_first_ms;        // process start to the first byte the device receives
    double startup_extra_ms;   // first byte to the address command
    double transfer_extra_ms;  // address command to the last byte of the exchange
    double to_exit_extra_ms;   // last byte to the tool's exit
    double late_queries;       // start-up queries whose reply the tool found a poll later than
                               // the floor does
    double early_queries;      // and a poll earlier (a pause that ended late caught the reply)
    double chunk_extra_us;     // transfer_extra per chunk
    double host_turn_us;       // median, from a response to the host's next request
    double device_turn_us;     // median, from a request to the emulator's response
    double stalls;             // turnarounds with either part over kStall beyond the floor
    double stalled_ms;         // what those turnarounds took beyond the floor, together
    double crossing_us;        // the pseudo-terminal round trip, probed between the run's CPUs
    double emulator_late_us;   // the emulator's mean lateness past its paced response
};

constexpr double kStall = 2e-3;
constexpr double kLatePoll = 5e-3;  // well under the 10 ms between a query's polls

double median(std::vector<double> v) {
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
    if (v.empty()) {
        return kNotApplicable;
    }
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool is_query(const tbsim::WireEvent& e) {
    return e.dir == tbsim::Dir::HostToDevice &&
           (e.byte == 'C' || e.byte == 'h' || e.byte == 'V' || e.byte == ']');
}

// Splits the time beyond the floor of a one-port run along its wire log. The emulator's clock
// started when its box was made (box_t0 on the steady clock); on the floor's timeline the first
// byte goes at 0.
void split_extra(const std::vector<tbsim::WireEvent>& log, const wsbench::Floor& f, double box_t0,
                 const Spawned& r, Measure& m) {
    const size_t first = f.transfer_start, last = log.size() - 1;
    auto extra = [&](size_t a, size_t b) {
        return (log[b].t - log[a].t) - (f.ideal[b] - f.ideal[a]);
    };
    m.to_first_ms = (box_t0 + log[0].t - r.start) * 1e3;
    m.startup_extra_ms = extra(0, first) * 1e3;
    m.transfer_extra_ms = extra(first, last) * 1e3;
    m.to_exit_extra_ms = ((r.end - box_t0 - log[last].t) - (f.seconds - f.ideal[last])) * 1e3;
    m.chunk_extra_us = m.transfer_extra_ms * 1e3 / f.chunks;

    m.late_queries = m.early_queries = 0;
    for (size_t q = 0; q + 1 < first; ++q) {
        if (!is_query(log[q]) || log[q + 1].dir != tbsim::Dir::DeviceToHost) {
            continue;
        }
        size_t next = q + 1;
        while (next < first && log[next].dir != tbsim::Dir::HostToDevice) {
            ++next;
        }
        const double off = extra(q, next);
        m.late_queries += off > kLatePoll ? 1 : 0;
        m.early_queries += off < -kLatePoll ? 1 : 0;
    }

    std::vector<double> host, device;
    m.stalls = m.stalled_ms = 0;
    for (const wsbench::Turnaround& t : f.transfer_turnarounds) {
        device.push_back(extra(t.request, t.response));
        double whole = device.back();
        bool stalled = device.back() > kStall;
        if (t.next != static_cast<size_t>(-1)) {
            host.push_back(extra(t.response, t.next));
            whole += host.back();
            stalled = stalled || host.back() > kStall;
        }
        m.stalls += stalled ? 1 : 0;
        m.stalled_ms += stalled ? whole * 1e3 : 0;
    }
    m.host_turn_us = median(host) * 1e6;
    m.device_turn_us = median(device) * 1e6;
}

// How the turnarounds of a case look to the pseudo-terminal: the bytes of a request and of its
// response, and how long the emulator waits before it answers (the response's wire time, the
// latency and the USB adapter's frame and hold), idle in its pacing sleep.
struct TurnShape {
    size_t request, response;
    double paced_s;
};

TurnShape turn_shape(const Case& c, unsigned latency_us) {
    // The restore tool's four transfers are three reads (its safety backup's two, the read-back)
    // and one write: it takes the read's shape, and only the reference host's restore transfer,
    // all frames, the write's.
    const bool restore = c.kind == Kind::ReferenceRestore;
    const double byte_s = 10.0 / (c.board == 90 ? 1000000 : 1700000);
    const double usb_s = c.usb_timer_ms > 0 ? tbsim::kUsbFrameSeconds + c.usb_timer_ms * 1e-3 : 0;
    return {restore ? 65u : 1u, restore ? 1u : 64u, 65 * byte_s + latency_us * 1e-6 + usb_s};
}

// One round trip of the crossing probe (pty_crossings): what it took beyond the wait the device
// was paced to, and the device's lateness past that wait (its wake-up and its write), which is no
// part of the pseudo-terminal's crossing.
struct Crossing {
    double trip_us;
    double late_us;
    double us() const {
        return trip_us - late_us;
    }
};

// The CPUs every thread of the benchmark may use, as it was started (taskset narrows them).
cpu_set_t allowedCpus;

// Pins the calling thread to one CPU, and back to allowedCpus when it goes; cpu < 0 leaves the
// thread as it is. Threads and processes started meanwhile inherit the pin.
class PinnedTo {
   public:
    explicit PinnedTo(int cpu) : pinned_(cpu >= 0) {
        if (pinned_) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            sched_setaffinity(0, sizeof one, &one);
        }
    }
    ~PinnedTo() {
        if (pinned_) {
            sched_setaffinity(0, sizeof allowedCpus, &allowedCpus);
        }
    }
    PinnedTo(const PinnedTo&) = delete;
    PinnedTo& operator=(const PinnedTo&) = delete;

   private:
    bool pinned_;
};

void pty_crossings(const TurnShape& shape, int rounds, const Args& a,
                   std::vector<Crossing>& crossings);

// The mean of the crossings that were not stalled (kStall): the floor adds one per response, so
// it wants their sum, and a median left out the slower half of a skewed spread. Stalls of a busy
// machine are counted apart, in the run as in the probe.
double mean_crossing_us(const std::vector<Crossing>& crossings) {
    double sum = 0;
    size_t n = 0;
    for (const Crossing& c : crossings) {
        if (c.us() < kStall * 1e6) {
            sum += c.us();
            ++n;
        }
    }
    return n > 0 ? sum / static_cast<double>(n) : kNotApplicable;
}

// Opens a scratch pseudo-terminal pair in raw mode, both ends non-blocking; false if it cannot.
bool open_pty_pair(int* master, int* slave) {
    *master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    *slave = -1;
    if (*master < 0 || grantpt(*master) != 0 || unlockpt(*master) != 0) {
        return false;
    }
    char name[128];
    termios tio;
    *slave = ptsname_r(*master, name, sizeof name) == 0
                 ? open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)
                 : -1;
    if (*slave < 0 || tcgetattr(*slave, &tio) != 0) {
        return false;
    }
    cfmakeraw(&tio);
    return tcsetattr(*slave, TCSANOW, &tio) == 0 &&
           fcntl(*master, F_SETFL, fcntl(*master, F_GETFL) | O_NONBLOCK) == 0;
}

// The device's side of a crossing probe, on the emulators' CPU: reads on master in a loop with a
// yield between empty reads, waits shape.paced_s from each request's arrival in the emulator's
// own pacing sleep (tbsim::pace_until, at its 1 ns timer slack) and writes the response; stop()
// gives each response's lateness past its due time, in order.
class ProbeDevice {
   public:
    ProbeDevice(int master, const TurnShape& shape, const Args& a)
        : thread_([this, master, shape, cpu = a.device_cpu] { serve(master, shape, cpu); }) {}
    ~ProbeDevice() {
        stop();
    }
    ProbeDevice(const ProbeDevice&) = delete;
    ProbeDevice& operator=(const ProbeDevice&) = delete;
    std::vector<double> stop() {
        done_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        return late_us_;
    }

   private:
    void serve(int master, const TurnShape& shape, int cpu) {
        using Clock = std::chrono::steady_clock;
        const PinnedTo device_cpu(cpu);
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        const auto paced = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(shape.paced_s));
        std::vector<unsigned char> b(std::max(shape.request, shape.response), 0x55);
        size_t have = 0;
        while (!done_.load()) {
            const ssize_t n = read(master, b.data(), b.size());
            if (n <= 0) {
                std::this_thread::yield();
                continue;
            }
            have += static_cast<size_t>(n);
            if (have < shape.request) {
                continue;
            }
            have = 0;
            const auto due = Clock::now() + paced;
            tbsim::pace_until(due, [&] { return done_.load(); });
            if (write(master, b.data(), shape.response) != static_cast<ssize_t>(shape.response)) {
                break;
            }
            late_us_.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - due).count());
        }
    }

    std::atomic<bool> done_{false};
    std::vector<double> late_us_;
    std::thread thread_;
};

// Round trips in the shape of a case's turnarounds across a scratch pseudo-terminal pair, the
// host on the tools' CPU and the device on the emulators' (Args, ProbeDevice). The host writes
// the request, asks for the output queue as the tools' drain does, and polls and reads until the
// whole response is in, as the tools do. Each round trip less the device's wait and less its
// lateness past it is one crossing (the run's own wire log gives the emulator's lateness in the
// run). The wait matters: a device that has slept through a response's wire time is slower to
// cross back than one that spins, by 20-40 us after the 0.4 ms of a revE chunk and 40-60 us after
// 1.4 ms on the machine of the two-run tables in docs/performance.md, and the emulator sleeps so
// before every response.
void pty_crossings(const TurnShape& shape, int rounds, const Args& a,
                   std::vector<Crossing>& crossings) {
    using Clock = std::chrono::steady_clock;
    int master = -1, slave = -1;
    if (!open_pty_pair(&master, &slave)) {
        close(slave);
        close(master);
        return;
    }
    const PinnedTo host(a.tool_cpu);
    const auto paced =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(shape.paced_s));
    ProbeDevice device(master, shape, a);
    const std::vector<unsigned char> request(shape.request, '1');
    std::vector<unsigned char> response(shape.response);
    const auto give_up = paced + std::chrono::milliseconds(100);
    std::vector<double> trips_us;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        if (write(slave, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
            break;
        }
        int queued = 0;
        ioctl(slave, TIOCOUTQ, &queued);
        size_t have = 0;
        while (have < shape.response && Clock::now() - t0 < give_up) {
            pollfd p{slave, POLLIN, 0};
            const ssize_t n =
                poll(&p, 1, 0) > 0 ? read(slave, response.data() + have, shape.response - have) : 0;
            have += n > 0 ? static_cast<size_t>(n) : 0;
        }
        if (have < shape.response) {
            break;
        }
        trips_us.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - t0 - paced).count());
    }
    const std::vector<double> late_us = device.stop();
    close(slave);
    close(master);
    // Every round trip kept had its response written, so the first latenesses are theirs.
    for (size_t k = 0; k < trips_us.size() && k < late_us.size(); ++k) {
        crossings.push_back({trips_us[k], late_us[k]});
    }
}

// --- The browser cases: the site in Chromium through the web tests' rig ------------------------
// tests/web/bench_driver.mjs drives one Chromium for the whole benchmark, on every allowed CPU
// but the emulators' (Chromium's renderer, browser and network processes take turns at every
// crossing: on one CPU each turn would wait for a context switch).

struct WebDriver {
    pid_t pid = -1;
    FILE* to = nullptr;
    FILE* from = nullptr;
};
WebDriver webDriver;

// Why the browser cases cannot run here, or "" when they can.
std::string web_missing() {
    const auto exists = [](const std::string& path) { return access(path.c_str(), F_OK) == 0; };
    if (std::string(WS_NODE).empty()) {
        return "node not found";
    }
    if (!exists(WS_WEB_TESTS_DIR "/node_modules/playwright-core")) {
        return "the node modules are missing (npm ci in tests/web)";
    }
    if (!exists(WS_CHROMIUM)) {
        return "no Chromium at " WS_CHROMIUM;
    }
    if (!exists(WS_WEB_SITE_DIR "/index.html")) {
        return "no site in " WS_WEB_SITE_DIR " (make web)";
    }
    if (!exists(WS_WEB_RIG)) {
        return "no " WS_WEB_RIG;
    }
    return "";
}

std::string json_quote(const std::string& text) {
    std::string q = "\"";
    for (char ch : text) {
        if (ch == '"' || ch == '\\') {
            q += '\\';
        }
        q += ch;
    }
    return q + "\"";
}

// The string value of key in a JSON object line (escapes as JSON.stringify writes them).
std::string json_string(const std::string& json, const std::string& key) {
    const std::string lead = "\"" + key + "\":\"";
    size_t at = json.find(lead);
    std::string v;
    if (at == std::string::npos) {
        return v;
    }
    for (at += lead.size(); at < json.size() && json[at] != '"'; ++at) {
        if (json[at] != '\\' || at + 1 >= json.size()) {
            v += json[at];
            continue;
        }
        const char e = json[++at];
        if (e == 'n') {
            v += '\n';
        } else if (e == 't') {
            v += '\t';
        } else if (e == 'r') {
            v += '\r';
        } else if (e == 'u' && at + 4 < json.size()) {
            const unsigned code =
                static_cast<unsigned>(std::stoul(json.substr(at + 1, 4), nullptr, 16));
            v += code < 0x80 ? static_cast<char>(code) : '?';
            at += 4;
        } else {
            v += e;
        }
    }
    return v;
}

std::vector<double> json_numbers(const std::string& json, const std::string& key) {
    std::vector<double> v;
    const std::string lead = "\"" + key + "\":[";
    const size_t at = json.find(lead);
    if (at == std::string::npos) {
        return v;
    }
    std::istringstream list(json.substr(at + lead.size(), json.find(']', at) - at - lead.size()));
    std::string item;
    while (std::getline(list, item, ',')) {
        v.push_back(std::stod(item));
    }
    return v;
}

std::string base64_decode(const std::string& text) {
    std::string out;
    uint32_t bits = 0;
    int have = 0;
    for (char ch : text) {
        const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char* at = ch != '\0' ? std::strchr(digits, ch) : nullptr;
        if (at == nullptr) {
            continue;
        }
        bits = (bits << 6) | static_cast<uint32_t>(at - digits);
        have += 6;
        if (have >= 8) {
            have -= 8;
            out += static_cast<char>((bits >> have) & 0xFF);
        }
    }
    return out;
}

std::string web_request(const std::string& json) {
    std::fprintf(webDriver.to, "%s\n", json.c_str());
    std::fflush(webDriver.to);
    char* line = nullptr;
    size_t size = 0;
    const ssize_t n = getline(&line, &size, webDriver.from);
    std::string reply = n > 0 ? std::string(line, static_cast<size_t>(n)) : "";
    std::free(line);
    if (reply.empty() || reply.find("\"error\":") != std::string::npos ||
        reply.find("\"problems\":") != std::string::npos) {
        throw std::runtime_error("the browser driver: " +
                                 (reply.empty() ? std::string("no answer") : reply));
    }
    return reply;
}

void start_web_driver(const Args& a) {
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) {
        throw std::runtime_error("no pipes for the browser driver");
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(to[0], 0);
        dup2(from[1], 1);
        cpu_set_t others = allowedCpus;
        if (a.device_cpu >= 0) {
            CPU_CLR(a.device_cpu, &others);
        }
        sched_setaffinity(0, sizeof others, &others);
        setenv("WS_WEB_SITE", WS_WEB_SITE_DIR, 1);
        setenv("WS_WEB_RIG", WS_WEB_RIG, 1);
        setenv("WS_CHROMIUM", WS_CHROMIUM, 1);
        execl(WS_NODE, WS_NODE, WS_WEB_TESTS_DIR "/bench_driver.mjs", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(to[0]);
    close(from[1]);
    webDriver = {pid, fdopen(to[1], "w"), fdopen(from[0], "r")};
    char* line = nullptr;
    size_t size = 0;
    const ssize_t n = getline(&line, &size, webDriver.from);
    const bool ready = n > 0 && std::strstr(line, "\"ready\":true") != nullptr;
    std::free(line);
    if (!ready) {
        throw std::runtime_error("the browser driver did not start");
    }
}

void stop_web_driver() {
    if (webDriver.pid <= 0) {
        return;
    }
    std::fprintf(webDriver.to, "{\"cmd\":\"quit\"}\n");
    std::fclose(webDriver.to);
    std::fclose(webDriver.from);
    waitpid(webDriver.pid, nullptr, 0);
    webDriver.pid = -1;
}

// Round trips in the shape of a case's turnarounds through the rig: the double in Chromium
// writes the request and reads until the whole response is in, over the WebSocket, the relay and
// a scratch pseudo-terminal whose device is a ProbeDevice. The page times each trip; less the
// device's wait and its lateness, it is the rig's crossing, which the page's floor counts once per
// response as the console tool's counts the pseudo-terminal's. (Chromium gives a page without
// cross-origin isolation its clock in 100 us steps with jitter: single trips are that coarse, their
// mean is not.)
void rig_crossings(const TurnShape& shape, int rounds, const Args& a,
                   std::vector<Crossing>& crossings) {
    int master = -1, slave = -1;
    char name[128] = "";
    if (!open_pty_pair(&master, &slave) || ptsname_r(master, name, sizeof name) != 0) {
        close(slave);
        close(master);
        return;
    }
    ProbeDevice device(master, shape, a);
    const std::string reply = web_request("{\"cmd\":\"probe\",\"device\":" + json_quote(name) +
                                          ",\"request\":" + std::to_string(shape.request) +
                                          ",\"response\":" + std::to_string(shape.response) +
                                          ",\"rounds\":" + std::to_string(rounds) + "}");
    const std::vector<double> late_us = device.stop();
    close(slave);
    close(master);
    const std::vector<double> trips_us = json_numbers(reply, "trips_us");
    for (size_t k = 0; k < trips_us.size() && k < late_us.size(); ++k) {
        crossings.push_back({trips_us[k] - shape.paced_s * 1e6, late_us[k]});
    }
}

// The site's backup or restore against the box behind device, from the click that starts it to
// the moment the page shows its result; *log gets the page's console text, *saved the backup's
// file. The page's load and the Connect click before it are the driver's set-up for each run, as
// a console row's working folder and emulators are.
Spawned web_run(Kind kind, const std::string& device, const std::string& file, std::string* log,
                std::string* saved) {
    Spawned r;
    const std::string reply =
        web_request(std::string("{\"cmd\":\"run\",\"kind\":\"") +
                    (kind == Kind::WebBackup ? "backup" : "restore") +
                    "\",\"device\":" + json_quote(device) + ",\"file\":" + json_quote(file) + "}");
    r.start = std::stod(json_string(reply, "start_ns")) * 1e-9;
    r.end = std::stod(json_string(reply, "end_ns")) * 1e-9;
    r.status = json_string(reply, "outcome") == "success" ? 0 : 1;
    r.cpu = kNotApplicable;
    r.peak_kib = -1;
    *log = json_string(reply, "log");
    *saved = base64_decode(json_string(reply, "saved"));
    return r;
}

// One run: fresh emulators behind the working folder's dev/, the program from start to exit, the
// result checked, the floor taken from the emulators' wire logs.
Measure run_once(const Case& c, unsigned latency_us, const Args& a, long* slack_seen) {
    WorkDir root;
    const std::string run = root / "run";
    mkdir(run.c_str(), 0755);
    mkdir((run + "/dev").c_str(), 0755);
    const bool reference = c.kind == Kind::ReferenceBackup || c.kind == Kind::ReferenceRestore;

    std::vector<std::unique_ptr<tbsim::TarsellBox>> boxes;
    tbsim::Options o;
    o.wire_timing = true;
    o.take_off_pty_crossing = false;
    o.latency_us = latency_us;
    o.usb_latency_timer_ms = c.usb_timer_ms;
    o.board = c.board;
    if (reference) {
        // Left at 1.7 Mbaud and powered by an earlier start-up: the transfer alone.
        o.initial_speed = 1700000;
        o.cart_powered = true;
    }
    // The emulators' threads run on the device's CPU: each takes the pin of the thread that
    // makes its box.
    const auto make_box = [&] {
        const PinnedTo device(a.device_cpu);
        return std::make_unique<tbsim::TarsellBox>(o);
    };
    double box_t0 = 0;
    std::vector<double> box_t0s;  // each emulator's clock start on the steady clock
    if (c.kind == Kind::Discovery) {
        o.faults.mute = true;
        for (int i = 0; i < RS232_PORTNR; ++i) {
            box_t0s.push_back(steady_seconds());
            boxes.push_back(make_box());
            boxes.back()->link(run + "/" + port_path(i));
        }
    } else {
        box_t0 = steady_seconds();
        box_t0s.push_back(box_t0);
        boxes.push_back(make_box());
        boxes.back()->link(run + "/" + port_path(kDefaultPortIndex));
    }

    const std::vector<uint8_t> image = pattern_image(kSaveSize, 1);
    std::string program = a.tools + "/ws_save_backup";
    std::vector<std::string> args;
    std::string input = "\n";
    switch (c.kind) {
        case Kind::Restore:
        case Kind::WebRestore:
            write_file(run + "/save.sav", std::string(image.begin(), image.end()));
            program = a.tools + "/ws_save_restore";
            args = {"save.sav"};
            input = "y\n\n";
            break;
        case Kind::VerifyFile: {
            const std::vector<uint8_t> own = first_save(*boxes[0]);
            write_file(run + "/save.sav", std::string(own.begin(), own.end()));
            program = a.tools + "/ws_save_verify";
            args = {"save.sav"};
            break;
        }
        case Kind::VerifyTwice:
            program = a.tools + "/ws_save_verify";
            break;
        case Kind::ReferenceBackup:
        case Kind::ReferenceRestore:
            program = WS_BENCH_REFERENCE_HOST;
            args = {c.kind == Kind::ReferenceBackup ? "backup" : "restore", "1700000"};
            break;
        default:
            break;
    }
    // This machine's pseudo-terminal crossing between the run's two CPUs, with the load of the
    // moment, right before and right after the run, in the shape of the case's turnarounds: the
    // emulators leave it in their pacing, and the floor counts it once per response. About a
    // quarter of a second each time, at least 50 round trips.
    const TurnShape shape = turn_shape(c, latency_us);
    // Through the browser's rig a round trip takes a millisecond or two.
    const bool web = is_web(c.kind);
    const double trip_s = shape.paced_s + (web ? 1.5e-3 : 200e-6);
    const int probe_rounds = std::clamp(static_cast<int>(0.25 / trip_s), 50, 400);
    std::vector<Crossing> probe;
    const auto crossings = web ? rig_crossings : pty_crossings;
    if (web && webDriver.pid <= 0) {
        start_web_driver(a);
    }
    crossings(shape, probe_rounds, a, probe);
    std::string out, saved;
    const Spawned r = [&] {
        if (web) {
            return web_run(c.kind, run + "/" + port_path(kDefaultPortIndex), run + "/save.sav",
                           &out, &saved);
        }
        const PinnedTo tool(a.tool_cpu);
        return spawn(root, run, program, args, input, a.slack_ns);
    }();
    crossings(shape, probe_rounds, a, probe);
    if (!reference && !web) {
        *slack_seen = r.slack_ns;
    }
    if (!web) {
        out = read_file(root / "output");
    }

    auto fail = [&](const std::string& why) {
        throw std::runtime_error(std::string(c.name) + ": " + why + "; exit status " +
                                 std::to_string(r.status) + ", output:\n" + out);
    };
    if (c.kind == Kind::Discovery) {
        if (r.status != 1 || out.find(kNoDevice) == std::string::npos) {
            fail("discovery did not end with the no-device message");
        }
    } else if (reference) {
        if (r.status != 0) {
            fail("the reference host failed");
        }
    } else if (c.kind == Kind::VerifyFile || c.kind == Kind::VerifyTwice) {
        const uint32_t crc = reference_crc32(first_save(*boxes[0]));
        const std::string verdict = c.kind == Kind::VerifyFile
                                        ? verify_match_result("save.sav", crc)
                                        : verify_agree_result(crc);
        if (r.status != 0 || out.find(verdict) == std::string::npos) {
            fail("the verify did not find the cartridge equal");
        }
    } else {
        if (r.status != 0 || out.find("Completed") == std::string::npos) {
            fail("the transfer did not complete");
        }
        if (c.kind == Kind::WebBackup) {
            const std::vector<uint8_t> want = first_save(*boxes[0]);
            if (saved != std::string(want.begin(), want.end())) {
                fail("the page's backup differs from the save memory");
            }
        } else if (c.kind == Kind::Backup) {
            for (const auto& e : std::filesystem::directory_iterator(run)) {
                if (e.path().filename().string().rfind("Wonderswan_", 0) == 0) {
                    saved = read_file(e.path().string());
                }
            }
            const std::vector<uint8_t> want = first_save(*boxes[0]);
            if (saved != std::string(want.begin(), want.end())) {
                fail("the backup file differs from the save memory");
            }
        } else if (first_save(*boxes[0]) != image) {
            fail("the save memory differs from the restored file");
        }
    }

    // The program has exited; each emulator reads what is still in its pty before it sees the
    // hang-up, so wait for that before taking its log.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (auto& box : boxes) {
        tbsim::wait_until([&] { return !box->slave_open(); }, 2.0);
    }

    const double latency_s = latency_us * 1e-6;
    Measure m{};
    m.wall_ms = (r.end - r.start) * 1e3;
    m.cpu_ms = r.cpu * 1e3;
    m.peak_kib = r.peak_kib < 0 ? kNotApplicable : static_cast<double>(r.peak_kib);
    m.to_first_ms = m.startup_extra_ms = m.transfer_extra_ms = m.to_exit_extra_ms = m.late_queries =
        m.early_queries = m.chunk_extra_us = m.host_turn_us = m.device_turn_us = m.stalls =
            m.stalled_ms = kNotApplicable;
    double floor_s = 0;
    double first_byte = std::numeric_limits<double>::infinity();
    const double crossing_us = mean_crossing_us(probe);
    double emulator_late_us = 0;
    for (size_t b = 0; b < boxes.size(); ++b) {
        const std::vector<tbsim::WireEvent> log = boxes[b]->wire_log();
        if (!log.empty()) {
            first_byte = std::min(first_byte, box_t0s[b] + log.front().t);
        }
        // The floor without the crossing gives the turnarounds and how long the emulator was
        // paced to take over each; what it took beyond that (the wake-up from its pacing sleep,
        // the write) is the emulator's, not the tool's, and goes into the floor with the crossing.
        const wsbench::Floor bare = wsbench::compute_floor(log, latency_s, c.usb_timer_ms * 1e-3);
        std::vector<double> late_s;
        for (const wsbench::Turnaround& t : bare.transfer_turnarounds) {
            const double late = (log[t.response].t - log[t.request].t) -
                                (bare.ideal[t.response] - bare.ideal[t.request]);
            if (late < kStall) {
                late_s.push_back(late);
            }
        }
        if (!late_s.empty()) {
            double sum = 0;
            for (double late : late_s) {
                sum += late;
            }
            emulator_late_us = sum / static_cast<double>(late_s.size()) * 1e6;
        }
        const wsbench::Floor f = wsbench::compute_floor(log, latency_s, c.usb_timer_ms * 1e-3,
                                                        (crossing_us + emulator_late_us) * 1e-6);
        floor_s += f.seconds;
        m.pauses_ms += f.pauses * 1e3;
        m.sleeps += f.sleep_calls;
        if (c.kind == Kind::Discovery) {
            continue;
        }
        // The backup reads twice; the restore reads twice for its safety backup, writes and
        // reads back.
        const unsigned transfers =
            c.kind == Kind::Restore || c.kind == Kind::WebRestore ? 4
            : c.kind == Kind::Backup || c.kind == Kind::WebBackup || c.kind == Kind::VerifyTwice
                ? 2
                : 1;
        if (f.chunks != transfers * (kSaveSize / 64) || f.transfer_start >= log.size()) {
            fail("the wire log holds " + std::to_string(f.chunks) + " chunks and frames, not " +
                 std::to_string(transfers * (kSaveSize / 64)));
        }
        split_extra(log, f, box_t0, r, m);
    }
    m.floor_ms = floor_s * 1e3;
    m.crossing_us = crossing_us;
    m.emulator_late_us = emulator_late_us;
    // The floor starts with the first byte the host sends; the wall time it is held against
    // starts when the device has that byte. Before it are the process's start-up and the
    // emulator's look for a newly opened port (every millisecond): neither is on the floor's
    // timeline, so they are reported apart (before the first byte), not in the ratio.
    // The first byte's own way across, about half a round trip, is on the floor's timeline: it
    // starts that much before the device has the byte.
    const double floor_start = first_byte - crossing_us * 0.5e-6;
    m.from_first_ms = (r.end - floor_start) * 1e3;
    m.ratio = (r.end - floor_start) / floor_s;
    return m;
}

double median_of(const std::vector<Measure>& runs, double Measure::*field) {
    std::vector<double> v;
    for (const Measure& m : runs) {
        v.push_back(m.*field);
    }
    return median(v);
}

std::string fixed(double v, int decimals) {
    if (std::isnan(v)) {
        return "-";
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// How much longer than asked a 1 ms sleep takes here, at the timer slack the tools run with.
double sleep_overshoot_us(long slack) {
    std::vector<double> over;
    std::thread([&] {
        if (slack >= 0) {
            prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack), 0UL, 0UL, 0UL);
        }
        for (int i = 0; i < 200; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            timespec ms{0, 1000000};
            nanosleep(&ms, nullptr);
            over.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                    .count() -
                1000);
        }
    }).join();
    return median(over);
}

// How late the tools' own pause (delay_ms of the device library) ends: 200 pauses of 1 ms at the
// timer slack the tools run with. The median and the 99th percentile (the 198th of 200) of the
// time past the deadline, and the CPU time one pause takes (it spins through its last stretch).
struct PauseLateness {
    double median_us, p99_us, cpu_us;
};

PauseLateness delay_ms_lateness(long slack) {
    constexpr int kPauses = 200;
    std::vector<double> late;
    double cpu_us = 0;
    std::thread([&] {
        if (slack >= 0) {
            prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack), 0UL, 0UL, 0UL);
        }
        auto thread_cpu_us = [] {
            timespec t{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
            return t.tv_sec * 1e6 + t.tv_nsec * 1e-3;
        };
        const double cpu0 = thread_cpu_us();
        for (int i = 0; i < kPauses; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            delay_ms(1);
            late.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                    .count() -
                1000);
        }
        cpu_us = (thread_cpu_us() - cpu0) / kPauses;
    }).join();
    std::sort(late.begin(), late.end());
    return {median(late), late[kPauses * 99 / 100 - 1], cpu_us};
}

// The kernel's own round trip across a pseudo-terminal: one byte out and one back between two
// threads that both busy-poll, with no pause before the answer; the median of rounds.
double pty_round_trip_us(int rounds, const Args& a) {
    std::vector<Crossing> trips;
    pty_crossings({1, 1, 0}, rounds, a, trips);
    std::vector<double> us;
    for (const Crossing& t : trips) {
        us.push_back(t.trip_us);
    }
    return median(us);
}

std::string cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) {
            return line.substr(line.find(':') + 2);
        }
    }
    return "unknown";
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    in >> one >> five >> fifteen;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", one, five, fifteen);
    return buf;
}

[[noreturn]] void usage(const char* self, int status) {
    std::fprintf(status ? stderr : stdout,
                 "usage: %s [--runs N] [--latency US[,US...]] [--case TEXT]... "
                 "[--tool-timer-slack-ns NS] [--tools DIR] [--cpus TOOL,DEVICE | --no-pin] "
                 "[--busy-other-cpus]\n"
                 "  --runs N                 runs per case and latency, median reported "
                 "(default 5)\n"
                 "  --latency LIST           per-turnaround latencies of the emulator in us "
                 "(default 0,1000)\n"
                 "  --case TEXT              only the cases whose name contains TEXT (=NAME: is "
                 "NAME)\n"
                 "  --tool-timer-slack-ns NS run the tools with this timer slack instead of the "
                 "inherited one\n"
                 "  --tools DIR              testbed tools to measure (default %s)\n"
                 "  --cpus TOOL,DEVICE       the CPUs of each run's tool and of its emulators "
                 "(default the last two allowed)\n"
                 "  --no-pin                 leave the tool and the emulators to the scheduler\n"
                 "  --busy-other-cpus        keep every other allowed CPU busy meanwhile\n",
                 self, WS_TESTBED_DIR);
    std::exit(status);
}

Args parse_args(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage(argv[0], 2);
            }
            return argv[++i];
        };
        if (arg == "--runs") {
            a.runs = std::atoi(value().c_str());
        } else if (arg == "--latency") {
            a.latencies.clear();
            std::istringstream list(value());
            std::string item;
            while (std::getline(list, item, ',')) {
                a.latencies.push_back(static_cast<unsigned>(std::stoul(item)));
            }
        } else if (arg == "--case") {
            a.only.push_back(value());
        } else if (arg == "--tool-timer-slack-ns") {
            a.slack_ns = std::atol(value().c_str());
        } else if (arg == "--tools") {
            a.tools = value();
        } else if (arg == "--cpus") {
            if (std::sscanf(value().c_str(), "%d,%d", &a.tool_cpu, &a.device_cpu) != 2) {
                usage(argv[0], 2);
            }
        } else if (arg == "--no-pin") {
            a.pin = false;
        } else if (arg == "--busy-other-cpus") {
            a.busy_other_cpus = true;
        } else if (arg == "--help" || arg == "-h") {
            usage(argv[0], 0);
        } else {
            usage(argv[0], 2);
        }
    }
    if (a.runs < 1 || a.latencies.empty()) {
        usage(argv[0], 2);
    }
    sched_getaffinity(0, sizeof allowedCpus, &allowedCpus);
    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowedCpus)) {
            allowed.push_back(cpu);
        }
    }
    if (!a.pin) {
        a.tool_cpu = a.device_cpu = -1;
    } else if (a.tool_cpu >= 0 || a.device_cpu >= 0) {
        const auto ok = [&](int cpu) {
            return cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &allowedCpus);
        };
        if (!ok(a.tool_cpu) || !ok(a.device_cpu) || a.tool_cpu == a.device_cpu) {
            std::fprintf(stderr, "%s: --cpus wants two different CPUs that this process may use\n",
                         argv[0]);
            std::exit(2);
        }
    } else if (allowed.size() >= 2) {
        // One CPU for both would cost a context switch at every crossing: 4 ms a turnaround
        // where two CPUs take 0.2 ms (measured), nothing like a serial line.
        a.tool_cpu = allowed[allowed.size() - 2];
        a.device_cpu = allowed.back();
    }
    return a;
}

struct Row {
    const Case* c;
    unsigned latency;
    std::vector<Measure> runs;
    std::string cell(double Measure::*field, int decimals) const {
        return fixed(median_of(runs, field), decimals);
    }
    // The USB rows' latency is the adapter's frame, which the emulator adds itself.
    std::string latency_text() const {
        return c->usb_timer_ms > 0 ? "USB frame" : std::to_string(latency);
    }
};

void print_tables(const std::vector<Row>& rows) {
    std::printf(
        "| case | latency (us) | wall (ms) | from the first byte (ms) | floor (ms) | ratio | CPU "
        "(ms) | peak memory (KiB) | pauses in the floor (ms) | crossing (us) | emulator late (us) "
        "|\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const Row& r : rows) {
        std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", r.c->name,
                    r.latency_text().c_str(), r.cell(&Measure::wall_ms, 1).c_str(),
                    r.cell(&Measure::from_first_ms, 1).c_str(),
                    r.cell(&Measure::floor_ms, 1).c_str(), r.cell(&Measure::ratio, 4).c_str(),
                    r.cell(&Measure::cpu_ms, 1).c_str(), r.cell(&Measure::peak_kib, 0).c_str(),
                    r.cell(&Measure::pauses_ms, 1).c_str(),
                    r.cell(&Measure::crossing_us, 1).c_str(),
                    r.cell(&Measure::emulator_late_us, 1).c_str());
    }

    std::printf(
        "\nWhere the time beyond the floor goes (ms): before the first byte reaches the device, "
        "from there to the address command, the transfer from the address command to the last "
        "byte, and from the last byte to the exit; start-up queries whose reply the tool read a "
        "poll (10 ms) later or earlier than the floor has it; the sleeps' count.\n\n");
    std::printf(
        "| case | latency (us) | wall - floor | before the first byte | start-up | transfer | "
        "to exit | queries a poll late | a poll early | sleeps |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const Row& r : rows) {
        std::vector<double> extra;
        for (const Measure& m : r.runs) {
            extra.push_back(m.wall_ms - m.floor_ms);
        }
        std::printf(
            "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", r.c->name,
            r.latency_text().c_str(), fixed(median(extra), 1).c_str(),
            r.cell(&Measure::to_first_ms, 1).c_str(), r.cell(&Measure::startup_extra_ms, 1).c_str(),
            r.cell(&Measure::transfer_extra_ms, 1).c_str(),
            r.cell(&Measure::to_exit_extra_ms, 1).c_str(),
            r.cell(&Measure::late_queries, 0).c_str(), r.cell(&Measure::early_queries, 0).c_str(),
            r.cell(&Measure::sleeps, 0).c_str());
    }

    std::printf(
        "\nThe transfer (us): beyond its floor per chunk (the mean, stalls included), and the "
        "median turnaround split into the host's part (from a response to the next continue "
        "byte or frame) and the emulator's (from a request to its response); turnarounds "
        "stalled by more than 2 ms, and what they took beyond the floor together (ms).\n\n");
    std::printf(
        "| case | latency (us) | beyond the floor per chunk | host per turnaround | emulator per "
        "turnaround | stalls | stalled (ms) |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
    for (const Row& r : rows) {
        if (r.c->kind == Kind::Discovery) {
            continue;
        }
        std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", r.c->name, r.latency_text().c_str(),
                    r.cell(&Measure::chunk_extra_us, 1).c_str(),
                    r.cell(&Measure::host_turn_us, 1).c_str(),
                    r.cell(&Measure::device_turn_us, 1).c_str(),
                    r.cell(&Measure::stalls, 0).c_str(), r.cell(&Measure::stalled_ms, 1).c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Args a = parse_args(argc, argv);
    std::vector<const Case*> cases;
    const std::string no_web = web_missing();
    for (const Case& c : kCases) {
        bool wanted = a.only.empty();
        for (const auto& text : a.only) {
            wanted =
                wanted || (text[0] == '=' ? text.substr(1) == c.name
                                          : std::string(c.name).find(text) != std::string::npos);
        }
        if (wanted && is_web(c.kind) && !no_web.empty()) {
            std::fprintf(stderr, "ws_bench: %s skipped: %s\n", c.name, no_web.c_str());
        } else if (wanted) {
            cases.push_back(&c);
        }
    }
    const std::string load_before = load_average();
    // The other CPUs kept busy: on the virtual machine of docs/performance.md that took the
    // crossing from about 150 us to 35-60 us (measured), a second kind of machine on one.
    std::atomic<bool> bench_over{false};
    std::vector<std::thread> busy;
    for (int cpu = 0; a.busy_other_cpus && cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowedCpus) && cpu != a.tool_cpu && cpu != a.device_cpu) {
            busy.emplace_back([&bench_over, cpu] {
                const PinnedTo here(cpu);
                while (!bench_over.load(std::memory_order_relaxed)) {
                }
            });
        }
    }
    const auto stop_busy = [&] {
        bench_over = true;
        for (std::thread& t : busy) {
            t.join();
        }
    };

    // Every case at each latency, then the USB adapter's cases once, at the latency of their
    // USB frame alone.
    std::vector<std::pair<const Case*, unsigned>> plan;
    for (unsigned latency : a.latencies) {
        for (const Case* c : cases) {
            if (c->usb_timer_ms == 0) {
                plan.emplace_back(c, latency);
            }
        }
    }
    for (const Case* c : cases) {
        if (c->usb_timer_ms > 0) {
            plan.emplace_back(c, 0);
        }
    }
    std::vector<Row> rows;
    long slack_seen = -1;
    const int total = static_cast<int>(plan.size()) * a.runs;
    int done = 0;
    try {
        for (const auto& [c, latency] : plan) {
            Row row{c, latency, {}};
            for (int i = 0; i < a.runs; ++i) {
                row.runs.push_back(run_once(*c, latency, a, &slack_seen));
                const Measure& m = row.runs.back();
                std::fprintf(stderr,
                             "[%d/%d] %s, latency %s%s: %.1f ms, ratio %.4f, crossing %.1f us, "
                             "emulator late %.1f us, host per turnaround %.1f us\n",
                             ++done, total, c->name, row.latency_text().c_str(),
                             c->usb_timer_ms ? "" : " us", m.wall_ms, m.ratio, m.crossing_us,
                             m.emulator_late_us, m.host_turn_us);
            }
            rows.push_back(std::move(row));
        }
    } catch (const std::exception& e) {
        stop_busy();
        stop_web_driver();
        std::fprintf(stderr, "ws_bench: %s\n", e.what());
        return 1;
    }
    const bool web_ran = webDriver.pid > 0;
    stop_web_driver();
    const double overshoot = sleep_overshoot_us(a.slack_ns);
    const PauseLateness pause = delay_ms_lateness(a.slack_ns);
    const double round_trip = pty_round_trip_us(500, a);
    const unsigned busy_cpus = static_cast<unsigned>(busy.size());
    stop_busy();
    std::vector<double> crossings, rig_crossings_us;
    for (const Row& row : rows) {
        for (const Measure& m : row.runs) {
            if (!std::isnan(m.crossing_us) && row.c->kind != Kind::Discovery) {
                (is_web(row.c->kind) ? rig_crossings_us : crossings).push_back(m.crossing_us);
            }
        }
    }
    std::sort(crossings.begin(), crossings.end());
    std::sort(rig_crossings_us.begin(), rig_crossings_us.end());

    utsname u{};
    uname(&u);
    std::string command = "ws_bench";
    for (int i = 1; i < argc; ++i) {
        command += std::string(" ") + argv[i];
    }
    std::printf("# %s\n\n", command.c_str());
    std::printf("- Machine: %ld CPUs, %s, Linux %s; load average %s before, %s after\n",
                sysconf(_SC_NPROCESSORS_ONLN), cpu_model().c_str(), u.release, load_before.c_str(),
                load_average().c_str());
    std::printf("- Tools: %s, timer slack %ld ns%s\n", a.tools.c_str(), slack_seen,
                a.slack_ns < 0 ? " (inherited)" : " (--tool-timer-slack-ns)");
    if (a.tool_cpu >= 0) {
        std::printf("- Each run's tool on CPU %d and its emulators on CPU %d", a.tool_cpu,
                    a.device_cpu);
    } else {
        std::printf("- The tools and the emulators left to the scheduler");
    }
    std::printf(", %s\n", busy_cpus > 0 ? ("every other CPU kept busy (" +
                                           std::to_string(busy_cpus) + " spinning threads)")
                                              .c_str()
                                        : "the other CPUs as they came");
    std::printf("- A 1 ms sleep at that slack takes %s us longer (median of 200)\n",
                fixed(overshoot, 0).c_str());
    std::printf(
        "- This build's delay_ms(1) at that slack ends %s us after its deadline in the median, %s "
        "us "
        "in the 99th percentile (of 200), using %s us of CPU per pause\n",
        fixed(pause.median_us, 1).c_str(), fixed(pause.p99_us, 1).c_str(),
        fixed(pause.cpu_us, 0).c_str());
    std::printf(
        "- A pseudo-terminal round trip between two busy-polling threads takes %s us (median "
        "of 500) at the end; measured around every run between its two CPUs, in the shape of its "
        "turnarounds, the device answering after its pacing sleep (the mean of those not "
        "stalled, before and after the run, the device's own lateness taken off) it took %s-%s "
        "us, median %s us: the emulator leaves it in its pacing, and each run's floor counts it "
        "once per response, with the emulator's own mean lateness in that run's wire log\n",
        fixed(round_trip, 1).c_str(),
        fixed(crossings.empty() ? kNotApplicable : crossings.front(), 1).c_str(),
        fixed(crossings.empty() ? kNotApplicable : crossings.back(), 1).c_str(),
        fixed(median(crossings), 1).c_str());
    if (web_ran) {
        std::printf(
            "- The browser cases: the site (%s) in %s, headless, through the web tests' rig (the "
            "Web Serial double, a WebSocket to ws_web_rig, the pseudo-terminal), Chromium and the "
            "rig on every CPU but the emulators'; the rig's crossing, probed the same way around "
            "every run from the page (its clock in 100 us steps), took %s-%s us, median %s us, "
            "and each browser row's floor counts it once per response. The end of a browser run "
            "is the moment the page shows its result; CPU and memory are not measured there\n",
            WS_WEB_SITE_DIR, WS_CHROMIUM,
            fixed(rig_crossings_us.empty() ? kNotApplicable : rig_crossings_us.front(), 1).c_str(),
            fixed(rig_crossings_us.empty() ? kNotApplicable : rig_crossings_us.back(), 1).c_str(),
            fixed(median(rig_crossings_us), 1).c_str());
    }
    std::printf(
        "- Medians of %d runs per row; the ratio is the time from the first byte to the exit "
        "over the floor\n\n",
        a.runs);
    print_tables(rows);
    return 0;
}
