#include "campaign.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#ifndef WS_ROBUST_SCALE
#define WS_ROBUST_SCALE 1.0
#endif

namespace {

// The CI seed. Any other value gives other cases; the seed is printed with every failure.
constexpr uint64_t kDefaultSeed = 20240605;

long env_number(const char* name, long fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) {
        return fallback;
    }
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    return *end == '\0' ? value : fallback;
}

uint64_t base_seed() {
    const char* text = std::getenv("ROBUST_SEED");
    if (!text || !*text) {
        return kDefaultSeed;
    }
    return std::strtoull(text, nullptr, 10);
}

uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

bool board_switches_power(int board) {
    return board >= 5 && board <= 89;
}

bool board_is_fast(int board) {
    return board_switches_power(board) || board == 101;
}

const char* label(int board) {
    if (board_switches_power(board)) {
        return "revE";
    }
    switch (board) {
        case 1:
            return "revA";
        case 2:
            return "revB/revC";
        case 4:
            return "revD";
        case 90:
            return "LUMA";
        case 100:
            return "Kova";
        case 101:
            return "Kova revB";
        default:
            return "unknown";
    }
}

bool is_hex(const std::string& s) {
    return !s.empty() && s.size() <= 8 &&
           s.find_first_not_of("0123456789abcdef") == std::string::npos &&
           (s.size() == 1 || s[0] != '0');
}

std::string hex2(uint8_t b) {
    static const char digits[] = "0123456789abcdef";
    return {digits[b >> 4], digits[b & 15]};
}

}  // namespace

std::string CaseId::replay() const {
    std::ostringstream s;
    s << campaign << " case " << index << ": replay with ROBUST_SEED=" << seed
      << " ROBUST_CASE=" << index;
    return s.str();
}

std::vector<CaseId> shard_cases(const std::string& campaign, int ci_cases, int shard) {
    uint64_t seed = base_seed();
    long scaled = static_cast<long>(ci_cases * WS_ROBUST_SCALE + 0.5);
    long cases = env_number("ROBUST_CASES", std::max(scaled, 1L));
    long only = env_number("ROBUST_CASE", -1);
    std::vector<CaseId> ids;
    for (long i = 0; i < cases || (only >= 0 && i <= only); i++) {
        if ((only < 0 || i == only) && i % kShards == shard) {
            ids.push_back({campaign, seed, static_cast<int>(i)});
        }
    }
    return ids;
}

std::mt19937_64 case_rng(const CaseId& id) {
    uint64_t h = mix(id.seed);
    for (char c : id.campaign) {
        h = mix(h ^ static_cast<uint8_t>(c));
    }
    return std::mt19937_64(mix(h ^ static_cast<uint64_t>(id.index)));
}

int pick(std::mt19937_64& rng, int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(rng);
}

bool chance(std::mt19937_64& rng, double p) {
    return std::uniform_real_distribution<double>(0, 1)(rng) < p;
}

const std::string kBackupBanner =
    "TarsellBox - WS Adapter Backup Save v1.1 by Quenmarkworks\n" + std::string(57, '#') + "\n";
const std::string kRestoreBanner =
    "TarsellBox - WS Adapter Restore Save v1.1 by Quenmarkworks\n" + std::string(58, '#') + "\n";
const std::string kHeader = "[             25%             50%             75%            100%]\n[";
const std::string kNoDevice =
    "Device not connected and couldn't be auto detected. Please make sure the COM port isn't "
    "open elsewhere. If you are using Linux/Mac, make sure you use \"sudo\".\n";

std::string port_name(int index) {
    static const char* const families[] = {"ttyUSB", "ttyACM", "ttyS"};
    return std::string(families[index / 10]) + std::to_string(index % 10);
}

std::string discovery_lines(long long saved, int device, const std::set<int>& linked) {
    std::string lines;
    if (saved < 0 || saved > 29) {
        lines += "illegal comport number\n";
    } else if (!linked.count(static_cast<int>(saved))) {
        lines += "unable to open comport\n";
    } else if (saved == device) {
        return lines;
    }
    for (int i = 0; i < device; i++) {
        if (!linked.count(i)) {
            lines += "unable to open comport\n";
        }
    }
    return lines;
}

std::string start_up_text(int port_number, int board, int firmware) {
    return "Connected on COM port: " + std::to_string(port_number) + " at " +
           (board_is_fast(board) ? "1.7M Baud\n" : "1M Baud\n") + "PCB version: " + label(board) +
           ", Firmware version: " + std::to_string(firmware) + "\n";
}

std::string good_backup_name(const std::string& name) {
    const std::string tail = "_incomplete.sav";
    if (name.size() > tail.size() &&
        name.compare(name.size() - tail.size(), tail.size(), tail) == 0) {
        return name.substr(0, name.size() - tail.size()) + ".sav";
    }
    return name;
}

