// The line that names a slow transfer, end to end through the emulator's model of a USB serial
// adapter: at the usual 16 ms latency timer every chunk's last bytes and every acknowledgement
// wait a whole period, and one transfer takes some 9 s; at 1 ms about 2 s, and without an adapter
// less. Each tool prints the line once, after its result and before the key wait, only after the
// slow one; a faster run prints exactly what it always did.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
// The hint is on the screen before the key wait: the Enter that ends the wait is sent only once
// the hint has been read.
void run_behind_adapter(Tool tool, unsigned timer_ms) {
    SCOPED_TRACE("latency timer " + std::to_string(timer_ms) + " ms");
    ToolRig rig;
    tbsim::Options options;
    options.usb_latency_timer_ms = timer_ms;
    auto& box = rig.add("ttyUSB7", options);
    const Bytes image = pattern_image(kSaveSize, 3);
    const Bytes own = first_bytes(box.window(), kSaveSize);
    rig.write_file("save.sav", tool == Tool::Restore ? image : own);
    ToolProcess process(
        tool == Tool::Backup    ? backup_tool()
        : tool == Tool::Restore ? restore_tool()
                                : verify_tool(),
        tool == Tool::Backup ? std::vector<std::string>{} : std::vector<std::string>{"save.sav"},
        rig.dir.path());
    if (tool == Tool::Restore) {
        process.send("y\n");
    }
    if (timer_ms == 16) {
        EXPECT_TRUE(process.wait_for_output(kSlowTransferLead, 90))
            << "no hint before the key wait:\n"
            << process.out();
    }
    process.send("\n");
    process.close_input();
    ToolResult r = process.wait(90);
    std::string usual;
    switch (tool) {
        case Tool::Backup:
            usual = backup_text(8, 5, 12, rig.only_backup());
            EXPECT_TRUE(rig.read_bytes(rig.only_backup()) == own);
            break;
        case Tool::Restore:
            usual = restore_text(8, 5, 12, "save.sav", kept_save_name(r.out));
            EXPECT_TRUE(first_bytes(box.window(), kSaveSize) == image);
            break;
        case Tool::Verify:
            usual = verify_match_text(8, 5, 12, "save.sav", reference_crc32(own));
            break;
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
    // Every whole transfer of the run added up, each to its end: at least the adapter's hold of
    // each chunk's last bytes or of each acknowledgement, 16 ms 512 times a transfer, less the
    // rounding of the one decimal. And short of the whole run by at least the start-up's fixed
    // pauses (200 ms at the speed switch, 500 ms after power-on, 200 ms after the 0x80 command).
    const int transfers = tool == Tool::Backup ? 2 : tool == Tool::Restore ? 4 : 1;
    EXPECT_GE(std::stod(seconds), transfers * 512 * 0.016 - 0.05);
    EXPECT_LT(std::stod(seconds) + 0.85, r.seconds) << "the run took " << r.seconds << " s";
}

// A transfer at 1 ms takes some 2 s, close enough to 3 s that a loaded machine can stretch one
// past it: in every tool the case without the line is the one without an adapter.
TEST(SlowTransferHint, Backup) {
    for (unsigned timer_ms : {16u, 0u}) {
        run_behind_adapter(Tool::Backup, timer_ms);
    }
}

TEST(SlowTransferHint, Restore) {
    for (unsigned timer_ms : {16u, 0u}) {
        run_behind_adapter(Tool::Restore, timer_ms);
    }
}

TEST(SlowTransferHint, Verify) {
    for (unsigned timer_ms : {16u, 0u}) {
        run_behind_adapter(Tool::Verify, timer_ms);
    }
}

}  // namespace
