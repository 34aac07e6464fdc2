// The Windows tools end to end under wine: ws_save_backup.exe, ws_save_restore.exe and
// ws_save_verify.exe in a working folder of their own, virtual TarsellBoxes behind COM ports, every
// other COM port leading nowhere.
//
// What wine cannot show:
// - 1 700 000 baud. wine has no way to put a rate without a termios constant on a Linux line
//   other than the old custom-divisor trick (38400 plus ASYNC_SPD_CUST), which a pseudo-terminal
//   ignores: after the speed switch the box hears line noise at 38400. The tests check the
//   switch up to there (the box got '>', the reopening at 1 700 000 succeeded, the tool goes on
//   writing), and run the transfers on boards that stay at 1 000 000.
// - Exclusive opening. wine does not enforce share mode 0 on COM ports (a second CreateFileA of
//   an open port succeeds), so that case is tested on POSIX only.
// - A port that does not exist. wine opens a mapped COM port whose path is missing and fails
//   SetCommState ("unable to set comport cfg settings") where Windows fails the open ("unable to
//   open comport"); the tests accept either line.
// - A reader unplugged in the middle of a transfer. When the box closes its pseudo-terminal,
//   wine's ReadFile keeps succeeding with nothing read, where Windows' USB serial drivers fail the
//   read; the disconnect path (RS232_PortFailed) is tested on POSIX only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "expected.h"
#include "tarsellbox.h"
#include "temp_dir.h"
#include "tool_rig.h"
#include "wine_run.h"

namespace {

// The driver's lines for ports that could not be used, whichever way wine refused them.
int refused_ports(const std::string& out) {
    int count = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        count += line == "unable to open comport" || line == "unable to set comport cfg settings";
    }
    return count;
}

class WineTools : public ::testing::Test {
   protected:
    void SetUp() override {
        for (const std::string& tool : kToolNames) {
            std::string why = wine::missing(tool + ".exe");
            if (!why.empty()) {
                GTEST_SKIP() << why;
            }
        }
        wine::clear_ports();
    }
    void TearDown() override {
        boxes.clear();
        wine::clear_ports();
    }

    tbsim::TarsellBox& add_box(int com, tbsim::Options options = {}) {
        boxes.push_back(std::make_unique<tbsim::TarsellBox>(options));
        EXPECT_TRUE(boxes.back()->link(wine::port_path(com)));
        return *boxes.back();
    }
    tbsim::Options board(int code) {
        tbsim::Options options;
        options.board = code;
        return options;
    }

    void write_file(const std::string& name, const std::string& content) {
        std::ofstream(dir / name, std::ios::binary) << content;
    }
    void write_file(const std::string& name, const Bytes& content) {
        std::ofstream out(dir / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(content.data()),
                  static_cast<std::streamsize>(content.size()));
    }
    bool has_file(const std::string& name) const {
        return std::filesystem::exists(dir / name);
    }
    std::string read_file(const std::string& name) const {
        std::ifstream in(dir / name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    Texts backups() const {
        Texts names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            std::string name = entry.path().filename().string();
            if (name.rfind("Wonderswan_", 0) == 0) {
                names.push_back(name);
            }
        }
        return names;
    }

    wine::Result backup(const std::string& input) {
        return wine::run("ws_save_backup.exe", {}, dir.path(), input);
    }
    // Dropped onto the tool, a file arrives as a full Windows path.
    wine::Result restore(const std::string& file, const std::string& input) {
        return wine::run("ws_save_restore.exe", {wine::windows_path(dir / file)}, dir.path(),
                         input);
    }
    wine::Result verify(const std::string& file, const std::string& input) {
        return wine::run("ws_save_verify.exe", {wine::windows_path(dir / file)}, dir.path(), input);
    }

    TempDir dir;
    std::vector<std::unique_ptr<tbsim::TarsellBox>> boxes;
};

TEST_F(WineTools, SavedPortAndTheHighSpeedSwitch) {
    auto& box = add_box(3, board(5));
    write_file("config.ini", "3\r\n1000000\r\n");
    write_file("game.sav", pattern_image(32768, 1));
    wine::Result r = restore("game.sav", "n\n\n");
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find(kRestoreBanner + "Connected on COM port: 3 at 1.7M Baud\n"), 0u) << r.out;
    EXPECT_EQ(read_file("config.ini"), "3\r\n1000000\r\n") << "found on the saved port";
    // Understood at 1 000 000 up to the switch; the box then runs at 1 700 000.
    EXPECT_EQ(command_texts(box), (Texts{"0", "C", "0", "C", "h", ">"}));
    EXPECT_EQ(box.link_speed(), 1700000u);
    // The port reopened at 1 700 000 carries the rest of the start-up (see the note above).
    std::string sent = written_bytes(box);
    EXPECT_EQ(sent.substr(sent.find('>')), ">V3]/C\x80") << "after the switch";
}

