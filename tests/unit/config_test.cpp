// config.ini: the parser, the two complaints, and rewriting.
#include <gtest/gtest.h>
#include <unistd.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "expected.h"
#include "fake_rs232.h"
#include "setup.h"
#include "temp_dir.h"

namespace {

// The return value counts the numbers read from the front, and the first failure ends the parse:
// "2147483648\n1000000" gives 0, as the second number is not taken once the first overflows. A
// sign must touch its digits, so "- 5" gives 0, while text after the second number is ignored.
TEST(ConfigParser, NumbersSignsWhiteSpaceAndOverflow) {
    struct Case {
        const char* text;
        int numbers;
        int32_t port, baud;
    } cases[] = {
        {"5\n1000000\n", 2, 5, 1000000},
        {"5\r\n1000000\r\n", 2, 5, 1000000},
        {"  +3 \t 9600 junk", 2, 3, 9600},
        {"-4\n-1", 2, -4, -1},
        {"2147483647\n0", 2, INT_MAX, 0},
        {"-2147483648\n0", 2, INT_MIN, 0},
        {"39600", 1, 39600, 0},
        {"7\nabc", 1, 7, 0},
        {"7\n99999999999", 1, 7, 0},
        {"2147483648\n1000000", 0, 0, 0},
        {"-99999999999999999999999\n1", 0, 0, 0},
        {"", 0, 0, 0},
        {"x5\n1", 0, 0, 0},
        {"+\n1", 0, 0, 0},
        {"- 5\n1", 0, 0, 0},
    };
    for (const auto& c : cases) {
        int32_t port = 0;
        int32_t baud = 0;
        EXPECT_EQ(parse_config_text(c.text, &port, &baud), c.numbers) << c.text;
        // Only values covered by the count are compared: for "7\nabc" the count is 1, so baud is
        // left unchecked.
        if (c.numbers >= 1) {
            EXPECT_EQ(port, c.port) << c.text;
        }
        if (c.numbers == 2) {
            EXPECT_EQ(baud, c.baud) << c.text;
        }
    }
}

// The code under test works on the globals cport_nr and bdrate and on config.ini in the current
// folder. gtest builds the fixture anew for each test, so each starts with its own TempDir and the
// values from SetUp.
class ConfigFile : public ::testing::Test {
   protected:
    void SetUp() override {
        cport_nr = 7;
        bdrate = 1000000;
    }
    std::string read_back() {
        std::ifstream in("config.ini");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before anything reads it.
    void write(const std::string& content) {
        std::ofstream("config.ini") << content;
    }
    // Returns what read_config printed on standard error; an empty string means it raised no
    // complaint.
    std::string load() {
        testing::internal::CaptureStderr();
        read_config();
        return testing::internal::GetCapturedStderr();
    }
    TempDir dir{true};
};

TEST_F(ConfigFile, MissingFileKeepsTheStartValues) {
    EXPECT_EQ(load(), kConfigNotFound);
    EXPECT_EQ(cport_nr, 7);
    EXPECT_EQ(access("config.ini", F_OK), -1) << "reading never creates the file";
}

TEST_F(ConfigFile, OutcomesOfReading) {
    struct Case {
        std::string content;
        std::string complaint;
        // index is zero-based while the file counts from 1: "3" gives 2. Both "0" and
        // "-2147483648" give -1, so the smallest int must not wrap round when 1 is subtracted.
        int32_t index, baud;
    } cases[] = {
        {"3\n9600\n", "", 2, 9600},
        {"5\r\n1000000\r\n", "", 4, 1000000},
        {"0\n1000000\n", "", -1, 1000000},
        {"12\n", kConfigCorrupt, 11, 1000000},
        {"12\n99999999999\n", kConfigCorrupt, 11, 1000000},
        {"99999999999\n1000000\n", kConfigCorrupt, 7, 1000000},
        {"-2147483648\n1\n", "", -1, 1},
        {"", kConfigCorrupt, 7, 1000000},
        {"\x01\x02\xff", kConfigCorrupt, 7, 1000000},
        // However much white space or how many digits come before the numbers.
        {std::string(300, ' ') + "2\n1000000", "", 1, 1000000},
        {std::string(300, '0') + "2\n1000000", "", 1, 1000000},
        {"3" + std::string(400, '\n') + "9600", "", 2, 9600},
        {std::string(3 << 20, '\t') + "4\r\n" + std::string(1 << 20, '0') + "1000000", "", 3,
         1000000},
    };
    for (const auto& c : cases) {
        // The start values are set again for each case, since a number that can't be read keeps
        // the old one: "12\n" gives index 11 but leaves bdrate at 1000000.
        cport_nr = 7;
        bdrate = 1000000;
        write(c.content);
        // The last case is over 4 MB long, so failure messages show 40 characters at most.
        std::string shown = c.content.substr(0, 40);
        EXPECT_EQ(load(), c.complaint) << shown;
        EXPECT_EQ(cport_nr, c.index) << shown;
        EXPECT_EQ(bdrate, c.baud) << shown;
    }
}

TEST_F(ConfigFile, FolderNamedLikeTheFileIsNotAConfig) {
    ASSERT_EQ(mkdir("config.ini", 0755), 0);
    std::string complaint = load();
    EXPECT_NE(complaint, "") << "a folder yields no numbers";
    EXPECT_EQ(cport_nr, 7);
    cport_nr = 4;
    write_config();
    struct stat info;
    ASSERT_EQ(stat("config.ini", &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << "the folder is left as it was";
    EXPECT_EQ(access("config.ini.new", F_OK), -1) << "no temporary file is left behind";
}

#ifdef _WIN32
// Another program reading config.ini with delete sharing (an editor, a virus scanner): deleting
// the file then only marks it, and its name stays taken until that program lets go, so a
// rewrite that deletes before it renames loses both the old file and the new one.
TEST_F(ConfigFile, RewriteWhileAnotherProgramReadsTheFileKeepsAFile) {
    write("9\n1700000\n");
    HANDLE held = CreateFileA("config.ini", GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    cport_nr = 4;
    write_config();
    // A file marked for deletion disappears when its last handle closes, so the handle must be
    // released before the content is checked.
    CloseHandle(held);
    std::string content = read_back();
    // The rewrite may succeed or fail while the file is held, but one whole version must remain.
    EXPECT_TRUE(content == "5\n1000000\n" || content == "9\n1700000\n")
        << "config.ini holds \"" << content << "\"";
    EXPECT_EQ(access("config.ini.new", F_OK), -1);
}
#endif

TEST_F(ConfigFile, WrittenAsTwoLinesOneBased) {
    write("9\n1700000\n");
    // Index 4 must come out as "5", and both lines differ from the old content, so a skipped
    // rewrite would show.
    cport_nr = 4;
    bdrate = 1000000;
    write_config();
    EXPECT_EQ(read_back(), "5\n1000000\n");
    EXPECT_EQ(access("config.ini.new", F_OK), -1);
}

}  // namespace
