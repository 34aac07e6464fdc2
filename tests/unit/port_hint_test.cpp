// The hint after the no-device message: which open failures get a line, and its words, on the
// platform the test is built for (the Windows build runs under wine).
#include "port_hint.h"

#include <gtest/gtest.h>

#include <string>

#include "rs232.h"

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

}  // namespace
