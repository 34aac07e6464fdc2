// What the tools are expected to print and do, written down once for every test and the
// benchmark. Nothing here is taken from the product's code: these are the texts and tables the
// tools must match, so a test that compares the two checks the product.
//
// expected.cpp holds the texts, the board table, the port names and the save images and builds
// everywhere, the Windows unit tests included; expected_commands.cpp holds the helpers that read
// what a virtual TarsellBox received and is linked only where the emulator is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

namespace tbsim {
class TarsellBox;
}

using Bytes = std::vector<uint8_t>;
using Texts = std::vector<std::string>;

// --- What the tools print ----------------------------------------------------------------------

// Every tool the build makes (ws_save_backup, ...), and the version they print, as the top
// CMakeLists.txt gives them.
extern const Texts kToolNames;
extern const std::string kToolsVersion;
// The exit status of the tool's runs that fail for a reason other than its result, as the top
// CMakeLists.txt gives it (1; 2 for the verify, whose 1 is a mismatch).
int tool_failure_status(const std::string& name);
// The banner lines, each with its underline of as many "#" (57, 58 and 57 for version 1.1).
extern const std::string kBackupBanner;
extern const std::string kRestoreBanner;
extern const std::string kVerifyBanner;
extern const std::string kNoDevice;  // discovery found nothing
// The complaints about a file dropped on the restore or the verify, and everything printed for
// the file given as arg: its echo, then the complaint.
extern const std::string kFileNotFound;
// What a file that exists but cannot be opened draws: "File could not be opened: ", the reason and
// a line end.
std::string unopened_file(const std::string& reason);
extern const std::string kNotASaveFile;
extern const std::string kEmptySaveFile;    // the restore's
extern const std::string kEmptyVerifyFile;  // the verify's
// The complaint about a file of 1 to kSmallestSave - 1 bytes, no image of any save memory.
constexpr size_t kSmallestSave = 8192;
std::string too_small_file(size_t size);
// What the restore prints before its prompt for a file named like a backup that never completed.
extern const std::string kIncompleteNameWarning;
std::string refused_file_text(const std::string& arg, const std::string& complaint);
// What the restore prints before its prompt for a file whose bytes (bytes of them, up to 32768)
// all hold value: "Warning: all <bytes> bytes of <name> are 0x<value>, ...".
std::string blank_file_warning(size_t bytes, const std::string& name, int value);
// The restore's and the verify's whole answer to more than one file.
extern const std::string kGiveOneFile;
extern const std::string kConfigNotFound;  // read_config's two complaints (standard error)
extern const std::string kConfigCorrupt;
extern const std::string kCannotOpenPort;  // the serial driver's line for a port it cannot open
// In the browser: the driver's line for the one port, the page's choice, when it cannot be opened
// (none chosen; the reader unplugged; held by another tab or program), and what follows a
// discovery whose port opened but never answered.
extern const std::string kWebNoPort;
extern const std::string kWebPortGone;
extern const std::string kWebPortBusy;
extern const std::string kWebNoAnswer;

// The progress header as it shows on the console: the scale line of 66 characters with 25%, 50%,
// 75% and 100% over marks 16, 32, 48 and 64, a line end, and the "[" that opens the bar.
extern const std::string kProgressHeader;

// The driver's lines for the ports discovery could not open before it reached the box on index
// device, when the saved index is saved and boxes (answering or not) sit on the indexes linked.
std::string discovery_lines(long long saved, int device, const std::set<int>& linked);

// The lines of a start-up that found the board on port_number (one-based).
std::string start_up_text(int port_number, int board, int firmware);

// What a backup prints after its start-up when nothing goes wrong, into the file name: its
// line and bar, the second read's line and bar, and "Completed".
std::string backup_flow_text(const std::string& name);

// The line above a backup's second read (the backup tool's and the restore's safety backup).
extern const std::string kSecondReadLine;

// What a restore of the file shown as name prints after its start-up when y is answered and
// nothing goes wrong: the prompt; the safety backup into kept, read twice; the write; the
// read-back; "Completed".
std::string restore_flow_text(const std::string& name, const std::string& kept);

// The name a restore printed for its safety backup ("Keeping the cartridge's save in NAME"), or
// "" when it printed none.
std::string kept_save_name(const std::string& out);

// The closing lines of a backup whose two reads differ (report as for verify_mismatch_result,
// with the CRC-32 of each read) and whose first read stays in incomplete.
std::string backup_reads_differ_text(const std::string& report, uint32_t first_crc,
                                     uint32_t second_crc, const std::string& incomplete);

// The closing lines of a restore whose read-back differs from the image it wrote.
std::string restore_mismatch_text(const std::string& report, uint32_t cartridge_crc,
                                  uint32_t file_crc, const std::string& kept);

// The restore's warning about a file larger than the save (arg as given), before its prompt.
std::string oversized_file_warning(const std::string& arg);

// What a restore adds after the message of a failed write or read-back, and after that of a
// safety backup that could not be made.
std::string earlier_save_line(const std::string& kept);
extern const std::string kNothingWritten;
// In place of the earlier-save sentence when the safety backup kept read all value (two hex
// digits, "FF").
std::string blank_earlier_save_line(const std::string& value, const std::string& kept);
// What a restore says, before the earlier save's line, when its read-back failed.
extern const std::string kReadBackUnchecked;
// What names a backup file after its second read failed: it holds the whole first read.
std::string unchecked_read_line(const std::string& incomplete);

