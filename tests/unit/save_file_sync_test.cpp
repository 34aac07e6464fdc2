// The order in which a finished backup reaches the disk: its data synced before it takes its good
// name, and the folder synced after, so that a power cut can never leave the good name on a file
// whose data is not on the disk. Nothing on a file system shows a sync, so this binary is linked
// with --wrap=fsync,--wrap=linkat,--wrap=renameat2,--wrap=link,--wrap=rename,--wrap=unlink (and
// --wrap=getentropy, to fix the tool's own name) and the wrappers below keep the calls in order
// before passing them on. linkat (the open file named by its descriptor or through /proc/self/fd)
// can be made to fail as it does without /proc, to take the way by name; renameat2 can then be
// made to refuse RENAME_NOREPLACE, as older kernels and some file systems do, to take link(), and
// link() to refuse too, as on FUSE exFAT and fusefat. Another program's swap is put at the exact
// call where it does harm: the wrappers run beforeMove just before a call that moves or removes a
// name, and failWith can make that call fail (a read-only or failing disk).
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "save_file.h"
#include "temp_dir.h"
#include "tool_platform.h"

namespace {

std::vector<std::string> calls;
int refuseLinkatWith = 0;   // errno linkat fails with before doing anything, 0: none
int refuseRenameWith = 0;   // errno renameat2 fails with before doing anything, 0: none
int refuseLinkWith = 0;     // errno link fails with before doing anything, 0: none
bool fixedEntropy = false;  // getentropy gives 0x5a bytes, so the tool's own name is known
// Non-empty: linkat moves this file over the path swapOnto, as another program could between the
// tool's check of the incomplete name and the naming: before it links, or after.
std::string swapFrom;
std::string swapOnto;
bool swapAfterLink = false;
// Run with the call's name ("rename", "unlink") and the name it moves or removes, just before it.
std::function<void(const std::string&, const std::string&)> beforeMove;
// Run at every linkat, before anything else: a call that hangs.
std::function<void()> duringLink;
// Asked with the same before such a call: the errno it then fails with, 0 to let it run.
std::function<int(const std::string&, const std::string&)> failWith;

}  // namespace

extern "C" int __real_fsync(int fd);
extern "C" int __real_renameat2(int from_dir, const char* from, int to_dir, const char* to,
                                unsigned int flags);
extern "C" int __real_link(const char* from, const char* to);
extern "C" int __real_linkat(int from_dir, const char* from, int to_dir, const char* to, int flags);
extern "C" int __real_rename(const char* from, const char* to);
extern "C" int __real_unlink(const char* path);
extern "C" int __real_getentropy(void* buffer, size_t length);

namespace {

void swap_now() {
    if (!swapFrom.empty()) {
        __real_rename(swapFrom.c_str(), swapOnto.c_str());
        swapFrom.clear();
    }
}

// beforeMove, then failWith's errno (with the call's entry marked " failed"), 0 when it runs.
int before_move(const std::string& call, const char* name) {
    if (beforeMove) {
        beforeMove(call, name);
    }
    int error = failWith ? failWith(call, name) : 0;
    if (error != 0) {
        calls.back() += " failed";
        errno = error;
    }
    return error;
}

// Another program's file, holding "other", moved over name as that program would.
void swap_in_other(const std::string& name) {
    {
        std::ofstream other("other", std::ios::binary);
        other << "other";
    }
    __real_rename("other", name.c_str());
}

}  // namespace

extern "C" int __wrap_fsync(int fd) {
    struct stat info;
    bool folder = fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
    calls.push_back(folder ? "sync folder" : "sync file");
    return __real_fsync(fd);
}

extern "C" int __wrap_renameat2(int from_dir, const char* from, int to_dir, const char* to,
                                unsigned int flags) {
    if (refuseRenameWith != 0) {
        calls.push_back("rename refused");
        errno = refuseRenameWith;
        return -1;
    }
    calls.push_back("rename");
    return before_move("rename", from) ? -1 : __real_renameat2(from_dir, from, to_dir, to, flags);
}

