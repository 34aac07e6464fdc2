// Windows back end: the device table and the Windows serial calls. The slot table holds the
// handles (rs232_common.cpp); the Ctrl+C handler uses them from a thread of its own, which the
// console starts.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "rs232.h"
#include "rs232_platform.h"

namespace {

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

// RS232_NO_HANDLE is INVALID_HANDLE_VALUE as an integer.
HANDLE slot_handle(int comport_number) {
    return reinterpret_cast<HANDLE>(rs232_slot(comport_number));
}

// What a failed CreateFileA of a port tells the user. A COM port refuses a second opening with
// access denied (or, through some drivers, a sharing violation): another program holds it.
int open_failure_of(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return RS232_OPEN_MISSING;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return RS232_OPEN_BUSY;
        default:
            return RS232_OPEN_OTHER;
    }
}

rs232_handle open_failure(HANDLE handle, const char* message, const char** failure) {
    CloseHandle(handle);
    *failure = message;
    return RS232_NO_HANDLE;
}

}  // namespace

const char* rs232_platform_root() {
    return "\\\\.\\";
}

const char* rs232_platform_device(int index) {
    return table().names[index];
}

rs232_handle rs232_platform_open(int index, const rs232_line* line, const char** failure) {
    // Share mode 0: the open fails while the port is held anywhere else, this process included.
    HANDLE handle = CreateFileA(table().names[index], GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        rs232_note_open_error(index, open_failure_of(GetLastError()));
        *failure = "unable to open comport\n";
        return RS232_NO_HANDLE;
    }
    DCB control;
    std::memset(&control, 0, sizeof control);
    control.DCBlength = sizeof control;
    // The settings text as BuildCommDCB reads it: it fills the rest of the block as the system's
    // mode command would.
    if (!BuildCommDCBA(line->text, &control)) {
        return open_failure(handle, "unable to set comport dcb settings\n", failure);
    }
    if (!SetCommState(handle, &control)) {
        return open_failure(handle, "unable to set comport cfg settings\n", failure);
    }
    // MAXDWORD with both read totals 0 is the one combination that makes ReadFile return at once
    // with what has arrived. The write constant bounds each WriteFile: a reader that stops taking
    // bytes ends the write after RS232_STALL_MS with fewer bytes written.
    COMMTIMEOUTS timeouts;
    std::memset(&timeouts, 0, sizeof timeouts);
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.WriteTotalTimeoutConstant = RS232_STALL_MS;
    if (!SetCommTimeouts(handle, &timeouts)) {
        return open_failure(handle, "unable to set comport time-out settings\n", failure);
    }
    return reinterpret_cast<rs232_handle>(handle);
}

void rs232_platform_close(rs232_handle handle) {
    CloseHandle(reinterpret_cast<HANDLE>(handle));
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
            rs232_mark_failed(comport_number);
        }
        return 0;
    }
    return static_cast<int>(got);
}

namespace {

// Bytes the driver still holds for the line; 0 when it cannot tell.
DWORD output_queued(HANDLE handle) {
    DWORD errors = 0;
    COMSTAT status;
    std::memset(&status, 0, sizeof status);
    return ClearCommError(handle, &errors, &status) ? status.cbOutQue : 0;
}

// One WriteFile, bounded by the write time-out (RS232_STALL_MS). A synchronous write returns
// only once every byte is taken or the time-out has passed, so a call that returns short or fails
// marks the port stalled: a time-out returns TRUE with the count sent (some USB serial drivers
// fail it instead, with ERROR_TIMEOUT or ERROR_SEM_TIMEOUT), and any other failure is no better a
// sign of a reader that will take the next byte. The bytes not sent are not queued afterwards, so
// the output count cannot tell a stalled port; on a port marked stalled nothing is tried, or every
// later write (the Ctrl+C thread's stop byte and power-off among them) would wait the whole bound
// again. Returns the count taken; -1 when a failure other than a time-out took nothing.
int bounded_write(int comport_number, HANDLE handle, const unsigned char* buf, int size) {
    if (RS232_PortStalled(comport_number)) {
        return 0;
    }
    DWORD written = 0;
    BOOL ok = WriteFile(handle, buf, static_cast<DWORD>(size), &written, nullptr);
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    if (ok && written >= static_cast<DWORD>(size)) {
        return size;
    }
    rs232_mark_stalled(comport_number);
    if (written == 0 && !ok && error != ERROR_TIMEOUT && error != ERROR_SEM_TIMEOUT) {
        return -1;
    }
    return static_cast<int>(written);
}

}  // namespace

int RS232_SendByte(int comport_number, unsigned char byte) {
    HANDLE handle = slot_handle(comport_number);
    if (handle != INVALID_HANDLE_VALUE) {
        bounded_write(comport_number, handle, &byte, 1);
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
    return bounded_write(comport_number, handle, buf, size);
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
    if (handle == INVALID_HANDLE_VALUE) {
        return;
    }
    // FlushFileBuffers has no time-out: a reader that stops taking bytes would keep it waiting for
    // ever. The output queue is watched instead, and the wait given up once it has not gone down
    // for RS232_STALL_MS.
    DWORD queued = output_queued(handle);
    ULONGLONG progress = GetTickCount64();
    while (queued > 0) {
        if (RS232_PortStalled(comport_number) || GetTickCount64() - progress >= RS232_STALL_MS) {
            rs232_mark_stalled(comport_number);
            return;
        }
        SwitchToThread();
        DWORD before = queued;
        queued = output_queued(handle);
        if (queued < before) {
            progress = GetTickCount64();
        }
    }
}