TEST_F(WineTools, ScanFindsTheDeviceAndSavesItsPort) {
    auto& silent = add_box(2, [] {
        tbsim::Options options;
        options.faults.mute = true;
        return options;
    }());
    auto& box = add_box(5, board(4));
    write_file("game.sav", pattern_image(32768, 1));
    wine::Result r = restore("game.sav", "n\n\n");
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, kConfigNotFound);
    // COM8 (the default, not tried again at 1 700 000 when it does not open), then COM1, COM3
    // and COM4 of the scan.
    std::string before = r.out.substr(0, r.out.find("Connected"));
    EXPECT_EQ(refused_ports(before), 4) << r.out;
    EXPECT_NE(r.out.find(start_up_text(5, 4, 12)), std::string::npos) << r.out;
    std::string saved = read_file("config.ini");
    saved.erase(std::remove(saved.begin(), saved.end(), '\r'), saved.end());
    EXPECT_EQ(saved, "5\n1000000\n");
    EXPECT_EQ(command_texts(silent), (Texts{"0", "C"}));
    EXPECT_EQ(command_texts(box), (Texts{"0", "C", "0", "C", "h", "V", "3", "C", "80"}));
}

TEST_F(WineTools, NoDevice) {
    tbsim::Options mute;
    mute.faults.mute = true;
    auto& silent = add_box(8, mute);
    wine::Result r = backup("\n");
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find(kBackupBanner), 0u) << r.out;
    EXPECT_EQ(r.out.size() - r.out.rfind(kNoDevice), kNoDevice.size()) << r.out;
    EXPECT_EQ(refused_ports(r.out), 29) << r.out;
    // Probed three times: 1 000 000, 1 700 000 (noise to the box under wine), the scan.
    EXPECT_EQ(written_bytes(silent), "0C0C0C");
    EXPECT_TRUE(backups().empty());
    EXPECT_FALSE(has_file("config.ini"));
}

TEST_F(WineTools, FullBackupEqualsTheSaveMemory) {
    auto& box = add_box(3, board(4));
    box.set_chip(pattern_image(65536, 7));
    write_file("config.ini", "3\n1000000\n");
    wine::Result r = backup("\n");
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    Texts names = backups();
    ASSERT_EQ(names.size(), 1u) << r.out;
    EXPECT_EQ(good_backup_name(names[0]), names[0]) << "MoveFileExW gave it its good name";
    EXPECT_EQ(r.out, backup_text(3, 4, 12, names[0]));
    Bytes window = box.window();
    std::string saved = read_file(names[0]);
    EXPECT_EQ(saved.size(), 32768u);
    EXPECT_TRUE(saved == std::string(window.begin(), window.begin() + 32768))
        << "the file differs from the save memory";
    EXPECT_EQ(box.chunks_sent(), 1024u) << "read twice";
}

TEST_F(WineTools, VerifyMatchAndMismatch) {
    auto& box = add_box(3, board(4));
    box.set_chip(pattern_image(65536, 5));
    write_file("config.ini", "3\n1000000\n");
    Bytes cartridge = first_bytes(box.window(), kSaveSize);
    const std::string head = kVerifyBanner + start_up_text(3, 4, 12) +
                             "\nComparing the cartridge with game.sav\n" + kProgressHeader +
                             std::string(64, '#');
    write_file("game.sav", cartridge);
    wine::Result same = verify("game.sav", "\n");
    EXPECT_FALSE(same.timed_out);
    EXPECT_EQ(same.status, 0);
    EXPECT_EQ(same.out, head + verify_match_result("game.sav", reference_crc32(cartridge)));

    Bytes changed = cartridge;
    changed[0x100] ^= 0x80;
    write_file("game.sav", changed);
    wine::Result differ = verify("game.sav", "\n");
    EXPECT_FALSE(differ.timed_out);
    EXPECT_EQ(differ.status, 1);
    EXPECT_EQ(differ.out,
              head + verify_mismatch_result("1 of 32768 bytes differ, the first at address "
                                            "0x10100.\n  0x10100-0x10100\n",
                                            reference_crc32(cartridge), "cartridge",
                                            reference_crc32(changed), "file"));
    EXPECT_EQ(box.frames_received(), 0u) << "verify never writes";
    EXPECT_TRUE(backups().empty());
}

