/*
 * Derives each test case from the base seed, the campaign name and a case index, so that one index
 * can be rerun alone, and deals the indexes out to shards. The rest judges a tool run against the
 * simulated box. The bytes the box received are split here a second time and compared with the
 * box's own parse, while output, exit status and files on disk are held against the box's memory.
 * The expect_ checks report through gtest and return nothing, so a failed ASSERT leaves only the
 * check it stands in. They read the box's counters and memory as they are at the call, so the run
 * must have ended and the box have settled first.
 */
#include "campaign.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#ifndef WS_ROBUST_SCALE
// A ROBUST_CASES value replaces the scaled count and is not scaled itself.
#define WS_ROBUST_SCALE 1.0
#endif

namespace {

// The CI seed. Any other value gives other cases; the seed is printed with every failure.
constexpr uint64_t kDefaultSeed = 20240605;

// The whole text must be a number: "12x" gives the fallback, not 12, and so do an unset and an
// empty variable.
long env_number(const char* name, long fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) {
        return fallback;
    }
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    return *end == '\0' ? value : fallback;
}

// The seed has its own unsigned parse because the long of env_number cannot hold the upper half of
// the 64-bit range.
uint64_t base_seed() {
    const char* text = std::getenv("ROBUST_SEED");
    if (!text || !*text) {
        return kDefaultSeed;
    }
    return std::strtoull(text, nullptr, 10);
}

// The SplitMix64 step. Each operation in it can be undone, so two different inputs never give the
// same result, and inputs that differ by one bit end up far apart.
uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Accepts lower-case digits without leading zeros: "0" and "1f" pass, "" and "0f" do not. The
// limit of 8 digits keeps the later std::stoul within 32 bits, so it cannot throw for range.
bool is_hex(const std::string& s) {
    return !s.empty() && s.size() <= 8 &&
           s.find_first_not_of("0123456789abcdef") == std::string::npos &&
           (s.size() == 1 || s[0] != '0');
}

// Keeps the leading zero, so 0x0e gives "0e" and the result is two characters long for any byte.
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
    // Adding 0.5 before the cast rounds to the nearest count: 200 cases at a scale of 0.1 give 20.
    // A campaign of 3 would give 0 there, which the max below raises to 1.
    long scaled = static_cast<long>(ci_cases * WS_ROBUST_SCALE + 0.5);
    long cases = env_number("ROBUST_CASES", std::max(scaled, 1L));
    long only = env_number("ROBUST_CASE", -1);
    std::vector<CaseId> ids;
    // The second condition lets a replay reach an index beyond the case count: with 200 cases and
    // ROBUST_CASE=350 the loop still runs up to 350.
    for (long i = 0; i < cases || (only >= 0 && i <= only); i++) {
        // Indexes are dealt out in turn: of 200 cases, shard 3 gets 3, 11, 19 and so on up to 195.
        // In a replay the modulo still applies, so case 13 runs in shard 5 and the other shards
        // get an empty list.
        if ((only < 0 || i == only) && i % kShards == shard) {
            ids.push_back({campaign, seed, static_cast<int>(i)});
        }
    }
    return ids;
}

void run_shard(const std::string& campaign, int ci_cases, int shard,
               const std::function<void(const CaseId&)>& run_case) {
    for (const auto& id : shard_cases(campaign, ci_cases, shard)) {
        run_case(id);
        // A failed ASSERT returns only from the function it is in, so run_case comes back normally
        // and the failure has to be asked for here. EXPECT failures do not count as fatal, and the
        // next case still runs.
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
    }
}

std::mt19937_64 case_rng(const CaseId& id) {
    uint64_t h = mix(id.seed);
    for (char c : id.campaign) {
        // The cast keeps the hash the same whether char is signed or not. Chaining through mix
        // makes the order of the letters count, so two campaigns with the same seed and index draw
        // different cases.
        h = mix(h ^ static_cast<uint8_t>(c));
    }
    return std::mt19937_64(mix(h ^ static_cast<uint64_t>(id.index)));
}

// Needs low <= high, so one_of needs a non-empty vector. The standard leaves the distribution's
// algorithm to the library, so a replay gives the same case only with the same standard library.
// Adding or reordering draws changes what the later draws of a case return.
int pick(std::mt19937_64& rng, int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(rng);
}

