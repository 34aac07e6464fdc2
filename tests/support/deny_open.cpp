// LD_PRELOAD shim for the tests of the permission hint and of a read-only folder: open(2) of a
// path listed in WS_DENY_OPEN (colon-separated, compared as the program passes them; an entry
// ending in '*' stands for every path that begins with what comes before it) fails with the errno
// of WS_DENY_ERRNO (EACCES when unset). The tests run as root, which no file mode stops, so a
// device node the user may not open is shown this way; every other open goes on to the C library
// (or to a sanitizer's interceptor) unchanged. open and open64 are both defined here, so the
// headers must not turn one into the other.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

bool denied(const char* path) {
    const char* list = std::getenv("WS_DENY_OPEN");
    if (!list || !path) {
        return false;
    }
    std::size_t length = std::strlen(path);
    for (const char* p = list; *p;) {
        std::size_t piece = std::strcspn(p, ":");
        if (piece == length && std::strncmp(p, path, length) == 0) {
            return true;
        }
        if (piece > 0 && p[piece - 1] == '*' && piece - 1 <= length &&
            std::strncmp(p, path, piece - 1) == 0) {
            return true;
        }
        p += piece;
        if (*p) {
            p++;
        }
    }
    return false;
}

int deny() {
    const char* value = std::getenv("WS_DENY_ERRNO");
    errno = value ? std::atoi(value) : EACCES;
    return -1;
}

mode_t mode_of(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

using OpenCall = int (*)(const char*, int, ...);
using CheckedOpenCall = int (*)(const char*, int);

template <typename Call>
Call next(const char* name) {
    return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_of(flags, args);
    va_end(args);
    return denied(path) ? deny() : next<OpenCall>("open")(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_of(flags, args);
    va_end(args);
    return denied(path) ? deny() : next<OpenCall>("open64")(path, flags, mode);
}

// What _FORTIFY_SOURCE builds call instead of open(path, flags).
int __open_2(const char* path, int flags) {
    return denied(path) ? deny() : next<CheckedOpenCall>("__open_2")(path, flags);
}

int __open64_2(const char* path, int flags) {
    return denied(path) ? deny() : next<CheckedOpenCall>("__open64_2")(path, flags);
}
}
