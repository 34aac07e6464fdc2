// Why a port would not open, end to end: after the no-device message the testbed tools name the
// first port refused for lack of permission, with its group, and the first port another program
// holds. Permission is refused by the LD_PRELOAD shim of tests/support/deny_open.cpp (the tests run
// as root, which no file mode stops); the port held elsewhere is a box's port this test locks.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tool_rig.h"

namespace {

std::string group_of(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        return "";
    }
    struct group* entry = getgrgid(info.st_gid);
    return entry ? entry->gr_name : "";
}

// The tool's environment: the shim loaded, the listed ports refused with error.
ToolLimits denying(const std::string& ports, int error) {
    return opens_denied(WS_DENY_OPEN_SHIM, ports, error);
}

std::string permission_line(const std::string& device, const std::string& group) {
    return "No permission to open " + device + " (group " + group +
           "): add yourself to that group and log in again.\n";
}

std::string busy_line(const std::string& device) {
    return device + " is in use by another program: close that program and try again.\n";
}

TEST(PortHint, NamesThePortRefusedAndThePortHeld) {
    struct Case {
        const char* what;
        std::vector<std::string> denied;  // ports refused by the shim
        int error;
        bool held;        // this test holds dev/ttyUSB2's lock
        bool permission;  // the permission line, for dev/ttyUSB3
        bool verify;      // run through the verify (exit status 2) in place of the backup
    } cases[] = {
        {"EACCES on two ports: the first is named",
         {"ttyUSB5", "ttyUSB3"},
         EACCES,
         false,
         true,
         false},
        {"EPERM", {"ttyUSB3"}, EPERM, false, true, false},
        {"held by another program", {}, EACCES, true, false, false},
        {"both", {"ttyUSB3", "ttyUSB5"}, EACCES, true, true, false},
        {"both, from the verify", {"ttyUSB3"}, EACCES, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ToolRig rig;
        // An answering box behind every port concerned: only the refusals keep it from being
        // found.
        std::string list = "none";
        for (const auto& port : c.denied) {
            rig.add(port);
            list += ":dev/" + port;
            // Open to its group, as a serial adapter's node is (a fresh pseudo-terminal is
            // root's alone, for which the hint has other words).
            chmod((rig.dir / ("dev/" + port)).c_str(), 0660);
        }
        int held = -1;
        if (c.held) {
            rig.add("ttyUSB2");
            held = open((rig.dir / "dev/ttyUSB2").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            ASSERT_GE(held, 0);
            ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
        }
        std::string group = group_of(rig.dir / "dev/ttyUSB3");
        ToolResult r = run_tool(c.verify ? verify_tool() : backup_tool(), {}, rig.dir.path(), "\n",
                                60, denying(list, c.error));
        if (held >= 0) {
            close(held);
        }
        EXPECT_EQ(r.status, c.verify ? 2 : 1) << r.out;
        std::string hints = (c.permission ? permission_line("dev/ttyUSB3", group) : "") +
                            (c.held ? busy_line("dev/ttyUSB2") : "");
        size_t at = r.out.rfind(kNoDevice);
        ASSERT_NE(at, std::string::npos) << r.out;
        EXPECT_EQ(r.out.substr(at + kNoDevice.size()), hints);
        EXPECT_TRUE(rig.files("Wonderswan_").empty());
        for (const auto& [port, box] : rig.boxes) {
            settle(*box);
            EXPECT_EQ(written_bytes(*box), "") << port << " was used";
        }
    }
}

// A refused port says nothing when the device is found elsewhere, and ports that are simply
// missing (every other one here) never draw a hint.
TEST(PortHint, NothingWhenTheDeviceIsFound) {
    ToolRig rig;
    rig.add("ttyUSB3");
    rig.add(port_name(kDefaultPortIndex));
    rig.write_file("game.sav", pattern_image(kSaveSize, 2));
    ToolResult r = run_tool(restore_tool(), {"game.sav"}, rig.dir.path(), "n\n\n", 60,
                            denying("dev/ttyUSB3", EACCES));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Connected on COM port: 8 at "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("No permission"), std::string::npos) << r.out;
}

}  // namespace
