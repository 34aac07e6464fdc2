/*
 * Runs Windows programs under wine as child processes of a gtest binary and collects what they
 * print. A global test environment settles runDir before the first test, and the prefix and port
 * paths are built from it, so they are of use only after that set-up. Each Program joins a child
 * to a reader thread: the thread appends output to buffers under mutex_ while the test sends input
 * or looks for text, and wait reaps the child, stops the thread and folds the line ends.
 */
#include "wine_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace wine {

namespace {

std::string runDir;
// True only for a folder made here by mkdtemp, so TearDown leaves alone a run that was passed in.
bool ownRun = false;

// Gives a full path because execve does not search PATH. With "/a:/b" it tries /a from start 0 and
// /b from start 3; start then becomes 6, past the size of 5, and the loop ends with an empty
// result.
std::string find_in_path(const std::string& name) {
    const char* path = getenv("PATH");
    std::string rest = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find(':', start);
        if (end == std::string::npos) {
            end = rest.size();
        }
        std::string candidate = rest.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return "";
}

std::string prefix_dir() {
    return runDir + "/prefix";
}

// Drops a CR only directly before LF: "a\r\nb\rc" becomes "a\nb\rc". A CR at the very end stays
// until its LF has arrived.
std::string fold_line_ends(const std::string& text) {
    std::string folded;
    folded.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        folded += text[i];
    }
    return folded;
}

// Under ctest the fixture test wine.prefix.create has set the run up and passes it in
// WS_WINE_RUN; a program started by hand sets up a run of its own and removes it at the end.
class WineRun : public testing::Environment {
   public:
    void SetUp() override {
        const char* given = getenv("WS_WINE_RUN");
        if (given && *given) {
            runDir = given;
            return;
        }
        // runDir stays empty here, and missing() then gives the tests their reason to skip.
        if (find_in_path("wine").empty()) {
            return;
        }
        char pattern[] = "/tmp/ws-wine.XXXXXX";
        if (!mkdtemp(pattern)) {
            return;
        }
        runDir = pattern;
        ownRun = true;
        std::string command = std::string(WS_WINE_PREFIX_SCRIPT) + " create " + runDir;
        // A failure is only printed: runDir stays set, and missing() detects the unusable prefix
        // by its absent system.reg.
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "could not set wine up in %s\n", runDir.c_str());
        }
    }
    void TearDown() override {
        if (ownRun) {
            std::string command = std::string(WS_WINE_PREFIX_SCRIPT) + " remove " + runDir;
            if (std::system(command.c_str()) != 0) {
                std::fprintf(stderr, "could not remove %s\n", runDir.c_str());
            }
        }
    }
};

// Initialising this constant registers the environment before main runs; gtest takes ownership of
// the object.
testing::Environment* const wineRun = testing::AddGlobalTestEnvironment(new WineRun);

}  // namespace

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string windows_exe(const std::string& exe_name) {
    return std::string(WS_WINDOWS_BUILD_DIR) + "/" + exe_name;
}

std::string missing(const std::string& exe_name) {
    if (find_in_path("wine").empty()) {
        return "wine is not installed (Debian packages wine and wine64)";
    }
    if (access(windows_exe(exe_name).c_str(), F_OK) != 0) {
        return "no Windows build: " + windows_exe(exe_name) + " is missing (run make windows)";
    }
    struct stat info;
    if (runDir.empty() || stat((prefix_dir() + "/system.reg").c_str(), &info) != 0) {
        return "the wine prefix could not be set up in '" + runDir + "' (see its wine.log)";
    }
    return "";
}

std::string port_path(int number) {
    return runDir + "/ports/com" + std::to_string(number);
}

void clear_ports() {
    for (int number = 1; number <= 30; number++) {
        unlink(port_path(number).c_str());
    }
}

std::string windows_path(const std::string& host_path) {
    // For example, "/tmp/a" becomes "Z:\tmp\a".
    std::string path = "Z:" + host_path;
    for (char& c : path) {
        if (c == '/') {
            c = '\\';
        }
    }
    return path;
}

Program::Program(const std::string& exe_name, const std::vector<std::string>& args,
                 const std::string& cwd) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the test's pipe ends out of the child; a child holding the write end of
    // its own input would never see end of input. The dup2 copies on 0, 1 and 2 lack the flag and
    // survive exec.
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) {
        return;
    }
    // All strings and pointer arrays are built before the fork, since allocating memory in the
    // child is not async-signal-safe.
    std::vector<std::string> argv_text{find_in_path("wine"), windows_exe(exe_name)};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text;
    for (char** e = environ; *e; e++) {
        std::string entry = *e;
        // Inherited values are dropped so that each variable occurs once, with the value set
        // below.
        if (entry.rfind("WINEPREFIX=", 0) != 0 && entry.rfind("WINEDEBUG=", 0) != 0 &&
            entry.rfind("WINEDLLOVERRIDES=", 0) != 0) {
            env_text.push_back(entry);
        }
    }
    env_text.push_back("WINEPREFIX=" + prefix_dir());
    // No wine diagnostics on the program's standard error, which the tests compare.
    env_text.push_back("WINEDEBUG=-all");
    env_text.push_back("WINEDLLOVERRIDES=mscoree,mshtml=");
    std::vector<char*> argv, envp;
    // The pointers refer into argv_text, which must not change from here until exec.
    for (auto& a : argv_text) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec: the test runs threads.
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // Blocked and ignored signals outlast exec, and send() makes the test process ignore
        // SIGPIPE, so the child resets both.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGINT, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        if (chdir(cwd.c_str()) != 0) {
            _exit(126);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // The reader sees the end of a stream only when no write end is open, this process's copies
    // included.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    in_ = in_pipe[1];
    out_ = out_pipe[0];
    err_ = err_pipe[0];
    reader_ = std::thread(&Program::read_loop, this);
}

