// Browser side of the tools (tool_platform.h). The tool runs on the page's one thread, in an
// instance of its own for every run. Its save files are kept in the page's origin private file
// system (web/saves.js), whose root is the working folder: each is written in memory as it
// arrives, under /saves/, copied into that storage soon after every write (web/tool_glue.js) and
// whole when it is synced; its names change in both places together. The page's Cancel button is
// Ctrl+C.
#include <emscripten.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "link.h"
#include "rs232.h"
#include "rs232_web.h"
#include "tool_platform.h"

// What the page's storage calls answer.
enum WebSaveResult {
    WEB_SAVE_OK,
    WEB_SAVE_EXISTS,
    WEB_SAVE_FULL,
    WEB_SAVE_DENIED,
    WEB_SAVE_FAILED,
    WEB_SAVE_BUSY
};

EM_ASYNC_JS(int, tool_web_taken, (const char* name),
            { return await Module.saves.taken(UTF8ToString(name)) ? 1 : 0; });

EM_ASYNC_JS(int, tool_web_create, (const char* name),
            { return await Module.saves.create(UTF8ToString(name)); });

EM_ASYNC_JS(int, tool_web_store, (int fd), {
    const path = FS.getStream(fd).path;
    return await Module.saves.store(path.split('/').pop(), FS.readFile(path));
});

EM_JS(void, tool_web_lost, (const char* name), { Module.saves.lost(UTF8ToString(name)); });
// The page learns what the run is at from these, not from the console text (tool.h's
// tool_question and the rest): Module.tell(what, kind, values), values as an object of the
// fields, which TELL_FIELD (the unit separator, 31) parts.
EM_JS(void, tool_web_tell, (const char* what, const char* kind, const char* values), {
    const fields = {};
    for (const field of UTF8ToString(values).split(String.fromCharCode(31))) {
        const at = field.indexOf('=');
        if (at > 0) {
            fields[field.slice(0, at)] = field.slice(at + 1);
        }
    }
    Module.tell(UTF8ToString(what), UTF8ToString(kind), fields);
});

EM_ASYNC_JS(int, tool_web_rename_new, (const char* from, const char* to),
            { return await Module.saves.renameNew(UTF8ToString(from), UTF8ToString(to)); });

namespace {

// Where the files of a run are in the instance's memory: the page copies them into its storage.
const char* const memoryFolder = "/saves/";

std::string in_memory(const char* name) {
    return memoryFolder + std::string(name);
}

int error_of(int result) {
    switch (result) {
        case WEB_SAVE_OK:
            return 0;
        case WEB_SAVE_EXISTS:
            return EEXIST;
        case WEB_SAVE_FULL:
            return ENOSPC;
        case WEB_SAVE_DENIED:
            return EACCES;
        case WEB_SAVE_BUSY:
            return EBUSY;
        default:
            return EIO;
    }
}

}  // namespace

char** tool_platform_arguments(int argc, char** argv, int* count) {
    *count = argc;
    return argv;
}

// The page gives the instance its streams: none is ever missing.
void tool_platform_keep_standard_streams() {}

void tool_platform_catch_interrupt(void (*on_interrupt)(int signal_number)) {
    RS232_web_on_cancel(on_interrupt);
}

void tool_platform_buffer_lines() {
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

void tool_platform_write_text(const char* text) {
    std::fputs(text, stdout);
}

// The handler runs on the flow's own thread, the only one, which never prints again: it ends the
// run when the handler is done.
bool tool_platform_lock_console() {
    return true;
}

void tool_platform_local_time(std::tm* local) {
    std::time_t now = std::time(nullptr);
    localtime_r(&now, local);
}

// Exclusive in the storage first, which holds every earlier save, then in memory.
FILE* tool_platform_create_new(const char* name, int* error) {
    *error = error_of(tool_web_create(name));
    if (*error != 0) {
        return nullptr;
    }
    std::string path = in_memory(name);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    FILE* file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!file) {
        *error = errno;
        if (fd >= 0) {
            close(fd);
        }
        unlink(path.c_str());
    }
    return file;
}

// No group owns a port in the browser.
void tool_platform_device_group(const char*, char* group, std::size_t) {
    group[0] = '\0';
}

bool tool_platform_name_taken(const char* name) {
    return tool_web_taken(name) != 0;
}

// The storage holds the file's bytes once they are written there and the file is closed.
int tool_platform_sync_file(FILE* file) {
    return error_of(tool_web_store(fileno(file)));
}

// The file in memory is the very file (its node), and the storage still has a file of that name:
// one that the list of this or another tab deleted meanwhile is no longer the backup's.
bool tool_platform_names_file(const char* name, FILE* file) {
    struct stat named;
    struct stat open_file;
    if (stat(in_memory(name).c_str(), &named) != 0 || fstat(fileno(file), &open_file) != 0 ||
        named.st_dev != open_file.st_dev || named.st_ino != open_file.st_ino) {
        return false;
    }
    if (tool_web_taken(name) == 0) {
        tool_web_lost(name);
        return false;
    }
    return true;
}

// The storage names files only by their names: the one under from gets the name to, in the
// storage (never replacing a file there) and then in memory, once more checked to be the file.
int tool_platform_name_open_file(FILE* file, const char* from, const char* to, NamingLeft* left) {
    left->name[0] = '\0';
    left->error = 0;
    int error = NAME_LOST;
    if (tool_platform_names_file(from, file)) {
        error = error_of(tool_web_rename_new(from, to));
        if (error == 0) {
            std::rename(in_memory(from).c_str(), in_memory(to).c_str());
        } else {
            std::snprintf(left->name, sizeof left->name, "%s", from);
        }
    }
    std::fclose(file);
    return error;
}

// The page's cancel is taken only in the port's calls (RS232_web_cancel_point), never inside a
// naming.
bool tool_platform_hold_naming(int, char*, std::size_t) {
    return true;
}

// The storage keeps a name once the renaming's promise has settled: nothing to add.
void tool_platform_sync_folder() {}

// The driver's line for the chosen port gives the browser's reason already (rs232_web.cpp).
int tool_platform_port_hint(int, const char*, const char*, char*, std::size_t) {
    return 0;
}

// The page is all the help there is.
bool tool_platform_has_man_pages() {
    return false;
}

// Standard output is line-buffered: the text printed so far reaches the page first, so that the
// page places the mark where the tool made it.
void tool_platform_tell(const char* what, const char* kind, const char* values) {
    std::fflush(stdout);
    tool_web_tell(what, kind, values);
}

bool tool_platform_has_options() {
    return false;
}

// A port that did not open has had its line from the driver, the browser's reason.
const char* tool_platform_no_device_text() {
    if (RS232_OpenError(cport_nr) != RS232_OPEN_NONE) {
        return "";
    }
    return "No TarsellBox answered on the chosen port: make sure it is the reader's port, unplug "
           "the reader, plug it in again and retry.\n";
}
