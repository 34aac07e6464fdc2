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

// Path of a program of the Windows build, e.g. "ws_save_backup.exe"; an absolute host path is
// taken as it is (a program unpacked from the zip).
std::string windows_exe(const std::string& exe_name);

// Where a test links the pseudo-terminal that COM<number> shall reach.
std::string port_path(int number);

// Removes every port link a previous test left behind: all thirty ports lead nowhere.
void clear_ports();

// A host path as a Windows program under wine sees it (Z: is the host's root).
std::string windows_path(const std::string& host_path);

// The link wine itself opens for COM<number> (the prefix's dosdevices/comN, which leads to
// port_path): the path a test refuses to show a port Windows would answer with access denied.
std::string dos_device(int number);

// Ends the run's wineserver. wineserver, not the program, opens the devices, so a test that
// changes the environment of the opens (an LD_PRELOAD shim) stops it first, lets its own program
// start a new one, and stops that one again at its end.
void stop_server();

// Standard output and error with CR LF folded to LF.
using Result = ToolResult;

// A Windows program of the build under wine, in the run's prefix; its output folded.
class Program : public ToolProcess {
   public:
    // output_room: as ToolLimits has it (>= 0: standard output a full pipe that nobody reads,
    // with that many bytes of room).
    Program(const std::string& exe_name, const std::vector<std::string>& args,
            const std::string& cwd, const std::vector<std::string>& extra_env = {},
            long output_room = -1);
    std::string out() const override;  // standard output so far, folded
    Result wait(double timeout_s);     // kills the program once the time is up
};

// Runs to the end with the given input, then end of input.
// extra_env: "NAME=value" entries added to wine's environment.
Result run(const std::string& exe_name, const std::vector<std::string>& args,
           const std::string& cwd, const std::string& input, double timeout_s = 90,
           const std::vector<std::string>& extra_env = {});

}  // namespace wine
