// The save files: the backup's new file, the restore's image and its display name.
#include "save_file.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "setup.h"
#include "tool_platform.h"

FILE* create_backup_file(char* name, std::size_t name_size, int* error) {
    char stamp[80];
    std::tm local{};
    tool_platform_local_time(&local);
    std::strftime(stamp, sizeof stamp, "Wonderswan_%Y-%m-%d_%H-%M-%S", &local);
    for (int copy = 1; copy <= 999; copy++) {
        if (copy == 1) {
            std::snprintf(name, name_size, "%s.sav", stamp);
        } else {
            std::snprintf(name, name_size, "%s_%d.sav", stamp, copy);
        }
        *error = 0;
        FILE* file = tool_platform_create_new(name, error);
        if (file || *error != EEXIST) {
            return file;
        }
    }
    return nullptr;
}

int load_save_image(const char* path, unsigned char* image, uint64_t* size, int* error) {
    *size = 0;
    *error = 0;
    FILE* file = nullptr;
    int opened = tool_platform_open_save(path, &file, size, error);
    if (opened != LOAD_OK) {
        return opened;
    }
    std::size_t got = 0;
    while (got < SAVE_SIZE) {
        std::size_t n = std::fread(image + got, 1, SAVE_SIZE - got, file);
        got += n;
        if (n > 0) {
            continue;
        }
        if (!std::ferror(file)) {
            break;
        }
        if (errno == EINTR) {
            std::clearerr(file);
            continue;
        }
        *error = errno;
        std::fclose(file);
        return LOAD_READ_ERROR;
    }
    std::fclose(file);
    if (got == 0) {
        return LOAD_EMPTY;
    }
    fill_short_image(image, got);
    return LOAD_OK;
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

namespace {

// The length of text cut to at most limit bytes without leaving the first bytes of a UTF-8
// sequence at the end: a name cut inside a Japanese character or an emoji would show as a broken
// glyph (and a Windows console refuses to convert it). Gives up after a sequence's three
// continuation bytes, so a name that is not UTF-8 is cut at the limit as before.
size_t utf8_cut(const char* text, size_t length, size_t limit) {
    if (length <= limit) {
        return length;
    }
    size_t cut = limit;
    for (int back = 0;
         back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; back++) {
        cut--;
    }
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        return limit;
    }
    return cut;
}

}  // namespace

void display_name(const char* path, char* out) {
    char copy[254];
    size_t kept = utf8_cut(path, std::strlen(path), sizeof copy - 1);
    std::memcpy(copy, path, kept);
    copy[kept] = '\0';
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
    last_length = utf8_cut(last, last_length, 99);
    std::memcpy(out, last, last_length);
    out[last_length] = '\0';
}
