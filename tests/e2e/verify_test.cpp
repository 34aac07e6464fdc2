// The verify tool end to end against the virtual TarsellBox: a file compared with the cartridge,
// the cartridge compared with itself, its refusals and failures, Ctrl+C during its reads; and the
// blank-read warning of the backup and the verify tools.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tool_rig.h"

namespace {

// A whole bar under its header (a function: kProgressHeader is another file's global).
std::string bar() {
    // Sixty-four marks for the 32768 bytes of a read come to one mark per 512 bytes. Building the
    // string on each call avoids depending on the order in which globals of different source files
    // are initialised, which C++ leaves open.
    return kProgressHeader + std::string(64, '#');
}

// The expected image is taken from the simulated box itself, so it includes whatever mirroring or
// erased area the chip shows there. Call it after set_chip, or it describes the earlier contents.
Bytes window32k(const tbsim::TarsellBox& box) {
    return first_bytes(box.window(), kSaveSize);
}

// Everything after the start-up lines.
std::string after_start_up(const std::string& out) {
    // The newline before the heading stays in the result, so expected texts begin with "\n".
    // "Comparing" is the heading with a file and "Reading" the one without; only one of them is
    // looked for when the first is found.
    size_t at = out.find("\nComparing");
    if (at == std::string::npos) {
        at = out.find("\nReading");
    }
    // With neither heading the whole output comes back, so a failing comparison shows everything
    // the tool printed.
    return at == std::string::npos ? out : out.substr(at);
}

TEST(Verify, EqualCartridgeMatches) {
    ToolRig rig;
    auto& box = rig.add("ttyUSB7");
    Bytes image = window32k(box);
    rig.write_file("game.sav", image);
    ToolResult r = rig.verify({"game.sav"}, "\n");
    EXPECT_EQ(r.status, 0) << r.out;
    // Position 0 means that the banner is the very first thing printed, since after_start_up cuts
    // it off before the next check.
    EXPECT_EQ(r.out.find(kVerifyBanner), 0u) << r.out;
    EXPECT_EQ(after_start_up(r.out), "\nComparing the cartridge with game.sav\n" + bar() +
                                         verify_match_result("game.sav", reference_crc32(image)));
    // The commands from A10000 onwards must be exactly those of one read, so a second read or an
    // extra command fails here.
    EXPECT_EQ(commands_from(box, "A10000"), one_read());
    EXPECT_EQ(box.frames_received(), 0u) << "verify never writes";
    // The list has to match in full, which also shows that verify left no config.ini behind.
    EXPECT_EQ(rig.files(""), (Texts{"dev", "game.sav"})) << "nothing written beside the file";
}

// Offsets of n ranges of two bytes, 0x100 apart.
std::vector<size_t> two_byte_ranges(size_t n) {
    // For n = 2 the offsets are 5, 6, 0x105 and 0x106. Each pair is adjacent and must be reported
    // as one range, while the gap of equal bytes up to the next pair must keep the ranges apart.
    std::vector<size_t> offsets;
    for (size_t i = 0; i < n; i++) {
        offsets.push_back(0x100 * i + 5);
        offsets.push_back(0x100 * i + 6);
    }
    return offsets;
}

TEST(Verify, MismatchReportsTheDifferingRanges) {
    // Offsets changed in the file; the report gives device addresses. Eight ranges are shown,
    // and "  ..." only when there are more.
    const std::string eight_lines =
        "  0x10005-0x10006\n  0x10105-0x10106\n  0x10205-0x10206\n  0x10305-0x10306\n"
        "  0x10405-0x10406\n  0x10505-0x10506\n  0x10605-0x10606\n  0x10705-0x10706\n";
    struct Case {
        const char* what;
        // These are offsets into the 32 KiB image, and the save window starts at device address
        // 0x10000, so offset 0x7FFF has to appear as 0x17FFF.
        std::vector<size_t> changed;
        std::string report;
    } cases[] = {
        {"first byte",
         {0},
         "1 of 32768 bytes differ, the first at address 0x10000.\n"
         "  0x10000-0x10000\n"},
        {"last byte",
         {0x7FFF},
         "1 of 32768 bytes differ, the first at address 0x17FFF.\n"
         "  0x17FFF-0x17FFF\n"},
        {"eight ranges: all of them, nothing more", two_byte_ranges(8),
         "16 of 32768 bytes differ, the first at address 0x10005.\n" + eight_lines},
        {"nine ranges", two_byte_ranges(9),
         "18 of 32768 bytes differ, the first at address 0x10005.\n" + eight_lines + "  ...\n"},
        {"ten ranges of two bytes", two_byte_ranges(10),
         "20 of 32768 bytes differ, the first at address 0x10005.\n" + eight_lines + "  ...\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ToolRig rig;
        auto& box = rig.add("ttyUSB7");
        Bytes cartridge = window32k(box);
        Bytes file = cartridge;
        for (size_t at : c.changed) {
            // Flipping one bit changes the byte whatever its value was. The offsets of a case must
            // be distinct, as flipping the same one twice would restore it and make the count
            // wrong.
            file[at] ^= 0x01;
        }
        rig.write_file("game.sav", file);
        ToolResult r = rig.verify({"game.sav"}, "\n");
        EXPECT_EQ(r.status, 1) << r.out;
        // Both checksums are checked with their labels, cartridge first and file second, so
        // swapped values would fail although the ranges stay the same.
        EXPECT_EQ(after_start_up(r.out),
                  "\nComparing the cartridge with game.sav\n" + bar() +
                      verify_mismatch_result(c.report, reference_crc32(cartridge), "cartridge",
                                             reference_crc32(file), "file"));
    }
}

// The cartridge is compared with the image a restore of the file would write.
TEST(Verify, FileIsCompletedOrCutAsTheRestoreWouldWriteIt) {
    struct Case {
        const char* what;
        size_t chip_size;
        size_t file_size;
    } cases[] = {
        {"8 KiB file, mirrored 8 KiB chip", 8192, 8192},
        {"odd size, the rest erased", 65536, 10000},
        {"larger than the save: its first 32 KiB", 65536, 40000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ToolRig rig;
        tbsim::Options options;
        options.chip_size = c.chip_size;
        auto& box = rig.add("ttyUSB7", options);
        Bytes file = pattern_image(c.file_size, 11);
        // Both the 10000 and the 40000 byte file go this way, as the chip has 65536 bytes. The
        // first leaves 0xFF from offset 10000 on; the second fills the 32 KiB window completely,
        // and its bytes past 32768 lie outside the compared part.
        if (c.file_size < c.chip_size) {
            Bytes chip = file;
            chip.resize(c.chip_size, 0xFF);
            box.set_chip(chip);
        } else {
            // Reached only with a file at least as large as the chip, which the iterator range
            // needs. In the 8 KiB case the range is the whole file.
            box.set_chip(Bytes(file.begin(), file.begin() + static_cast<long>(c.chip_size)));
        }
        rig.write_file("game.sav", file);
        ToolResult r = rig.verify({"game.sav"}, "\n");
        EXPECT_EQ(r.status, 0) << r.out;
        // The checksum is that of the 32 KiB window, not of the file: for the 8 KiB file it covers
        // four copies, 4 * 8192 = 32768.
        EXPECT_NE(r.out.find(verify_match_result("game.sav", reference_crc32(window32k(box)))),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("larger"), std::string::npos) << "no prompt for a large file";
    }
}

// An empty argument list selects the mode that needs no file. The two bars are separated by a
// newline, and the result carries one checksum because both reads gave the same bytes.
TEST(Verify, WithoutAFileReadsTwiceAndComparesTheReads) {
    ToolRig rig;
    auto& box = rig.add("ttyUSB7");
    ToolResult r = rig.verify({}, "\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(after_start_up(r.out), "\nReading the cartridge twice\n" + bar() + "\n" + bar() +
                                         verify_agree_result(reference_crc32(window32k(box))));
    EXPECT_EQ(commands_from(box, "A10000"), transfers({one_read(), one_read()}))
        << "the second read after 0x80";
}

TEST(Verify, ReadsThatDisagreeAreAMismatch) {
    ToolRig rig;
    tbsim::Options options;
    // Reads are counted from 0, so the first arrives intact and the second carries the changed
    // byte.
    options.faults.flip_in_read = 1;
    options.faults.flip_address = 0x12345;
    auto& box = rig.add("ttyUSB7", options);
    Bytes first = window32k(box);
    Bytes second = first;
    // Rebuilds what the tool receives in the second read: device address 0x12345 less the window
    // start 0x10000 is offset 0x2345, with all its bits inverted. The checksum printed for that
    // read must match this copy.
    second[0x2345] ^= 0xFF;
    ToolResult r = rig.verify({}, "\n");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(after_start_up(r.out),
              "\nReading the cartridge twice\n" + bar() + "\n" + bar() +
                  verify_mismatch_result("1 of 32768 bytes differ, the first at address 0x12345.\n"
                                         "  0x12345-0x12345\n",
                                         reference_crc32(first), "first read",
                                         reference_crc32(second), "second read"));
}

TEST(Verify, UnusableFilesAreRefusedBeforeTheDeviceIsTouched) {
    ToolRig rig;
    auto& box = rig.add("ttyUSB7");
    rig.write_file("empty.sav", "");
    rig.write_file("one.sav", "A");
    mkdir((rig.dir / "folder.sav").c_str(), 0755);
    struct Case {
        std::string arg, message;
    } cases[] = {
        {"missing.sav", refused_file_text("missing.sav", kFileNotFound)},
        {"folder.sav", refused_file_text("folder.sav", kNotASaveFile)},
        {"empty.sav", refused_file_text("empty.sav", kEmptyVerifyFile)},
        {"one.sav", refused_file_text("one.sav", too_small_file(1))},
    };
    // All the cases share one rig and one box, so the single look at the wire log after the loop
    // covers every one of them.
    for (const auto& c : cases) {
        ToolResult r = rig.verify({c.arg}, "\n");
        EXPECT_EQ(r.status, 2) << c.arg;
        // The output must be the banner and the refusal and nothing else; a start-up line in
        // between would mean that the tool had gone on to look for the device.
        EXPECT_EQ(r.out, kVerifyBanner + c.message) << c.arg;
        EXPECT_EQ(r.err, "") << "refused before config.ini is even read";
    }
    EXPECT_TRUE(box.wire_log().empty());
}

TEST(Verify, FailuresEndWithStatusTwo) {
    struct Case {
        const char* what;
        bool device;
        bool with_file;  // else two reads
        tbsim::Faults faults;
        std::string last_text;
    } cases[] = {
        {"no device", false, true, {}, kNoDevice},
        {"unplugged", true, true,
         [] {
             tbsim::Faults f;
             // A read is 512 chunks, so a hang-up after 100 falls well inside the transfer. The
             // lambda sets this one field and leaves the other faults at their defaults.
             f.hangup_after_chunks = 100;
             return f;
         }(),
         "\n\nThe device was disconnected.\n"},
        // The first read whole, the second cut: nothing was compared.
        {"unplugged in the second of two reads", true, false,
         [] {
             tbsim::Faults f;
             // The 512 chunks of the first read pass, then 100 of the second, so the tool already
             // holds one whole image when the line drops.
             f.hangup_after_chunks = 512 + 100;
             return f;
         }(),
         "\n\nThe device was disconnected.\n"},
        {"extra bytes", true, true,
         [] {
             tbsim::Faults f;
             f.stray_in_stream_after_chunk = 300;
             return f;
         }(),
         "\n\nThe device sent more data than the save memory holds.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ToolRig rig;
        // Without a box the rig offers no port at all, which is how the "no device" case comes
        // about.
        if (c.device) {
            tbsim::Options options;
            options.faults = c.faults;
            rig.add("ttyUSB7", options);
        }
        rig.write_file("game.sav", pattern_image(32768, 2));
        ToolResult r = rig.verify(c.with_file ? Texts{"game.sav"} : Texts{}, "\n", 30);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 2) << r.out;
        // This has to stop the test when the output is too short: the unsigned subtraction below
        // would wrap to a huge position and substr would throw.
        ASSERT_GE(r.out.size(), c.last_text.size());
        EXPECT_EQ(r.out.substr(r.out.size() - c.last_text.size()), c.last_text) << r.out;
        // Status 2 stands apart from the 1 of a real mismatch, and a cut read must not be reported
        // as a match either.
        EXPECT_EQ(r.out.find("Match"), std::string::npos);
    }
}

TEST(Verify, CtrlCDuringEitherReadStopsTheStream) {
    struct Case {
        const char* what;
        bool with_file;
        size_t at_chunk;  // chunks streamed, both reads counted, when Ctrl+C comes
    } cases[] = {
        {"reading to compare with a file", true, 100},
        {"first of two reads", false, 100},
        {"second of two reads", false, 512 + 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ToolRig rig;
        tbsim::Options options;
        // Paced like a real line, so that the read is still running when Ctrl+C comes.
        options.wire_timing = true;
        auto& box = rig.add("ttyUSB7", options);
        rig.write_file("game.sav", window32k(box));
        ToolProcess tool(verify_tool(), c.with_file ? Texts{"game.sav"} : Texts{}, rig.dir.path());
        // Waiting on the chunk count rather than on a fixed delay places the interrupt in the
        // intended read: a count of 612 is 100 chunks into the second one.
        ASSERT_TRUE(tbsim::wait_until([&] { return box.chunks_sent() >= c.at_chunk; }, 30));
        // Gives the tool time to print the marks for chunks already sent, so that the text
        // captured next is nearly up to date.
        usleep(50 * 1000);
        std::string printed = tool.out();
        tool.interrupt();
        ToolResult r = tool.wait(10);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.substr(0, printed.size()), printed);
        // Marks may still have been on their way when the output was captured, so further '#'
        // characters are accepted, but no message. An empty remainder passes too, because the
        // search then finds nothing.
        EXPECT_EQ(r.out.substr(printed.size()).find_first_not_of('#'), std::string::npos)
            << "printed after Ctrl+C: " << r.out.substr(printed.size());
        // A complete run would send 512 chunks for one read and 1024 for two; fewer shows that the
        // stream was really cut short.
        EXPECT_LT(box.chunks_sent(), c.with_file ? 512u : 1024u);
        Texts sent = command_texts(box);
        // The range end() - 2 is valid only with at least two commands in the log.
        ASSERT_GE(sent.size(), 2u);
        EXPECT_EQ(Texts(sent.end() - 2, sent.end()), (Texts{"0", "."})) << "stop, power off";
        EXPECT_FALSE(box.cart_powered());
    }
}

// A read of all one value is what a missing, badly seated or unpowered cartridge gives: both
// tools warn, the backup still keeps its file, and one differing byte is enough to say nothing.
TEST(BlankRead, BackupAndVerifyWarn) {
    struct Case {
        const char* what;
        Bytes window;
        std::string value;  // "" when no warning is due
    } cases[] = {
        {"erased", Bytes(32768, 0xFF), "FF"},
        {"zeros", Bytes(32768, 0x00), "00"},
        {"one byte differs",
         [] {
             Bytes b(32768, 0xFF);
             b[12345] = 0xFE;
             return b;
         }(),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ToolRig rig;
        auto& box = rig.add("ttyUSB7");
        box.set_chip(c.window);
        std::string expected_warning = c.value.empty() ? "" : blank_read_warning(c.value);

        ToolResult backup = rig.backup("\n");
        EXPECT_EQ(backup.status, 0) << backup.out;
        // Cuts away the start-up lines before the first bar. The backup reads twice as well, and
        // the warning comes last, after "Completed".
        EXPECT_EQ(backup.out.substr(backup.out.find(bar())),
                  bar() + kSecondReadLine + bar() + "\n\nCompleted" + expected_warning);
        auto names = rig.files("Wonderswan_");
        // Must stop the test on failure, as names[0] is used below, also as the file for the third
        // run.
        ASSERT_EQ(names.size(), 1u);
        EXPECT_TRUE(rig.read_bytes(names[0]) == c.window) << "the file is written all the same";

        ToolResult two = rig.verify({}, "\n");
        EXPECT_EQ(two.status, 0) << two.out;
        // Both reads are blank here, yet the warning is expected once, after the second bar and
        // before the result.
        EXPECT_EQ(after_start_up(two.out), "\nReading the cartridge twice\n" + bar() + "\n" +
                                               bar() + expected_warning +
                                               verify_agree_result(reference_crc32(c.window)));

        ToolResult one = rig.verify({names[0]}, "\n");
        EXPECT_EQ(one.status, 0) << one.out;
        // The file is the backup just made, so it equals the cartridge. The warning still has to
        // stand between the bar and "Match", since two blank images agree without proving
        // anything.
        EXPECT_NE(one.out.find(bar() + expected_warning + "\n\nMatch"), std::string::npos)
            << one.out;
    }
}

// A contact lost between the two reads, or one that came good only for the second: the blank
// read is warned about once, whichever it is, and the reads disagree.
TEST(BlankRead, OneOfTwoReadsBlankIsWarnedOnce) {
    Bytes chip(kSaveSize, 0xFF);
    // These 256 bytes are the only ones that differ from an erased image, which gives the count in
    // the report and the range 0x10100 to 0x101FF.
    std::fill(chip.begin() + 0x100, chip.begin() + 0x200, 0x5A);
    const Bytes erased(kSaveSize, 0xFF);
    for (int blank : {0, 1}) {
        SCOPED_TRACE(blank == 0 ? "first read blank" : "second read blank");
        ToolRig rig;
        tbsim::Options options;
        options.faults.blank_in_read = blank;
        auto& box = rig.add("ttyUSB7", options);
        box.set_chip(chip);
        ToolResult r = rig.verify({}, "\n");
        EXPECT_EQ(r.status, 1) << r.out;
        // The differing range is the same in both cases; only the checksums change places, so they
        // show that each image is credited to the right read.
        const Bytes& first = blank == 0 ? erased : chip;
        const Bytes& second = blank == 0 ? chip : erased;
        EXPECT_EQ(after_start_up(r.out),
                  "\nReading the cartridge twice\n" + bar() + "\n" + bar() +
                      blank_read_warning("FF") +
                      verify_mismatch_result("256 of 32768 bytes differ, the first at address "
                                             "0x10100.\n  0x10100-0x101FF\n",
                                             reference_crc32(first), "first read",
                                             reference_crc32(second), "second read"));
    }
}

}  // namespace
