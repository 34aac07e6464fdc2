/*
 * Builds the texts, LED commands and memory images that tests hold the tools' results against.
 * Small pieces are joined into larger ones: a banner, the start-up lines from board_info() and a
 * flow text with its progress bars make up a whole run's output. The LED functions form a second
 * chain, from a chunk number to a step and from the step to its mask and blink commands. Two lead
 * strings serve both the functions that write a line and those that find it again in captured
 * output, so the two sides stay in step. The functions keep no changing state.
 */
#include "expected.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "tools_list.h"

// The order matters: tool_failure_status() uses a name's position here as the index into the list
// of statuses.
const Texts kToolNames = {WS_TEST_TOOL_NAMES};
const std::string kToolsVersion = WS_TEST_TOOLS_VERSION;

// Looks the status up by the name's position in kToolNames. An unknown name gives -1, and so does
// a status list of another length, which would otherwise pair names with the wrong statuses or be
// read past its end.
int tool_failure_status(const std::string& name) {
    static const std::vector<int> statuses = {WS_TEST_TOOL_FAILURE_STATUSES};
    auto at = std::find(kToolNames.begin(), kToolNames.end(), name);
    return at == kToolNames.end() || statuses.size() != kToolNames.size()
               ? -1
               : statuses[static_cast<size_t>(at - kToolNames.begin())];
}

namespace {

// The rule has as many '#' as the line has bytes, so a change to a banner's wording or version
// changes its underline too.
std::string underlined(const std::string& line) {
    return line + "\n" + std::string(line.size(), '#') + "\n";
}

}  // namespace

// The version is joined to its neighbours as adjacent string literals, so the macro must expand to
// a quoted literal.
const std::string kBackupBanner =
    underlined("TarsellBox - WS Adapter Backup Save v" WS_TEST_TOOLS_VERSION " by Quenmarkworks");
const std::string kRestoreBanner =
    underlined("TarsellBox - WS Adapter Restore Save v" WS_TEST_TOOLS_VERSION " by Quenmarkworks");
const std::string kVerifyBanner =
    underlined("TarsellBox - WS Adapter Verify Save v" WS_TEST_TOOLS_VERSION " by Quenmarkworks");
const std::string kNoDevice =
    "Device not connected and couldn't be auto detected. Please make sure the COM port isn't "
    "open elsewhere. If you are using Linux/Mac, make sure you use \"sudo\".\n";
const std::string kFileNotFound = "File not found\n";

std::string unopened_file(const std::string& reason) {
    return "File could not be opened: " + reason + "\n";
}
const std::string kNotASaveFile = "This is not a save file but a folder or a device.\n";
const std::string kEmptySaveFile = "File is empty. Restoring it would erase the save.\n";
const std::string kEmptyVerifyFile =
    "File is empty. There is no save in it to compare the cartridge with.\n";
std::string too_small_file(size_t size) {
    return "File is too small for a save memory (" + std::to_string(size) +
           " bytes; the smallest is 8192).\n";
}
const std::string kIncompleteNameWarning =
    "Warning: the name of this file marks an incomplete backup: restore it only if you know it "
    "is whole.\n";

std::string refused_file_text(const std::string& arg, const std::string& complaint) {
    return "\n" + arg + " \n" + complaint;
}
// The value is one byte, 0 to 255: 255 prints as 0xFF, four characters and the terminator, well
// within the buffer.
std::string blank_file_warning(size_t bytes, const std::string& name, int value) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", value);
    return "Warning: all " + std::to_string(bytes) + " bytes of " + name + " are " + hex +
           ", as in a blank save memory: restoring it would erase the save on the cartridge.\n";
}
const std::string kGiveOneFile = "\nGive one file.\n";
const std::string kConfigNotFound = "Config file not found\n";
const std::string kConfigCorrupt = "Config file is corrupt\n";
const std::string kCannotOpenPort = "unable to open comport\n";
const std::string kWebNoPort =
    "No port is chosen: press Connect and choose the TarsellBox's port.\n";
const std::string kWebPortGone =
    "The reader was unplugged: plug it in again, then retry (press Connect if its port does not "
    "come back).\n";
const std::string kWebPortBusy =
    "The chosen port is open in another tab or program: close it there and retry.\n";
const std::string kWebNoAnswer =
    "No TarsellBox answered on the chosen port: make sure it is the reader's port, unplug the "
    "reader, plug it in again and retry.\n";

// The '[' on the second line opens the bar. full_bar() puts its marks right behind it, and no
// closing bracket follows.
const std::string kProgressHeader =
    "[             25%             50%             75%            100%]\n[";

