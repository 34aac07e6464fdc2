// The order in which a finished backup reaches the disk: its data synced before it takes its good
// name, and the folder synced after, so that a power cut can never leave the good name on a file
// whose data is not on the disk. Nothing on a file system shows a sync, so this binary is linked
// with --wrap=fsync,--wrap=linkat,--wrap=renameat2,--wrap=link,--wrap=rename,--wrap=unlink and
// the wrappers below keep the calls in order before passing them on. linkat (the open file named
// by its descriptor or through /proc/self/fd) can be made to fail as it does without /proc, to
// take the way by name; renameat2 can then be made to refuse RENAME_NOREPLACE, as older kernels
// and some file systems do, to take link(). Another program's swap is put at the exact call where
// it does harm: the wrappers run beforeMove just before a call that moves or removes a name.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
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
int refuseLinkatWith = 0;  // errno linkat fails with before doing anything, 0: none
int refuseRenameWith = 0;  // errno renameat2 fails with before doing anything, 0: none
// Non-empty: linkat moves this file over the path swapOnto, as another program could between the
// tool's check of the incomplete name and the naming: before it links, or after.
std::string swapFrom;
std::string swapOnto;
bool swapAfterLink = false;
// Run with the call's name ("rename", "unlink") and the name it moves or removes, just before it.
std::function<void(const std::string&, const std::string&)> beforeMove;

}  // namespace

extern "C" int __real_fsync(int fd);
extern "C" int __real_renameat2(int from_dir, const char* from, int to_dir, const char* to,
                                unsigned int flags);
extern "C" int __real_link(const char* from, const char* to);
extern "C" int __real_linkat(int from_dir, const char* from, int to_dir, const char* to, int flags);
extern "C" int __real_rename(const char* from, const char* to);
extern "C" int __real_unlink(const char* path);

namespace {

void swap_now() {
    if (!swapFrom.empty()) {
        __real_rename(swapFrom.c_str(), swapOnto.c_str());
        swapFrom.clear();
    }
}

void before_move(const std::string& call, const char* name) {
    if (beforeMove) {
        beforeMove(call, name);
    }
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
    before_move("rename", from);
    return __real_renameat2(from_dir, from, to_dir, to, flags);
}

extern "C" int __wrap_rename(const char* from, const char* to) {
    calls.push_back("rename replacing");
    before_move("rename", from);
    return __real_rename(from, to);
}

extern "C" int __wrap_unlink(const char* path) {
    calls.push_back("unlink");
    before_move("unlink", path);
    return __real_unlink(path);
}

extern "C" int __wrap_linkat(int from_dir, const char* from, int to_dir, const char* to,
                             int flags) {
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
    calls.push_back("link");
    return __real_link(from, to);
}

namespace {

class BackupSync : public ::testing::Test {
   protected:
    void SetUp() override {
        calls.clear();
        swapFrom.clear();
        swapAfterLink = false;
        beforeMove = nullptr;
        refuseLinkatWith = 0;
        refuseRenameWith = 0;
    }
    void TearDown() override {
        refuseLinkatWith = 0;
        refuseRenameWith = 0;
        beforeMove = nullptr;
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
};

TEST_F(BackupSync, DataIsSyncedBeforeTheGoodNameAndTheFolderAfterIt) {
    FILE* file = start("backup");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(finish_backup_file(file, incomplete, name, &error), FINISH_OK);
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
        EXPECT_EQ(finish_backup_file(file, incomplete, name, &error), c.result);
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
        EXPECT_EQ(finish_backup_file(file, incomplete, name, &error), FINISH_OK);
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
        EXPECT_EQ(finish_backup_file(file, incomplete, name, &error), FINISH_NAME_TAKEN);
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
            const bool own = moved.rfind(incompleteName + ".", 0) == 0;
            if (!swapped && (c.at_own_name ? own : moved == incompleteName)) {
                swapped = true;
                swap_in_other(moved);
            }
        };
        EXPECT_EQ(finish_backup_file(file, incomplete, name, &error), c.result);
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
    EXPECT_EQ(finish_backup_file(file, incomplete, name, &error), FINISH_REPLACED);
    EXPECT_EQ(entries(), (std::vector<std::string>{incomplete, "moved"}));
    EXPECT_EQ(content_of(incomplete), "other");
    EXPECT_EQ(content_of("moved"), "backup");
}

// Names of the backup in the working folder when the interrupt's handler ran; -1 before it ran.
std::atomic<int> namesAtInterrupt{-1};

// Stands for the tools' handler, which ends the process: counts the backup's names, and never
// returns.
void count_names_and_stay(int) {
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
    EXPECT_EQ(finish_backup_file(file, incomplete, name, &error), FINISH_OK);
    beforeMove = nullptr;
    EXPECT_TRUE(signalled);
    for (int i = 0; i < 5000 && namesAtInterrupt < 0; i++) {
        usleep(1000);
    }
    EXPECT_EQ(namesAtInterrupt, 1) << "the handler ran in the middle of the naming";
}

}  // namespace
