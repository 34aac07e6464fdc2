// Command framing, queries and the board-dependent commands.
#include "link.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "protocol.h"
#include "rs232.h"

std::atomic<int32_t> cport_nr{7};
int32_t bdrate = LINK_BAUD_FIRST;
uint8_t cartridgeMode = 1;
std::atomic<uint8_t> tarsellPcbVersion{0};
uint8_t tarsellFirmwareVersion = 0;

namespace {

// Never destroyed: the Ctrl+C thread ends the process while holding it.
std::recursive_timed_mutex& write_lock() {
    static std::recursive_timed_mutex* lock = new std::recursive_timed_mutex;
    return *lock;
}

// The thread that seized the lock (the Ctrl+C thread). It writes from then on without locking,
// whether it got the lock or gave up waiting for it.
std::atomic<std::thread::id> seizer{};

}  // namespace

bool cart_mode_is_live(uint8_t reply) {
    return reply == 1 || reply == 2;
}

bool board_switches_power(uint8_t code) {
    return code >= BOARD_REV_E_FIRST && code <= BOARD_REV_E_LAST;
}

bool board_is_luma(uint8_t code) {
    return code == BOARD_LUMA;
}

bool board_has_high_speed(uint8_t code) {
    return board_switches_power(code) || code == BOARD_KOVA_REV_B;
}

const char* board_revision_label(uint8_t code) {
    if (board_switches_power(code)) {
        return "revE";
    }
    switch (code) {
        case BOARD_REV_A:
            return "revA";
        case BOARD_REV_BC:
            return "revB/revC";
        case BOARD_REV_D:
            return "revD";
        case BOARD_LUMA:
            return "LUMA";
        case BOARD_KOVA:
            return "Kova";
        case BOARD_KOVA_REV_B:
            return "Kova revB";
        default:
            return "unknown";
    }
}

void link_write_begin() {
    if (seizer.load() != std::this_thread::get_id()) {
        write_lock().lock();
    }
}

void link_write_end() {
    if (seizer.load() != std::this_thread::get_id()) {
        write_lock().unlock();
    }
}

bool link_seize(int timeout_ms) {
    bool taken = write_lock().try_lock_for(std::chrono::milliseconds(timeout_ms));
    seizer = std::this_thread::get_id();
    return taken;
}

int com_open_port(int index, int baud) {
    link_write_begin();
    int result = RS232_OpenComport(index, baud, LINK_MODE);
    link_write_end();
    return result;
}

void com_close_port(int index) {
    link_write_begin();
    // Closing a terminal waits for its output to leave (up to 30 s on Linux): bytes a stalled
    // device will never take are dropped first.
    if (RS232_PortStalled(index)) {
        RS232_flushTX(index);
    }
    RS232_CloseComport(index);
    link_write_end();
}

int link_send(const unsigned char* bytes, int count, LinkWrite how) {
    int port = cport_nr;
    link_write_begin();
    if (how == LINK_ONE_WRITE) {
        RS232_SendBuf(port, bytes, count);
    } else {
        // The rest of a command whose byte was not taken is not sent; on a port already
        // stalled every byte is still tried (the driver then waits for none).
        bool stalled_before = RS232_PortStalled(port) != 0;
        for (int i = 0; i < count; i++) {
            RS232_SendByte(port, bytes[i]);
            if (!stalled_before && RS232_PortStalled(port)) {
                break;
            }
        }
    }
    link_write_end();
    RS232_drain(port);
    return RS232_PortStalled(port) ? 1 : 0;
}

bool link_stalled() {
    return RS232_PortStalled(cport_nr) != 0;
}

void set_mode(uint8_t command) {
    // A command byte 0x00 is an empty text: nothing goes out.
    link_send(&command, command != 0 ? 1 : 0, LINK_BYTEWISE);
    delay_ms(1);
}

void set_number(uint32_t number, uint8_t command) {
    // The command, the hex digits and CMD_ARG_END; a command byte 0x00 ends the text at once, so
    // only the CMD_ARG_END goes out.
    unsigned char text[12];
    int length = std::snprintf(reinterpret_cast<char*>(text), sizeof text, "%c%x", command,
                               static_cast<unsigned>(number));
    if (command == 0) {
        length = 0;
    }
    text[length] = CMD_ARG_END;
    link_send(text, length + 1, LINK_BYTEWISE);
    delay_ms(1);
}

namespace {

// The query of request_value; answered tells a reply byte (0 included) from none.
uint8_t ask(uint8_t command, bool* answered) {
    *answered = false;
    set_mode(command);
    for (int i = 0; i < QUERY_POLLS && !link_stalled(); i++) {
        unsigned char reply = 0;
        if (RS232_PollComport(cport_nr, &reply, 1) > 0) {
            *answered = true;
            return reply;
        }
        // An unplugged reader answers nothing: waiting out the time-out of every query left in
        // the start-up would put off the tool's "disconnected" by a second and more.
        if (RS232_PortFailed(cport_nr)) {
            return 0;
        }
        delay_ms(QUERY_POLL_MS);
    }
    return 0;
}

}  // namespace

uint8_t request_value(uint8_t command) {
    bool answered = false;
    return ask(command, &answered);
}

uint8_t request_fresh_value(uint8_t command) {
    RS232_flushRX(cport_nr);
    return request_value(command);
}

uint8_t ask_board_revision() {
    bool answered = false;
    RS232_flushRX(cport_nr);
    uint8_t code = ask(CMD_BOARD_REVISION, &answered);
    // A reply, even 0, is the board's word; a stalled or failed port would not answer again.
    if (answered || link_stalled() || RS232_PortFailed(cport_nr)) {
        return code;
    }
    // Not purged first: what came since the first query was sent is that query's late reply,
    // the answer to the same question.
    code = ask(CMD_BOARD_REVISION, &answered);
    delay_ms(QUERY_POLL_MS);
    RS232_flushRX(cport_nr);
    return code;
}

void tarsell_cart_power_up() {
    if (!board_switches_power(tarsellPcbVersion)) {
        return;
    }
    if (request_fresh_value(CMD_POWER_STATE) != 0 || link_stalled()) {
        return;
    }
    set_mode(CMD_POWER_ON);
    if (link_stalled()) {
        return;
    }
    delay_ms(500);
    unsigned char dropped[CHUNK_SIZE];
    RS232_PollComport(cport_nr, dropped, sizeof dropped);
}

void tarsell_cart_power_down() {
    if (!board_switches_power(tarsellPcbVersion)) {
        return;
    }
    set_mode(CMD_POWER_OFF);
    if (link_stalled()) {
        return;
    }
    delay_ms(500);
}

void com_stop_device() {
    set_mode(CMD_STOP);
    RS232_flushRX(cport_nr);
    tarsell_cart_power_down();
}

void luma_wake_up() {
    if (!board_is_luma(tarsellPcbVersion)) {
        return;
    }
    set_mode(CMD_WAKE_UP);
    delay_ms(50);
}