extern "C" int __wrap_rename(const char* from, const char* to) {
    calls.push_back("rename replacing");
    return before_move("rename", from) ? -1 : __real_rename(from, to);
}

extern "C" int __wrap_unlink(const char* path) {
    calls.push_back("unlink");
    return before_move("unlink", path) ? -1 : __real_unlink(path);
}

extern "C" int __wrap_linkat(int from_dir, const char* from, int to_dir, const char* to,
                             int flags) {
    if (duringLink) {
        duringLink();
    }
    if (!swapAfterLink) {
        swap_now();
    }
    if (refuseLinkatWith != 0) {
        calls.push_back("link open file refused");
        errno = refuseLinkatWith;
        return -1;
    }
    const bool by_descriptor = from[0] == '\0' && (flags & AT_EMPTY_PATH);
    const bool by_proc =
        std::string(from).rfind("/proc/self/fd/", 0) == 0 && (flags & AT_SYMLINK_FOLLOW);
    calls.push_back(std::string("link open file") +
                    (by_descriptor || by_proc ? "" : " by another path"));
    int result = __real_linkat(from_dir, from, to_dir, to, flags);
    swap_now();
    return result;
}

extern "C" int __wrap_link(const char* from, const char* to) {
    if (refuseLinkWith != 0) {
        calls.push_back("link refused");
        errno = refuseLinkWith;
        return -1;
    }
    calls.push_back("link");
    return __real_link(from, to);
}

extern "C" int __wrap_getentropy(void* buffer, size_t length) {
    if (!fixedEntropy) {
        return __real_getentropy(buffer, length);
    }
    std::memset(buffer, 0x5a, length);
    return 0;
}

namespace {

class BackupSync : public ::testing::Test {
   protected:
    void SetUp() override {
        calls.clear();
        swapFrom.clear();
        swapAfterLink = false;
        beforeMove = nullptr;
        failWith = nullptr;
        duringLink = nullptr;
        refuseLinkatWith = 0;
        refuseRenameWith = 0;
        refuseLinkWith = 0;
        fixedEntropy = false;
    }
    void TearDown() override {
        refuseLinkatWith = 0;
        refuseRenameWith = 0;
        refuseLinkWith = 0;
        fixedEntropy = false;
        beforeMove = nullptr;
        failWith = nullptr;
    }
    // The incomplete name without its ".sav": the tool's own name is this, a dot, 16 hex digits
    // and ".sav".
    std::string stem() const {
        const std::string full = incomplete;
        return full.substr(0, full.size() - 4);
    }
    bool is_own_name(const std::string& moved) const {
        return moved.size() == stem().size() + 21 && moved.rfind(stem() + ".", 0) == 0 &&
               moved.compare(moved.size() - 4, 4, ".sav") == 0;
    }
    // A backup file holding text, created under its incomplete name.
    FILE* start(const char* text) {
        FILE* file =
            create_backup_file("", name, sizeof name, incomplete, sizeof incomplete, &error);
        EXPECT_NE(file, nullptr);
        if (file) {
            std::fputs(text, file);
        }
        calls.clear();
        return file;
    }
    std::vector<std::string> entries() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(".")) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string content_of(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    TempDir dir{true};
    char name[80];
    char incomplete[96];
    int error = 0;
    NamingLeft left;
};

TEST_F(BackupSync, DataIsSyncedBeforeTheGoodNameAndTheFolderAfterIt) {
    FILE* file = start("backup");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(finish_backup_file(file, incomplete, name, &left, &error), FINISH_OK);
    EXPECT_EQ(calls, (std::vector<std::string>{"sync file", "link open file", "rename", "unlink",
                                               "sync folder"}));
    EXPECT_EQ(entries(), (std::vector<std::string>{name}));
    EXPECT_EQ(content_of(name), "backup");
}

// A file another program moved over the incomplete name between the check and the naming, with
// /proc or without: the other program's file keeps the name it was given and never gets the good
// one. Moved in after the open file got its good name, it changes nothing else; moved in before,
// it took the backup's only name away, which leaves the backup unnamed.
TEST_F(BackupSync, FileSwappedInAroundTheNamingIsNeitherNamedNorRemoved) {
    struct Case {
        bool after_link;
        int linkat_refusal;
        int result;
    } cases[] = {
        {true, 0, FINISH_OK},
        {false, 0, FINISH_REPLACED},
        {false, ENOENT, FINISH_REPLACED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.after_link) + " " + std::to_string(c.linkat_refusal));
        FILE* file = start("backup");
        ASSERT_NE(file, nullptr);
        {
            std::ofstream other("other", std::ios::binary);
            other << "other";
        }
        swapFrom = "other";
        swapOnto = incomplete;
        swapAfterLink = c.after_link;
        refuseLinkatWith = c.linkat_refusal;
        EXPECT_EQ(finish_backup_file(file, incomplete, name, &left, &error), c.result);
        EXPECT_EQ(content_of(incomplete), "other");
        if (c.result == FINISH_OK) {
            EXPECT_EQ(content_of(name), "backup");
        } else {
            EXPECT_EQ(entries(), (std::vector<std::string>{incomplete}));
        }
        unlink(name);
        unlink(incomplete);
    }
}

