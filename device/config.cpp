// config.ini: the saved port (one-based) and baud rate, two decimal numbers on two lines.
#include "config.h"

#include <cctype>
#include <climits>
#include <cstdio>

#include "device_platform.h"
#include "link.h"

namespace {

const char* const configName = "config.ini";
const char* const configTemp = "config.ini.new";

// read_config said "Config file is corrupt": the file is written again once the device is found,
// even on the port it named, so that the complaint does not come back at every run.
bool configCorrupt = false;

// The text of config.ini, one character at a time: from the open file, or from a NUL-terminated
// text. The file is read as it is scanned, so its size costs no memory: white space or leading
// zeros of any length before a number are passed over as scanf passes over them.
struct ConfigSource {
    FILE* file;
    const char* text;
    int next;  // the character under scrutiny, EOF at the end
};

void advance(ConfigSource* source) {
    if (source->file) {
        source->next = std::getc(source->file);
    } else if (*source->text) {
        source->next = static_cast<unsigned char>(*source->text++);
    } else {
        source->next = EOF;
    }
}

bool is_space(int c) {
    return c != EOF && std::isspace(c);
}

bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

// One scanf-style %d: leading white space, optional sign, decimal digits. False when there is no
// number or it does not fit an int (scanf would leave that undefined); the reading ends there.
bool scan_int(ConfigSource* source, int32_t* value) {
    while (is_space(source->next)) {
        advance(source);
    }
    bool negative = source->next == '-';
    if (source->next == '+' || source->next == '-') {
        advance(source);
    }
    if (!is_digit(source->next)) {
        return false;
    }
    // The magnitude stops growing once it is beyond any int; its digits are still consumed.
    const long long beyond = static_cast<long long>(INT_MAX) + 2;
    long long magnitude = 0;
    while (is_digit(source->next)) {
        if (magnitude < beyond) {
            magnitude = magnitude * 10 + (source->next - '0');
        }
        advance(source);
    }
    long long v = negative ? -magnitude : magnitude;
    if (v < INT_MIN || v > INT_MAX) {
        return false;
    }
    *value = static_cast<int32_t>(v);
    return true;
}

// Reads up to two numbers; returns how many.
int scan_config(ConfigSource* source, int32_t* port, int32_t* baud) {
    advance(source);
    if (!scan_int(source, port)) {
        return 0;
    }
    return scan_int(source, baud) ? 2 : 1;
}

// One-based port number to index; numbers whose index would not fit an int stay illegal indexes.
int32_t port_index(int32_t port) {
    return port == INT_MIN ? -1 : port - 1;
}

}  // namespace

int parse_config_text(const char* text, int32_t* port, int32_t* baud) {
    ConfigSource source = {nullptr, text, EOF};
    return scan_config(&source, port, baud);
}

void read_config() {
    bool present = false;
    FILE* file = device_platform_open_config(configName, &present);
    if (!file) {
        std::fprintf(stderr, present ? "Config file is corrupt\n" : "Config file not found\n");
        configCorrupt = present;
        return;
    }
    int32_t port = 0;
    int32_t baud = 0;
    ConfigSource source = {file, nullptr, EOF};
    int numbers = scan_config(&source, &port, &baud);
    if (std::ferror(file)) {
        numbers = 0;
    }
    std::fclose(file);
    if (numbers >= 1) {
        cport_nr = port_index(port);
    }
    if (numbers == 2) {
        bdrate = baud;
        return;
    }
    std::fprintf(stderr, "Config file is corrupt\n");
    configCorrupt = true;
}

bool config_was_corrupt() {
    return configCorrupt;
}

void write_config() {
    // A config.ini.new left over by an earlier run may be a link, and opening it for writing
    // would write wherever it points, outside the working folder: start from no file at all.
    std::remove(configTemp);
    FILE* file = std::fopen(configTemp, "w");
    if (!file) {
        return;
    }
    bool ok = std::fprintf(file, "%d\n%d\n", static_cast<int>(cport_nr + 1), bdrate) > 0;
    ok = std::fflush(file) == 0 && ok;
    ok = std::fclose(file) == 0 && ok;
    // Replace the old file only with a whole new one: a full disk must not leave it half written.
    if (!ok || !device_platform_replace_file(configTemp, configName)) {
        std::remove(configTemp);
    }
}