bool chance(std::mt19937_64& rng, double p) {
    return std::uniform_real_distribution<double>(0, 1)(rng) < p;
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
                // The argument runs up to its 0x00, which is skipped and not kept in the text. If
                // the bytes run out first, the text so far is reported as incomplete.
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
                // The LED number is one raw byte, not text: 'B' followed by 0x0e becomes "B0e". A
                // 'B' at the very end has no number to read and stays "B".
                out.push_back({complete ? "B" + hex2(bytes[i]) : "B", complete});
                i += complete ? 1 : 0;
                break;
            }
            case 0x84: {
                // i is already past the 0x84, so exactly 64 bytes left still make a whole frame.
                // With fewer, the frame is incomplete and i moves to the end, so that payload
                // bytes are not read as commands.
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
                    // Marked complete, since it is no cut command; known_command rejects the "?"
                    // text instead.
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
        // is_hex runs first, so std::stoul sees only valid digits; a bare "L" fails there.
        // "Lfffffff" is the largest mask accepted, "L10000000" is one too many.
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
    // This ending must be tested before the general one below, which expects "0" as the last
    // command. The size check comes first because size() - 2 would wrap around for a lone ".".
    if (board_info(board).switches_power && last == ".") {
        ASSERT_GE(texts.size(), 2u);
        EXPECT_EQ(texts[texts.size() - 2], "0") << "the stop byte comes before the power-off";
        return;
    }
    EXPECT_EQ(last, "0") << "the stop byte is the last thing the device got";
    // Reached only when the power-off is not the last command. That is right for a power-switching
    // board only if no "80" was sent yet: "80", "0", "." passes above, while "80", "0" fails here.
    EXPECT_FALSE(board_info(board).switches_power && identified)
        << "an identified board 5-89 gets the power-off after the stop byte";
}

bool no_transfer_sent(const tbsim::TarsellBox& box) {
    for (const auto& t : command_texts(box)) {
        if (t == "A10000" || t == "83" || t == "84") {
            return false;
        }
    }
    return true;
}

long done_in_transfer(const tbsim::TarsellBox& box, bool restore, int transfer) {
    if (box.transfers() < static_cast<size_t>(transfer) + 1) {
        return -1;
    }
    if (restore && transfer == 2) {
        return static_cast<long>(box.frames_received());
    }
    // chunks_sent counts over the whole run, so the earlier reads are taken off. Transfer 3 of a
    // restore follows two reads and one write, which streams no chunks: 1100 chunks sent means
    // 1100 - 1024 = 76 in this transfer.
    const long reads_before = transfer == 3 ? 2 : transfer;
    return static_cast<long>(box.chunks_sent()) - 512 * reads_before;
}

void expect_clean_stderr(const ToolResult& r) {
    // Compares the whole text, so a config complaint followed by anything else still fails.
    EXPECT_TRUE(r.err.empty() || r.err == kConfigNotFound || r.err == kConfigCorrupt)
        << "standard error: " << r.err;
}

size_t progress_marks(const std::string& out, const std::string& after) {
    size_t lead = out.find(after);
    // A missing lead text passes its npos on, so both failed searches end in the same return of 0.
    size_t at = lead == std::string::npos ? lead : out.find(kProgressHeader, lead);
    if (at == std::string::npos) {
        return 0;
    }
    size_t from = at + kProgressHeader.size();
    size_t end = out.find_first_not_of('#', from);
    // Output that stops in the middle of a bar has no character after the marks, so the count then
    // runs to the end of the text.
    return (end == std::string::npos ? out.size() : end) - from;
}

void expect_backup_invariant(const ToolResult& r, const ToolRig& rig, const tbsim::TarsellBox& box,
                             bool interrupted, size_t trusted) {
    EXPECT_FALSE(r.timed_out) << "hung";
    EXPECT_GE(r.status, 0) << "killed by signal " << -r.status;
    expect_clean_stderr(r);
    bool completed = r.out.find("Completed") != std::string::npos;
    auto names = rig.files("Wonderswan_");
    EXPECT_LE(names.size(), 1u);
    Bytes window = first_bytes(box.window(), 32768);
    // Also applies to an interrupted run: Ctrl+C at the final key wait comes after "Completed",
    // and the backup must then be whole.
    if (completed) {
        EXPECT_EQ(r.status, 0);
        ASSERT_EQ(names.size(), 1u);
        Bytes file = rig.read_bytes(names[0]);
        EXPECT_EQ(file.size(), 32768u);
        EXPECT_TRUE(file == window) << "a backup reported complete differs from the device";
        // One mark stands for 512 bytes, so a full save of 32768 bytes has 64.
        EXPECT_EQ(progress_marks(r.out), 64u);
        EXPECT_EQ(progress_marks(r.out, kSecondReadLine), 64u) << "completed without its check";
        return;
    }
    if (interrupted) {
        EXPECT_EQ(r.status, 0) << "Ctrl+C ends with 0";
    } else {
        EXPECT_NE(r.status, 0) << "a backup that did not complete must not end with 0\n" << r.out;
    }
    for (const auto& name : names) {
        Bytes file = rig.read_bytes(name);
        // A name that good_backup_name leaves unchanged is already the final one, so the file must
        // be whole even though "Completed" is missing.
        if (good_backup_name(name) == name) {
            // Ctrl+C can come after the renaming and before "Completed" is printed.
            EXPECT_TRUE(file == window) << "an incomplete backup under a good name: " << name;
        }
        EXPECT_LE(file.size(), 32768u);
        size_t checked = std::min(file.size(), trusted);
        EXPECT_TRUE(first_bytes(file, checked) == first_bytes(window, checked))
            << "the bytes kept are not the device's";
        // A mark may appear only once its bytes are in the file: 3 marks need at least 1536 bytes.
        EXPECT_LE(progress_marks(r.out) * 512, file.size()) << "progress ran ahead of the file";
    }
}

