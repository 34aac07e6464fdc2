// A working folder with virtual TarsellBoxes behind dev/<port> links, and helpers to run the
// testbed tools in it. Brings in expected.h, what the tests compare the tools' runs with.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "expected.h"
#include "run_tool.h"
#include "tarsellbox.h"
#include "temp_dir.h"

class ToolRig {
   public:
    ToolRig() {
        mkdir((dir / "dev").c_str(), 0755);
    }

    // A virtual TarsellBox behind dev/<port>, e.g. "ttyUSB7" (port index 7, shown as 8).
    tbsim::TarsellBox& add(const std::string& port, tbsim::Options options = {}) {
        auto box = std::make_unique<tbsim::TarsellBox>(options);
        box->link(dir / ("dev/" + port));
        auto& ref = *box;
        boxes[port] = std::move(box);
        return ref;
    }
    // A port whose far end never answers.
    tbsim::TarsellBox& add_silent(const std::string& port) {
        tbsim::Options options;
        options.faults.mute = true;
        return add(port, options);
    }
    tbsim::TarsellBox& box(const std::string& port) {
        return *boxes.at(port);
    }

    void write_file(const std::string& name, const std::string& content) {
        std::ofstream(dir / name, std::ios::binary) << content;
    }
    void write_file(const std::string& name, const std::vector<uint8_t>& content) {
        std::ofstream out(dir / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(content.data()),
                  static_cast<std::streamsize>(content.size()));
    }
    bool has_file(const std::string& name) const {
        struct stat info;
        return stat((dir / name).c_str(), &info) == 0;
    }
    std::string read_text(const std::string& name) const {
        std::ifstream in(dir / name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::vector<uint8_t> read_bytes(const std::string& name) const {
        std::string s = read_text(name);
        return std::vector<uint8_t>(s.begin(), s.end());
    }
    // Names of the files in the working folder that start with prefix.
    std::vector<std::string> files(const std::string& prefix) const;
    // The one backup file in the folder, or "" when there is none or more than one.
    std::string only_backup() const;

    ToolResult backup(const std::string& input, double timeout_s = 60) {
        return run_tool(backup_tool(), {}, dir.path(), input, timeout_s);
    }
    ToolResult restore(const std::vector<std::string>& args, const std::string& input,
                       double timeout_s = 60) {
        return run_tool(restore_tool(), args, dir.path(), input, timeout_s);
    }
    ToolResult verify(const std::vector<std::string>& args, const std::string& input,
                      double timeout_s = 60) {
        return run_tool(verify_tool(), args, dir.path(), input, timeout_s);
    }

    TempDir dir;
    std::map<std::string, std::unique_ptr<tbsim::TarsellBox>> boxes;
};

// A tool's environment with the LD_PRELOAD shim at shim and the variables env that steer it.
inline ToolLimits preloaded(const std::string& shim, std::vector<std::string> env) {
    ToolLimits limits;
    limits.env = std::move(env);
    limits.env.push_back("LD_PRELOAD=" + shim);
    // AddressSanitizer wants to be the first library loaded; here the shim is, and it only passes
    // calls on.
    const char* asan = std::getenv("ASAN_OPTIONS");
    limits.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                         ":verify_asan_link_order=0");
    return limits;
}

// A tool's environment with the LD_PRELOAD shim at shim (tests/support/deny_open.cpp) refusing
// the open of paths (colon-separated; an entry ending in '*' is a prefix) with error. The tests
// run as root, which no file mode stops.
inline ToolLimits opens_denied(const std::string& shim, const std::string& paths, int error) {
    return preloaded(shim, {"WS_DENY_OPEN=" + paths, "WS_DENY_ERRNO=" + std::to_string(error)});
}

// Waits until the box has taken in every byte the host wrote: a tool's last bytes can still be
// in the pseudo-terminal when the tool has ended. Call it before looking at what a box got.
void settle(const tbsim::TarsellBox& box);