TEST_F(WineTools, FullRestore) {
    auto& box = add_box(3, board(4));
    write_file("config.ini", "3\n1000000\n");
    Bytes image = pattern_image(32768, 9);
    Bytes earlier = first_bytes(box.window(), kSaveSize);
    write_file("game.sav", image);
    wine::Result r = restore("game.sav", "y\n\n");
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    const std::string kept = kept_save_name(r.out);
    EXPECT_EQ(r.out, restore_text(3, 4, 12, "game.sav", kept));
    const std::string kept_bytes = read_file(kept);
    EXPECT_TRUE(kept_bytes == std::string(earlier.begin(), earlier.end()))
        << "the safety backup differs from the earlier save";
    EXPECT_EQ(box.frames_stored(), 512u);
    Bytes window = box.window();
    EXPECT_TRUE(Bytes(window.begin(), window.begin() + 32768) == image)
        << "the save memory differs from the file";
}

TEST_F(WineTools, DeclinedRestoreSendsNothingAfterThePreparation) {
    auto& box = add_box(3, board(4));
    box.set_chip(pattern_image(65536, 3));
    write_file("config.ini", "3\n1000000\n");
    write_file("game.sav", pattern_image(32768, 4));
    wine::Result r = restore("game.sav", "n\n\n");
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Press y to continue or any other key to abort.\n>"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Restoring"), std::string::npos);
    EXPECT_EQ(commands_from(box, "80"), (Texts{"80"}));
    EXPECT_EQ(box.frames_received(), 0u);
    EXPECT_TRUE(box.window() == pattern_image(65536, 3));
}

// Dropped as full Z:\ paths, names outside any ANSI code page arrive, open and show whole (the
// output is a pipe here, so the tool writes UTF-8 bytes; a console would get them through
// WriteConsoleW, which wine's pipes cannot show). Each file is restored, then verified against
// the cartridge it was written to.
TEST_F(WineTools, RestoresAndVerifiesFilesWhateverTheirName) {
    const std::string names[] = {"\u30dd\u30b1\u30e2\u30f3_\u30bb\u30fc\u30d6.sav",
                                 "Sauvegarde_\u00e9t\u00e9.sav", "save_\U0001F3AE.sav"};
    uint32_t seed = 20;
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        boxes.clear();
        wine::clear_ports();
        auto& box = add_box(3, board(4));
        write_file("config.ini", "3\n1000000\n");
        Bytes image = pattern_image(32768, seed++);
        write_file(name, image);
        wine::Result r = restore(name, "y\n\n");
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, restore_text(3, 4, 12, name, kept_save_name(r.out)));
        Bytes window = box.window();
        EXPECT_TRUE(Bytes(window.begin(), window.begin() + 32768) == image)
            << "the save memory differs from the file";

        wine::Result v = verify(name, "\n");
        EXPECT_FALSE(v.timed_out);
        EXPECT_EQ(v.status, 0) << v.out;
        EXPECT_EQ(v.out, verify_match_text(3, 4, 12, name, reference_crc32(image)));
    }
    // A missing one is named in full in the complaint, before any port is opened.
    std::string missing = "\u30dd\u30b1\u30e2\u30f3_\U0001F3AE_\u00e9.sav";
    std::string complaint = refused_file_text(wine::windows_path(dir / missing), kFileNotFound);
    wine::Result r = restore(missing, "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kRestoreBanner + complaint);
    wine::Result v = verify(missing, "\n");
    EXPECT_EQ(v.status, 2);
    EXPECT_EQ(v.out, kVerifyBanner + complaint);
}

