// Windows back end. Port state lives in file-level statics: one handle and one failure flag per
// index, atomics because the Ctrl+C handler runs on a thread of its own (the console starts it)
// and writes to the port the main flow uses.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "rs232.h"
#include "rs232_platform.h"

namespace {

std::atomic<HANDLE> Cport[RS232_PORTNR];
std::atomic<int> portFailed[RS232_PORTNR];
char mode_str[RS232_MODE_STR_SIZE];

// "\\.\COMn" and not "COMn": the bare name only reaches COM1 to COM9, the device namespace
// reaches every number.
struct DeviceTable {
    char names[RS232_PORTNR][16];
};

DeviceTable make_table() {
    DeviceTable table{};
    for (int i = 0; i < RS232_PORTNR; i++) {
        std::snprintf(table.names[i], sizeof table.names[i], "\\\\.\\COM%d", i + 1);
    }
    return table;
}

const DeviceTable& table() {
    static const DeviceTable comports = make_table();
    return comports;
}

struct SlotsInit {
    SlotsInit() {
        for (int i = 0; i < RS232_PORTNR; i++) {
            Cport[i] = INVALID_HANDLE_VALUE;
            portFailed[i] = 0;
        }
    }
} slotsInit;

// Only the open validates the index; the other operations are still called with whatever
// cport_nr holds (a config.ini naming port 0 leaves it at -1), so they treat an index outside the
// table as a slot that is not open rather than reading past the table.
HANDLE slot_handle(int comport_number) {
    if (comport_number < 0 || comport_number >= RS232_PORTNR) {
        return INVALID_HANDLE_VALUE;
    }
    return Cport[comport_number];
}

int open_failure(HANDLE handle, const char* message) {
    CloseHandle(handle);
    std::printf("%s", message);
    return 1;
}

}  // namespace

const char* rs232_platform_root() {
    return "\\\\.\\";
}

const char* rs232_platform_device(int index) {
    return table().names[index];
}

int RS232_OpenComport(int comport_number, int baudrate, const char* mode) {
    char message[80];
    if (RS232_BuildSettings(comport_number, baudrate, mode, mode_str, message, sizeof message)) {
        std::printf("%s", message);
        return 1;
    }
    Cport[comport_number] = INVALID_HANDLE_VALUE;
    // Share mode 0: the open fails while the port is held anywhere else, this process included.
    HANDLE handle = CreateFileA(table().names[comport_number], GENERIC_READ | GENERIC_WRITE, 0,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        std::printf("unable to open comport\n");
        return 1;
    }
    DCB settings;
    std::memset(&settings, 0, sizeof settings);
    settings.DCBlength = sizeof settings;
    if (!BuildCommDCBA(mode_str, &settings)) {
        return open_failure(handle, "unable to set comport dcb settings\n");
    }
    if (!SetCommState(handle, &settings)) {
        return open_failure(handle, "unable to set comport cfg settings\n");
    }
    // MAXDWORD with both read totals 0 is the one combination that makes ReadFile return at once
    // with what has arrived; the zero write totals make WriteFile wait until it has taken every
    // byte instead of timing out on a slow line.
    COMMTIMEOUTS timeouts;
    std::memset(&timeouts, 0, sizeof timeouts);
    timeouts.ReadIntervalTimeout = MAXDWORD;
    if (!SetCommTimeouts(handle, &timeouts)) {
        return open_failure(handle, "unable to set comport time-out settings\n");
    }
    portFailed[comport_number] = 0;
    Cport[comport_number] = handle;
    return 0;
}

int RS232_PollComport(int comport_number, unsigned char* buf, int size) {
    HANDLE handle = slot_handle(comport_number);
    if (handle == INVALID_HANDLE_VALUE || size <= 0) {
        return 0;
    }
    DWORD got = 0;
    if (!ReadFile(handle, buf, static_cast<DWORD>(size), &got, nullptr)) {
        // The Ctrl+C thread's purge (PURGE_RXABORT) cancels a read that is under way; the port
        // is still there. Any other error is the USB serial driver telling that the reader went
        // away (ERROR_ACCESS_DENIED, ERROR_BAD_COMMAND, ERROR_GEN_FAILURE after an unplug).
        if (GetLastError() != ERROR_OPERATION_ABORTED) {
            portFailed[comport_number] = 1;
        }
        return 0;
    }
    return static_cast<int>(got);
}

int RS232_SendByte(int comport_number, unsigned char byte) {
    HANDLE handle = slot_handle(comport_number);
    if (handle != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(handle, &byte, 1, &written, nullptr);
    }
    return 0;
}

int RS232_SendBuf(int comport_number, const unsigned char* buf, int size) {
    HANDLE handle = slot_handle(comport_number);
    if (handle == INVALID_HANDLE_VALUE) {
        return -1;
    }
    if (size <= 0) {
        return 0;
    }
    DWORD written = 0;
    if (!WriteFile(handle, buf, static_cast<DWORD>(size), &written, nullptr)) {
        return -1;
    }
    return static_cast<int>(written);
}

void RS232_CloseComport(int comport_number) {
    if (slot_handle(comport_number) == INVALID_HANDLE_VALUE) {
        return;
    }
    HANDLE handle = Cport[comport_number].exchange(INVALID_HANDLE_VALUE);
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
    }
}

namespace {

int modem_status(int comport_number, DWORD bit) {
    HANDLE handle = slot_handle(comport_number);
    DWORD status = 0;
    if (handle == INVALID_HANDLE_VALUE || !GetCommModemStatus(handle, &status)) {
        return 0;
    }
    return (status & bit) ? 1 : 0;
}

void escape(int comport_number, DWORD function) {
    HANDLE handle = slot_handle(comport_number);
    if (handle != INVALID_HANDLE_VALUE) {
        EscapeCommFunction(handle, function);
    }
}

void purge(int comport_number, DWORD flags) {
    HANDLE handle = slot_handle(comport_number);
    if (handle != INVALID_HANDLE_VALUE) {
        PurgeComm(handle, flags);
    }
}

}  // namespace

int RS232_IsDCDEnabled(int comport_number) {
    return modem_status(comport_number, MS_RLSD_ON);
}

int RS232_IsCTSEnabled(int comport_number) {
    return modem_status(comport_number, MS_CTS_ON);
}

int RS232_IsDSREnabled(int comport_number) {
    return modem_status(comport_number, MS_DSR_ON);
}

void RS232_enableDTR(int comport_number) {
    escape(comport_number, SETDTR);
}

void RS232_disableDTR(int comport_number) {
    escape(comport_number, CLRDTR);
}

void RS232_enableRTS(int comport_number) {
    escape(comport_number, SETRTS);
}

void RS232_disableRTS(int comport_number) {
    escape(comport_number, CLRRTS);
}

void RS232_flushRX(int comport_number) {
    purge(comport_number, PURGE_RXCLEAR | PURGE_RXABORT);
}

void RS232_flushTX(int comport_number) {
    purge(comport_number, PURGE_TXCLEAR | PURGE_TXABORT);
}

void RS232_drain(int comport_number) {
    HANDLE handle = slot_handle(comport_number);
    if (handle != INVALID_HANDLE_VALUE) {
        FlushFileBuffers(handle);
    }
}

int RS232_PortFailed(int comport_number) {
    if (comport_number < 0 || comport_number >= RS232_PORTNR) {
        return 0;
    }
    return portFailed[comport_number];
}
