// Runs the Windows build under wine from a host test: the wine set-up of the run (one prefix,
// COM1-COM30 mapped to links in a ports folder), and one Windows program as a child process with
// standard input fed from the test and its output captured with CR LF folded to LF.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wine {

// Empty when the run can go ahead; otherwise why the test skips (no wine, no Windows build).
std::string missing(const std::string& exe_name);

// Path of a program of the Windows build, e.g. "ws_save_backup.exe".
std::string windows_exe(const std::string& exe_name);

// Where a test links the pseudo-terminal that COM<number> shall reach.
std::string port_path(int number);

// Removes every port link a previous test left behind: all thirty ports lead nowhere.
void clear_ports();

// A host path as a Windows program under wine sees it (Z: is the host's root).
std::string windows_path(const std::string& host_path);

// Seconds on a monotonic clock.
double now_seconds();

struct Result {
    int status = -1;         // exit status; -N when ended by signal N
    bool timed_out = false;  // killed because it ran past the time allowed
    std::string out;         // standard output, CR LF folded to LF
    std::string err;         // standard error, CR LF folded to LF
    double ended_at = 0;     // now_seconds() when the exit was seen
};

class Program {
   public:
    Program(const std::string& exe_name, const std::vector<std::string>& args,
            const std::string& cwd);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    void send(const std::string& text);  // to the program's standard input
    void close_input();                  // end of input
    std::string out() const;             // standard output so far, folded
    bool wait_for_output(const std::string& needle, double timeout_s) const;
    void interrupt();  // SIGINT to the wine process: a console Ctrl+C
    double interrupted_at() const {
        return interruptedAt_;
    }
    Result wait(double timeout_s);  // kills the program once the time is up

   private:
    void read_loop();
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    mutable std::mutex mutex_;
    std::string outText_, errText_;
    std::thread reader_;
    bool stopReading_ = false;
    double interruptedAt_ = 0;
    bool finished_ = false;
    Result result_;
};

// Runs to the end with the given input, then end of input.
Result run(const std::string& exe_name, const std::vector<std::string>& args,
           const std::string& cwd, const std::string& input, double timeout_s = 90);

}  // namespace wine
