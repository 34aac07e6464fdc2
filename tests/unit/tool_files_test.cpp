// The restore file's loading, the backup file's creation and the display name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "save_file.h"
#include "setup.h"
#include "temp_dir.h"

namespace {

// The restore's warning knows an incomplete backup's name (and the tool's own name for a file it
// is naming) under every copy's name that a browser or a file manager gives it, any number of
// times over; a good backup's copy, or a mark that only looks like one, is no incomplete backup.
TEST(IncompleteName, CopiesOfItAreKnown) {
    const std::string stem = "Wonderswan_2026-12-25_10-00-00";
    const struct {
        std::string tail;
        bool incomplete;
    } cases[] = {
        {"_incomplete.sav", true},
        {"_incomplete (1).sav", true},
        {"_incomplete (9).sav", true},
        {"_incomplete (19).sav", true},
        {"_incomplete(1).sav", true},
        {"_incomplete - Copy.sav", true},
        {"_incomplete - Copy (2).sav", true},
        {"_incomplete copy.sav", true},
        {"_incomplete 2.sav", true},
        {"_incomplete copy 2 (1).sav", true},
        {"_INCOMPLETE - COPY.SAV", true},
        {"_incomplete.0123456789abcdef.sav", true},
        {"_before_restore_incomplete.0A1B2C3D4E5F6a7b - Copy.sav", true},
        {"_incomplete (x).sav", false},
        {"_incomplete ().sav", false},
        {"_incomplete.sav.bak", false},
        {"_incomplete.0123456789abcdeg.sav", false},
        {"_incomplete.0123456789abcde.sav", false},
        {" - Copy.sav", false},
        {"_2.sav", false},
        {"_incomplete_copy.sav", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(names_incomplete_backup((stem + c.tail).c_str()), c.incomplete) << c.tail;
    }
}

// Tests the file side of a backup and restore: shortening a path for display, filling up a short
// image, loading a save file, and creating and finishing a backup. The first two work on memory
// alone. The rest share the SaveFiles fixture and work on real files with relative names. A backup
// goes through create_backup_file, which hands out a stream with a good and an incomplete name,
// and then finish_backup_file, which gives the good name or says why not. The tests step in
// between those two calls to bring about each failure.
TEST(DisplayName, LastNonEmptyComponent) {
    std::string long_piece(120, 'x');
    // The path is 259 bytes long. Its first 253 are the 250 d's, the backslash and "ab", which is
    // why "ab" is the expected name.
    std::string long_path = std::string(250, 'd') + "\\abcdefgh";
    // A path with no non-empty component, such as two backslashes, comes back whole. In the row
    // with 248 d's the first character ends at byte 252 and stays, while the second would end at
    // byte 255 and is dropped.
    struct Case {
        std::string path, name;
    } cases[] = {
        {"C:\\saves\\game.sav", "game.sav"},
        {"game.sav", "game.sav"},
        {"C:\\saves\\game\\", "game"},
        {"/home/me/saves/game.sav", "game.sav"},
        {"C:\\saves/mixed\\game.sav", "game.sav"},
        {"dir//x.sav", "x.sav"},
        {long_piece, std::string(99, 'x')},
        {"C:\\" + long_piece, std::string(99, 'x')},
        // Cut to 253 characters before splitting: the last component loses its end.
        {long_path, "ab"},
        {"\\\\", "\\\\"},
        {"", ""},
        {"Z:\\saves\\\u30dd\u30b1\u30e2\u30f3_\u30bb\u30fc\u30d6.sav",
         "\u30dd\u30b1\u30e2\u30f3_\u30bb\u30fc\u30d6.sav"},
        // Cuts that would split a UTF-8 sequence drop the whole character instead (the cuts
        // stay counted in bytes): 2, 3 and 4 byte characters across byte 99, and across byte
        // 253 of the path copy.
        {std::string(97, 'x') + "\u00e9", std::string(97, 'x') + "\u00e9"},
        {std::string(98, 'x') + "\u00e9", std::string(98, 'x')},
        {std::string(97, 'x') + "\u30dd", std::string(97, 'x')},
        {std::string(96, 'x') + "\U0001F3AE", std::string(96, 'x')},
        {std::string(95, 'x') + "\U0001F3AE", std::string(95, 'x') + "\U0001F3AE"},
        {std::string(248, 'd') + "\\\u30dd\u30b1", "\u30dd"},
        // Not UTF-8 (more continuation bytes than a sequence has): cut at the byte limit.
        {std::string(95, 'x') + std::string(6, '\x80'),
         std::string(95, 'x') + std::string(4, '\x80')},
    };
    for (const auto& c : cases) {
        // No size is passed to the call, so the array must have room for the longest result: 99
        // bytes and the terminator.
        char out[100];
        display_name(c.path.c_str(), out);
        EXPECT_EQ(out, c.name) << c.path;
    }
}

TEST(ShortImage, PowerOfTwoRepeatsOtherSizesPadWithErasedBytes) {
    // With length 8192, byte 8200 must equal byte 8, which is 59. With length 100, byte 100 must
    // be 0xFF and not a copy of byte 0.
    struct Case {
        size_t length;
        bool repeated;
    } cases[] = {{1, true}, {8192, true}, {16384, true}, {100, false}, {32767, false}};
    for (const auto& c : cases) {
        // The zeroes after the pattern differ from the 0xFF padding, so a tail left unfilled is
        // noticed.
        std::vector<unsigned char> image(SAVE_SIZE, 0);
        for (size_t i = 0; i < c.length; i++) {
            image[i] = static_cast<unsigned char>(i * 7 + 3);
        }
        // Only the length of the valid part is passed; the buffer itself must have SAVE_SIZE
        // bytes, as the tail is filled up to there.
        fill_short_image(image.data(), c.length);
        for (size_t i = c.length; i < SAVE_SIZE; i++) {
            unsigned char want = c.repeated ? image[i % c.length] : 0xFF;
            ASSERT_EQ(image[i], want) << c.length << " at " << i;
        }
    }
}

class SaveFiles : public ::testing::Test {
   protected:
    TempDir dir{true};
    std::vector<unsigned char> image = std::vector<unsigned char>(SAVE_SIZE, 0);
    uint64_t size = 0;
    int error = 0;
    NamingLeft left;
    void make(const std::string& name, size_t bytes) {
        std::ofstream out(name, std::ios::binary);
        for (size_t i = 0; i < bytes; i++) {
            out.put(static_cast<char>(i % 251));
        }
    }
};

TEST_F(SaveFiles, LoadingOutcomes) {
    // The sizes sit on both sides of each limit: 8191 is refused and 8192 accepted, while one byte
    // more than SAVE_SIZE still loads. An empty file has a result of its own, apart from the one
    // for too small.
    make("full.sav", SAVE_SIZE);
    make("big.sav", SAVE_SIZE + 1);
    make("empty.sav", 0);
    make("odd.sav", 10000);
    make("tiny.sav", 1);
    make("short.sav", 8191);
    make("smallest.sav", 8192);
    ASSERT_EQ(mkdir("folder", 0755), 0);
#ifndef _WIN32
    // An ordinary open for reading waits until a FIFO has a writer, and none comes here, so a
    // loader that opened it that way would hang the test.
    ASSERT_EQ(mkfifo("fifo", 0644), 0);
    // The link itself exists but its target does not, and that must count as not found.
    ASSERT_EQ(symlink("nowhere.sav", "dangling"), 0);
#endif
    struct Case {
        const char* path;
        int result;
        uint64_t size;
    } cases[] = {
        {"full.sav", LOAD_OK, SAVE_SIZE},   {"big.sav", LOAD_OK, SAVE_SIZE + 1},
        {"odd.sav", LOAD_OK, 10000},        {"empty.sav", LOAD_EMPTY, 0},
        {"tiny.sav", LOAD_TOO_SMALL, 1},    {"short.sav", LOAD_TOO_SMALL, 8191},
        {"smallest.sav", LOAD_OK, 8192},    {"folder", LOAD_NOT_REGULAR, 0},
        {"missing.sav", LOAD_NOT_FOUND, 0},
#ifdef _WIN32
        {"NUL", LOAD_NOT_REGULAR, 0},
#else
        {"fifo", LOAD_NOT_REGULAR, 0},      {"dangling", LOAD_NOT_FOUND, 0},
#endif
    };
    for (const auto& c : cases) {
        EXPECT_EQ(load_save_image(c.path, image.data(), &size, &error), c.result) << c.path;
        // The size is part of the result for a file that is too small as well; the 0 in the other
        // rows is never compared.
        if (c.result == LOAD_OK || c.result == LOAD_TOO_SMALL) {
            EXPECT_EQ(size, c.size) << c.path;
        }
    }
    // Later rows used the same buffer, so the big file is loaded again before its bytes are
    // checked. The image must hold its first SAVE_SIZE bytes, while the size reported above counts
    // the extra one.
    ASSERT_EQ(load_save_image("big.sav", image.data(), &size, &error), LOAD_OK);
    for (size_t i = 0; i < SAVE_SIZE; i++) {
        ASSERT_EQ(image[i], i % 251) << i;
    }
}

TEST_F(SaveFiles, SizeOfAFileBeyondFourGigabytesIsMeasuredWhole) {
    int fd = open("huge.sav", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // This is 5368709123; cut to 32 bits it would read 1073741827, still a plausible size, so only
    // the exact comparison shows the loss.
    const uint64_t huge = (5ull << 30) + 3;
    // Extending the file by its length spares the test from writing gigabytes.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(huge)), 0);
    close(fd);
    ASSERT_EQ(load_save_image("huge.sav", image.data(), &size, &error), LOAD_OK);
    EXPECT_EQ(size, huge);
}

// Reads up to the first zero byte, newlines included, so it suits only text. A missing file gives
// an empty string just as an empty file does; use exists() to tell them apart.
std::string content_of(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::string content;
    std::getline(in, content, '\0');
    return content;
}

// Any failure of stat counts as absent, and a link is judged by its target.
bool exists(const std::string& name) {
    struct stat info;
    return stat(name.c_str(), &info) == 0;
}

// A backup runs under its incomplete name, gets its good name when finished, and no name of an
// earlier backup is ever reused, neither while it runs nor when it is finished. The restore's
// safety backup follows the same rules with its tag after the stamp.
TEST_F(SaveFiles, BackupsWithinOneSecondEachGetANameOfTheirOwn) {
    for (const std::string tag : {"", "_before_restore"}) {
        SCOPED_TRACE("tag \"" + tag + "\"");
        bool done = false;
        // Three backups within one second; a run that straddles a second boundary is repeated.
        for (int attempt = 0; attempt < 5 && !done; attempt++) {
            char names[3][80];
            char incomplete[3][96];
            FILE* files[3];
            // The first is finished before the second starts: its incomplete name is free again,
            // but its good name is not.
            files[0] = create_backup_file(tag.c_str(), names[0], sizeof names[0], incomplete[0],
                                          sizeof incomplete[0], &error);
            ASSERT_NE(files[0], nullptr);
            std::fputs("first", files[0]);
            ASSERT_EQ(finish_backup_file(files[0], incomplete[0], names[0], &left, &error),
                      FINISH_OK);
            for (int i = 1; i < 3; i++) {
                files[i] = create_backup_file(tag.c_str(), names[i], sizeof names[i], incomplete[i],
                                              sizeof incomplete[i], &error);
                ASSERT_NE(files[i], nullptr);
                std::fputs(i == 1 ? "second" : "third", files[i]);
            }
            std::string first = names[0];
            ASSERT_EQ(first.rfind("Wonderswan_", 0), 0u);
            ASSERT_EQ(first.size(),
                      std::string("Wonderswan_2026-12-21_23-59-59" + tag + ".sav").size());
            ASSERT_EQ(first.compare(first.size() - 4 - tag.size(), tag.size(), tag), 0) << first;
            std::string stem = first.substr(0, first.size() - 4);
            bool same_second = std::string(names[2]).compare(0, stem.size(), stem) == 0;
            if (same_second) {
                EXPECT_EQ(std::string(incomplete[0]), stem + "_incomplete.sav");
                EXPECT_EQ(std::string(names[1]), stem + "_2.sav");
                EXPECT_EQ(std::string(incomplete[1]), stem + "_2_incomplete.sav");
                EXPECT_EQ(std::string(names[2]), stem + "_3.sav");
                EXPECT_EQ(std::string(incomplete[2]), stem + "_3_incomplete.sav");
                EXPECT_FALSE(exists(names[1])) << "no good name before the backup is finished";
            }
            EXPECT_EQ(finish_backup_file(files[1], incomplete[1], names[1], &left, &error),
                      FINISH_OK);
            EXPECT_EQ(finish_backup_file(files[2], incomplete[2], names[2], &left, &error),
                      FINISH_OK);
            if (same_second) {
                EXPECT_EQ(content_of(names[0]), "first");
                EXPECT_EQ(content_of(names[1]), "second");
                EXPECT_EQ(content_of(names[2]), "third");
                for (const auto& name : incomplete) {
                    EXPECT_FALSE(exists(name)) << name;
                }
                done = true;
            }
            for (int i = 0; i < 3; i++) {
                unlink(names[i]);
            }
        }
        EXPECT_TRUE(done) << "never managed three backups within one second";
    }
}

TEST_F(SaveFiles, FinishedBackupNeverReplacesAFileThatTookItsName) {
    char name[80];
    char incomplete[96];
    FILE* file = create_backup_file("", name, sizeof name, incomplete, sizeof incomplete, &error);
    ASSERT_NE(file, nullptr);
    std::fputs("backup", file);
    {
        std::ofstream other(name, std::ios::binary);
        other << "other";
    }
    EXPECT_EQ(finish_backup_file(file, incomplete, name, &left, &error), FINISH_NAME_TAKEN);
    EXPECT_EQ(error, EEXIST);
    EXPECT_EQ(content_of(name), "other");
    EXPECT_EQ(content_of(incomplete), "backup") << "the backup is kept under its incomplete name";
}

// Another program moves its own file over the backup's incomplete name, or removes that name,
// while the backup is written: its file is left under that name and the backup gets no name.
// Windows refuses both while the tool holds the file; the backup then gets its good name.
TEST_F(SaveFiles, FileSwappedUnderTheIncompleteNameIsNeverNamedAsTheBackup) {
    for (bool remove : {false, true}) {
        SCOPED_TRACE(remove ? "removed" : "replaced");
        char name[80];
        char incomplete[96];
        FILE* file =
            create_backup_file("", name, sizeof name, incomplete, sizeof incomplete, &error);
        ASSERT_NE(file, nullptr);
        std::fputs("backup", file);
        {
            std::ofstream other("other", std::ios::binary);
            other << "other";
        }
#ifdef _WIN32
        bool swapped = remove ? DeleteFileA(incomplete) != 0
                              : MoveFileExA("other", incomplete, MOVEFILE_REPLACE_EXISTING) != 0;
#else
        bool swapped = remove ? unlink(incomplete) == 0 : rename("other", incomplete) == 0;
        EXPECT_TRUE(swapped);
#endif
        if (swapped) {
            EXPECT_EQ(finish_backup_file(file, incomplete, name, &left, &error), FINISH_REPLACED);
            EXPECT_FALSE(exists(name));
            EXPECT_EQ(exists(incomplete), !remove);
            if (!remove) {
                EXPECT_EQ(content_of(incomplete), "other");
            }
        } else {
            EXPECT_EQ(finish_backup_file(file, incomplete, name, &left, &error), FINISH_OK);
            EXPECT_EQ(content_of(name), "backup");
            EXPECT_FALSE(exists(incomplete));
        }
        std::remove(name);
        std::remove(incomplete);
        std::remove("other");
    }
}

TEST_F(SaveFiles, BackupThatCouldNotBeWrittenKeepsItsIncompleteName) {
    char name[80];
    char incomplete[96];
    FILE* file = create_backup_file("", name, sizeof name, incomplete, sizeof incomplete, &error);
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    // A stream that failed a write: the error flag stays set, as after a full disk.
    file = std::fopen(incomplete, "rb");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(std::fputs("x", file), EOF);
    ASSERT_TRUE(std::ferror(file));
    EXPECT_EQ(finish_backup_file(file, incomplete, name, &left, &error), FINISH_WRITE_ERROR);
    EXPECT_NE(error, 0);
    EXPECT_FALSE(exists(name));
    EXPECT_TRUE(exists(incomplete));
}

#ifndef _WIN32
TEST_F(SaveFiles, BackupInAReadOnlyFolderReportsTheReason) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root writes into read-only folders";
    }
    ASSERT_EQ(chmod(".", 0555), 0);
    char name[80];
    char incomplete[96];
    EXPECT_EQ(create_backup_file("", name, sizeof name, incomplete, sizeof incomplete, &error),
              nullptr);
    EXPECT_EQ(error, EACCES);
    chmod(".", 0755);
}
#endif

}  // namespace
