// LD_PRELOAD shim for the tests of a backup's naming on file systems and disks that misbehave: the
// calls that move or remove a name (linkat, link, renameat2, rename, unlink) pass to the C library
// (or a sanitizer's interceptor) unless the environment says otherwise:
// - WS_NAMING_NO_LINKS=1: linkat and link fail with EPERM and renameat2 with EINVAL, as on FUSE
//   exFAT and fusefat, where a plain rename is all there is;
// - WS_NAMING_FAULT="CALL PATTERN WHAT": the call CALL on a name that matches the shell pattern
//   PATTERN (the name it moves or removes; for linkat the new name) fails with the errno number
//   WHAT, or with WHAT "kill" ends the process with SIGKILL there, or with "hold" hangs there (a
//   network or FUSE folder that stopped answering), after creating the file naming-held in the
//   working folder. A pattern starting with '!' matches the names that do not match the rest.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

template <typename Call>
Call next(const char* name) {
    return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

bool no_links() {
    const char* value = std::getenv("WS_NAMING_NO_LINKS");
    return value && std::strcmp(value, "1") == 0;
}

// The errno the call on name fails with, 0 to let it run; kills or hangs as WS_NAMING_FAULT says.
int fault(const char* call, const char* name) {
    const char* rule = std::getenv("WS_NAMING_FAULT");
    char faulted[32], pattern[256], what[16];
    if (!rule || std::sscanf(rule, "%31s %255s %15s", faulted, pattern, what) != 3 ||
        std::strcmp(faulted, call) != 0) {
        return 0;
    }
    const bool negated = pattern[0] == '!';
    if ((fnmatch(pattern + (negated ? 1 : 0), name, 0) == 0) == negated) {
        return 0;
    }
    if (std::strcmp(what, "kill") == 0) {
        kill(getpid(), SIGKILL);
    }
    if (std::strcmp(what, "hold") == 0) {
        int fd = next<int (*)(const char*, int, ...)>("open")("naming-held",
                                                              O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            close(fd);
        }
        for (;;) {
            pause();
        }
    }
    return std::atoi(what);
}

int fail(int error) {
    errno = error;
    return -1;
}

}  // namespace

extern "C" {

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    if (int error = fault("linkat", to)) {
        return fail(error);
    }
    if (no_links()) {
        return fail(EPERM);
    }
    return next<int (*)(int, const char*, int, const char*, int)>("linkat")(from_dir, from, to_dir,
                                                                            to, flags);
}

int link(const char* from, const char* to) {
    if (int error = fault("link", from)) {
        return fail(error);
    }
    if (no_links()) {
        return fail(EPERM);
    }
    return next<int (*)(const char*, const char*)>("link")(from, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    if (int error = fault("renameat2", from)) {
        return fail(error);
    }
    if (no_links()) {
        return fail(EINVAL);
    }
    return next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2")(
        from_dir, from, to_dir, to, flags);
}

int rename(const char* from, const char* to) {
    if (int error = fault("rename", from)) {
        return fail(error);
    }
    return next<int (*)(const char*, const char*)>("rename")(from, to);
}

int unlink(const char* path) {
    if (int error = fault("unlink", path)) {
        return fail(error);
    }
    return next<int (*)(const char*)>("unlink")(path);
}
}
