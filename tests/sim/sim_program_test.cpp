// tarsellbox_sim as the tools' tests run it: a separate process behind a symlink.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "expected.h"
#include "host_port.h"

// Runs the simulator as a child process and checks what shows from outside: its first printed
// line, the replies on its serial link, its exit status, the save file and the log. start_program
// returns once that line has arrived, so the link can be opened straight afterwards. The tests
// then talk through a HostPort, let it close, send SIGTERM and reap the process with wait_exit
// before reading the files. The option test spawns the program directly, because it expects an
// early exit.
extern char** environ;

using namespace simtest;

namespace {

// Reads one byte at a time, so nothing after the newline is taken from fd. The deadline is fixed
// once, so a slow writer cannot stretch the wait. On timeout, end of file or error the partial
// line comes back without its newline.
std::string read_line(int fd, double timeout_s) {
    std::string line;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(int(timeout_s * 1000));
    char c;
    while (line.empty() || line.back() != '\n') {
        pollfd p{fd, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The remaining time is tested first because poll takes a negative timeout as a wait
        // without end. The cast drops fractions, so less than 1 ms left already counts as expired.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0 ||
            read(fd, &c, 1) != 1) {
            break;
        }
        line.push_back(c);
    }
    return line;
}

// Exit status, or -1 if the process had to be killed after timeout_s.
int wait_exit(pid_t pid, double timeout_s) {
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child runs. The call that returns pid also reaps it
    // and fills status, so the pid must not be waited for again.
    const bool done =
        tbsim::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout_s);
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    // Death by a signal gives -1 as well, so an expected 0 after SIGTERM means that the program
    // caught the signal and exited normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts the program with args (its name first) and returns its pid, 0 when it could not start,
// and the first line it prints on standard output (at most 10 s awaited).
pid_t start_program(std::vector<std::string> args, std::string* first_line) {
    int out_pipe[2];
    // Close-on-exec drops both pipe ends in the child. The copy made by dup2 on descriptor 1 stays
    // open there, since dup2 does not carry the flag over.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        return 0;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, TBSIM_PROGRAM, &actions, nullptr, argv.data(), environ) != 0) {
        pid = 0;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to go before the read. While it is open, a child that dies early
    // would give no end of file and read_line would wait the full 10 s.
    close(out_pipe[1]);
    *first_line = pid != 0 ? read_line(out_pipe[0], 10) : std::string();
    close(out_pipe[0]);
    return pid;
}

}  // namespace

TEST(Program, ServesTheLinkAndWritesSaveAndLogBackOnSigterm) {
    char tmpl[] = "/tmp/tbsim_prog_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string link = dir + "/dev/ttyUSB0";
    const std::string save = dir + "/save.bin";
    const std::string log = dir + "/wire.log";
    const Bytes original = pattern_image(32768, 7);
    {
        std::ofstream out(save, std::ios::binary);
        out.write(reinterpret_cast<const char*>(original.data()), original.size());
    }

    std::string line;
    const pid_t pid = start_program({TBSIM_PROGRAM, "--link", link, "--save", save, "--board", "5",
                                     "--firmware", "12", "--chip", "32768", "--log", log},
                                    &line);
    ASSERT_NE(pid, 0);
    char target[256] = {};
    // readlink adds no terminator. The zeroed buffer and the size less one leave room for it.
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << line;
    EXPECT_EQ(line, "tarsellbox_sim: " + link + " -> " + target + "\n");

    {
        HostPort host(link);
        ASSERT_TRUE(host.set(1000000));
        host.send("h");
        EXPECT_EQ(host.read_n(1), Bytes{5});
        host.send("/");
        EXPECT_EQ(host.read_n(1), Bytes{1});
        host.send(hex_command('A', "10000"));
        host.send(Bytes{0x83});
        EXPECT_EQ(host.read_n(64), slice(original, 0, 64));
        host.send("0");
        host.send(hex_command('A', "10040"));
        host.send(frame(Bytes(64, 0xA5)));
        // The acknowledgement is read before SIGTERM goes out, so the frame has been handled by
        // then.
        EXPECT_EQ(host.read_n(1), Bytes{'1'});
    }

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(pid, 10), 0);

    Bytes expected = original;
    // 0x10040 - 0x10000 = 64, so the frame replaces bytes 64 to 127 and the rest keeps the
    // original pattern.
    std::fill_n(expected.begin() + 64, 64, 0xA5);
    EXPECT_EQ(read_file(save), expected);
    EXPECT_NE(access(link.c_str(), F_OK), 0) << "link left behind";

    std::ifstream in(log);
    std::string l;
    size_t lines = 0;
    bool saw_query = false;
    while (std::getline(in, l)) {
        double t;
        char dir_text[4];
        unsigned byte, speed;
        int garbage;
        ASSERT_EQ(sscanf(l.c_str(), "%lf %3s %x %u %d", &t, dir_text, &byte, &speed, &garbage), 5)
            << l;
        saw_query |=
            std::string(dir_text) == "H2D" && byte == 0x68 && speed == 1000000 && garbage == 0;
        ++lines;
    }
    // h, /, 7 address bytes, 0x83, 0, 7 address bytes, 65 frame bytes; 1+1+64+1 replies
    EXPECT_EQ(lines, 83u + 67u);
    EXPECT_TRUE(saw_query);

    unlink(save.c_str());
    unlink(log.c_str());
    rmdir((dir + "/dev").c_str());
    rmdir(dir.c_str());
}