namespace {

// The revision codes the tools know; every other code, 0 (no answer) among them, is unknown.
struct BoardRow {
    // Both ends belong to the range; a row for a single code repeats it.
    int first, last;
    Board board;
};
// Code 37 lies in 5 to 89 and is a revE. Codes 3 and 91 to 99 fall into gaps and come out as
// unknown. The ranges must not overlap, since the first matching row wins.
const BoardRow kBoardTable[] = {
    {1, 1, {"revA", false, false, false}},         {2, 2, {"revB/revC", false, false, false}},
    {4, 4, {"revD", false, false, false}},         {5, 89, {"revE", true, true, false}},
    {90, 90, {"LUMA", false, false, true}},        {100, 100, {"Kova", false, false, false}},
    {101, 101, {"Kova revB", true, false, false}},
};
const Board kUnknownBoard = {"unknown", false, false, false};

}  // namespace

Board board_info(int code) {
    for (const auto& row : kBoardTable) {
        if (code >= row.first && code <= row.last) {
            return row.board;
        }
    }
    return kUnknownBoard;
}

// The saved port is tried first, then the ports from 0 up to the device's. With saved 7, device 2
// and only 2 linked, that makes three "unable to open" lines: for 7, 0 and 1. A saved port that is
// linked but is not the device adds no line of its own.
std::string discovery_lines(long long saved, int device, const std::set<int>& linked) {
    std::string lines;
    // The range test comes before the cast to int, so a huge saved number cannot wrap round to a
    // valid port.
    if (saved < 0 || saved > 29) {
        lines += "illegal comport number\n";
    } else if (!linked.count(static_cast<int>(saved))) {
        lines += kCannotOpenPort;
    } else if (saved == device) {
        // Still empty here: the device was found at the saved port, so there is no scan to report.
        return lines;
    }
    // Stops before the device's own index. A missing saved port below it is reported a second time
    // here.
    for (int i = 0; i < device; i++) {
        if (!linked.count(i)) {
            lines += kCannotOpenPort;
        }
    }
    return lines;
}

// An unknown board code is no error here: it gives the label "unknown" and the 1M Baud line.
std::string start_up_text(int port_number, int code, int firmware) {
    const Board b = board_info(code);
    return "Connected on COM port: " + std::to_string(port_number) + " at " +
           (b.high_speed ? "1.7M Baud\n" : "1M Baud\n") + "PCB version: " + b.label +
           ", Firmware version: " + std::to_string(firmware) + "\n";
}

const std::string kSecondReadLine = "\n\nChecking the backup with a second read\n";
const std::string kNothingWritten = "Nothing was written to the cartridge.\n";

namespace {

// Shared by restore_flow_text(), which writes it, and kept_save_name(), which searches for it.
const std::string kKeepingLead = "\n\nKeeping the cartridge's save in ";

// Ends without a line break, so each caller supplies the breaks that follow the bar.
std::string full_bar() {
    return kProgressHeader + std::string(64, '#');
}

}  // namespace

std::string backup_flow_text(const std::string& name) {
    return "\nBacking up Wonderswan save to " + name + "\n" + full_bar() + kSecondReadLine +
           full_bar() + "\n\nCompleted";
}

// Four bars in a fixed order: two reads to keep the old save, the write, then the read that checks
// the cartridge. The line break straight after the kept name is what kept_save_name() takes as its
// end.
std::string restore_flow_text(const std::string& name, const std::string& kept) {
    return "\nGoing to write save from " + name +
           "...\n\n*** This will erase the save game from your Wonderswan Cartridge ***\nPress y "
           "to continue or any other key to abort.\n>" +
           kKeepingLead + kept + "\n" + full_bar() + kSecondReadLine + full_bar() +
           "\n\nRestoring save from " + name + "\n" + full_bar() + "\n\nChecking the cartridge\n" +
           full_bar() + "\n\nCompleted";
}

// Returns the rest of the line after the first lead. Without the lead, or with output cut off
// before the line break, it returns an empty string and not half a name.
std::string kept_save_name(const std::string& out) {
    size_t at = out.find(kKeepingLead);
    if (at == std::string::npos) {
        return "";
    }
    at += kKeepingLead.size();
    size_t end = out.find('\n', at);
    return end == std::string::npos ? "" : out.substr(at, end - at);
}

std::string oversized_file_warning(const std::string& arg) {
    return "\n" + arg +
           " \nFile size is larger than the available save space of 32KB.\nThis might be ok "
           "depending on the game. Press any key to continue the restore.\n";
}

std::string earlier_save_line(const std::string& kept) {
    return "The cartridge's earlier save is in " + kept + ".\n";
}

// The value is passed as bare hex digits, "FF" for example, since the text supplies the 0x.
std::string blank_earlier_save_line(const std::string& value, const std::string& kept) {
    return "Before the restore the cartridge read as all 0x" + value + " (kept in " + kept +
           "): it may be missing, badly seated or not powered.\n";
}

