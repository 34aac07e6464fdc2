// What every OS back end shares: the slot table, the open's checks, messages and settings text,
// closing, the failure flags and the name lookup, so that texts, results and the order of checks
// are the same everywhere. The back ends make the OS calls.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "rs232.h"
#include "rs232_platform.h"

namespace {

// Atomics because the Ctrl+C thread writes to the port that the main flow uses.
std::atomic<rs232_handle> Cport[RS232_PORTNR];
// Both failure flags outlast a close and a failed open. Only the next successful open clears them,
// so a caller can still ask about a port after closing it.
std::atomic<int> portFailed[RS232_PORTNR];
std::atomic<int> portStalled[RS232_PORTNR];
std::atomic<int> openError[RS232_PORTNR];

// Static storage starts as zero, and 0 is not RS232_NO_HANDLE (-1): without this constructor every
// slot would look open, with descriptor 0 on POSIX.
struct SlotsInit {
    SlotsInit() {
        for (int i = 0; i < RS232_PORTNR; i++) {
            Cport[i] = RS232_NO_HANDLE;
            portFailed[i] = 0;
            portStalled[i] = 0;
            openError[i] = RS232_OPEN_NONE;
        }
    }
} slotsInit;

bool in_table(int index) {
    return index >= 0 && index < RS232_PORTNR;
}

// Rates must match an entry exactly. 14400, for instance, is refused, not rounded to a neighbour.
const int rateTable[] = {110,   300,   600,    1200,   2400,   4800,   9600,    19200,
                         38400, 57600, 115200, 128000, 256000, 500000, 1000000, 1700000};

int fail(char* message, std::size_t message_size, const char* text) {
    std::snprintf(message, message_size, "%s", text);
    return 1;
}

// RS232_BuildSettings's checks and messages, with the line parsed into *line.
int parse_line(int comport_number, int baudrate, const char* mode, rs232_line* line, char* message,
               std::size_t message_size) {
    // The order of the checks decides which message wins when several arguments are bad: index,
    // rate, mode length, data bits, parity, stop bits. *line is written only after all of them
    // pass.
    if (!in_table(comport_number)) {
        return fail(message, message_size, "illegal comport number\n");
    }
    bool known = false;
    for (int rate : rateTable) {
        known = known || rate == baudrate;
    }
    if (!known) {
        return fail(message, message_size, "invalid baudrate\n");
    }
    // The exact length is checked first because the code below reads mode[0] to mode[2] without
    // further tests.
    if (mode == nullptr || std::strlen(mode) != 3) {
        std::snprintf(message, message_size, "invalid mode \"%s\"\n", mode ? mode : "");
        return 1;
    }
    char data = mode[0];
    if (data < '5' || data > '8') {
        std::snprintf(message, message_size, "invalid number of data-bits '%c'\n", data);
        return 1;
    }
    char parity = 0;
    switch (mode[1]) {
        case 'E':
        case 'e':
            parity = 'e';
            break;
        case 'N':
        case 'n':
            parity = 'n';
            break;
        case 'O':
        case 'o':
            parity = 'o';
            break;
        default:
            std::snprintf(message, message_size, "invalid parity '%c'\n", mode[1]);
            return 1;
    }
    if (mode[2] != '1' && mode[2] != '2') {
        std::snprintf(message, message_size, "invalid number of stop bits '%c'\n", mode[2]);
        return 1;
    }
    // "8E1" at 115200 gives dataBits 8 ('8' - '0'), parity 'e', stopBits 1 and the text
    // "baud=115200 data=8 parity=e stop=1 dtr=on rts=on". "8e1" gives the same, as the switch
    // folds case.
    line->baud = baudrate;
    line->dataBits = data - '0';
    line->parity = parity;
    line->stopBits = mode[2] - '0';
    std::snprintf(line->text, sizeof line->text, "baud=%d data=%c parity=%c stop=%c dtr=on rts=on",
                  baudrate, data, parity, mode[2]);
    return 0;
}

}  // namespace

int RS232_BuildSettings(int comport_number, int baudrate, const char* mode, char* settings,
                        char* message, std::size_t message_size) {
    rs232_line line;
    if (parse_line(comport_number, baudrate, mode, &line, message, message_size)) {
        return 1;
    }
    // Copies the whole array, not just the string, so settings must have room for
    // RS232_MODE_STR_SIZE bytes. It is left untouched when the parse fails.
    std::memcpy(settings, line.text, sizeof line.text);
    return 0;
}

