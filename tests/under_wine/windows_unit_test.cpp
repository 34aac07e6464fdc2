// The unit tests of the shared code, cross-built for Windows, run under wine: the serial driver's
// checks and Windows device table, the config file in text mode, the save files through the
// Windows C runtime (_open, _fstat64), the key wait, the command link, and the pause over Sleep.
#include <gtest/gtest.h>

#include <string>

#include "temp_dir.h"
#include "wine_run.h"

namespace {

// must_pass names a test that shows the run was real: a Windows-only one, or one whose fault
// would be Windows-specific.
void expect_all_pass(const std::string& exe, const std::string& must_pass) {
    std::string why = wine::missing(exe);
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    TempDir dir;
    wine::Result r = wine::run(exe, {}, dir.path(), "", 120);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.find("[  PASSED  ]") != std::string::npos &&
                r.out.find("[  FAILED  ]") == std::string::npos &&
                r.out.find("[       OK ] " + must_pass) != std::string::npos)
        << r.out << r.err;
}

TEST(WindowsUnitTests, DeviceLibraryAndToolsCode) {
    expect_all_pass("unit_tests.exe", "SaveFiles.SizeOfAFileBeyondFourGigabytesIsMeasuredWhole");
}

TEST(WindowsUnitTests, Pause) {
    expect_all_pass("delay_tests.exe", "Delay.NeverEndsBeforeItsTime");
}

TEST(WindowsUnitTests, SerialDriver) {
    expect_all_pass("serial_tests.exe", "ProductTable.WindowsPortsInTheDeviceNamespace");
    expect_all_pass("serial_comm_state_tests.exe",
                    "CommState.EveryOpenAsksForDtrAndRtsAndNoHandshake");
    expect_all_pass("serial_win32_write_tests.exe",
                    "WindowsWrites.AWriteThatTimesOutOrFailsMarksTheStallAndNoLaterWriteIsTried");
}

}  // namespace
