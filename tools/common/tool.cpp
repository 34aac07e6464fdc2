// The start-up sequence, the Ctrl+C handler and the exit path that every tool shares.
#include "tool.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config.h"
#include "console.h"
#include "image_check.h"
#include "link.h"
#include "port_hint.h"
#include "protocol.h"
#include "rs232.h"
#include "tool_platform.h"
#include "transfer.h"

namespace {

std::atomic<bool> exiting{false};

// How long the end of the run after a signal waits for a backup's naming under way.
const int NAMING_WAIT_MS = 3000;

// After the no-device message: one line for the first port refused for lack of permission and
// one for the first held by another program, so that the user learns which of the driver's
// "unable to open comport" lines matter and what to do.
void explain_open_failures() {
    int first[] = {-1, -1};
    const int failures[] = {RS232_OPEN_PERMISSION, RS232_OPEN_BUSY};
    for (int index = 0; index < RS232_PORTNR; index++) {
        for (int which = 0; which < 2; which++) {
            if (first[which] < 0 && RS232_OpenError(index) == failures[which]) {
                first[which] = index;
            }
        }
    }
    for (int which = 0; which < 2; which++) {
        if (first[which] < 0) {
            continue;
        }
        const char* device = RS232_DeviceName(first[which]);
        char group[256];
        tool_platform_device_group(device, group, sizeof group);
        char line[512];
        if (port_hint(failures[which], device, group, line, sizeof line)) {
            std::printf("%s", line);
        }
    }
}

// The answer to --help or --version is the whole of such a run: exit 0 only once it has reached
// standard output. A full disk or a closed descriptor shows at the flush (standard output is
// buffered when it is not a terminal), and exit()'s own flush would report nothing.
[[noreturn]] void exit_once_written(const char* program, int failure_status) {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        int error = errno != 0 ? errno : EIO;
        std::fprintf(stderr, "%s: write error: %s\n", program, std::strerror(error));
        std::exit(failure_status);
    }
    std::exit(0);
}

[[noreturn]] void wait_for_the_end() {
    for (;;) {
        delay_ms(1000);
    }
}

// The reader took no byte of a command for RS232_STALL_MS: nothing that follows would reach it.
int stopped_responding() {
    tool_outcome("stoppedResponding");
    std::printf("\nThe device stopped responding.\n");
    return 1;
}

// The port is closed by the process's end, and closing a terminal waits for its output to leave:
// up to 30 s on Linux (the tty's closing_wait) with bytes a stalled USB reader will never take.
void drop_unsent_output() {
    if (link_stalled()) {
        RS232_flushTX(cport_nr);
    }
}

}  // namespace

void sigintHandler(int signal_number) {
    // Claimed first, so that the main flow cannot end the process under the handler's stop and
    // power-off commands (its own exit then waits here for ever, until this one ends it).
    if (exiting.exchange(true)) {
        wait_for_the_end();
    }
    // Wait for the main flow to finish the bytes of its current command or frame, but not for
    // ever: a write stuck on a dead port must not keep Ctrl+C from ending the tool.
    link_seize(1000);
    // Nothing may be printed after Ctrl+C: the main flow's next print waits here until exit. Only
    // tried: the main flow may hold the lock in a write that never ends (standard output a pipe
    // that nobody reads), and the device must be stopped and powered off all the same.
    bool console = tool_platform_lock_console();
    tool_stop_device();
    // A backup being named is waited for, so that the run does not end between the calls that give
    // the good name and take the incomplete one off; the device first, as the naming touches
    // only the file system, and not for ever, as a hung network or FUSE folder never ends it.
    char names[3 * sizeof NamingLeft::name + 16];
    if (!tool_platform_hold_naming(NAMING_WAIT_MS, names, sizeof names) && console) {
        std::printf("\nStopped while the backup was being renamed: it may be left under %s.\n",
                    names);
    }
    // As a shell reports a process that a signal ended: a script can tell a hang-up or a kill
    // from a completed run.
    int status = signal_number == SIGINT ? 0 : 128 + signal_number;
    if (console) {
        std::exit(status);
    }
    // exit() would flush standard output, and wait for the lock or the pipe as the flow does.
    std::_Exit(status);
}

void tool_stop_device() {
    com_stop_device();
    drop_unsent_output();
}

void tool_exit(int status) {
    if (exiting.exchange(true)) {
        wait_for_the_end();
    }
    drop_unsent_output();
    std::exit(status);
}

char** tool_arguments(int argc, char** argv, int* count) {
    return tool_platform_arguments(argc, argv, count);
}

