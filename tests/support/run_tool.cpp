/*
 * Starts a program on three pipes, gathers what it prints while the test goes on, and turns its
 * end into a ToolResult. The constructor prepares everything the child needs, forks, and starts
 * read_loop() on a thread, which appends to the two texts under mutex_. wait() reaps the child,
 * sets exited_ so that the thread can stop, joins it, and only then copies the texts into the
 * result. run_tool() strings these steps together for a run with fixed input.
 */
#include "run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "expected.h"

extern char** environ;

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string testbed_tool(const std::string& name) {
    return std::string(WS_TESTBED_DIR) + "/" + name;
}

std::string backup_tool() {
    return testbed_tool("ws_save_backup");
}

std::string restore_tool() {
    return testbed_tool("ws_save_restore");
}

std::string verify_tool() {
    return testbed_tool("ws_save_verify");
}

ToolProcess::ToolProcess(const std::string& exe, const std::vector<std::string>& args,
                         const std::string& cwd, ToolLimits limits) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps the pipe ends themselves out of the tool; the copies dup2 makes lack the
    // flag and survive exec. A tool that held in_pipe[1] would never see the end of its own input.
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) {
        return;
    }
    std::vector<std::string> argv_text{exe};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; e++) {
        std::string entry = *e;
        bool replaced = false;
        // Compares names up to and including '=': a given "A=1" compares two characters, so it
        // replaces "A=0" but leaves "AB=2".
        for (const auto& given : limits.env) {
            replaced = replaced ||
                       entry.compare(0, given.find('=') + 1, given, 0, given.find('=') + 1) == 0;
        }
        if (!replaced) {
            env_text.push_back(entry);
        }
    }
    env_text.insert(env_text.end(), limits.env.begin(), limits.env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    int closed_output[2] = {-1, -1};
    if (limits.output_closed) {
        if (pipe2(closed_output, O_CLOEXEC)) {
            return;
        }
        close(closed_output[0]);
    }
    int unread_output[2] = {-1, -1};
    if (limits.output_room >= 0) {
        if (pipe2(unread_output, O_CLOEXEC)) {
            return;
        }
        // The kernel may round the size up, so the capacity is read back. With 4096 bytes and a
        // room of 100, 3996 dots are written first.
        fcntl(unread_output[1], F_SETPIPE_SZ, 4096);
        const long room = std::min<long>(limits.output_room, fcntl(unread_output[1], F_GETPIPE_SZ));
        const std::string fill(static_cast<size_t>(fcntl(unread_output[1], F_GETPIPE_SZ) - room),
                               '.');
        if (write(unread_output[1], fill.data(), fill.size()) !=
            static_cast<ssize_t>(fill.size())) {
            return;
        }
        // Kept open until the destructor: with no reader left, the tool's write would fail instead
        // of waiting.
        unread_ = unread_output[0];
    }
    started_ = now_seconds();
    pid_ = fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec: the test runs threads.
        dup2(in_pipe[0], 0);
        // With either special output, nobody writes to out_pipe, so the reader sees it end at
        // once.
        dup2(limits.output_closed    ? closed_output[1]
             : unread_output[1] >= 0 ? unread_output[1]
                                     : out_pipe[1],
             1);
        dup2(err_pipe[1], 2);
        // After the dup2 calls, which would open these descriptors again.
        for (int fd : limits.closed_streams) {
            close(fd);
        }
        // A blocked or ignored signal stays so across exec, and send() ignores SIGPIPE in the test
        // process.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGINT, SIG_DFL);
        signal(SIGHUP, limits.hangup_ignored ? SIG_IGN : SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        if (limits.file_size >= 0) {
            // SIGXFSZ keeps its default: the tool itself must make a write past the limit fail
            // with EFBIG, as on a full disk, instead of being killed by it.
            signal(SIGXFSZ, SIG_DFL);
            struct rlimit limit = {static_cast<rlim_t>(limits.file_size),
                                   static_cast<rlim_t>(limits.file_size)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (chdir(cwd.c_str()) != 0) {
            // 126 means the folder could not be entered, 127 that the program could not be run.
            // _exit skips the exit handlers and buffered output copied from the test.
            _exit(126);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (closed_output[1] >= 0) {
        close(closed_output[1]);
    }
    if (unread_output[1] >= 0) {
        close(unread_output[1]);
    }
    // While the test held a write end of out_pipe or err_pipe, the reader would never see that
    // stream end.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    in_ = in_pipe[1];
    out_ = out_pipe[0];
    err_ = err_pipe[0];
    reader_ = std::thread(&ToolProcess::read_loop, this);
}

// A tool still running is killed at once by wait(0), which also joins the reader; destroying a
// joinable thread would end the test.
ToolProcess::~ToolProcess() {
    if (!finished_) {
        wait(0);
    }
    if (in_ >= 0) {
        close(in_);
    }
    if (unread_ >= 0) {
        close(unread_);
    }
}

// Reads until both streams end, or, once the tool has exited, until no more output is waiting:
// processes the tool started (wine's services) may inherit the streams and keep them open.
void ToolProcess::read_loop() {
    struct pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int open_streams = 2;
    while (open_streams > 0) {
        bool exited;
        {
            // Sampled before poll: if the tool had already exited and 50 ms then bring nothing,
            // its output is complete. Sampled afterwards, a last line written between the two
            // would be lost.
            std::lock_guard<std::mutex> lock(mutex_);
            exited = exited_;
        }
        int ready = poll(fds, 2, 50);
        if (ready < 0) {
            continue;
        }
        if (ready == 0 && exited) {
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                // poll skips negative descriptors; wait() closes the real one.
                fds[i].fd = -1;
                open_streams--;
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            (i == 0 ? out_text_ : err_text_).append(buf, static_cast<size_t>(n));
        }
    }
}

void ToolProcess::send(const std::string& text) {
    if (in_ >= 0) {
        // Writing to a tool that has ended then fails with EPIPE instead of killing the test.
        signal(SIGPIPE, SIG_IGN);
        ssize_t ignored = write(in_, text.data(), text.size());
        (void)ignored;
    }
}

void ToolProcess::close_input() {
    if (in_ >= 0) {
        close(in_);
        in_ = -1;
    }
}

std::string ToolProcess::out() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_text_;
}

bool ToolProcess::wait_for_output(const std::string& needle, double timeout_s) const {
    double end = now_seconds() + timeout_s;
    while (now_seconds() < end) {
        if (out().find(needle) != std::string::npos) {
            return true;
        }
        usleep(1000);
    }
    // One last look, for output that came during the final sleep.
    return out().find(needle) != std::string::npos;
}

void ToolProcess::interrupt(int signal_number) {
    interrupted_at_ = now_seconds();
    kill(pid_, signal_number);
}

ToolResult ToolProcess::wait(double timeout_s) {
    if (finished_ || pid_ <= 0) {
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
            // Reaps the killed tool, whose status becomes -9.
            waitpid(pid_, &wstatus, 0);
            break;
        }
        usleep(2000);
    }
    result_.ended_at = now_seconds();
    result_.seconds = result_.ended_at - started_;
    close_input();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Must come before the join, or a process that inherited the streams could keep the reader
        // going.
        exited_ = true;
    }
    if (reader_.joinable()) {
        reader_.join();
    }
    // Only after the join, as the reader polls these descriptors.
    close(out_);
    close(err_);
    finished_ = true;
    result_.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
    std::lock_guard<std::mutex> lock(mutex_);
    result_.out = out_text_;
    // Works on the copy, so out() still returns the full text.
    result_.slow_hint = take_slow_transfer_hint(&result_.out);
    result_.err = err_text_;
    return result_;
}

ToolResult run_tool(const std::string& exe, const std::vector<std::string>& args,
                    const std::string& cwd, const std::string& input, double timeout_s,
                    ToolLimits limits) {
    ToolProcess tool(exe, args, cwd, limits);
    // The reader is already draining the output, so a tool that prints while it reads cannot stall
    // on a full pipe.
    tool.send(input);
    tool.close_input();
    return tool.wait(timeout_s);
}
