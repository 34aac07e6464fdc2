// The faults a test can give the box (Options::faults), each asked at the step where the firmware
// shows it. Random choices draw from the box's one generator, in the order the steps come.
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "tarsellbox_impl.h"

namespace tbsim {

namespace {

// Bytes a confused board puts in front of an acknowledgement: none of them is '1'.
constexpr uint8_t kStrays[] = {0x30, 0x00, 0xAA, 0x55, 0xFF, 0x32};

// A count-based fault: off when limit is negative, on from the limit-th chunk or frame; done is
// fault_count's, -1 in a transfer the faults spare.
bool reached(int limit, long done) {
    // A limit of 2 lets chunks 0 and 1 through and acts from the third on. A count of -1 never
    // reaches a limit, since an active limit is at least 0.
    return limit >= 0 && done >= limit;
}

}  // namespace

int TarsellBox::Impl::query_reply(uint8_t query, int value) {
    const Faults& f = opt.faults;
    // The count goes up for each 'h', with or without a silence set. With revision_silent at 2,
    // the first two queries get no reply and the third does.
    if (query == 'h' && ++revision_asked <= static_cast<size_t>(std::max(f.revision_silent, 0))) {
        return -1;
    }
    // Without garble_after the listed queries are garbled from the start; with it, only once
    // strays_after() has seen that command.
    const bool garbled = f.garbled_queries.find(static_cast<char>(query)) != std::string::npos &&
                         (f.garble_after.empty() || garbling);
    // A query that would get no reply stays unanswered: garbling changes replies but never creates
    // one.
    if (!garbled || value < 0) {
        return value;
    }
    switch (f.query_reply_garbage) {
        case 1:
            return static_cast<uint8_t>(rng());
        case 2:
            return 0;
        case 3:
            return -1;
        default:
            return value;
    }
}

double TarsellBox::Impl::query_delay_s(uint8_t query) const {
    const Faults& f = opt.faults;
    // revision_asked already counts this query: the first one that gets a reply is late.
    const bool first_reply =
        revision_asked == static_cast<size_t>(std::max(f.revision_silent, 0)) + 1;
    return query == 'h' && first_reply ? f.revision_late_ms * 1e-3 : 0;
}

int TarsellBox::Impl::cart_mode_answer() {
    // -2 leaves the configured cart mode in place. Any other setting replaces it, and a negative
    // one means no reply.
    const int v = opt.faults.cart_mode_reply == -2 ? opt.cart_mode : opt.faults.cart_mode_reply;
    return query_reply('C', v);
}

std::vector<uint8_t> TarsellBox::Impl::strays_after(const std::string& command, double* due) {
    const Faults& f = opt.faults;
    // Checked before the early return below, so garbling can begin on a command that brings no
    // stray bytes.
    if (!f.garble_after.empty() && command == f.garble_after) {
        garbling = true;
    }
    // stray_seen goes up only on a match, because the tests before it stop the evaluation. Strays
    // come on the stray_nth match alone, and due is left untouched otherwise.
    if (f.stray_after.empty() || command != f.stray_after || ++stray_seen != f.stray_nth) {
        return {};
    }
    *due = now() + f.stray_delay_ms * 1e-3;
    return std::vector<uint8_t>(static_cast<size_t>(std::max(f.stray_count, 0)), '1');
}

// With a negative scope the caller's own count is used. Otherwise transfers are numbered from 0
// and done is replaced by transfer_done: with scope 1, after a first transfer of 3 chunks, chunk 3
// of the box counts as 0. Callers must ask before they raise transfer_done.
long TarsellBox::Impl::fault_count(size_t done) const {
    const int scope = opt.faults.fault_transfer;
    if (scope < 0) {
        return static_cast<long>(done);
    }
    return transfers_started == static_cast<size_t>(scope) + 1 ? static_cast<long>(transfer_done)
                                                               : -1;
}

bool TarsellBox::Impl::hangs_up_inside_chunk(size_t index) const {
    const Faults& f = opt.faults;
    // Equality picks a single chunk or frame, unlike reached(). The test for a negative setting is
    // needed because a spared transfer's -1 would otherwise equal a setting of -1.
    return f.hangup_inside >= 0 && fault_count(index) == f.hangup_inside;
}

bool TarsellBox::Impl::hangs_up_inside(size_t index, size_t bytes) const {
    return hangs_up_inside_chunk(index) &&
           bytes == static_cast<size_t>(std::max(opt.faults.hangup_inside_bytes, 0));
}

std::vector<uint8_t> TarsellBox::Impl::noise_after_80() const {
    return std::vector<uint8_t>(static_cast<size_t>(std::max(opt.faults.stray_after_80, 0)), '1');
}

double TarsellBox::Impl::first_chunk_delay_s() const {
    return opt.faults.first_chunk_delay_ms * 1e-3;
}

bool TarsellBox::Impl::hangs_up_after(const std::string& command) {
    const Faults& f = opt.faults;
    // Each matching call raises the count, so this must be asked once per command received. Only
    // the match numbered hangup_after_nth returns true.
    return !f.hangup_after_command.empty() && command == f.hangup_after_command &&
           ++hangup_command_seen == f.hangup_after_nth;
}

bool TarsellBox::Impl::hangs_up_at(size_t done) const {
    return reached(opt.faults.hangup_after_chunks, fault_count(done));
}

uint8_t TarsellBox::Impl::kept_byte(uint32_t addr, uint8_t v) const {
    const Faults& f = opt.faults;
    // Address 0 switches the fault off. The address is the host's, before the chip repeats in the
    // window; there a written 0x3C is kept as 0xC3.
    return f.write_flip_address != 0 && addr == f.write_flip_address ? static_cast<uint8_t>(~v) : v;
}

bool TarsellBox::Impl::silent_from(size_t done) const {
    return reached(opt.faults.silence_after_chunks, fault_count(done));
}

std::vector<size_t> TarsellBox::Impl::chunk_cuts(size_t index) {
    std::vector<size_t> cuts{0, kChunk};
    const int pieces = opt.faults.split_chunks;
    const size_t every = static_cast<size_t>(std::max(opt.faults.split_every, 1));
    // With split_every at 2, chunks 0, 2, 4 and so on are split. This goes by the box's own chunk
    // count, not by fault_count().
    if (pieces > 1 && index % every == 0) {
        for (int i = 1; i < pieces; ++i) {
            // Cuts fall between 1 and 63, so neither end of the chunk gives an empty piece.
            cuts.push_back(1 + rng() % (kChunk - 1));
        }
        // The cuts are drawn in no order and added behind kChunk, so they need sorting. Dropping
        // duplicates avoids empty pieces but can leave fewer pieces than asked for.
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    }
    return cuts;
}

double TarsellBox::Impl::piece_gap_s() const {
    return opt.faults.split_delay_us * 1e-6;
}

bool TarsellBox::Impl::stray_after_chunk(size_t index) const {
    return opt.faults.stray_in_stream_after_chunk >= 0 &&
           fault_count(index) == opt.faults.stray_in_stream_after_chunk;
}

void TarsellBox::Impl::misread(uint32_t chunk_address, std::vector<uint8_t>& data) const {
    const Faults& f = opt.faults;
    // Reads are numbered from 0 in the options, while reads_started already includes the current
    // one, hence the + 1.
    if (f.blank_in_read >= 0 && reads_started == static_cast<size_t>(f.blank_in_read) + 1) {
        std::fill(data.begin(), data.end(), uint8_t{0xFF});
    }
    if (f.flip_in_read < 0 || reads_started != static_cast<size_t>(f.flip_in_read) + 1 ||
        f.flip_address < chunk_address || f.flip_address - chunk_address >= data.size()) {
        return;
    }
    // Flips all eight bits in the reply only; the chip keeps its value. For address 0x10045 in the
    // chunk at 0x10040, this is data[5].
    data[f.flip_address - chunk_address] ^= 0xFF;
}

uint8_t TarsellBox::Impl::stray_byte() {
    return static_cast<uint8_t>(rng());
}

bool TarsellBox::Impl::acknowledges(size_t index) const {
    return !reached(opt.faults.no_ack_after_frames, fault_count(index));
}

// The stray bytes come first and the answer last. The strays repeat after six, so a seventh is
// 0x30 again.
std::vector<uint8_t> TarsellBox::Impl::ack_bytes(size_t index) const {
    std::vector<uint8_t> out;
    for (int k = 0; k < opt.faults.stray_before_ack; ++k) {
        out.push_back(kStrays[static_cast<size_t>(k) % std::size(kStrays)]);
    }
    out.push_back(reached(opt.faults.wrong_ack_after_frames, fault_count(index)) ? '0' : '1');
    return out;
}

std::vector<double> TarsellBox::Impl::held_ack_times(size_t index) const {
    const Faults& f = opt.faults;
    std::vector<double> times;
    if (f.held_ack_frame < 0 || fault_count(index) != f.held_ack_frame) {
        return times;
    }
    // With held_ack_ms at 100 and held_ack_stray_ms at 30, the times are 0.03, 0.06, 0.09 and then
    // 0.1 for the acknowledgement. A step of 0 must skip the loop, which would otherwise not end,
    // and the strict comparison keeps a stray from sharing the acknowledgement's moment.
    for (int at = f.held_ack_stray_ms; f.held_ack_stray_ms > 0 && at < f.held_ack_ms;
         at += f.held_ack_stray_ms) {
        times.push_back(at * 1e-3);
    }
    times.push_back(f.held_ack_ms * 1e-3);
    return times;
}

}  // namespace tbsim
