// The save file's open on the systems with POSIX files (tool_platform.h): the POSIX tools, and the
// browser's, whose chosen file the page puts in the instance's working folder.
#include "regular_file_posix.h"
#include "tool_platform.h"

int tool_platform_open_save(const char* path, FILE** file, uint64_t* size, int* error) {
    switch (open_regular_file(path, "rb", file, size, error)) {
        case REGULAR_FILE_OPEN:
            return LOAD_OK;
        case REGULAR_FILE_UNOPENED:
            return LOAD_NOT_FOUND;
        case REGULAR_FILE_NOT_REGULAR:
            return LOAD_NOT_REGULAR;
        default:
            return LOAD_READ_ERROR;
    }
}