// Without /proc the good name goes by the incomplete name: renameat2 with RENAME_NOREPLACE, or on
// a kernel or file system without that flag a link to the good name and the removal of the
// incomplete one, in the same order of syncs; a good name taken meanwhile is still never
// replaced, on every way.
TEST_F(BackupSync, WithoutProcTheNameGoesByTheIncompleteNameAndEndsWithTheGoodNameOnly) {
    // Both ways of naming the open file refused; the incomplete name moved to the tool's own
    // name, and from there to the good one.
    const std::vector<std::string> byRename{
        "sync file",  "link open file refused", "link open file refused", "rename", "rename",
        "sync folder"};
    const std::vector<std::string> byLink{"sync file",
                                          "link open file refused",
                                          "link open file refused",
                                          "rename refused",
                                          "rename replacing",
                                          "rename refused",
                                          "link",
                                          "unlink",
                                          "sync folder"};
    struct Case {
        int rename_refusal;
        std::vector<std::string> calls;
    } cases[] = {{0, byRename}, {EINVAL, byLink}, {ENOSYS, byLink}, {ENOTSUP, byLink}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rename_refusal);
        FILE* file = start("backup");
        ASSERT_NE(file, nullptr);
        refuseLinkatWith = ENOENT;
        refuseRenameWith = c.rename_refusal;
        EXPECT_EQ(finish_backup_file(file, incomplete, name, &left, &error), FINISH_OK);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(entries(), (std::vector<std::string>{name}));
        EXPECT_EQ(content_of(name), "backup");
        ASSERT_EQ(unlink(name), 0);
    }
    for (int linkat_refusal : {0, ENOENT}) {
        SCOPED_TRACE(linkat_refusal);
        FILE* file = start("backup");
        ASSERT_NE(file, nullptr);
        {
            std::ofstream other(name, std::ios::binary);
            other << "other";
        }
        refuseLinkatWith = linkat_refusal;
        refuseRenameWith = EINVAL;
        EXPECT_EQ(finish_backup_file(file, incomplete, name, &left, &error), FINISH_NAME_TAKEN);
        EXPECT_EQ(content_of(name), "other");
        EXPECT_EQ(content_of(incomplete), "backup")
            << "the backup is kept under its incomplete name";
        ASSERT_EQ(unlink(name), 0);
        ASSERT_EQ(unlink(incomplete), 0);
    }
}