const std::string kReadBackUnchecked =
    "All 512 frames were acknowledged, but the cartridge could not be read back to check them.\n";

std::string unchecked_read_line(const std::string& incomplete) {
    return incomplete + " holds one read of the save, not checked by a second.\n";
}

const std::string kNoBoardRevision =
    "\nThe device did not report its board revision. Unplug the reader, plug it in again and "
    "retry.\n";
const std::string kStoppedResponding = "\n\nThe device stopped responding.\n";

const std::string kSlowTransferLead = "\nThe transfers took ";

std::string slow_transfer_hint(const std::string& seconds) {
    return kSlowTransferLead + seconds +
           " s, several times longer than this device needs. If the reader is connected through a "
           "USB serial adapter, a latency timer above 1 ms would explain it: see \"Slow "
           "transfers\" in the README.\n";
}

// Removes the hint from the end of the output and returns it, so the remainder can be compared
// without regard to timing. If there is no hint, it returns an empty string and leaves the output
// as it was.
std::string take_slow_transfer_hint(std::string* out) {
    const size_t at = out->rfind(kSlowTransferLead);
    if (at == std::string::npos) {
        return "";
    }
    const size_t number = at + kSlowTransferLead.size();
    // The hint is rebuilt from the number found and must equal the whole tail. A changed wording,
    // or text after the hint, therefore stays in the output for the caller's comparison to show.
    const std::string hint =
        slow_transfer_hint(out->substr(number, out->find(' ', number) - number));
    if (out->compare(at, std::string::npos, hint) != 0) {
        return "";
    }
    out->erase(at);
    return hint;
}

// Turns "a_incomplete.sav" into "a.sav" and returns other names as they are. The size must be
// greater than the tail's, so a name that is nothing but the tail is not reduced to ".sav".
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
           backup_flow_text(good_backup_name(name));
}

namespace {

// Padded to eight digits, so 0x1A2B prints as 00001A2B.
std::string crc_hex(uint32_t crc) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(crc));
    return hex;
}

}  // namespace

const std::string kVerifyMatchLead = "\n\nMatch: the cartridge holds ";
const std::string kVerifyAgreeLead = "\n\nBoth reads agree.\n";
const std::string kVerifyMismatchLead = "\n\nMismatch: ";

std::string verify_match_result(const std::string& name, uint32_t crc) {
    return kVerifyMatchLead + name + ".\nCRC32 " + crc_hex(crc) + "\n";
}

std::string verify_agree_result(uint32_t crc) {
    return kVerifyAgreeLead + "CRC32 " + crc_hex(crc) + "\n";
}

// The report must bring its own final line break, because the CRC line follows it directly.
std::string verify_mismatch_result(const std::string& report, uint32_t crc, const char* role,
                                   uint32_t other_crc, const char* other_role) {
    return kVerifyMismatchLead + report + "CRC32 " + crc_hex(crc) + " (" + role + "), " +
           crc_hex(other_crc) + " (" + other_role + ")\n";
}

std::string backup_reads_differ_text(const std::string& report, uint32_t first_crc,
                                     uint32_t second_crc, const std::string& incomplete) {
    return verify_mismatch_result(report, first_crc, "first read", second_crc, "second read") +
           "The two reads differ: clean the cartridge's contacts and back up again.\nThe first "
           "read is in " +
           incomplete + ".\n";
}

std::string restore_mismatch_text(const std::string& report, uint32_t cartridge_crc,
                                  uint32_t file_crc, const std::string& kept) {
    return verify_mismatch_result(report, cartridge_crc, "cartridge", file_crc, "file") +
           "The cartridge does not hold the restored save. Its earlier save is in " + kept + ".\n";
}

std::string blank_read_warning(const std::string& value) {
    return "\n\nWarning: all 32768 bytes read as 0x" + value +
           ". The cartridge may be missing, badly seated or not powered, or its save memory is "
           "blank.\n";
}

std::string verify_match_text(int port_number, int board, int firmware, const std::string& name,
                              uint32_t crc) {
    return kVerifyBanner + start_up_text(port_number, board, firmware) +
           "\nComparing the cartridge with " + name + "\n" + kProgressHeader +
           std::string(64, '#') + verify_match_result(name, crc);
}

std::string restore_text(int port_number, int board, int firmware, const std::string& name,
                         const std::string& kept) {
    return kRestoreBanner + start_up_text(port_number, board, firmware) +
           restore_flow_text(name, kept);
}

