// The order in which a finished backup reaches the disk: its data synced before it takes its good
// name, and the folder synced after, so that a power cut can never leave the good name on a file
// whose data is not on the disk. Nothing on a file system shows a sync, so this binary is linked
// with --wrap=fsync,--wrap=renameat2,--wrap=link and the wrappers below keep the calls in order
// before passing them on; renameat2 can be made to refuse RENAME_NOREPLACE, as older kernels and
// some file systems do, to take the link() fallback.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "save_file.h"
#include "temp_dir.h"

namespace {

std::vector<std::string> calls;
int refuseRenameWith = 0;  // errno renameat2 fails with before doing anything, 0: none

}  // namespace

extern "C" int __real_fsync(int fd);
extern "C" int __real_renameat2(int from_dir, const char* from, int to_dir, const char* to,
                                unsigned int flags);
extern "C" int __real_link(const char* from, const char* to);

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
    return __real_renameat2(from_dir, from, to_dir, to, flags);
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
        refuseRenameWith = 0;
    }
    void TearDown() override {
        refuseRenameWith = 0;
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
    EXPECT_EQ(calls, (std::vector<std::string>{"sync file", "rename", "sync folder"}));
    EXPECT_EQ(entries(), (std::vector<std::string>{name}));
    EXPECT_EQ(content_of(name), "backup");
}

// A kernel or file system without RENAME_NOREPLACE: a link to the good name and the removal of
// the incomplete one, in the same order of syncs; a good name taken meanwhile is still never
// replaced.
TEST_F(BackupSync, WithoutRenameNoReplaceTheLinkFallbackEndsWithTheGoodNameOnly) {
    for (int refusal : {EINVAL, ENOSYS, ENOTSUP}) {
        SCOPED_TRACE(refusal);
        FILE* file = start("backup");
        ASSERT_NE(file, nullptr);
        refuseRenameWith = refusal;
        EXPECT_EQ(finish_backup_file(file, incomplete, name, &error), FINISH_OK);
        EXPECT_EQ(calls,
                  (std::vector<std::string>{"sync file", "rename refused", "link", "sync folder"}));
        EXPECT_EQ(entries(), (std::vector<std::string>{name}));
        EXPECT_EQ(content_of(name), "backup");
        ASSERT_EQ(unlink(name), 0);
        refuseRenameWith = 0;
    }
    FILE* file = start("backup");
    ASSERT_NE(file, nullptr);
    {
        std::ofstream other(name, std::ios::binary);
        other << "other";
    }
    refuseRenameWith = EINVAL;
    EXPECT_EQ(finish_backup_file(file, incomplete, name, &error), FINISH_NAME_TAKEN);
    EXPECT_EQ(content_of(name), "other");
    EXPECT_EQ(content_of(incomplete), "backup") << "the backup is kept under its incomplete name";
}

}  // namespace