std::string backup_text(int port_number, int board, int firmware, const std::string& name) {
    return kBackupBanner + start_up_text(port_number, board, firmware) +
           "\nBacking up Wonderswan save to " + good_backup_name(name) + "\n" + kHeader +
           std::string(64, '#') + "\n\nCompleted";
}

std::string restore_text(int port_number, int board, int firmware, const std::string& name) {
    return kRestoreBanner + start_up_text(port_number, board, firmware) +
           "\nGoing to write save from " + name +
           "...\n\n*** This will erase the save game from your Wonderswan Cartridge ***\nPress y "
           "to continue or any other key to abort.\n>\n\nRestoring save from " +
           name + "\n" + kHeader + std::string(64, '#') + "\n\nCompleted";
}

std::vector<HostCommand> parse_host_bytes(const Bytes& bytes) {
    std::vector<HostCommand> out;
    for (size_t i = 0; i < bytes.size();) {
        uint8_t b = bytes[i++];
        switch (b) {
            case 'A':
            case '#':
            case 'L': {
                std::string text(1, static_cast<char>(b));
                while (i < bytes.size() && bytes[i] != 0) {
                    text.push_back(static_cast<char>(bytes[i++]));
                }
                bool complete = i < bytes.size();
                i += complete ? 1 : 0;
                out.push_back({text, complete});
                break;
            }
            case 'B': {
                bool complete = i < bytes.size();
                out.push_back({complete ? "B" + hex2(bytes[i]) : "B", complete});
                i += complete ? 1 : 0;
                break;
            }
            case 0x84: {
                bool complete = i + 64 <= bytes.size();
                out.push_back({"84", complete});
                i = std::min(i + 64, bytes.size());
                break;
            }
            case 0x80:
            case 0x83:
                out.push_back({hex2(b), true});
                break;
            default:
                if (std::string("01ChV!>3]/.").find(static_cast<char>(b)) != std::string::npos &&
                    b != 0) {
                    out.push_back({std::string(1, static_cast<char>(b)), true});
                } else {
                    out.push_back({"?" + hex2(b), true});
                }
        }
    }
    return out;
}

bool known_command(const std::string& text) {
    static const Texts bare{"0", "1", "C", "h", "V",  "!",  ">",
                            "3", "]", "/", ".", "80", "83", "84"};
    if (std::find(bare.begin(), bare.end(), text) != bare.end()) {
        return true;
    }
    if (text == "A10000" || text == "#2b7d3a9") {
        return true;
    }
    if (text[0] == 'L') {
        return is_hex(text.substr(1)) && std::stoul(text.substr(1), nullptr, 16) < (1u << 28);
    }
    if (text[0] == 'B' && text.size() == 3) {
        return std::stoul(text.substr(1), nullptr, 16) <= 28;
    }
    return false;
}

void expect_interrupted_wire(const tbsim::TarsellBox& box, int board) {
    auto commands = parse_host_bytes(box.host_bytes());
    Texts texts;
    for (const auto& c : commands) {
        EXPECT_TRUE(c.complete) << "a command cut by Ctrl+C: " << c.text;
        EXPECT_TRUE(known_command(c.text)) << "not a command of the tools: " << c.text;
        texts.push_back(c.text);
    }
    // The box's own parse of the same bytes must agree: a stop byte inside a frame or an
    // argument would have been taken as data there.
    EXPECT_EQ(command_texts(box), texts) << "the device parsed the bytes differently";
    if (texts.empty()) {
        return;  // interrupted before any port was open
    }
    if (texts.back() == ">") {
        return;  // the port was closed for the speed switch: the stop byte had nowhere to go
    }
    bool identified = std::find(texts.begin(), texts.end(), "80") != texts.end();
    std::string last = texts.back();
    if (board_switches_power(board) && last == ".") {
        ASSERT_GE(texts.size(), 2u);
        EXPECT_EQ(texts[texts.size() - 2], "0") << "the stop byte comes before the power-off";
        return;
    }
    EXPECT_EQ(last, "0") << "the stop byte is the last thing the device got";
    EXPECT_FALSE(board_switches_power(board) && identified)
        << "an identified board 5-89 gets the power-off after the stop byte";
}

void settle(const tbsim::TarsellBox& box) {
    size_t seen = box.wire_log().size();
    for (int i = 0; i < 50; i++) {
        usleep(20 * 1000);
        size_t now = box.wire_log().size();
        if (now == seen) {
            return;
        }
        seen = now;
    }
}

