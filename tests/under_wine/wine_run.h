// Runs the Windows build under wine from a host test: the wine set-up of the run (one prefix,
// COM1-COM30 mapped to links in a ports folder), and one Windows program as a child process with
// standard input fed from the test and its output captured with CR LF folded to LF.
#pragma once

#include <string>
#include <vector>

#include "run_tool.h"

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

// Standard output and error with CR LF folded to LF.
using Result = ToolResult;

// A Windows program of the build under wine, in the run's prefix; its output folded.
class Program : public ToolProcess {
   public:
    Program(const std::string& exe_name, const std::vector<std::string>& args,
            const std::string& cwd);
    std::string out() const override;  // standard output so far, folded
    Result wait(double timeout_s);     // kills the program once the time is up
};

// Runs to the end with the given input, then end of input.
Result run(const std::string& exe_name, const std::vector<std::string>& args,
           const std::string& cwd, const std::string& input, double timeout_s = 90);

}  // namespace wine