// Another program's file moved over the incomplete name at the very call that takes that name
// away, once the backup has its good name (the removal of the incomplete name) or without a way
// to name the open file (the move by name): the other file keeps the incomplete name, and never
// gets the good one. Swapped over the tool's own name just before that name goes to the good one,
// it is caught after the rename, and given back the incomplete name.
TEST_F(BackupSync, FileSwappedInAtTheCallThatMovesANameKeepsItsNameAndNeverGetsTheGoodOne) {
    struct Case {
        const char* what;
        int linkat_refusal;
        bool at_own_name;  // else at the incomplete name
        int result;
    } cases[] = {
        {"removing the incomplete name", 0, false, FINISH_OK},
        {"moving the incomplete name without /proc", ENOENT, false, FINISH_REPLACED},
        {"moving the tool's own name to the good one", ENOENT, true, FINISH_REPLACED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FILE* file = start("backup");
        ASSERT_NE(file, nullptr);
        refuseLinkatWith = c.linkat_refusal;
        const std::string incompleteName = incomplete;
        bool swapped = false;
        beforeMove = [&](const std::string&, const std::string& moved) {
            const bool own = is_own_name(moved);
            if (!swapped && (c.at_own_name ? own : moved == incompleteName)) {
                swapped = true;
                swap_in_other(moved);
            }
        };
        EXPECT_EQ(finish_backup_file(file, incomplete, name, &left, &error), c.result);
        beforeMove = nullptr;
        EXPECT_TRUE(swapped);
        EXPECT_EQ(content_of(incomplete), "other");
        if (c.result == FINISH_OK) {
            EXPECT_EQ(content_of(name), "backup");
            EXPECT_EQ(entries(), (std::vector<std::string>{name, incomplete}));
        } else {
            EXPECT_EQ(entries(), (std::vector<std::string>{incomplete}));
        }
        unlink(name);
        unlink(incomplete);
    }
}

// The backup moved away under another name, and another file put under the incomplete name, before
// the finish: the open file still has a name, so it could be named, but the incomplete name no
// longer stands for it, and the backup is not called complete.
TEST_F(BackupSync, BackupMovedAwayAndAnotherFileUnderItsNameIsNotNamed) {
    FILE* file = start("backup");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(rename(incomplete, "moved"), 0);
    swap_in_other(incomplete);
    EXPECT_EQ(finish_backup_file(file, incomplete, name, &left, &error), FINISH_REPLACED);
    EXPECT_EQ(entries(), (std::vector<std::string>{incomplete, "moved"}));
    EXPECT_EQ(content_of(incomplete), "other");
    EXPECT_EQ(content_of("moved"), "backup");
}

// Names of the backup in the working folder when the interrupt's handler ran; -1 before it ran.
std::atomic<int> namesAtInterrupt{-1};

// Stands for the tools' handler, which ends the process: waits for the naming as it does, counts
// the backup's names, and never returns.
void count_names_and_stay(int) {
    char left[512];
    tool_platform_hold_naming(5000, left, sizeof left);
    int names = 0;
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        names += entry.path().filename().string().rfind("Wonderswan_", 0) == 0;
    }
    namesAtInterrupt = names;
    for (;;) {
        pause();
    }
}

// A signal between the link to the good name and the removal of the incomplete one would end the
// run with both names on the one file: the handler waits for the naming to end.
TEST_F(BackupSync, SignalDuringTheNamingIsHandledOnceItEnds) {
    tool_platform_catch_interrupt(count_names_and_stay);
    FILE* file = start("backup");
    ASSERT_NE(file, nullptr);
    const std::string incompleteName = incomplete;
    bool signalled = false;
    beforeMove = [&](const std::string&, const std::string& moved) {
        if (!signalled && moved == incompleteName) {
            signalled = true;
            kill(getpid(), SIGINT);
            // Time enough for a handler that is not held off to run now.
            usleep(300 * 1000);
        }
    };
    EXPECT_EQ(finish_backup_file(file, incomplete, name, &left, &error), FINISH_OK);
    beforeMove = nullptr;
    EXPECT_TRUE(signalled);
    for (int i = 0; i < 5000 && namesAtInterrupt < 0; i++) {
        usleep(1000);
    }
    EXPECT_EQ(namesAtInterrupt, 1) << "the handler ran in the middle of the naming";
}

}  // namespace

