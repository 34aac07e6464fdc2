// What the robustness campaigns share: seeded, reproducible case streams split into shards that
// CTest runs in parallel, and the checks of the invariants that every campaign asserts.
//
// Environment:
//   ROBUST_SEED   base seed of every campaign (decimal); default a fixed value, so CI repeats
//   ROBUST_CASES  number of cases of each campaign in place of its CI count
//   ROBUST_CASE   run this case index only (with ROBUST_SEED, replays one failure)
// A failing case prints the line that replays it.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tool_rig.h"

// Number of shards of each campaign: each is one CTest test.
constexpr int kShards = 8;

struct CaseId {
    std::string campaign;
    uint64_t seed;  // the base seed
    int index;
    // Reproduces this case alone.
    std::string replay() const;
};

// The indexes of the campaign's cases that this shard runs: ci_cases in CI (scaled down in the
// sanitizer builds), ROBUST_CASES when set, or ROBUST_CASE alone.
std::vector<CaseId> shard_cases(const std::string& campaign, int ci_cases, int shard);

// The body of a shard's test: run_case for each of the shard's cases, stopping at the first case
// whose failure was fatal (the case's trace and replay line are then the last ones printed).
void run_shard(const std::string& campaign, int ci_cases, int shard,
               const std::function<void(const CaseId&)>& run_case);

// A generator for one case, independent of the shard that runs it.
std::mt19937_64 case_rng(const CaseId& id);

// Helpers for drawing from a case's generator.
int pick(std::mt19937_64& rng, int low, int high);  // uniform in [low, high]
bool chance(std::mt19937_64& rng, double p);
template <typename T>
const T& one_of(std::mt19937_64& rng, const std::vector<T>& items) {
    return items[static_cast<size_t>(pick(rng, 0, static_cast<int>(items.size()) - 1))];
}

// --- The device's side ---------------------------------------------------------------------------

// One command as the tools frame it, split out of the bytes the host sent.
struct HostCommand {
    std::string text;  // as tbsim::Command names it: "0", "A10000", "84", "B0e", "?xx"
    bool complete;     // false: the bytes ended inside it
};

// Splits the host's bytes by the tools' framing: bare bytes, hex-argument commands up to their
// 0x00, 'B' with its LED number, 0x84 with its 64 payload bytes.
std::vector<HostCommand> parse_host_bytes(const Bytes& bytes);

// True for a command the tools send: the texts of the command table, "A10000", the LED guard,
// a mask of at most 28 bits, a blink of LED 0-28, a write frame.
bool known_command(const std::string& text);

// Checks what a box received up to a Ctrl+C: every command whole and known, and the handler's
// stop byte (and on boards 5-89, once identified, its power-off) after the last one. The only
// runs without the stop byte are those interrupted before the port was open, or while it was
// closed for the speed switch.
void expect_interrupted_wire(const tbsim::TarsellBox& box, int board);

// True when the box never saw a byte of a transfer: no address, read or write command.
bool no_transfer_sent(const tbsim::TarsellBox& box);

// Chunks streamed or frames received so far in a run's transfer number `transfer` (0-based), or
// -1 before it has begun. Each read before it streamed its 512 chunks; a restore writes in its
// third transfer, after its safety backup's two reads.
long done_in_transfer(const tbsim::TarsellBox& box, bool restore, int transfer);

// --- Outcomes ----------------------------------------------------------------------------------

// Invariant 1: exit 0 with "Completed" after both reads' bars and a file equal to the device's
// memory, or a non-zero exit with a message and no "Completed"; a file under a good name holds
// exactly the device's memory (what two agreeing reads gave), and one under its incomplete name is
// never longer than the save and holds the device's bytes as far as it goes, or for its first
// `trusted` bytes where the device put bytes of its own into the first read.
void expect_backup_invariant(const ToolResult& r, const ToolRig& rig, const tbsim::TarsellBox& box,
                             bool interrupted, size_t trusted = 32768);

// Invariant 2: "Completed" only with every frame acknowledged, the window equal to the intended
// image and the cartridge read back in full; otherwise a message (or the Ctrl+C), and the window
// holds the image for the frames stored and the earlier contents after them (unless the chip was
// made to keep its frames wrong: chip_keeps_frames false). The safety backup: no frame before it
// has its good name; under its good name it holds exactly the earlier save, under its incomplete
// one a prefix of it (its first kept_trusted bytes where a read was garbled); no other file.
void expect_restore_invariant(const ToolResult& r, const ToolRig& rig, const tbsim::TarsellBox& box,
                              const Bytes& intended, const Bytes& before, bool interrupted,
                              bool chip_keeps_frames = true, size_t kept_trusted = 32768);

// Invariant 5: the verify says Match (exit 0) only when the device's memory equals file, and
// "Both reads agree" (exit 0) only with the CRC-32 of the memory; Mismatch exits 1, and every other
// end 2 (0 after Ctrl+C). file is null for the verify of two reads.
void expect_verify_invariant(const ToolResult& r, const tbsim::TarsellBox& box, const Bytes* file,
                             bool interrupted);

// The tools write nothing to standard error but the two complaints about config.ini; anything
// else there is a report of a sanitizer the tool was built with, or a crash.
void expect_clean_stderr(const ToolResult& r);

// How many '#' marks the output carries after the first progress header that follows the first
// occurrence of after ("": the first header); 0 when there is none.
size_t progress_marks(const std::string& out, const std::string& after = "");
