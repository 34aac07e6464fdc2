// The serial driver's checks and settings text, and the product's device table.
#include <gtest/gtest.h>

#include <string>

#include "rs232.h"

namespace {

// Checks the serial driver's pure text and table functions and its behaviour on slots that are not
// open, so no serial device is needed. RS232_BuildSettings is run over a table and must give
// either the settings or a message, the first fault deciding which. RS232_OpenComport is called
// only with modes that must fail. The name table is tested in both directions, index to device
// path and bare name to index, per platform. The last test counts on slot 5 never having been
// opened in this process.
TEST(SerialSettings, ChecksInOrderAndTheSettingsText) {
    // Rows with several faults fix the order of the checks: index 30 with baud 1234 and mode "8N"
    // reports the port, 1699999 with "8N" reports the rate, and "4X9" reports the data bits.
    struct Case {
        int index, baud;
        const char* mode;
        int result;
        std::string text;  // settings on success, the message on failure
    } cases[] = {
        {0, 1000000, "8N1", 0, "baud=1000000 data=8 parity=n stop=1 dtr=on rts=on"},
        {29, 1700000, "8N1", 0, "baud=1700000 data=8 parity=n stop=1 dtr=on rts=on"},
        {3, 1000000, "8n1", 0, "baud=1000000 data=8 parity=n stop=1 dtr=on rts=on"},
        {3, 9600, "7E2", 0, "baud=9600 data=7 parity=e stop=2 dtr=on rts=on"},
        {3, 110, "5o1", 0, "baud=110 data=5 parity=o stop=1 dtr=on rts=on"},
        {30, 1000000, "8N1", 1, "illegal comport number\n"},
        {-1, 1000000, "8N1", 1, "illegal comport number\n"},
        {30, 1234, "8N", 1, "illegal comport number\n"},
        {0, 1699999, "8N", 1, "invalid baudrate\n"},
        {0, 230400, "8N1", 1, "invalid baudrate\n"},
        {0, 0, "8N1", 1, "invalid baudrate\n"},
        {0, 1000000, "8N", 1, "invalid mode \"8N\"\n"},
        {0, 1000000, "8N1 ", 1, "invalid mode \"8N1 \"\n"},
        {0, 1000000, "9N1", 1, "invalid number of data-bits '9'\n"},
        {0, 1000000, "8M1", 1, "invalid parity 'M'\n"},
        {0, 1000000, "8N0", 1, "invalid number of stop bits '0'\n"},
        {0, 1000000, "4X9", 1, "invalid number of data-bits '4'\n"},
    };
    for (const auto& c : cases) {
        // Both buffers start as empty strings, so the comparison below reads terminated text even
        // if the call leaves one untouched.
        char settings[RS232_MODE_STR_SIZE] = "";
        char message[80] = "";
        EXPECT_EQ(RS232_BuildSettings(c.index, c.baud, c.mode, settings, message, sizeof message),
                  c.result)
            << c.index << " " << c.baud << " " << c.mode;
        // The expected result picks the buffer, not the returned one.
        EXPECT_EQ(c.result == 0 ? std::string(settings) : std::string(message), c.text);
    }
}

TEST(SerialSettings, TheOpenShowsAModeTextOfAnyLengthWhole) {
    // The 300-character mode makes a line of 316 characters, far more than the 80-byte message
    // buffers used elsewhere here, so a message cut to such a size fails.
    for (size_t length : {size_t{2}, size_t{70}, size_t{300}}) {
        std::string mode(length, 'x');
        testing::internal::CaptureStdout();
        // Index and rate are legal, which leaves the mode as the first check to fail.
        EXPECT_EQ(RS232_OpenComport(0, 1000000, mode.c_str()), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "invalid mode \"" + mode + "\"\n")
            << length;
    }
}

TEST(SerialSettings, EveryRateOfTheTableIsAccepted) {
    // Rates are matched exactly, not by range: 230400 lies between two of these and is refused in
    // the first test.
    for (int rate : {110, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 128000,
                     256000, 500000, 1000000, 1700000}) {
        char settings[RS232_MODE_STR_SIZE];
        char message[80];
        EXPECT_EQ(RS232_BuildSettings(0, rate, "8N1", settings, message, sizeof message), 0)
            << rate;
    }
}

#ifdef _WIN32
TEST(ProductTable, WindowsPortsInTheDeviceNamespace) {
    EXPECT_STREQ(RS232_DeviceName(0), "\\\\.\\COM1");
    EXPECT_STREQ(RS232_DeviceName(9), "\\\\.\\COM10");
    EXPECT_STREQ(RS232_DeviceName(29), "\\\\.\\COM30");
    EXPECT_EQ(RS232_DeviceName(30), nullptr);
    EXPECT_EQ(RS232_DeviceName(-1), nullptr);
    // The lookup takes the name without its prefix, is case-sensitive and returns a zero-based
    // index, so COM30 gives 29.
    EXPECT_EQ(RS232_GetPortnr("COM1"), 0);
    EXPECT_EQ(RS232_GetPortnr("COM30"), 29);
    EXPECT_EQ(RS232_GetPortnr("com1"), -1);
    EXPECT_EQ(RS232_GetPortnr("COM31"), -1);
}
#else
TEST(ProductTable, LinuxPortsUnderDev) {
    EXPECT_STREQ(RS232_DeviceName(0), "/dev/ttyUSB0");
    EXPECT_STREQ(RS232_DeviceName(9), "/dev/ttyUSB9");
    // Each family of names has ten slots, numbered from 0 again: index 10 is ttyACM0 and index 20
    // is ttyS0.
    EXPECT_STREQ(RS232_DeviceName(10), "/dev/ttyACM0");
    EXPECT_STREQ(RS232_DeviceName(20), "/dev/ttyS0");
    EXPECT_STREQ(RS232_DeviceName(29), "/dev/ttyS9");
    EXPECT_EQ(RS232_DeviceName(30), nullptr);
    EXPECT_EQ(RS232_DeviceName(-1), nullptr);
    EXPECT_EQ(RS232_GetPortnr("ttyUSB0"), 0);
    EXPECT_EQ(RS232_GetPortnr("ttyS9"), 29);
    EXPECT_EQ(RS232_GetPortnr("ttyusb0"), -1);
    EXPECT_EQ(RS232_GetPortnr("ttyS10"), -1);
}
#endif

TEST(ProductTable, OperationsOnASlotThatIsNotOpenReachNothing) {
    unsigned char buf[4] = {1, 2, 3, 4};
    EXPECT_EQ(RS232_PollComport(5, buf, 4), 0);
    EXPECT_EQ(RS232_SendBuf(5, buf, 4), -1);
    EXPECT_EQ(RS232_SendByte(5, 1), 0);
    EXPECT_EQ(RS232_PollComport(-1, buf, 4), 0) << "an illegal index is a slot that is not open";
    EXPECT_EQ(RS232_SendBuf(30, buf, 4), -1);
    // These calls return nothing to compare; the test is that they come back without a crash.
    RS232_cputs(5, "abc");
    RS232_flushRX(5);
    RS232_drain(5);
    RS232_CloseComport(5);
    RS232_CloseComport(-1);
    EXPECT_EQ(RS232_PortFailed(5), 0);
}

}  // namespace