void expect_restore_invariant(const ToolResult& r, const ToolRig& rig, const tbsim::TarsellBox& box,
                              const Bytes& intended, const Bytes& before, bool interrupted,
                              bool chip_keeps_frames, size_t kept_trusted) {
    EXPECT_FALSE(r.timed_out) << "hung";
    EXPECT_GE(r.status, 0) << "killed by signal " << -r.status;
    expect_clean_stderr(r);
    bool completed = r.out.find("Completed") != std::string::npos;
    Bytes window = first_bytes(box.window(), 32768);
    const auto names = rig.files("Wonderswan_");
    EXPECT_LE(names.size(), 1u);
    bool kept = false;
    for (const auto& name : names) {
        EXPECT_NE(name.find("_before_restore"), std::string::npos) << "left by a restore: " << name;
        const Bytes file = rig.read_bytes(name);
        if (good_backup_name(name) == name) {
            kept = true;
            EXPECT_TRUE(file == before) << "the safety backup is not the earlier save: " << name;
        } else {
            EXPECT_LE(file.size(), 32768u);
            const size_t checked = std::min(file.size(), kept_trusted);
            EXPECT_TRUE(first_bytes(file, checked) == first_bytes(before, checked))
                << "the incomplete safety backup is not the earlier save's start: " << name;
        }
    }
    // Holds for every ending of the run: no frame may reach the cartridge until the earlier save
    // is on disk under its good name.
    EXPECT_TRUE(kept || box.frames_received() == 0)
        << box.frames_received() << " frames written before the earlier save was kept";
    if (completed) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(box.frames_stored(), 512u);
        EXPECT_TRUE(window == intended) << "a restore reported complete left other data";
        // The lead text ties the count to the bar of this phase; without it the first bar of the
        // output would be counted.
        EXPECT_EQ(progress_marks(r.out, "\n\nRestoring save from"), 64u);
        EXPECT_EQ(progress_marks(r.out, "\n\nChecking the cartridge\n"), 64u)
            << "completed without reading the cartridge back";
        return;
    }
    if (interrupted) {
        EXPECT_EQ(r.status, 0) << "Ctrl+C ends with 0";
    } else {
        EXPECT_NE(r.status, 0) << "a restore that did not complete must not end with 0\n" << r.out;
    }
    // Frames carry 64 bytes, so 100 stored frames split the window at byte 6400: the file's data
    // before it, the earlier save after it. The cap at 512 keeps the iterators below inside the
    // 32768 bytes.
    size_t stored = std::min<size_t>(box.frames_stored(), 512) * 64;
    if (chip_keeps_frames) {
        EXPECT_TRUE(first_bytes(window, stored) == first_bytes(intended, stored))
            << "the frames stored are not the file's";
        EXPECT_TRUE(Bytes(window.begin() + static_cast<long>(stored), window.end()) ==
                    Bytes(before.begin() + static_cast<long>(stored), before.end()))
            << "memory past the frames stored was changed";
    }
    // One mark covers 8 frames of 64 bytes, so 3 marks need at least 24 frames received.
    EXPECT_LE(progress_marks(r.out, "\n\nRestoring save from") * 512, box.frames_received() * 64)
        << "progress ran ahead of the frames";
}

void expect_verify_invariant(const ToolResult& r, const tbsim::TarsellBox& box, const Bytes* file,
                             bool interrupted) {
    EXPECT_FALSE(r.timed_out) << "hung";
    EXPECT_GE(r.status, 0) << "killed by signal " << -r.status;
    expect_clean_stderr(r);
    const Bytes window = first_bytes(box.window(), kSaveSize);
    const bool match = r.out.find(kVerifyMatchLead) != std::string::npos;
    const bool agree = r.out.find(kVerifyAgreeLead) != std::string::npos;
    const bool mismatch = r.out.find(kVerifyMismatchLead) != std::string::npos;
    EXPECT_EQ(r.out.find("Completed"), std::string::npos);
    EXPECT_LE(match + agree + mismatch, 1) << r.out;
    // A verdict in the output fixes the exit status whether or not the run was interrupted; the
    // flag matters only in the last branch, where no verdict was printed. The ASSERT protects the
    // dereference of file below it.
    if (match) {
        ASSERT_NE(file, nullptr) << "a Match of two reads";
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(*file == window) << "Match, but the memory differs from the file";
    } else if (agree) {
        EXPECT_EQ(file, nullptr) << "two reads compared where a file was given";
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(verify_agree_result(reference_crc32(window))), std::string::npos)
            << "the reads agree, but not with the memory:\n"
            << r.out;
    } else if (mismatch) {
        EXPECT_EQ(r.status, 1);
        // Without a file the mismatch is between two reads, and there is no expected content to
        // compare with the memory.
        if (file) {
            EXPECT_FALSE(*file == window) << "Mismatch, but the memory equals the file";
        }
    } else {
        EXPECT_EQ(r.status, interrupted ? 0 : 2) << r.out;
    }
}
