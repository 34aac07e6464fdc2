// The hint after the no-device message: which open failures get a line, and its words, on the
// platform the test is built for (the Windows build runs under wine).
#include "port_hint.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "rs232.h"
#include "temp_dir.h"

#ifndef _WIN32
#include <grp.h>
#include <unistd.h>

#include "tool_platform.h"
#endif

namespace {

std::string hint(int failure, const char* device, const char* group) {
    char out[512] = "left over";
    int made = port_hint(failure, device, group, out, sizeof out);
    EXPECT_EQ(made, out[0] != '\0') << "the result says whether there is a line";
    return out;
}

TEST(PortHint, OnlyPermissionAndBusyGetALine) {
#ifdef _WIN32
    const char* device = "\\\\.\\COM12";
#else
    const char* device = "/dev/ttyUSB0";
#endif
    for (int failure : {RS232_OPEN_NONE, RS232_OPEN_MISSING, RS232_OPEN_OTHER}) {
        EXPECT_EQ(hint(failure, device, "dialout"), "") << failure;
    }
#ifdef _WIN32
    // Access denied on a COM port is another program holding it; the user knows it as COM12.
    EXPECT_EQ(hint(RS232_OPEN_BUSY, device, ""),
              "COM12 is in use by another program (access denied): close that program and try "
              "again.\n");
    EXPECT_EQ(hint(RS232_OPEN_PERMISSION, device, ""), "");
#else
    EXPECT_EQ(hint(RS232_OPEN_PERMISSION, device, "dialout"),
              "No permission to open /dev/ttyUSB0 (group dialout): add yourself to that group and "
              "log in again.\n");
    EXPECT_EQ(hint(RS232_OPEN_PERMISSION, device, ""),
              "No permission to open /dev/ttyUSB0: add yourself to the group that owns it and log "
              "in again.\n");
    EXPECT_EQ(hint(RS232_OPEN_BUSY, device, "dialout"),
              "/dev/ttyUSB0 is in use by another program: close that program and try again.\n");
#endif
}

#ifndef _WIN32
// A group other than the one whose number is uid, with its name; false when there is none to use.
bool other_group(uid_t uid, gid_t* gid, std::string* name) {
    std::vector<gid_t> candidates{20};  // dialout on Debian
    if (geteuid() != 0) {
        // A user may give a file only to a group of its own.
        candidates.resize(static_cast<size_t>(getgroups(0, nullptr)));
        candidates.resize(
            static_cast<size_t>(getgroups(static_cast<int>(candidates.size()), candidates.data())));
    }
    for (gid_t candidate : candidates) {
        struct group* entry = getgrgid(candidate);
        if (candidate != uid && entry) {
            *gid = candidate;
            *name = entry->gr_name;
            return true;
        }
    }
    return false;
}

// The hint names the group that owns the device node, whose members may open it, and not the
// group whose number happens to be the owner's uid: a port owned by root and group 20.
TEST(PortHint, GroupIsTheDeviceNodesOwnGroup) {
    TempDir dir{true};
    ASSERT_EQ(mkdir("dev", 0755), 0);
    FILE* node = std::fopen("dev/ttyUSB0", "w");
    ASSERT_NE(node, nullptr);
    std::fclose(node);
    gid_t gid = 0;
    std::string name;
    if (!other_group(geteuid(), &gid, &name)) {
        GTEST_SKIP() << "no group to give the file to";
    }
    ASSERT_EQ(chown("dev/ttyUSB0", geteuid(), gid), 0);
    char group[256] = "left over";
    tool_platform_device_group("dev/ttyUSB0", group, sizeof group);
    EXPECT_EQ(std::string(group), name);
    tool_platform_device_group("dev/ttyUSB9", group, sizeof group);
    EXPECT_EQ(std::string(group), "") << "a node that is not there";
}

// A node of root's that its group may neither read nor write (0600): no group can help, and the
// hint says so; one the group may read and write names the group.
TEST(PortHint, NodeOnlyRootMayOpenSaysSo) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to own a file as root";
    }
    TempDir dir{true};
    const struct {
        mode_t mode;
        std::string line;
    } cases[] = {
        {0600, "No permission to open node: only root may open it (its group has no access).\n"},
        {0660,
         "No permission to open node (group dialout): add yourself to that group and log in "
         "again.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        FILE* node = std::fopen("node", "w");
        ASSERT_NE(node, nullptr);
        std::fclose(node);
        ASSERT_EQ(chmod("node", c.mode), 0);
        EXPECT_EQ(hint(RS232_OPEN_PERMISSION, "node", "dialout"), c.line);
        std::remove("node");
    }
}
#endif

}  // namespace