const char* RS232_DeviceName(int comport_number) {
    if (!in_table(comport_number)) {
        return nullptr;
    }
    return rs232_platform_device(comport_number);
}

int RS232_GetPortnr(const char* devname) {
    if (devname == nullptr) {
        return -1;
    }
    char name[64];
    // The user gives the name without the root: on Linux "ttyACM3" becomes "/dev/ttyACM3" and
    // matches index 13, while a full path would get the root twice and match nothing.
    std::snprintf(name, sizeof name, "%s%.16s", rs232_platform_root(), devname);
    for (int i = 0; i < RS232_PORTNR; i++) {
        if (std::strcmp(name, rs232_platform_device(i)) == 0) {
            return i;
        }
    }
    return -1;
}

void RS232_cputs(int comport_number, const char* text) {
    // text must not be null, and its terminating zero is not sent. RS232_SendByte returns 0 even
    // when the write fails, so trouble shows only in the port's flags.
    while (*text) {
        RS232_SendByte(comport_number, static_cast<unsigned char>(*text++));
    }
}

void RS232_flushRXTX(int comport_number) {
    RS232_flushRX(comport_number);
    RS232_flushTX(comport_number);
}

rs232_handle rs232_slot(int index) {
    return in_table(index) ? Cport[index].load() : RS232_NO_HANDLE;
}

void rs232_note_open_error(int index, int failure) {
    if (in_table(index)) {
        openError[index] = failure;
    }
}

int RS232_OpenError(int comport_number) {
    return in_table(comport_number) ? openError[comport_number].load() : RS232_OPEN_NONE;
}

void rs232_mark_failed(int index) {
    if (in_table(index)) {
        portFailed[index] = 1;
    }
}

void rs232_mark_stalled(int index) {
    if (in_table(index)) {
        portStalled[index] = 1;
    }
}

int RS232_OpenComport(int comport_number, int baudrate, const char* mode) {
    // Sized from the mode text: the mode message shows the whole text, however long.
    std::vector<char> message((mode ? std::strlen(mode) : 0) + RS232_MESSAGE_ROOM);
    rs232_line line;
    // Refused arguments return here, before the slot or the open error is touched. This check also
    // makes the index valid for the direct array accesses below.
    if (parse_line(comport_number, baudrate, mode, &line, message.data(), message.size())) {
        std::printf("%s", message.data());
        return 1;
    }
    Cport[comport_number] = RS232_NO_HANDLE;
    // A back end that fails without naming a reason still leaves one.
    openError[comport_number] = RS232_OPEN_OTHER;
    const char* failure = "";
    // The POSIX back end, for one, notes no reason when the line settings are refused, so the
    // RS232_OPEN_OTHER set above stands.
    rs232_handle handle = rs232_platform_open(comport_number, &line, &failure);
    if (handle == RS232_NO_HANDLE) {
        std::printf("%s", failure);
        return 1;
    }
    // Flags are reset before the handle is published. The other way round, a mark made by another
    // thread on the new handle could be wiped, or its write could meet a stale stall mark.
    portFailed[comport_number] = 0;
    portStalled[comport_number] = 0;
    openError[comport_number] = RS232_OPEN_NONE;
    Cport[comport_number] = handle;
    return 0;
}

void RS232_CloseComport(int comport_number) {
    if (rs232_slot(comport_number) == RS232_NO_HANDLE) {
        return;
    }
    // The exchange empties the slot before the OS close and hands the handle to one caller only,
    // so two threads closing together cannot close it twice. The lookup above has already turned
    // away indexes outside the table.
    rs232_handle handle = Cport[comport_number].exchange(RS232_NO_HANDLE);
    if (handle != RS232_NO_HANDLE) {
        rs232_platform_close(handle);
    }
}

int RS232_PortFailed(int comport_number) {
    return in_table(comport_number) ? portFailed[comport_number].load() : 0;
}

int RS232_PortStalled(int comport_number) {
    return in_table(comport_number) ? portStalled[comport_number].load() : 0;
}
