// config.ini: the saved port (one-based) and baud rate, two decimal numbers on two lines.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "setup.h"

namespace {

const char* const configName = "config.ini";
const char* const configTemp = "config.ini.new";

// Opens config.ini for reading; nullptr when it cannot be read, with *present telling whether
// something of that name is there. On POSIX a FIFO named config.ini would block the open until
// some program writes into it, and a device node could block the reads: the open does not wait,
// and only a regular file is read.
FILE* open_config(bool* present) {
    *present = false;
#ifdef _WIN32
    return std::fopen(configName, "r");
#else
    int fd = open(configName, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat info;
    FILE* file = nullptr;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        file = fdopen(fd, "r");
    }
    if (!file) {
        close(fd);
        *present = true;
    }
    return file;
#endif
}

// One scanf-style %d: leading white space, optional sign, decimal digits. False when there is no
// number or it does not fit an int (scanf would leave that undefined).
bool scan_int(const char*& p, int32_t* value) {
    while (std::isspace(static_cast<unsigned char>(*p))) {
        p++;
    }
    const char* start = p;
    if (*p == '+' || *p == '-') {
        p++;
    }
    if (!std::isdigit(static_cast<unsigned char>(*p))) {
        p = start;
        return false;
    }
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(start, &end, 10);
    p = end;
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX) {
        return false;
    }
    *value = static_cast<int32_t>(v);
    return true;
}

// One-based port number to index; numbers whose index would not fit an int stay illegal indexes.
int32_t port_index(int32_t port) {
    return port == INT_MIN ? -1 : port - 1;
}

}  // namespace

int parse_config_text(const char* text, int32_t* port, int32_t* baud) {
    const char* p = text;
    if (!scan_int(p, port)) {
        return 0;
    }
    return scan_int(p, baud) ? 2 : 1;
}

void read_config() {
    bool present = false;
    FILE* file = open_config(&present);
    if (!file) {
        std::fprintf(stderr, present ? "Config file is corrupt\n" : "Config file not found\n");
        return;
    }
    // The two numbers fit in a few dozen characters; whatever follows them is ignored anyway.
    char text[256];
    size_t got = std::fread(text, 1, sizeof text - 1, file);
    text[got] = '\0';
    bool unreadable = std::ferror(file) != 0;
    std::fclose(file);
    int32_t port = 0;
    int32_t baud = 0;
    int numbers = unreadable ? 0 : parse_config_text(text, &port, &baud);
    if (numbers >= 1) {
        cport_nr = port_index(port);
    }
    if (numbers == 2) {
        bdrate = baud;
        return;
    }
    std::fprintf(stderr, "Config file is corrupt\n");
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
#ifdef _WIN32
    ok = ok && (std::remove(configName) == 0 || errno == ENOENT);
#endif
    if (!ok || std::rename(configTemp, configName) != 0) {
        std::remove(configTemp);
    }
}
