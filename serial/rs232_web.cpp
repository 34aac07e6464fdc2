// Browser back end: the serial port the user picked on the page, over Web Serial. The page's
// script (web/serial.js) holds the port, its reader and its writer; this file makes the driver's
// calls on it through the instance's Module.serial. Calls that wait for the browser (open, close,
// the drain, the purge, an empty poll's turn) suspend the tool with Asyncify until their promise
// settles; the others return at once.
#include "rs232_web.h"

#include <emscripten.h>

#include "rs232.h"
#include "rs232_platform.h"

// What Module.serial.open answers.
enum WebOpen {
    WEB_OPEN_OK,
    WEB_OPEN_NO_PORT,
    WEB_OPEN_BUSY,
    WEB_OPEN_FAILED,
    WEB_OPEN_LINE,
    WEB_OPEN_GONE
};

EM_ASYNC_JS(int, rs232_web_open, (int baud, int data_bits, int parity, int stop_bits), {
    return await Module.serial.open(baud, data_bits, String.fromCharCode(parity), stop_bits);
});

EM_JS(int, rs232_web_take, (unsigned char* buf, int size),
      { return Module.serial.take(HEAPU8, buf, size); });

EM_ASYNC_JS(void, rs232_web_turn, (), { await Module.serial.turn(); });

EM_JS(int, rs232_web_failed, (), { return Module.serial.failed() ? 1 : 0; });

EM_JS(int, rs232_web_write, (const unsigned char* buf, int size),
      { return Module.serial.write(HEAPU8.slice(buf, buf + size)); });

EM_ASYNC_JS(int, rs232_web_drain, (int stall_ms, int stalled),
            { return await Module.serial.drain(stall_ms, stalled != 0) ? 1 : 0; });

EM_ASYNC_JS(void, rs232_web_flush_rx, (), { await Module.serial.flushReceived(); });

EM_JS(void, rs232_web_flush_tx, (), { Module.serial.forgetUnsent(); });

EM_ASYNC_JS(void, rs232_web_close, (int stall_ms), { await Module.serial.close(stall_ms); });

EM_ASYNC_JS(void, rs232_web_signal, (int dtr, int on),
            { await Module.serial.setSignal(dtr != 0, on != 0); });

EM_JS(int, rs232_web_cancel_requested, (), { return Module.cancelRequested() ? 1 : 0; });

EM_JS(void, rs232_web_cancel_taken, (), { Module.cancelTaken(); });

namespace {

// The handle of the one open port: the page holds the port itself.
constexpr rs232_handle webHandle = 1;

// The port the user picked is the only one: the scan's other indexes have no device, as a
// missing /dev/ttyUSB1 has none.
constexpr int pickedIndex = 0;

// What the user knows the port as, in the hint after the no-device message.
const char* const pickedName = "The chosen port";

void (*cancelHandler)(int) = nullptr;
bool cancelRun = false;

bool is_open(int comport_number) {
    return rs232_slot(comport_number) != RS232_NO_HANDLE;
}

// DTR when dtr, else RTS.
void set_signal(int comport_number, bool dtr, bool on) {
    if (is_open(comport_number)) {
        rs232_web_signal(dtr ? 1 : 0, on ? 1 : 0);
    }
}

}  // namespace

const char* rs232_platform_root() {
    return "";
}

const char* rs232_platform_device(int index) {
    return index == pickedIndex ? pickedName : "";
}

