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
bool tool_name_taken(const char* name);
int tool_sync_file(FILE* file);
int tool_rename_new(const char* from, const char* to);
void tool_sync_folder();

FILE* create_backup_file(char* name, std::size_t name_size, char* incomplete,
                         std::size_t incomplete_size, int* error) {
    char stamp[80];
    std::tm local{};
    tool_local_time(&local);
    std::strftime(stamp, sizeof stamp, "Wonderswan_%Y-%m-%d_%H-%M-%S", &local);
    *error = EEXIST;
    for (int copy = 1; copy <= 999; copy++) {
        char suffix[8] = "";
        if (copy > 1) {
            std::snprintf(suffix, sizeof suffix, "_%d", copy);
        }
        std::snprintf(name, name_size, "%s%s.sav", stamp, suffix);
        std::snprintf(incomplete, incomplete_size, "%s%s_incomplete.sav", stamp, suffix);
        if (tool_name_taken(name)) {
            continue;
        }
        *error = 0;
        FILE* file = tool_create_new(incomplete, error);
        if (file) {
            std::setvbuf(file, nullptr, _IONBF, 0);
            return file;
        }
        if (*error != EEXIST) {
            return nullptr;
        }
    }
    return nullptr;
}

int finish_backup_file(FILE* file, const char* incomplete, const char* name, int* error) {
    *error = 0;
    errno = 0;
    if (std::fflush(file) != 0 || std::ferror(file)) {
        *error = errno ? errno : EIO;
        std::fclose(file);
        return FINISH_WRITE_ERROR;
    }
    *error = tool_sync_file(file);
    if (*error != 0) {
        std::fclose(file);
        return FINISH_WRITE_ERROR;
    }
    if (std::fclose(file) != 0) {
        *error = errno ? errno : EIO;
        return FINISH_WRITE_ERROR;
    }
    *error = tool_rename_new(incomplete, name);
    if (*error == EEXIST) {
        return FINISH_NAME_TAKEN;
    }
    if (*error != 0) {
        return FINISH_RENAME_ERROR;
    }
    // The file's data is on the disk already, so losing the new name to a power cut leaves the
    // complete backup under its incomplete name: a sync that fails costs nothing else.
    tool_sync_folder();
    return FINISH_OK;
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
    set_mode('0');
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
    set_mode('0');
    RS232_flushRX(cport_nr);
    cartridgeMode = request_value('C');
    tarsellPcbVersion = request_value('h');
    luma_wake_up();
    uint8_t code = tarsellPcbVersion;
    if (board_has_high_speed(code)) {
        set_mode('>');
        com_close_port();
        delay_ms(200);
        if (com_open_port(cport_nr, 1700000) != 0) {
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
    tarsellFirmwareVersion = request_value('V');
    std::printf("PCB version: %s, Firmware version: %i\n", label,
                static_cast<int>(tarsellFirmwareVersion));
    set_mode('3');
    tarsell_cart_power_up();
    RS232_flushRX(cport_nr);
    cartridgeMode = request_value('C');
    set_mode(0x80);
    delay_ms(200);
    return 0;
}

void fill_short_image(unsigned char* image, std::size_t length) {
    if (length == 0 || length >= SAVE_SIZE) {
        return;
    }
    bool power_of_two = (length & (length - 1)) == 0;
    for (std::size_t i = length; i < SAVE_SIZE; i++) {
        image[i] = power_of_two ? image[i % length] : 0xFF;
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
