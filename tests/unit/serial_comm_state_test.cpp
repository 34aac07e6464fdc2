// DTR and RTS as the Windows driver asks for them on every open: the device-control block that it
// hands to SetCommState. This binary is linked with --wrap=__imp_SetCommState, so the driver's
// call through the import goes to the recorder below, which keeps the block and passes the call
// on. Under wine a COM port mapped to a path that does not exist still opens and fails only at
// SetCommState, so the block is seen there without a device. Many USB serial bridges send nothing
// until DTR is up.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "rs232.h"

namespace {

typedef BOOL(WINAPI* SetCommStateCall)(HANDLE, LPDCB);

std::vector<DCB> appliedBlocks;

}  // namespace

extern "C" SetCommStateCall __real___imp_SetCommState;

namespace {

BOOL WINAPI record_comm_state(HANDLE handle, LPDCB block) {
    appliedBlocks.push_back(*block);
    return __real___imp_SetCommState(handle, block);
}

}  // namespace

extern "C" {
SetCommStateCall __wrap___imp_SetCommState = record_comm_state;
}

namespace {

TEST(CommState, EveryOpenAsksForDtrAndRtsAndNoHandshake) {
    struct Case {
        int index, baud;
    } cases[] = {{0, 1000000}, {0, 1700000}, {7, 1000000}, {7, 1700000}, {29, 1000000}};
    for (const auto& c : cases) {
        appliedBlocks.clear();
        testing::internal::CaptureStdout();
        RS232_OpenComport(c.index, c.baud, "8N1");
        const std::string out = testing::internal::GetCapturedStdout();
        RS232_CloseComport(c.index);
        // Only a port that is not there at all excuses the missing block: a settings text that
        // BuildCommDCBA refuses is the driver's own fault.
        if (appliedBlocks.empty() && out.find("unable to open comport") != std::string::npos) {
            GTEST_SKIP() << "COM" << c.index + 1 << " did not open (" << out
                         << "): no settings reached the port";
        }
        ASSERT_FALSE(appliedBlocks.empty()) << "COM" << c.index + 1 << ": " << out;
        ASSERT_EQ(appliedBlocks.size(), 1u) << c.index;
        const DCB& block = appliedBlocks[0];
        EXPECT_EQ(block.fDtrControl, static_cast<DWORD>(DTR_CONTROL_ENABLE)) << c.index;
        EXPECT_EQ(block.fRtsControl, static_cast<DWORD>(RTS_CONTROL_ENABLE)) << c.index;
        EXPECT_EQ(block.BaudRate, static_cast<DWORD>(c.baud));
        EXPECT_EQ(block.ByteSize, 8);
        EXPECT_EQ(block.Parity, NOPARITY);
        EXPECT_EQ(block.StopBits, ONESTOPBIT);
        EXPECT_EQ(block.fOutxCtsFlow, 0u) << "no hardware handshake";
        EXPECT_EQ(block.fOutxDsrFlow, 0u);
        EXPECT_EQ(block.fOutX, 0u) << "no software handshake";
        EXPECT_EQ(block.fInX, 0u);
    }
}

}  // namespace
