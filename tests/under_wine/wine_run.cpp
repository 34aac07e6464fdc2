#include "wine_run.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "expected.h"

namespace wine {

namespace {

std::string runDir;
bool ownRun = false;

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

testing::Environment* const wineRun = testing::AddGlobalTestEnvironment(new WineRun);

}  // namespace

std::string windows_exe(const std::string& exe_name) {
    if (!exe_name.empty() && exe_name[0] == '/') {
        return exe_name;
    }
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

std::string dos_device(int number) {
    return prefix_dir() + "/dosdevices/com" + std::to_string(number);
}

void stop_server() {
    std::string command = "WINEPREFIX='" + prefix_dir() + "' wineserver -k >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        // No server was running: nothing to stop.
    }
}

std::string windows_path(const std::string& host_path) {
    std::string path = "Z:" + host_path;
    for (char& c : path) {
        if (c == '/') {
            c = '\\';
        }
    }
    return path;
}

namespace {

std::vector<std::string> wine_args(const std::string& exe_name,
                                   const std::vector<std::string>& args) {
    std::vector<std::string> all{windows_exe(exe_name)};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

ToolLimits wine_environment(const std::vector<std::string>& extra_env, long output_room) {
    ToolLimits limits;
    limits.output_room = output_room;
    // No wine diagnostics on the program's standard error, which the tests compare.
    // wine turns the command line and the host's file names into Windows' wide characters
    // through the Unix locale's character set: UTF-8, whatever locale the test runs in, so that a
    // Japanese or emoji name arrives whole.
    limits.env = {"WINEPREFIX=" + prefix_dir(), "WINEDEBUG=-all",
                  "WINEDLLOVERRIDES=mscoree,mshtml=", "LC_ALL=C.UTF-8"};
    limits.env.insert(limits.env.end(), extra_env.begin(), extra_env.end());
    return limits;
}

}  // namespace

Program::Program(const std::string& exe_name, const std::vector<std::string>& args,
                 const std::string& cwd, const std::vector<std::string>& extra_env,
                 long output_room)
    : ToolProcess(find_in_path("wine"), wine_args(exe_name, args), cwd,
                  wine_environment(extra_env, output_room)) {}

std::string Program::out() const {
    return fold_line_ends(ToolProcess::out());
}

Result Program::wait(double timeout_s) {
    Result result = ToolProcess::wait(timeout_s);
    // The slow-transfer line ends in CR LF here, so it is only seen once folded.
    result.out = fold_line_ends(result.out);
    result.slow_hint = take_slow_transfer_hint(&result.out);
    result.err = fold_line_ends(result.err);
    return result;
}

Result run(const std::string& exe_name, const std::vector<std::string>& args,
           const std::string& cwd, const std::string& input, double timeout_s,
           const std::vector<std::string>& extra_env) {
    Program program(exe_name, args, cwd, extra_env);
    program.send(input);
    program.close_input();
    return program.wait(timeout_s);
}

}  // namespace wine
