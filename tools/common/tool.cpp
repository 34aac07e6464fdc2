#include "tool.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "rs232.h"
#include "setup.h"

namespace {

std::atomic<bool> exiting{false};

[[noreturn]] void wait_for_the_end() {
    for (;;) {
        delay_ms(1000);
    }
}

}  // namespace

void sigint_platform_install();
void sigint_platform_lock_console();
void tool_local_time(std::tm* local);
FILE* tool_create_new(const char* name, int* error);

FILE* create_backup_file(char* name, std::size_t name_size, int* error) {
    char stamp[80];
    std::tm local{};
    tool_local_time(&local);
    std::strftime(stamp, sizeof stamp, "Wonderswan_%Y-%m-%d_%H-%M-%S", &local);
    for (int copy = 1; copy <= 999; copy++) {
        if (copy == 1) {
            std::snprintf(name, name_size, "%s.sav", stamp);
        } else {
            std::snprintf(name, name_size, "%s_%d.sav", stamp, copy);
        }
        *error = 0;
        FILE* file = tool_create_new(name, error);
        if (file || *error != EEXIST) {
            return file;
        }
    }
    return nullptr;
}

void sigintHandler(int signal_number) {
    (void)signal_number;
    // Claimed first, so that the main flow cannot end the process under the handler's stop and
    // power-off commands (its own exit then waits here for ever, until this one ends it).
    if (exiting.exchange(true)) {
        wait_for_the_end();
    }
    // Wait for the main flow to finish the bytes of its current command or frame, but not for
    // ever: a write stuck on a dead port must not keep Ctrl+C from ending the tool.
    link_seize(1000);
    // Nothing may be printed after Ctrl+C: the main flow's next print waits here until exit.
    sigint_platform_lock_console();
    set_mode(CMD_STOP);
    RS232_flushRX(cport_nr);
    tarsell_cart_power_down();
    std::exit(0);
}

void tool_exit(int status) {
    if (exiting.exchange(true)) {
        wait_for_the_end();
    }
    std::exit(status);
}

void tool_begin(const char* banner_line) {
    sigint_platform_install();
    // Whole lines reach a log or a pipe as soon as they are printed, as they do on a console.
    // The C library of Windows has no line buffering (_IOLBF means full buffering there).
#ifdef _WIN32
    std::setvbuf(stdout, nullptr, _IONBF, 0);
#else
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
#endif
    std::printf("%s\n", banner_line);
    size_t width = std::strlen(banner_line);
    for (size_t i = 0; i < width; i++) {
        std::putchar('#');
    }
    std::putchar('\n');
}

int tool_start_up() {
    read_config();
    if (!com_test_port()) {
        std::printf(
            "Device not connected and couldn't be auto detected. Please make sure the COM port "
            "isn't open elsewhere. If you are using Linux/Mac, make sure you use \"sudo\".\n");
        read_one_letter();
        return 1;
    }
    std::printf("Connected on COM port: %i at ", static_cast<int>(cport_nr + 1));
    set_mode(CMD_STOP);
    RS232_flushRX(cport_nr);
    cartridgeMode = request_value(CMD_CART_MODE);
    tarsellPcbVersion = request_value(CMD_BOARD_REVISION);
    luma_wake_up();
    uint8_t code = tarsellPcbVersion;
    if (board_has_high_speed(code)) {
        set_mode(CMD_HIGH_SPEED);
        com_close_port(cport_nr);
        delay_ms(200);
        if (com_open_port(cport_nr, LINK_BAUD_HIGH) != 0) {
            // The reader was unplugged during the pause (or refuses the speed): the port is not
            // open, so nothing that follows could reach it, and a transfer would wait for its
            // answers for ever.
            std::printf("\nThe device was disconnected.\n");
            read_one_letter();
            return 1;
        }
        std::printf("1.7M Baud\n");
    } else {
        std::printf("1M Baud\n");
    }
    const char* label = board_revision_label(code);
    tarsellFirmwareVersion = request_value(CMD_FIRMWARE_VERSION);
    std::printf("PCB version: %s, Firmware version: %i\n", label,
                static_cast<int>(tarsellFirmwareVersion));
    set_mode(CMD_PRE_POWER);
    tarsell_cart_power_up();
    RS232_flushRX(cport_nr);
    cartridgeMode = request_value(CMD_CART_MODE);
    set_mode(CMD_PRE_TRANSFER);
    delay_ms(200);
    return 0;
}

void fill_short_image(unsigned char* image, std::size_t length) {
    if (length == 0 || length >= SAVE_SIZE) {
        return;
    }
    bool power_of_two = (length & (length - 1)) == 0;
    for (std::size_t i = length; i < SAVE_SIZE; i++) {
        image[i] = power_of_two ? image[i % length] : ERASED_BYTE;
    }
}

void display_name(const char* path, char* out) {
    char copy[254];
    std::snprintf(copy, sizeof copy, "%s", path);
    const char* last = nullptr;
    size_t last_length = 0;
    for (const char* p = copy; *p;) {
        size_t piece = std::strcspn(p, "\\/");
        if (piece > 0) {
            last = p;
            last_length = piece;
        }
        p += piece;
        if (*p) {
            p++;
        }
    }
    if (!last) {
        last = copy;
        last_length = std::strlen(copy);
    }
    if (last_length > 99) {
        last_length = 99;
    }
    std::memcpy(out, last, last_length);
    out[last_length] = '\0';
}
