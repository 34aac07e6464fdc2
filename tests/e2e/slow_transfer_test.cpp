// The line that names a slow transfer, end to end through the emulator's model of a USB serial
// adapter: at the usual 16 ms latency timer every chunk's last bytes and every acknowledgement
// wait a whole period, and one transfer takes some 9 s; at 1 ms about 1 s, and without an adapter
// less. Each tool prints the line once, after its result and before the key wait, only after the
// slow one; a faster run prints exactly what it always did.
#include <gtest/gtest.h>

#include <string>

#include "tool_rig.h"

namespace {

enum class Tool { Backup, Restore, Verify };

// The transfer time the hint gives, as printed; "" when the output has no hint.
std::string hint_seconds(const std::string& out) {
    size_t at = out.find(kSlowTransferLead);
    if (at == std::string::npos) {
        return "";
    }
    at += kSlowTransferLead.size();
    return out.substr(at, out.find(' ', at) - at);
}

// One run of tool against a revE box behind an adapter with the given latency timer (0: none),
// checked whole: the run's usual output, and the hint at its end exactly when the timer is 16 ms.
void run_behind_adapter(Tool tool, unsigned timer_ms) {
    SCOPED_TRACE("latency timer " + std::to_string(timer_ms) + " ms");
    ToolRig rig;
    tbsim::Options options;
    options.usb_latency_timer_ms = timer_ms;
    auto& box = rig.add("ttyUSB7", options);
    const Bytes image = pattern_image(kSaveSize, 3);
    ToolResult r;
    std::string usual;
    switch (tool) {
        case Tool::Backup:
            r = rig.backup("\n", 90);
            usual = backup_text(8, 5, 12, rig.only_backup());
            EXPECT_TRUE(rig.read_bytes(rig.only_backup()) == first_bytes(box.window(), kSaveSize));
            break;
        case Tool::Restore:
            rig.write_file("save.sav", image);
            r = rig.restore({"save.sav"}, "y\n\n", 90);
            usual = restore_text(8, 5, 12, "save.sav", kept_save_name(r.out));
            EXPECT_TRUE(first_bytes(box.window(), kSaveSize) == image);
            break;
        case Tool::Verify: {
            const Bytes own = first_bytes(box.window(), kSaveSize);
            rig.write_file("save.sav", own);
            r = rig.verify({"save.sav"}, "\n", 90);
            usual = verify_match_text(8, 5, 12, "save.sav", reference_crc32(own));
            break;
        }
    }
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.out;
    // The runner takes the line off the output; here it is put back, to be checked in place.
    const std::string out = r.out + r.slow_hint;
    const std::string seconds = hint_seconds(out);
    if (timer_ms < 16) {
        EXPECT_EQ(out, usual);
        return;
    }
    ASSERT_FALSE(seconds.empty()) << out;
    EXPECT_EQ(out, usual + slow_transfer_hint(seconds));
    // The transfer alone: above the 3 s that make it slow, and short of the whole run by at least
    // the start-up's fixed pauses (200 ms at the speed switch, 500 ms after power-on, 200 ms after
    // the 0x80 command), less the rounding of the one decimal.
    EXPECT_GT(std::stod(seconds), 3.0);
    EXPECT_LT(std::stod(seconds) + 0.85, r.seconds) << "the run took " << r.seconds << " s";
}

TEST(SlowTransferHint, Backup) {
    for (unsigned timer_ms : {16u, 1u, 0u}) {
        run_behind_adapter(Tool::Backup, timer_ms);
    }
}

TEST(SlowTransferHint, Restore) {
    for (unsigned timer_ms : {16u, 1u, 0u}) {
        run_behind_adapter(Tool::Restore, timer_ms);
    }
}

TEST(SlowTransferHint, Verify) {
    for (unsigned timer_ms : {16u, 1u, 0u}) {
        run_behind_adapter(Tool::Verify, timer_ms);
    }
}

}  // namespace
