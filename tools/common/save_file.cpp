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