namespace {

// What the stand-in handler below found: whether the naming ended within its wait, and the names
// it was told otherwise.
std::atomic<int> namingHeld{-1};
char namesMayBeLeft[512];

void wait_briefly_and_stay(int) {
    namingHeld = tool_platform_hold_naming(300, namesMayBeLeft, sizeof namesMayBeLeft) ? 1 : 0;
    for (;;) {
        pause();
    }
}

// A naming that hangs (a network or FUSE folder that stopped answering) holds the end of the run
// only so long, and the names the file may be under are told: the incomplete one, the tool's own
// and the good one. The naming itself, once it goes on, ends as ever.
TEST_F(BackupSync, SignalDuringANamingThatHangsWaitsOnlySoLongAndTellsTheNames) {
    tool_platform_catch_interrupt(wait_briefly_and_stay);
    fixedEntropy = true;
    FILE* file = start("backup");
    ASSERT_NE(file, nullptr);
    duringLink = [&] {
        duringLink = nullptr;
        kill(getpid(), SIGINT);
        for (int i = 0; i < 10000 && namingHeld < 0; i++) {
            usleep(1000);
        }
    };
    EXPECT_EQ(finish_backup_file(file, incomplete, name, &left, &error), FINISH_OK);
    ASSERT_EQ(namingHeld, 0) << "the wait did not end while the naming hung";
    EXPECT_EQ(std::string(namesMayBeLeft),
              std::string(incomplete) + ", " + stem() + ".5a5a5a5a5a5a5a5a.sav or " + name);
    EXPECT_EQ(entries(), (std::vector<std::string>{name}));
}

// Where neither RENAME_NOREPLACE nor hard links are to be had (FUSE exFAT, fusefat), the good
// name is given by a plain rename onto a name found free just before, and a failure on the way
// leaves the backup under a name the result tells: the step back is never taken for done.
TEST_F(BackupSync, WithoutLinksOrNoReplaceTheGoodNameIsGivenAndEveryFailureToldWhereTheFileIs) {
    struct Case {
        const char* what;
        bool fail_on;    // the plain rename of the tool's own name to the good one fails (EIO)
        bool fail_back;  // and so does the one back to the incomplete name
        int result;
        bool at_own;  // the backup ends under the tool's own name, else under its good or
                      // incomplete one
    } cases[] = {
        {"all goes through", false, false, FINISH_OK, false},
        {"the way on fails", true, false, FINISH_RENAME_ERROR, false},
        {"the way on and the way back fail", true, true, FINISH_RENAME_ERROR, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FILE* file = start("backup");
        ASSERT_NE(file, nullptr);
        refuseLinkatWith = EPERM;
        refuseRenameWith = EINVAL;
        refuseLinkWith = EPERM;
        const std::string incompleteName = incomplete;
        int replacing = 0;
        failWith = [&](const std::string& call, const std::string& moved) {
            if (call != "rename" || !is_own_name(moved)) {
                return 0;
            }
            replacing++;
            return (replacing == 1 && c.fail_on) || (replacing == 2 && c.fail_back) ? EIO : 0;
        };
        EXPECT_EQ(finish_backup_file(file, incomplete, name, &left, &error), c.result);
        failWith = nullptr;
        const std::vector<std::string> names = entries();
        ASSERT_EQ(names.size(), 1u) << testing::PrintToString(names);
        if (c.result == FINISH_OK) {
            EXPECT_EQ(names[0], name);
            EXPECT_EQ(std::string(left.name), "");
            EXPECT_EQ(calls, (std::vector<std::string>{
                                 "sync file", "link open file refused", "link open file refused",
                                 "rename refused", "rename replacing", "rename refused",
                                 "link refused", "rename replacing", "sync folder"}));
        } else {
            EXPECT_EQ(error, EIO);
            EXPECT_EQ(is_own_name(names[0]), c.at_own) << names[0];
            EXPECT_EQ(std::string(left.name), names[0]) << "the file is not where it is said to be";
        }
        EXPECT_EQ(content_of(names[0]), "backup");
        ASSERT_EQ(unlink(names[0].c_str()), 0);
    }
}

// Once the backup has its good name, a failure to take the incomplete name off (a disk that went
// read-only, or failing) leaves a second name on the same file, and says which.
TEST_F(BackupSync, ASecondNameThatCannotBeRemovedIsTold) {
    struct Case {
        const char* what;
        const char* call;  // the call that fails
        bool own;          // on the tool's own name, else on the incomplete one
        int error;
    } cases[] = {
        {"moving the incomplete name aside", "rename", false, EROFS},
        {"removing the tool's own name", "unlink", true, EIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FILE* file = start("backup");
        ASSERT_NE(file, nullptr);
        const std::string incompleteName = incomplete;
        failWith = [&](const std::string& call, const std::string& moved) {
            return call == c.call && (c.own ? is_own_name(moved) : moved == incompleteName)
                       ? c.error
                       : 0;
        };
        EXPECT_EQ(finish_backup_file(file, incomplete, name, &left, &error), FINISH_NAME_LEFT);
        failWith = nullptr;
        EXPECT_EQ(error, c.error);
        const std::string kept = left.name;
        EXPECT_EQ(c.own ? is_own_name(kept) : kept == incompleteName, true) << kept;
        EXPECT_EQ(entries(), (std::vector<std::string>{name, kept}));
        EXPECT_EQ(content_of(name), "backup");
        EXPECT_EQ(content_of(kept), "backup");
        unlink(name);
        unlink(kept.c_str());
    }
}

// A file that happens to have the tool's own name (its random bytes fixed here, so the name is
// known) is never moved over, on either way of naming, not even where the move is a plain
// rename.
TEST_F(BackupSync, AFileUnderTheToolsOwnNameIsNeverReplaced) {
    for (int linkat_refusal : {0, ENOENT}) {
        SCOPED_TRACE(linkat_refusal);
        fixedEntropy = true;
        FILE* file = start("backup");
        ASSERT_NE(file, nullptr);
        const std::string own = stem() + ".5a5a5a5a5a5a5a5a.sav";
        {
            std::ofstream other(own, std::ios::binary);
            other << "other";
        }
        refuseLinkatWith = linkat_refusal;
        refuseRenameWith = EINVAL;
        finish_backup_file(file, incomplete, name, &left, &error);
        EXPECT_EQ(content_of(own), "other");
        const std::string kept = linkat_refusal ? incomplete : name;
        EXPECT_EQ(content_of(kept), "backup");
        unlink(own.c_str());
        unlink(name);
        unlink(incomplete);
    }
}

// The incomplete name removed by another program just as the tool moves it aside, with no way to
// name the open file: the backup has no name left, which is said as such.
TEST_F(BackupSync, IncompleteNameGoneAtTheMoveAsideIsTakenForLost) {
    FILE* file = start("backup");
    ASSERT_NE(file, nullptr);
    refuseLinkatWith = ENOENT;
    const std::string incompleteName = incomplete;
    beforeMove = [&](const std::string& call, const std::string& moved) {
        if (call == "rename" && moved == incompleteName) {
            __real_unlink(moved.c_str());
        }
    };
    EXPECT_EQ(finish_backup_file(file, incomplete, name, &left, &error), FINISH_REPLACED);
    EXPECT_EQ(entries(), std::vector<std::string>{});
}

}  // namespace