// The driver's one line for a port that does not open says what the browser said, in the words
// a user of the page acts on: there is no device path, no permission and no sudo to speak of.
rs232_handle rs232_platform_open(int index, const rs232_line* line, const char** failure) {
    int opened = WEB_OPEN_NO_PORT;
    if (index == pickedIndex) {
        opened = rs232_web_open(line->baud, line->dataBits, line->parity, line->stopBits);
    }
    switch (opened) {
        case WEB_OPEN_OK:
            return webHandle;
        case WEB_OPEN_LINE:
            *failure = "The browser opened the chosen port but could not set it up.\n";
            return RS232_NO_HANDLE;
        case WEB_OPEN_NO_PORT:
            rs232_note_open_error(index, RS232_OPEN_MISSING);
            *failure = "No port is chosen: press Connect and choose the TarsellBox's port.\n";
            break;
        case WEB_OPEN_GONE:
            rs232_note_open_error(index, RS232_OPEN_MISSING);
            *failure =
                "The reader was unplugged: plug it in again, then retry (press Connect if its "
                "port does not come back).\n";
            break;
        case WEB_OPEN_BUSY:
            rs232_note_open_error(index, RS232_OPEN_BUSY);
            *failure =
                "The chosen port is open in another tab or program: close it there and retry.\n";
            break;
        default:
            rs232_note_open_error(index, RS232_OPEN_OTHER);
            *failure = "The browser could not open the chosen port.\n";
            break;
    }
    return RS232_NO_HANDLE;
}

void rs232_platform_close(rs232_handle) {
    rs232_web_close(RS232_STALL_MS);
}

int RS232_PollComport(int comport_number, unsigned char* buf, int size) {
    if (!is_open(comport_number) || size <= 0) {
        return 0;
    }
    int n = rs232_web_take(buf, size);
    if (n == 0) {
        // Bytes reach the page only between its tasks: a poll that never let one run would wait
        // for ever. One message-channel round is the shortest turn (a timer's is 4 ms).
        rs232_web_turn();
        RS232_web_cancel_point();
        n = rs232_web_take(buf, size);
    }
    if (n == 0 && rs232_web_failed()) {
        rs232_mark_failed(comport_number);
    }
    return n;
}

int RS232_SendByte(int comport_number, unsigned char byte) {
    RS232_SendBuf(comport_number, &byte, 1);
    return 0;
}

// The page hands the bytes to the port's writer at once; the drain waits for the writer to take
// them, within the stall bound, and marks the port stalled when it does not.
int RS232_SendBuf(int comport_number, const unsigned char* buf, int size) {
    if (!is_open(comport_number)) {
        return -1;
    }
    return rs232_web_write(buf, size);
}

void RS232_drain(int comport_number) {
    if (!is_open(comport_number)) {
        return;
    }
    if (!rs232_web_drain(RS232_STALL_MS, RS232_PortStalled(comport_number))) {
        rs232_mark_stalled(comport_number);
    }
}

// Web Serial does not read the modem-status lines of a port that the tools never ask for: as on
// a port whose status cannot be read, 0.
int RS232_IsDCDEnabled(int) {
    return 0;
}

int RS232_IsCTSEnabled(int) {
    return 0;
}

int RS232_IsDSREnabled(int) {
    return 0;
}

void RS232_enableDTR(int comport_number) {
    set_signal(comport_number, true, true);
}

void RS232_disableDTR(int comport_number) {
    set_signal(comport_number, true, false);
}

void RS232_enableRTS(int comport_number) {
    set_signal(comport_number, false, true);
}

void RS232_disableRTS(int comport_number) {
    set_signal(comport_number, false, false);
}

// Web Serial has no purge: cancelling the reader drops what the browser holds and flushes the
// system's receive queue, and a new reader takes over.
void RS232_flushRX(int comport_number) {
    if (is_open(comport_number)) {
        rs232_web_flush_rx();
    }
}

// Nor a purge of the output: bytes the writer has not taken are no longer waited for, neither
// by the drain nor by the close.
void RS232_flushTX(int comport_number) {
    if (is_open(comport_number)) {
        rs232_web_flush_tx();
    }
}

void RS232_web_on_cancel(void (*handler)(int signal_number)) {
    cancelHandler = handler;
}

void RS232_web_cancel_point() {
    if (cancelRun || !cancelHandler || !rs232_web_cancel_requested()) {
        return;
    }
    cancelRun = true;
    rs232_web_cancel_taken();
    // SIGINT's number, as the POSIX tools' handler gets it.
    cancelHandler(2);
}
