// The save files: the backup's file and its renaming once complete, the image of a dropped file
// and its display name.
#include "save_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "protocol.h"
#include "tool.h"
#include "tool_platform.h"

namespace {

// What a backup's name ends with until the backup is complete and checked.
const char* const incompleteSuffix = "_incomplete.sav";

}  // namespace

FILE* create_backup_file(const char* tag, char* name, std::size_t name_size, char* incomplete,
                         std::size_t incomplete_size, int* error) {
    char stamp[80];
    std::tm local{};
    tool_platform_local_time(&local);
    std::strftime(stamp, sizeof stamp, "Wonderswan_%Y-%m-%d_%H-%M-%S", &local);
    *error = EEXIST;
    for (int copy = 1; copy <= 999; copy++) {
        char suffix[8] = "";
        if (copy > 1) {
            std::snprintf(suffix, sizeof suffix, "_%d", copy);
        }
        std::snprintf(name, name_size, "%s%s%s.sav", stamp, tag, suffix);
        std::snprintf(incomplete, incomplete_size, "%s%s%s%s", stamp, tag, suffix,
                      incompleteSuffix);
        if (tool_platform_name_taken(name)) {
            continue;
        }
        *error = 0;
        FILE* file = tool_platform_create_new(incomplete, error);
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

int finish_backup_file(FILE* file, const char* incomplete, const char* name, NamingLeft* left,
                       int* error) {
    *error = 0;
    std::snprintf(left->name, sizeof left->name, "%s", incomplete);
    left->error = 0;
    errno = 0;
    if (std::fflush(file) != 0 || std::ferror(file)) {
        *error = errno ? errno : EIO;
        std::fclose(file);
        return FINISH_WRITE_ERROR;
    }
    *error = tool_platform_sync_file(file);
    if (*error != 0) {
        std::fclose(file);
        return FINISH_WRITE_ERROR;
    }
    // Another program may have moved its own file over the incomplete name during the transfer
    // (or removed the name): that file is not the backup, and must not get a backup's name.
    if (!tool_platform_names_file(incomplete, file)) {
        left->name[0] = '\0';
        std::fclose(file);
        return FINISH_REPLACED;
    }
    *error = tool_platform_name_open_file(file, incomplete, name, left);
    if (*error == NAME_LOST) {
        *error = 0;
        return FINISH_REPLACED;
    }
    if (*error == EEXIST) {
        return FINISH_NAME_TAKEN;
    }
    if (*error != 0) {
        return FINISH_RENAME_ERROR;
    }
    // The file's data is on the disk already, so losing the new name to a power cut leaves the
    // complete backup under its incomplete name: a sync that fails costs nothing else.
    tool_platform_sync_folder();
    if (left->name[0]) {
        *error = left->error;
        return FINISH_NAME_LEFT;
    }
    return FINISH_OK;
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
    if (got < SMALLEST_SAVE_SIZE) {
        return LOAD_TOO_SMALL;
    }
    fill_short_image(image, got);
    return LOAD_OK;
}

int load_dropped_file(const char* path, unsigned char* image, uint64_t* size,
                      const char* empty_consequence) {
    int error = 0;
    int loaded = load_save_image(path, image, size, &error);
    if (loaded == LOAD_OK) {
        return 0;
    }
    // The name on a line of its own, then what is wrong with the file.
    tool_print("\n%s \n", console_name(path).c_str());
    switch (loaded) {
        case LOAD_NOT_FOUND:
            // Only a missing file is "not found": one that exists but cannot be opened (no
            // permission, a name too long) says why.
            if (error == 0 || error == ENOENT || error == ENOTDIR) {
                tool_outcome_values("fileNotFound", "name=%s", path);
                std::printf("File not found\n");
            } else {
                tool_outcome_values("fileUnreadable", "name=%s", path);
                std::printf("File could not be opened: %s\n", std::strerror(error));
            }
            break;
        case LOAD_NOT_REGULAR:
            tool_outcome_values("fileNotRegular", "name=%s", path);
            std::printf("This is not a save file but a folder or a device.\n");
            break;
        case LOAD_EMPTY:
            tool_outcome_values("fileEmpty", "name=%s", path);
            std::printf("File is empty. %s\n", empty_consequence);
            break;
        case LOAD_TOO_SMALL:
            tool_outcome_values(
                "fileTooSmall", "name=%s" TELL_FIELD "size=%u" TELL_FIELD "smallest=%u", path,
                static_cast<unsigned>(*size), static_cast<unsigned>(SMALLEST_SAVE_SIZE));
            std::printf("File is too small for a save memory (%u bytes; the smallest is %u).\n",
                        static_cast<unsigned>(*size), static_cast<unsigned>(SMALLEST_SAVE_SIZE));
            break;
        default:
            tool_outcome_values("fileUnreadable", "name=%s", path);
            std::printf("File could not be read: %s\n", std::strerror(error));
            break;
    }
    return 1;
}

bool more_than_one_file(int count) {
    if (count <= 1) {
        return false;
    }
    tool_outcome_values("moreFiles", "count=%d", count);
    std::printf("\nGive one file.\n");
    return true;
}

namespace {

bool same_letters(const char* text, const char* lower, std::size_t length) {
    for (std::size_t i = 0; i < length; i++) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != lower[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_hex_digit(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The length of path[0, end) without one mark of a copy at its end, as browsers and file managers
// name a copy of a file that is there already: " (N)", "(N)", " N", " - Copy", " copy"; end when
// it ends in none.
std::size_t without_copy_mark(const char* path, std::size_t end) {
    if (end > 0 && path[end - 1] == ')') {
        std::size_t digits = end - 1;
        while (digits > 0 && path[digits - 1] >= '0' && path[digits - 1] <= '9') {
            digits--;
        }
        if (digits < end - 1 && digits >= 1 && path[digits - 1] == '(') {
            return digits >= 2 && path[digits - 2] == ' ' ? digits - 2 : digits - 1;
        }
        return end;
    }
    std::size_t digits = end;
    while (digits > 0 && is_digit(path[digits - 1])) {
        digits--;
    }
    if (digits < end && digits >= 1 && path[digits - 1] == ' ') {
        return digits - 1;
    }
    const char* const words[] = {" - copy", " copy"};
    for (const char* word : words) {
        std::size_t length = std::strlen(word);
        if (end >= length && same_letters(path + end - length, word, length)) {
            return end - length;
        }
    }
    return end;
}

}  // namespace

bool names_incomplete_backup(const char* path) {
    const char* const extension = ".sav";
    const char* const mark = "_incomplete";
    const std::size_t extension_length = std::strlen(extension);
    const std::size_t mark_length = std::strlen(mark);
    // The tool's own name for a file it is naming: the mark, a dot and 16 hex digits.
    const std::size_t own_length = 17;
    std::size_t end = std::strlen(path);
    if (end < extension_length ||
        !same_letters(path + end - extension_length, extension, extension_length)) {
        return false;
    }
    end -= extension_length;
    for (std::size_t shorter = without_copy_mark(path, end); shorter < end;
         shorter = without_copy_mark(path, end)) {
        end = shorter;
    }
    if (end >= own_length && path[end - own_length] == '.' &&
        std::all_of(path + end - own_length + 1, path + end, is_hex_digit)) {
        end -= own_length;
    }
    return end >= mark_length && same_letters(path + end - mark_length, mark, mark_length);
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

const char* own_name_in(const char* path, std::size_t* length) {
    const char* last = path;
    *length = std::strlen(path);
    for (const char* p = path; *p;) {
        std::size_t piece = std::strcspn(p, "\\/");
        if (piece > 0) {
            last = p;
            *length = piece;
        }
        p += piece;
        if (*p) {
            p++;
        }
    }
    return last;
}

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

std::string console_name(const char* name) {
    std::string shown;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; p++) {
        const bool c1 = p[0] == 0xC2 && p[1] >= 0x80 && p[1] <= 0x9F;
        if (*p >= 0x20 && *p != 0x7F && !c1) {
            shown += static_cast<char>(*p);
        } else if (*p == '\n') {
            shown += "\\n";
        } else if (*p == '\r') {
            shown += "\\r";
        } else if (*p == '\t') {
            shown += "\\t";
        } else {
            const int bytes = c1 ? 2 : 1;
            for (int i = 0; i < bytes; i++) {
                char escape[5];
                std::snprintf(escape, sizeof escape, "\\x%02x", p[i]);
                shown += escape;
            }
            p += bytes - 1;
        }
    }
    return shown;
}