// A start-up whose board-revision query got no code (or 0) after the second asking ends with this.
extern const std::string kNoBoardRevision;
// A transfer whose device stopped taking bytes, or fell silent, ends with this line.
extern const std::string kStoppedResponding;
// How long a device may send nothing inside a transfer before the tool gives up on it.
constexpr double kSilenceBoundSeconds = 5;

// The name a backup file has once complete: name without its "_incomplete" (a backup's data stays
// under Wonderswan_<stamp>[_N]_incomplete.sav until it is whole), or name itself.
std::string good_backup_name(const std::string& name);

// Everything a backup prints when nothing goes wrong; the file of the run is name, under its
// incomplete name or its good one: the text shows the good one.
std::string backup_text(int port_number, int board, int firmware, const std::string& name);

// Everything a verify of the file shown as name prints when the cartridge holds it, whose CRC-32
// is crc.
std::string verify_match_text(int port_number, int board, int firmware, const std::string& name,
                              uint32_t crc);

// The verify's closing lines after its last bar: a Match with the file shown as name, two reads
// that agree, or a mismatch whose report ("N of 32768 bytes differ, ..." and its ranges) is given,
// with the CRC-32 of the cartridge's read and of what it was compared with ("file", or "first
// read" and "second read").
std::string verify_match_result(const std::string& name, uint32_t crc);
std::string verify_agree_result(uint32_t crc);
std::string verify_mismatch_result(const std::string& report, uint32_t crc, const char* role,
                                   uint32_t other_crc, const char* other_role);
extern const std::string kVerifyMatchLead;     // "\n\nMatch: the cartridge holds "
extern const std::string kVerifyAgreeLead;     // "\n\nBoth reads agree.\n"
extern const std::string kVerifyMismatchLead;  // "\n\nMismatch: "

// The warning of the backup and the verify after a read whose 32768 bytes all hold one value,
// given as two hex digits ("FF").
std::string blank_read_warning(const std::string& value);

// Everything a restore of file (display name) prints when nothing goes wrong and y is answered,
// its safety backup going to kept.
std::string restore_text(int port_number, int board, int firmware, const std::string& name,
                         const std::string& kept);

// The line every tool prints after its result, before the key wait, when one transfer of the run
// was slow, with the run's transfer time as printed (one decimal); and its start, for finding it.
std::string slow_transfer_hint(const std::string& seconds);
extern const std::string kSlowTransferLead;  // "\nThe transfers took "
// When out ends with the slow-transfer line, takes it off out and returns it; else returns "".
std::string take_slow_transfer_hint(std::string* out);

// --- The board table ---------------------------------------------------------------------------

// What a board revision code means to the tools.
struct Board {
    const char* label;    // in "PCB version: ..."
    bool high_speed;      // the link moves to 1 700 000 baud
    bool switches_power;  // power-state query, power on and power off
    bool luma;            // wake-up command and the LED progress
};
Board board_info(int code);

// --- The LUMA board's LEDs during a full transfer (512 chunks, a step every 1170 bytes) -------

// The LED step made after chunk n (1-512): 1-29, or 0 for none.
int led_step_after_chunk(int chunk);
// The mask a step sends, with the LEDs of every step so far.
uint32_t led_mask(int step);
// The LED a step makes blink; 0 for steps 28 and 29, which blink none.
int led_blink(int step);
// The LED commands of the step made after chunk (1-512), as the box parses them; guard is the
// guard command's text, the same before every LED command.
Texts led_commands_after(int chunk, const std::string& guard);

// --- Ports -------------------------------------------------------------------------------------

// The index the tools try first when config.ini names none (COM port 8).
constexpr int kDefaultPortIndex = 7;

// The testbed's name of a port index: ttyUSB0-9, ttyACM0-9, ttyS0-9.
std::string port_name(int index);

// --- Save images -------------------------------------------------------------------------------

constexpr size_t kSaveSize = 32768;

// A deterministic save image with few repeats, so that a shifted or repeated chunk shows.
Bytes pattern_image(size_t size, uint32_t seed);

// The CRC-32 of zlib and PNG that the verify tool prints, computed here from a table, another way
// than the tool's.
uint32_t reference_crc32(const Bytes& data);

// The first n bytes of b (all of b when it is shorter).
Bytes first_bytes(const Bytes& b, size_t n);

// The bytes a restore of file should leave in the 32 KiB window: a short file repeated when its
// length is a power of two, padded with 0xFF otherwise; a long one cut.
Bytes restored_image(const Bytes& file);

// --- What a virtual TarsellBox received (expected_commands.cpp) -------------------------------

// The commands a box parsed, as texts ("0", "C", "A10000", "84", ...).
Texts command_texts(const tbsim::TarsellBox& box);

// Commands from the first occurrence of `from` on (none when it never came).
Texts commands_from(const tbsim::TarsellBox& box, const std::string& from);

// One streamed read of the save as a box parses it: address, 0x83, 511 continue bytes, the stop
// byte.
Texts one_read();

// Lists joined, each later one after the 0x80 that precedes every transfer but a run's first.
Texts transfers(std::initializer_list<Texts> each);

// Every byte the host wrote, line noise included: bytes sent at a speed the box was not on are
// in no command, but they are still what the tool sent.
std::string written_bytes(const tbsim::TarsellBox& box);
