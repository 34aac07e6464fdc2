// Runs a tool as a child process in a working folder of its own, with standard input fed from the
// test and standard output and error captured, so a test sees exactly what a user would.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ToolResult {
    int status = -1;         // exit status; -N when killed by signal N
    bool timed_out = false;  // killed because it ran past the time allowed
    // Standard output without the slow-transfer line at its end, which goes to slow_hint: a
    // loaded test machine (two cores, sanitizers) can stretch any transfer past the tools' 3 s,
    // and only the tests of that line look at it.
    std::string out;
    std::string slow_hint;
    std::string err;
    double seconds = 0;   // from start to exit
    double ended_at = 0;  // now_seconds() when the exit was seen
};

struct ToolLimits {
    long file_size = -1;  // RLIMIT_FSIZE in bytes (-1: none); writes past it fail like a full disk
    std::vector<std::string> env;  // "NAME=value" entries set for the tool, replacing the test's
    // Standard output a pipe whose reader is gone before the tool starts, as when the output is
    // piped into a program that has ended: every write to it fails (EPIPE, or SIGPIPE). out stays
    // empty.
    bool output_closed = false;
    // >=0: standard output a pipe of one page that nobody reads, holding all but this many bytes
    // when the tool starts: the tool's first write that does not fit waits for ever. out stays
    // empty.
    long output_room = -1;
    // Standard descriptors (0, 1, 2) the tool starts without, as from a launcher or ">&-".
    std::vector<int> closed_streams;
    // Started with SIGHUP ignored, as under nohup (else every signal has its default).
    bool hangup_ignored = false;
};

class ToolProcess {
   public:
    ToolProcess(const std::string& exe, const std::vector<std::string>& args,
                const std::string& cwd, ToolLimits limits = {});
    virtual ~ToolProcess();
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    void send(const std::string& text);  // to the tool's standard input
    void close_input();                  // end of input
    virtual std::string out() const;     // standard output so far
    bool wait_for_output(const std::string& needle, double timeout_s) const;
    // Ctrl+C: SIGINT to the tool; or another signal, such as the SIGHUP of a closed terminal.
    void interrupt(int signal_number = SIGINT);
    double interrupted_at() const {
        return interrupted_at_;
    }
    ToolResult wait(double timeout_s);  // kills the tool once the time is up
    pid_t pid() const {
        return pid_;
    }

   private:
    void read_loop();
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    int unread_ = -1;  // the read end of ToolLimits::output_room's pipe
    mutable std::mutex mutex_;
    std::string out_text_, err_text_;
    std::thread reader_;
    double started_ = 0;
    double interrupted_at_ = 0;
    bool finished_ = false;
    bool exited_ = false;  // guarded by mutex_
    ToolResult result_;
};

// Runs to the end with the given input (then end of input).
ToolResult run_tool(const std::string& exe, const std::vector<std::string>& args,
                    const std::string& cwd, const std::string& input, double timeout_s = 60,
                    ToolLimits limits = {});

// Seconds on a monotonic clock.
double now_seconds();

// Paths of the testbed tools (ports under the working folder's dev/): the one named name (an entry
// of kToolNames), and the three a test of a transfer runs.
std::string testbed_tool(const std::string& name);
std::string backup_tool();
std::string restore_tool();
std::string verify_tool();
