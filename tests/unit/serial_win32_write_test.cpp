// The Windows driver's writes on a reader that stops taking bytes, through a shimmed port: this
// binary is linked with --wrap for the driver's imports of CreateFileA, SetCommState,
// SetCommTimeouts, WriteFile and ClearCommError. The shim opens "\\.\COM5" on an event handle of
// its own (no device, no wine COM mapping needed), answers each WriteFile as the test scripts it
// and reports no output queued, as a write that ended on its time-out leaves the port: the bytes
// it could not send are not kept for the line. Every other name and handle goes to the real call.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <deque>
#include <string>

#include "rs232.h"

namespace {

typedef HANDLE(WINAPI* CreateFileACall)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                                        HANDLE);
typedef BOOL(WINAPI* SetCommStateCall)(HANDLE, LPDCB);
typedef BOOL(WINAPI* SetCommTimeoutsCall)(HANDLE, LPCOMMTIMEOUTS);
typedef BOOL(WINAPI* WriteFileCall)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
typedef BOOL(WINAPI* ClearCommErrorCall)(HANDLE, LPDWORD, LPCOMSTAT);

// What one WriteFile on the port does: ok and the bytes taken (-1: all of them), or the error.
struct ScriptedWrite {
    BOOL ok;
    int taken;
    DWORD error;
};

constexpr int kShimmedIndex = 4;
HANDLE shimmedPort = nullptr;
COMMTIMEOUTS appliedTimeouts;
std::deque<ScriptedWrite> scriptedWrites;
int writeCalls = 0;

}  // namespace

extern "C" CreateFileACall __real___imp_CreateFileA;
extern "C" SetCommStateCall __real___imp_SetCommState;
extern "C" SetCommTimeoutsCall __real___imp_SetCommTimeouts;
extern "C" WriteFileCall __real___imp_WriteFile;
extern "C" ClearCommErrorCall __real___imp_ClearCommError;

namespace {

HANDLE WINAPI shim_create_file(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                               DWORD disposition, DWORD flags, HANDLE model) {
    if (std::strcmp(name, RS232_DeviceName(kShimmedIndex)) == 0) {
        shimmedPort = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        return shimmedPort;
    }
    return __real___imp_CreateFileA(name, access, share, sa, disposition, flags, model);
}

BOOL WINAPI shim_set_comm_state(HANDLE handle, LPDCB block) {
    return handle == shimmedPort ? TRUE : __real___imp_SetCommState(handle, block);
}

BOOL WINAPI shim_set_comm_timeouts(HANDLE handle, LPCOMMTIMEOUTS timeouts) {
    if (handle != shimmedPort) {
        return __real___imp_SetCommTimeouts(handle, timeouts);
    }
    appliedTimeouts = *timeouts;
    return TRUE;
}

// A write the script does not cover takes nothing and ends on the time-out: the stalled reader.
BOOL WINAPI shim_write_file(HANDLE handle, LPCVOID bytes, DWORD count, LPDWORD written,
                            LPOVERLAPPED overlapped) {
    if (handle != shimmedPort) {
        return __real___imp_WriteFile(handle, bytes, count, written, overlapped);
    }
    writeCalls++;
    ScriptedWrite w{TRUE, 0, 0};
    if (!scriptedWrites.empty()) {
        w = scriptedWrites.front();
        scriptedWrites.pop_front();
    }
    *written = w.taken < 0 ? count : static_cast<DWORD>(w.taken);
    if (!w.ok) {
        SetLastError(w.error);
    }
    return w.ok;
}

BOOL WINAPI shim_clear_comm_error(HANDLE handle, LPDWORD errors, LPCOMSTAT status) {
    if (handle != shimmedPort) {
        return __real___imp_ClearCommError(handle, errors, status);
    }
    *errors = 0;
    std::memset(status, 0, sizeof *status);
    return TRUE;
}

}  // namespace

extern "C" {
CreateFileACall __wrap___imp_CreateFileA = shim_create_file;
SetCommStateCall __wrap___imp_SetCommState = shim_set_comm_state;
SetCommTimeoutsCall __wrap___imp_SetCommTimeouts = shim_set_comm_timeouts;
WriteFileCall __wrap___imp_WriteFile = shim_write_file;
ClearCommErrorCall __wrap___imp_ClearCommError = shim_clear_comm_error;
}

namespace {

class WindowsWrites : public ::testing::Test {
   protected:
    void SetUp() override {
        scriptedWrites.clear();
        writeCalls = 0;
        std::memset(&appliedTimeouts, 0, sizeof appliedTimeouts);
        testing::internal::CaptureStdout();
        const int opened = RS232_OpenComport(kShimmedIndex, 1000000, "8N1");
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(opened, 0) << out;
    }
    void TearDown() override {
        RS232_CloseComport(kShimmedIndex);
    }
};

// Once a write has ended on the time-out or failed, the reader is taken for stalled and no later
// write waits again: each would hold the caller for the whole bound (RS232_STALL_MS), so that
// Ctrl+C's stop byte and power-off after a stall took 4-5 s, and a stall in the start-up 6 s.
TEST_F(WindowsWrites, AWriteThatTimesOutOrFailsMarksTheStallAndNoLaterWriteIsTried) {
    struct Case {
        const char* what;
        ScriptedWrite first;
        int result;  // of RS232_SendBuf with three bytes
    } cases[] = {
        {"the time-out, nothing taken", {TRUE, 0, 0}, 0},
        {"the time-out, one byte of three taken", {TRUE, 1, 0}, 1},
        {"ERROR_TIMEOUT", {FALSE, 0, ERROR_TIMEOUT}, 0},
        {"ERROR_SEM_TIMEOUT, as some USB serial drivers end it", {FALSE, 0, ERROR_SEM_TIMEOUT}, 0},
        {"any other error", {FALSE, 0, ERROR_GEN_FAILURE}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        EXPECT_EQ(appliedTimeouts.WriteTotalTimeoutConstant, static_cast<DWORD>(RS232_STALL_MS))
            << "each write is bounded";
        scriptedWrites = {c.first};
        const unsigned char frame[3] = {0x84, 0x01, 0x02};
        EXPECT_EQ(RS232_SendBuf(kShimmedIndex, frame, 3), c.result);
        EXPECT_EQ(RS232_PortStalled(kShimmedIndex), 1);
        EXPECT_EQ(writeCalls, 1) << "the rest of the frame was tried again";
        RS232_SendByte(kShimmedIndex, '0');
        EXPECT_EQ(RS232_SendBuf(kShimmedIndex, frame, 3), 0);
        RS232_drain(kShimmedIndex);
        EXPECT_EQ(writeCalls, 1) << "a write on the stalled port waited again";
    }
}

TEST_F(WindowsWrites, WritesThatAreTakenLeaveThePortWorking) {
    scriptedWrites = {{TRUE, -1, 0}, {TRUE, -1, 0}};
    const unsigned char frame[3] = {0x84, 0x01, 0x02};
    EXPECT_EQ(RS232_SendBuf(kShimmedIndex, frame, 3), 3);
    RS232_SendByte(kShimmedIndex, '1');
    RS232_drain(kShimmedIndex);
    EXPECT_EQ(writeCalls, 2);
    EXPECT_EQ(RS232_PortStalled(kShimmedIndex), 0);
}

}  // namespace