bool no_transfer_sent(const tbsim::TarsellBox& box) {
    for (const auto& t : command_texts(box)) {
        if (t == "A10000" || t == "83" || t == "84") {
            return false;
        }
    }
    return true;
}

Bytes first_bytes(const Bytes& b, size_t n) {
    return Bytes(b.begin(), b.begin() + static_cast<long>(std::min(n, b.size())));
}

std::string only_backup(const Rig& rig) {
    auto names = rig.files("Wonderswan_");
    return names.size() == 1 ? names[0] : "";
}

Bytes restored_image(const Bytes& file) {
    Bytes image = first_bytes(file, 32768);
    size_t n = image.size();
    bool power_of_two = n > 0 && (n & (n - 1)) == 0;
    image.resize(32768, 0xFF);
    for (size_t i = n; power_of_two && i < image.size(); i++) {
        image[i] = image[i % n];
    }
    return image;
}

void expect_clean_stderr(const ToolResult& r) {
    EXPECT_TRUE(r.err.empty() || r.err == "Config file not found\n" ||
                r.err == "Config file is corrupt\n")
        << "standard error: " << r.err;
}

size_t progress_marks(const std::string& out) {
    size_t at = out.find(kHeader);
    if (at == std::string::npos) {
        return 0;
    }
    size_t from = at + kHeader.size();
    size_t end = out.find_first_not_of('#', from);
    return (end == std::string::npos ? out.size() : end) - from;
}

void expect_backup_invariant(const ToolResult& r, const Rig& rig, const tbsim::TarsellBox& box,
                             bool interrupted, size_t trusted) {
    EXPECT_FALSE(r.timed_out) << "hung";
    EXPECT_GE(r.status, 0) << "killed by signal " << -r.status;
    expect_clean_stderr(r);
    bool completed = r.out.find("Completed") != std::string::npos;
    auto names = rig.files("Wonderswan_");
    EXPECT_LE(names.size(), 1u);
    Bytes window = first_bytes(box.window(), 32768);
    if (completed) {
        EXPECT_EQ(r.status, 0);
        ASSERT_EQ(names.size(), 1u);
        Bytes file = rig.read_bytes(names[0]);
        EXPECT_EQ(file.size(), 32768u);
        EXPECT_TRUE(file == window) << "a backup reported complete differs from the device";
        EXPECT_EQ(progress_marks(r.out), 64u);
        return;
    }
    if (interrupted) {
        EXPECT_EQ(r.status, 0) << "Ctrl+C ends with 0";
    } else {
        EXPECT_NE(r.status, 0) << "a backup that did not complete must not end with 0\n" << r.out;
    }
    for (const auto& name : names) {
        Bytes file = rig.read_bytes(name);
        if (good_backup_name(name) == name) {
            // Ctrl+C can come after the renaming and before "Completed" is printed.
            EXPECT_TRUE(file == window) << "an incomplete backup under a good name: " << name;
        }
        EXPECT_LE(file.size(), 32768u);
        size_t checked = std::min(file.size(), trusted);
        EXPECT_TRUE(first_bytes(file, checked) == first_bytes(window, checked))
            << "the bytes kept are not the device's";
        EXPECT_LE(progress_marks(r.out) * 512, file.size()) << "progress ran ahead of the file";
    }
}

void expect_restore_invariant(const ToolResult& r, const tbsim::TarsellBox& box,
                              const Bytes& intended, const Bytes& before, bool interrupted) {
    EXPECT_FALSE(r.timed_out) << "hung";
    EXPECT_GE(r.status, 0) << "killed by signal " << -r.status;
    expect_clean_stderr(r);
    bool completed = r.out.find("Completed") != std::string::npos;
    Bytes window = first_bytes(box.window(), 32768);
    if (completed) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(box.frames_stored(), 512u);
        EXPECT_TRUE(window == intended) << "a restore reported complete left other data";
        EXPECT_EQ(progress_marks(r.out), 64u);
        return;
    }
    if (interrupted) {
        EXPECT_EQ(r.status, 0) << "Ctrl+C ends with 0";
    } else {
        EXPECT_NE(r.status, 0) << "a restore that did not complete must not end with 0\n" << r.out;
    }
    size_t stored = std::min<size_t>(box.frames_stored(), 512) * 64;
    EXPECT_TRUE(first_bytes(window, stored) == first_bytes(intended, stored))
        << "the frames stored are not the file's";
    EXPECT_TRUE(Bytes(window.begin() + static_cast<long>(stored), window.end()) ==
                Bytes(before.begin() + static_cast<long>(stored), before.end()))
        << "memory past the frames stored was changed";
    EXPECT_LE(progress_marks(r.out) * 512, box.frames_received() * 64)
        << "progress ran ahead of the frames";
}