void tool_answer_option(int argc, char** argv, const char* program, const char* usage,
                        int failure_status) {
    if (argc != 2 || !tool_platform_has_options()) {
        return;
    }
    const char* option = argv[1];
    if (std::strcmp(option, "--version") == 0) {
        std::printf("%s %s\n", program, WS_TOOLS_VERSION);
        exit_once_written(program, failure_status);
    }
    if (std::strcmp(option, "--help") != 0 && std::strcmp(option, "-h") != 0) {
        return;
    }
    std::printf("Usage: %s", usage);
    std::printf(
        "\n"
        "Options, recognised only as the sole argument:\n"
        "  --help, -h   print this usage and exit\n"
        "  --version    print the name and version and exit\n"
        "\n"
        "The device is looked for on the port saved in config.ini in the working folder, then\n"
        "on ports 1 to 30; a scan that finds it saves its port there.\n");
    if (tool_platform_has_man_pages()) {
        std::printf("See %s(1).\n", program);
    }
    exit_once_written(program, failure_status);
}

namespace {

// The text of a printf format and its arguments, whatever its length ("" when it cannot be made).
std::vector<char> formatted(const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, format, args);
    std::vector<char> text(length >= 0 ? static_cast<size_t>(length) + 1 : 1, '\0');
    if (length >= 0) {
        std::vsnprintf(text.data(), text.size(), format, again);
    }
    va_end(again);
    return text;
}

}  // namespace

void tool_print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vector<char> text = formatted(format, args);
    va_end(args);
    tool_platform_write_text(text.data());
}

void tool_question(const char* kind, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vector<char> values = formatted(format, args);
    va_end(args);
    tool_platform_tell("question", kind, values.data());
}

void tool_transfer_begins(const char* step, const char* file) {
    std::string values = file ? std::string("name=") + file : std::string();
    tool_platform_tell("transfer", step, values.c_str());
}

void tool_transfer_ends() {
    tool_platform_tell("transferEnd", "", "");
}

void tool_outcome(const char* kind) {
    tool_platform_tell("outcome", kind, "");
}

void tool_outcome_values(const char* kind, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vector<char> values = formatted(format, args);
    va_end(args);
    tool_platform_tell("outcome", kind, values.data());
}

void tool_begin(const char* banner_line) {
    tool_platform_keep_standard_streams();
    tool_platform_catch_interrupt(sigintHandler);
    tool_platform_buffer_lines();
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
        tool_outcome("noDevice");
        const char* said = tool_platform_no_device_text();
        if (said) {
            std::printf("%s", said);
            return 1;
        }
        std::printf(
            "Device not connected and couldn't be auto detected. Please make sure the COM port "
            "isn't open elsewhere. If you are using Linux/Mac, make sure you use \"sudo\".\n");
        explain_open_failures();
        return 1;
    }
    std::printf("Connected on COM port: %i at ", static_cast<int>(cport_nr + 1));
    set_mode(CMD_STOP);
    cartridgeMode = request_fresh_value(CMD_CART_MODE);
    tarsellPcbVersion = ask_board_revision();
    if (link_stalled()) {
        return stopped_responding();
    }
    if (RS232_PortFailed(cport_nr)) {
        tool_outcome("disconnected");
        std::printf("\nThe device was disconnected.\n");
        return 1;
    }
    // A board that never gave its revision cannot be told to power its slot: a transfer would
    // read an unpowered slot's 0xFF and write into nothing, and a "backup" of that blank read
    // restored later would erase the real save.
    if (tarsellPcbVersion == 0) {
        tool_outcome("noRevision");
        std::printf(
            "\nThe device did not report its board revision. Unplug the reader, plug it in "
            "again and retry.\n");
        return 1;
    }
    luma_wake_up();
    uint8_t code = tarsellPcbVersion;
    // Checked before the speed switch: reopening the port would forget the stall.
    if (link_stalled()) {
        return stopped_responding();
    }
    if (board_has_high_speed(code)) {
        set_mode(CMD_HIGH_SPEED);
        if (link_stalled()) {
            return stopped_responding();
        }
        com_close_port(cport_nr);
        delay_ms(200);
        if (com_open_port(cport_nr, LINK_BAUD_HIGH) != 0) {
            // The reader was unplugged during the pause (or refuses the speed): the port is not
            // open, so nothing that follows could reach it, and a transfer would wait for its
            // answers for ever.
            tool_outcome("disconnected");
            std::printf("\nThe device was disconnected.\n");
            return 1;
        }
        std::printf("1.7M Baud\n");
    } else {
        std::printf("1M Baud\n");
    }
    const char* label = board_revision_label(code);
    tarsellFirmwareVersion = request_fresh_value(CMD_FIRMWARE_VERSION);
    if (link_stalled()) {
        return stopped_responding();
    }
    std::printf("PCB version: %s, Firmware version: %i\n", label,
                static_cast<int>(tarsellFirmwareVersion));
    set_mode(CMD_PRE_POWER);
    tarsell_cart_power_up();
    if (link_stalled()) {
        return stopped_responding();
    }
    cartridgeMode = request_fresh_value(CMD_CART_MODE);
    com_prepare_next_transfer();
    if (link_stalled()) {
        return stopped_responding();
    }
    return 0;
}