namespace {

constexpr int kChunkBytes = 64;
constexpr int kLedStepBytes = 1170;
// The 29th step is due at 28 * 1170 = 32760, just inside the 32768 bytes; a 30th would fall beyond
// them.
constexpr int kLedSteps = 29;  // due at the multiples of 1170 from 0 to 32 760

// The blink numbers of the first 27 steps.
constexpr int kBlinks[] = {14, 28, 15, 2, 16, 3,  17, 4,  18, 5,  19, 6,  20, 7,
                           21, 8,  22, 9, 23, 10, 24, 11, 25, 12, 26, 13, 27};

}  // namespace

// Chunks count from 1, and a chunk that completes no step gives 0. Steps lie 1170 bytes apart and
// a chunk is 64, so no chunk can have two.
int led_step_after_chunk(int chunk) {
    // Step s falls due at (s - 1) * 1170 bytes and is made after the first chunk that reaches it.
    for (int step = 1; step <= kLedSteps; step++) {
        int due = (step - 1) * kLedStepBytes;
        // Rounds up to whole chunks: step 2 is due at 1170 bytes, and (1170 + 63) / 64 = 19, as 18
        // chunks hold just 1152. Step 1 is due at 0, which would give chunk 0, so it is raised to
        // 1.
        int first_chunk = std::max(1, (due + kChunkBytes - 1) / kChunkBytes);
        if (first_chunk == chunk) {
            return step;
        }
    }
    return 0;
}

// The mask is cumulative: step 3 has bits 0, 14 and 1, which is 0x4003. Step 29 sets a bit that
// step 2 has already set, so its mask equals that of step 28.
uint32_t led_mask(int step) {
    // Odd steps light the next LED of the left bank (bits 0-13), even ones the next of the right
    // bank (bits 14-27); step 29 is the 15th left step, bit 14 again.
    uint32_t mask = 0;
    for (int s = 1; s <= step; s++) {
        int bit = s % 2 == 1 ? (s - 1) / 2 : 14 + (s / 2 - 1);
        mask |= 1u << bit;
    }
    return mask;
}

// Steps 28 and 29 have no blink number; 0 tells led_commands_after() to leave the blink command
// out.
int led_blink(int step) {
    return step >= 1 && step <= 27 ? kBlinks[step - 1] : 0;
}

// The guard goes before each command. Chunk 19 makes step 2, so the result is guard, "L4001",
// guard, "B1c". The mask is printed without leading zeros, the blink number with two digits.
Texts led_commands_after(int chunk, const std::string& guard) {
    const int step = led_step_after_chunk(chunk);
    if (step == 0) {
        return {};
    }
    char mask[16];
    std::snprintf(mask, sizeof mask, "L%x", static_cast<unsigned>(led_mask(step)));
    Texts commands{guard, mask};
    if (led_blink(step) != 0) {
        char blink[16];
        std::snprintf(blink, sizeof blink, "B%02x", static_cast<unsigned>(led_blink(step)));
        commands.push_back(guard);
        commands.push_back(blink);
    }
    return commands;
}

// The index must be 0 to 29, ten ports to a family: 0 is ttyUSB0, 17 is ttyACM7 and 29 is ttyS9.
std::string port_name(int index) {
    static const char* const families[] = {"ttyUSB", "ttyACM", "ttyS"};
    return std::string(families[index / 10]) + std::to_string(index % 10);
}

// The common reflected CRC-32, worked out byte by byte from a table built on the first call. Empty
// data gives 0, as the start value and the final inversion cancel out.
uint32_t reference_crc32(const Bytes& data) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; n++) {
            uint32_t c = n;
            for (int k = 0; k < 8; k++) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[n] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t b : data) {
        c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

// A xorshift generator, so the same seed gives the same bytes on each run, and a shorter image is
// the beginning of a longer one.
Bytes pattern_image(size_t size, uint32_t seed) {
    Bytes image(size);
    // The + 1 keeps seed 0 from starting at state 0, which the shifts and XORs could never leave.
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : image) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 11);
    }
    return image;
}

// Asking for more bytes than there are returns them all, without padding.
Bytes first_bytes(const Bytes& b, size_t n) {
    return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(n, b.size())));
}

// Gives the save memory expected after a restore. A longer file is cut to kSaveSize, a shorter one
// whose length is a power of two is repeated, and one of another length is followed by 0xFF: 100
// bytes stay 100 bytes, while 8192 start over at offset 8192.
Bytes restored_image(const Bytes& file) {
    Bytes image = first_bytes(file, kSaveSize);
    size_t n = image.size();
    // The n > 0 test is needed because 0 would pass the bit test and then be the divisor in i % n.
    // An empty file thus gives an image of 0xFF throughout.
    bool power_of_two = n > 0 && (n & (n - 1)) == 0;
    image.resize(kSaveSize, 0xFF);
    for (size_t i = n; power_of_two && i < image.size(); i++) {
        image[i] = image[i % n];
    }
    return image;
}