// The same options as on Linux, from the common code: answered at once, no banner, no config.ini,
// no port (a box on the default COM8 hears nothing), no key wait (standard input stays open).
TEST_F(WineTools, HelpAndVersionAnswerAtOnce) {
    auto& box = add_box(8);
    for (const std::string& tool : kToolNames) {
        for (std::string option : {"--version", "-h"}) {
            SCOPED_TRACE(tool + " " + option);
            wine::Program program(tool + ".exe", {option}, dir.path());
            wine::Result r = program.wait(60);
            EXPECT_FALSE(r.timed_out) << "waited for a key";
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            if (option == "--version") {
                EXPECT_EQ(r.out, tool + " " + kToolsVersion + "\n");
            } else {
                EXPECT_EQ(r.out.find("Usage: " + tool), 0u) << r.out;
                EXPECT_NE(r.out.find("--version"), std::string::npos) << r.out;
                EXPECT_EQ(r.out.find("(1)"), std::string::npos) << "no man page on Windows";
                // Windows has no hang-up or SIGTERM: the window's close is Ctrl+C, status 0.
                EXPECT_NE(r.out.find("Exit status: 0"), std::string::npos) << r.out;
                EXPECT_EQ(r.out.find("SIG"), std::string::npos) << r.out;
                EXPECT_EQ(r.out.find(" 129 "), std::string::npos) << r.out;
            }
        }
    }
    EXPECT_FALSE(has_file("config.ini"));
    EXPECT_EQ(written_bytes(box), "");
}

// The zip as a user unpacks it: one folder with every program, README.txt, whose CR LF lines
// name each program, and the licence, notices and changelog; every program runs from there.
TEST_F(WineTools, TheZipCarriesEveryToolAndTheReadme) {
    Texts zips;
    for (const auto& entry : std::filesystem::directory_iterator(WS_WINDOWS_BUILD_DIR)) {
        std::string name = entry.path().filename().string();
        if (name.size() > 16 && name.compare(name.size() - 16, 16, "-windows-x64.zip") == 0) {
            zips.push_back(entry.path().string());
        }
    }
    ASSERT_EQ(zips.size(), 1u) << "one zip in " WS_WINDOWS_BUILD_DIR " (make windows)";
    TempDir unpacked;
    std::string command =
        "cd '" + unpacked.path() + "' && '" WS_CMAKE_COMMAND "' -E tar xf '" + zips[0] + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    Texts folders;
    for (const auto& entry : std::filesystem::directory_iterator(unpacked.path())) {
        folders.push_back(entry.path().string());
    }
    ASSERT_EQ(folders.size(), 1u) << "one top folder";
    Texts files;
    for (const auto& entry : std::filesystem::directory_iterator(folders[0])) {
        files.push_back(entry.path().filename().string());
    }
    std::sort(files.begin(), files.end());
    Texts expected_files = {"CHANGELOG.md", "LICENSE.txt", "README.txt", "THIRD-PARTY-NOTICES.txt"};
    for (const auto& tool : kToolNames) {
        expected_files.push_back(tool + ".exe");
    }
    std::sort(expected_files.begin(), expected_files.end());
    EXPECT_EQ(files, expected_files);

    std::ifstream in(folders[0] + "/README.txt", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string readme = text.str();
    size_t bare = 0;
    for (size_t at = readme.find('\n'); at != std::string::npos; at = readme.find('\n', at + 1)) {
        bare += at == 0 || readme[at - 1] != '\r';
    }
    EXPECT_EQ(bare, 0u) << "lines that end without CR";
    for (const auto& tool : kToolNames) {
        SCOPED_TRACE(tool);
        EXPECT_NE(readme.find("\r\n" + tool + ".exe\r\n"), std::string::npos)
            << "README.txt has no section for it";
        wine::Result r = wine::run(folders[0] + "/" + tool + ".exe", {"--version"}, dir.path(), "");
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, tool + " " + kToolsVersion + "\n");
    }
}

// A COM port that refuses the open with access denied is one another program holds, on Windows:
// said once, for the first such port, after the no-device message. wineserver opens the
// devices, and it answers a refused open(2) with access denied, so the shim of
// tests/support/deny_open.cpp in its environment stands in for the other program.
TEST_F(WineTools, AccessDeniedSaysAnotherProgramHoldsThePort) {
    auto& box3 = add_box(3);
    auto& box5 = add_box(5);
    struct ServerAgain {
        ~ServerAgain() {
            wine::stop_server();
        }
    } server_again;
    wine::stop_server();
    wine::Result r = wine::run("ws_save_backup.exe", {}, dir.path(), "\n", 90,
                               {"LD_PRELOAD=" WS_DENY_OPEN_SHIM,
                                "WS_DENY_OPEN=" + wine::dos_device(3) + ":" + wine::dos_device(5)});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.out;
    size_t at = r.out.rfind(kNoDevice);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(at + kNoDevice.size()),
              "COM3 is in use by another program (access denied): close that program and try "
              "again.\n");
    EXPECT_EQ(written_bytes(box3), "");
    EXPECT_EQ(written_bytes(box5), "");
    EXPECT_TRUE(backups().empty());
}