Program::~Program() {
    // A zero timeout kills a program that is still running; the reader must be joined before its
    // std::thread is destroyed.
    if (!finished_) {
        wait(0);
    }
}

// wine's background processes (services.exe, winedevice.exe), when a run starts them, inherit
// the program's standard output and error and keep them open after the program has ended; so
// once the program is gone the loop stops at the first moment no more output is waiting instead
// of waiting for the end of the streams.
void Program::read_loop() {
    struct pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int open_streams = 2;
    while (open_streams > 0) {
        bool stopping;
        {
            // The flag is read before the poll: a quiet poll then proves that nothing was left
            // waiting after the exit. Read afterwards, it could pair an old timeout with a new
            // stop and lose the last output.
            std::lock_guard<std::mutex> lock(mutex_);
            stopping = stopReading_;
        }
        int ready = poll(fds, 2, 50);
        if (ready < 0) {
            continue;
        }
        if (ready == 0 && stopping) {
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                // poll skips negative descriptors. The descriptor itself stays open until wait
                // closes it.
                fds[i].fd = -1;
                open_streams--;
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            (i == 0 ? outText_ : errText_).append(buf, static_cast<size_t>(n));
        }
    }
}

void Program::send(const std::string& text) {
    if (in_ >= 0) {
        // Writing to a program that has already ended would otherwise kill the test process by
        // SIGPIPE. The setting is process-wide.
        signal(SIGPIPE, SIG_IGN);
        ssize_t ignored = write(in_, text.data(), text.size());
        (void)ignored;
    }
}

void Program::close_input() {
    if (in_ >= 0) {
        close(in_);
        in_ = -1;
    }
}

std::string Program::out() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fold_line_ends(outText_);
}

// Searches all output since the start, so text that was already there matches at once. The last
// look after the deadline catches what came during the final sleep.
bool Program::wait_for_output(const std::string& needle, double timeout_s) const {
    double end = now_seconds() + timeout_s;
    while (now_seconds() < end) {
        if (out().find(needle) != std::string::npos) {
            return true;
        }
        usleep(2000);
    }
    return out().find(needle) != std::string::npos;
}

void Program::interrupt() {
    // Taken before the signal goes out, so the span to ended_at covers the whole reaction.
    interruptedAt_ = now_seconds();
    kill(pid_, SIGINT);
}

Result Program::wait(double timeout_s) {
    if (finished_) {
        return result_;
    }
    // Later calls, the destructor's included, get the stored result and never wait on a reaped
    // pid.
    finished_ = true;
    if (pid_ <= 0) {
        return result_;
    }
    double end = now_seconds() + timeout_s;
    int wstatus = 0;
    for (;;) {
        pid_t r = waitpid(pid_, &wstatus, WNOHANG);
        if (r == pid_) {
            break;
        }
        if (r < 0) {
            wstatus = 0;
            break;
        }
        if (now_seconds() >= end) {
            result_.timed_out = true;
            kill(pid_, SIGKILL);
            // SIGKILL cannot be caught, so this blocking wait reaps the child without a further
            // time limit.
            waitpid(pid_, &wstatus, 0);
            break;
        }
        usleep(2000);
    }
    result_.ended_at = now_seconds();
    close_input();
    {
        // The order matters: set the flag, join the reader, then close the descriptors, so that
        // the thread never polls a closed or reused number.
        std::lock_guard<std::mutex> lock(mutex_);
        stopReading_ = true;
    }
    if (reader_.joinable()) {
        reader_.join();
    }
    close(out_);
    close(err_);
    // Exit code 3 gives 3; death by SIGKILL gives -9.
    result_.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
    std::lock_guard<std::mutex> lock(mutex_);
    result_.out = fold_line_ends(outText_);
    result_.err = fold_line_ends(errText_);
    return result_;
}

Result run(const std::string& exe_name, const std::vector<std::string>& args,
           const std::string& cwd, const std::string& input, double timeout_s) {
    Program program(exe_name, args, cwd);
    // The reader thread is already draining the output, so a program that prints while it takes
    // its input does not stall on a full pipe.
    program.send(input);
    program.close_input();
    return program.wait(timeout_s);
}

}  // namespace wine
