// macOS's port table from a device folder's listing (serial/rs232_callout.cpp), on a folder of
// the test's own.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "../support/temp_dir.h"
#include "rs232.h"
#include "rs232_callout.h"

namespace {

// Puts plain files in the folder, one newline in each: the listing under test goes by entry names,
// so no device nodes are needed.
void make_entries(const TempDir& dir, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        std::ofstream(dir / name).put('\n');
    }
}

}  // namespace

TEST(SerialCallout, SortedCallOutDevicesWithoutBluetooth) {
    TempDir dir;
    // Out of name order on purpose. The tty entries, both Bluetooth names (the word at the start
    // or further in) and the bare "cu." must all drop out, which leaves four.
    make_entries(dir, {"tty.usbserial-A10K", "cu.usbserial-B20", "cu.Bluetooth-Incoming-Port",
                       "cu.usbserial-A10K", "cu.PhoneBluetoothModem", "cu.", "ttys000",
                       "cu.debug-console", "cu.usbmodem1101"});
    const std::string root = dir.path() + "/";
    const std::vector<std::string> expected = {root + "cu.debug-console", root + "cu.usbmodem1101",
                                               root + "cu.usbserial-A10K",
                                               root + "cu.usbserial-B20"};
    EXPECT_EQ(rs232_callout_devices(root.c_str()), expected);
}

TEST(SerialCallout, AtMostTheTableSizeInNameOrder) {
    TempDir dir;
    std::vector<std::string> names;
    // Counts down so that creation order is not name order. Adding 100 keeps the suffixes at three
    // digits, where text order matches number order; as bare numbers, "10" would sort before "9".
    for (int i = RS232_PORTNR + 5; i > 0; i--) {
        names.push_back("cu.usbserial-" + std::to_string(100 + i));
    }
    make_entries(dir, names);
    const std::string root = dir.path() + "/";
    std::vector<std::string> found = rs232_callout_devices(root.c_str());
    // Stops the test here on a wrong count, since front() and back() need a non-empty vector.
    ASSERT_EQ(found.size(), static_cast<size_t>(RS232_PORTNR));
    EXPECT_EQ(found.front(), root + "cu.usbserial-101");
    // The five highest names are the ones cut, so sorting has to come before the limit.
    EXPECT_EQ(found.back(), root + "cu.usbserial-" + std::to_string(100 + RS232_PORTNR));
}

TEST(SerialCallout, NoFolderNoPorts) {
    TempDir dir;
    EXPECT_TRUE(rs232_callout_devices((dir / "missing/").c_str()).empty());
    // The folder exists this time but has no entries.
    EXPECT_TRUE(rs232_callout_devices((dir.path() + "/").c_str()).empty());
}