void tool_finish(int status) {
    // A slow transfer does not look wrong to the user, who would otherwise never learn that the
    // adapter's latency timer can be lowered. Worded as a possibility: a device that paused (or a
    // loaded machine) makes a transfer just as slow, through no adapter.
    if (save_transfer_was_slow()) {
        tool_outcome_values("slow", "seconds=%.1f", save_transfer_seconds());
        std::printf(
            "\nThe transfers took %.1f s, several times longer than this device needs. If the "
            "reader is connected through a USB serial adapter, a latency timer above 1 ms would "
            "explain it: see \"Slow transfers\" in the README.\n",
            save_transfer_seconds());
    }
    read_one_letter();
    tool_exit(status);
}

void print_read_failure(SaveReadResult result) {
    switch (result) {
        case SAVE_READ_EXTRA_BYTES:
            tool_outcome("extraBytes");
            std::printf("\n\nThe device sent more data than the save memory holds.\n");
            break;
        case SAVE_READ_STALLED:
            tool_outcome("stoppedResponding");
            std::printf("\n\nThe device stopped responding.\n");
            break;
        case SAVE_READ_DISCONNECTED:
            tool_outcome("disconnected");
            std::printf("\n\nThe device was disconnected.\n");
            break;
        default:
            break;
    }
}

void print_write_failure(SaveWriteResult result, uint32_t written) {
    switch (result) {
        case SAVE_WRITE_STALLED:
            tool_outcome_values("writeStalled", "written=%u", static_cast<unsigned>(written));
            std::printf(
                "\n\nThe device stopped responding.\n"
                "The save on the cartridge is incomplete: %u of %u bytes were written.\n",
                static_cast<unsigned>(written), static_cast<unsigned>(SAVE_SIZE));
            break;
        case SAVE_WRITE_NOT_STARTED:
            tool_outcome("disconnected");
            std::printf("\n\nThe device was disconnected.\n");
            tool_outcome("nothingWritten");
            std::printf("Nothing was written to the cartridge.\n");
            break;
        case SAVE_WRITE_DISCONNECTED:
            tool_outcome_values("writeDisconnected", "written=%u", static_cast<unsigned>(written));
            std::printf(
                "\n\nThe device was disconnected after %u of %u bytes.\n"
                "The save on the cartridge is incomplete.\n",
                static_cast<unsigned>(written), static_cast<unsigned>(SAVE_SIZE));
            break;
        default:
            break;
    }
}

void print_mismatch(const unsigned char* read, const char* read_role, const unsigned char* other,
                    const char* other_role) {
    ImageDiff diff;
    compare_images(read, other, SAVE_SIZE, SAVE_BASE, &diff);
    char ranges[DIFF_RANGES_KEPT * 18 + 8] = "";
    for (uint32_t i = 0; i < diff.range_count; i++) {
        std::size_t used = std::strlen(ranges);
        std::snprintf(ranges + used, sizeof ranges - used, "%s0x%05X-0x%05X", i > 0 ? ", " : "",
                      static_cast<unsigned>(diff.ranges[i][0]),
                      static_cast<unsigned>(diff.ranges[i][1]));
    }
    if (diff.more) {
        std::size_t used = std::strlen(ranges);
        std::snprintf(ranges + used, sizeof ranges - used, ", ...");
    }
    tool_outcome_values("mismatch", "differing=%u" TELL_FIELD "first=0x%05X" TELL_FIELD "ranges=%s",
                        static_cast<unsigned>(diff.differing), static_cast<unsigned>(diff.first),
                        ranges);
    std::printf("\n\nMismatch: %u of %u bytes differ, the first at address 0x%05X.\n",
                static_cast<unsigned>(diff.differing), static_cast<unsigned>(SAVE_SIZE),
                static_cast<unsigned>(diff.first));
    for (uint32_t i = 0; i < diff.range_count; i++) {
        std::printf("  0x%05X-0x%05X\n", static_cast<unsigned>(diff.ranges[i][0]),
                    static_cast<unsigned>(diff.ranges[i][1]));
    }
    if (diff.more) {
        std::printf("  ...\n");
    }
    std::printf("CRC32 %08X (%s), %08X (%s)\n", static_cast<unsigned>(crc32_of(read, SAVE_SIZE)),
                read_role, static_cast<unsigned>(crc32_of(other, SAVE_SIZE)), other_role);
}

bool warn_if_blank_read(const unsigned char* image) {
    static bool warned = false;
    unsigned char value = 0;
    if (!image_is_blank(image, SAVE_SIZE, &value)) {
        return false;
    }
    if (warned) {
        return true;
    }
    warned = true;
    tool_outcome_values("blank", "value=0x%02X", static_cast<unsigned>(value));
    std::printf(
        "\n\nWarning: all %u bytes read as 0x%02X. The cartridge may be missing, badly seated or "
        "not powered, or its save memory is blank.\n",
        static_cast<unsigned>(SAVE_SIZE), static_cast<unsigned>(value));
    return true;
}