// The fault options of the command line reach the emulator.
TEST(Program, FaultOptionsShapeTheReplies) {
    char tmpl[] = "/tmp/tbsim_prog_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string link = dir + "/ttyUSB0";
    std::string line;
    const pid_t pid = start_program({TBSIM_PROGRAM,
                                     "--link",
                                     link,
                                     "--board",
                                     "37",
                                     "--revision-silent",
                                     "1",
                                     "--garble",
                                     "none",
                                     "--garble-queries",
                                     "V",
                                     "--unpowered-slot",
                                     "silent",
                                     "--stray-after",
                                     "3",
                                     "--stray-count",
                                     "2",
                                     "--hangup-inside",
                                     "1",
                                     "--hangup-inside-bytes",
                                     "5"},
                                    &line);
    ASSERT_NE(pid, 0);
    {
        HostPort host(link);
        ASSERT_TRUE(host.set(1000000)) << line;
        host.send("h");
        EXPECT_TRUE(host.read_for(0.3).empty()) << "the first revision query goes unanswered";
        // The second 'h' gets the board number because --revision-silent 1 swallows a single
        // query. --garble none with --garble-queries V then drops the 'V' reply.
        host.send("hV");
        EXPECT_EQ(host.read_n(1), Bytes{37});
        EXPECT_TRUE(host.read_for(0.2).empty()) << "the firmware query goes unanswered";
        host.send("3");
        EXPECT_EQ(host.read_n(2), (Bytes{'1', '1'})) << "strays after the '3' command";
        host.send(hex_command('A', "10000"));
        host.send(frame(Bytes(64, 0xA5)));
        EXPECT_TRUE(host.read_for(0.2).empty()) << "the unpowered slot leaves frames unanswered";
        host.send(Bytes{0x83});
        EXPECT_EQ(host.read_n(64).size(), 64u);
        // Chunks count from 0: 0x83 sent chunk 0 whole, and this continue byte asks for chunk 1,
        // which breaks off after 5 of its 64 bytes. They read 0xFF because the slot has no power.
        host.send("1");
        EXPECT_EQ(host.read_n(64), Bytes(5, 0xFF)) << "hung up inside chunk 1 after 5 bytes";
    }
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(pid, 10), 0);
    rmdir(dir.c_str());
}

TEST(Program, RefusesUnknownOptionsAndBadModes) {
    for (const char* bad : {"--bogus", "--garble=zero", "--unpowered-slot"}) {
        std::vector<std::string> args{TBSIM_PROGRAM, "--link", "/tmp/unused", bad};
        if (std::string(bad) == "--unpowered-slot") {
            args.push_back("sometimes");
        }
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, TBSIM_PROGRAM, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // A program still running after 10 s would be killed and give -1, so 2 is an exit status
        // of its own.
        EXPECT_EQ(wait_exit(pid, 10), 2) << bad;
        EXPECT_NE(access("/tmp/unused", F_OK), 0);
    }
}