// SIGINT to the wine process reaches the tool as CTRL_C_EVENT on a thread of the console's.
// Board 4 is stopped in the middle of a working stream; board 5 (which switches the cartridge's
// power) while it waits for a stream that wine's 1 700 000 never lets through.
TEST_F(WineTools, CtrlCStopsTheDeviceAndEndsAtOnce) {
    struct Case {
        int board;
        std::string last_bytes;
    } cases[] = {{4, "0"}, {5, "0."}};
    for (const auto& c : cases) {
        SCOPED_TRACE("board " + std::to_string(c.board));
        TempDir work;
        boxes.clear();
        wine::clear_ports();
        auto& box = add_box(3, board(c.board));
        std::ofstream(work / "config.ini") << "3\n1000000\n";
        wine::Program tool("ws_save_backup.exe", {}, work.path());
        if (c.board == 4) {
            ASSERT_TRUE(tbsim::wait_until([&] { return box.chunks_sent() >= 100; }, 60));
        } else {
            ASSERT_TRUE(tool.wait_for_output(kProgressHeader, 60)) << tool.out();
        }
        std::string printed = tool.out();
        size_t sent_before = written_bytes(box).size();
        tool.interrupt();
        wine::Result r = tool.wait(60);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0);
        // A generous bound: the handler waits 500 ms after the power-off command.
        EXPECT_LT(r.ended_at - tool.interrupted_at(), 20.0);
        ASSERT_EQ(r.out.compare(0, printed.size(), printed), 0) << r.out;
        EXPECT_EQ(r.out.substr(printed.size()).find_first_not_of('#'), std::string::npos)
            << "printed after Ctrl+C: " << r.out.substr(printed.size());
        std::string sent = written_bytes(box);
        ASSERT_GT(sent.size(), sent_before);
        EXPECT_EQ(sent.substr(sent.size() - c.last_bytes.size()), c.last_bytes) << sent.size();
        EXPECT_LT(box.chunks_sent(), 512u);
        if (c.board == 4) {
            EXPECT_EQ(command_texts(box).back(), "0");
        }
    }
}

// Standard output a pipe that nobody reads: the tool waits in a write that never ends, holding the
// C runtime's lock of standard output. Ctrl+C (and by the same handler the closed console window,
// which Windows follows with the end of the process 5 s later) stops the device and powers the
// cartridge down all the same, and ends the tool at once.
TEST_F(WineTools, CtrlCWithOutputThatNobodyReadsStopsTheDevice) {
    add_box(3, board(5));
    std::ofstream(dir / "config.ini") << "3\n1000000\n";
    // Where the start-up's lines end, CR LF and all: the cartridge is powered, and the backup's
    // first line waits.
    const wine::Result whole = backup("\n");
    const size_t lines_end = whole.out.find("\nBacking up");
    ASSERT_NE(lines_end, std::string::npos) << whole.out;
    const long room = static_cast<long>(
        lines_end + std::count(whole.out.begin(), whole.out.begin() + lines_end, '\n'));
    boxes.clear();
    wine::clear_ports();
    TempDir work;
    auto& box = add_box(3, board(5));
    std::ofstream(work / "config.ini") << "3\n1000000\n";
    wine::Program tool("ws_save_backup.exe", {}, work.path(), {}, room);
    tool.send("\n");
    // The start-up's last command went out, and the tool is waiting in its write.
    ASSERT_TRUE(tbsim::wait_until(
        [&] { return written_bytes(box).find('\x80') != std::string::npos; }, 60));
    usleep(500 * 1000);
    const size_t sent_before = written_bytes(box).size();
    tool.interrupt();
    wine::Result r = tool.wait(30);
    EXPECT_FALSE(r.timed_out) << "Ctrl+C waited for the output";
    EXPECT_EQ(r.status, 0);
    // A generous bound: the handler waits 500 ms after the power-off command.
    EXPECT_LT(r.ended_at - tool.interrupted_at(), 20.0);
    settle(box);
    const std::string sent = written_bytes(box);
    EXPECT_EQ(sent.substr(sent_before), "0.");
}

}  // namespace
