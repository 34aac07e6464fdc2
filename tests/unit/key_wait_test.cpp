// The key wait reads whole lines: the first character counts, the rest of the line goes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "setup.h"
#include "temp_dir.h"

namespace {

std::vector<int> answers(const std::string& input, int calls) {
    TempDir dir;
    std::string path = dir / "input";
    std::ofstream(path, std::ios::binary) << input;
    EXPECT_NE(std::freopen(path.c_str(), "r", stdin), nullptr);
    std::vector<int> got;
    for (int i = 0; i < calls; i++) {
        got.push_back(read_one_letter());
    }
    return got;
}

TEST(KeyWait, LinesAndEndOfInput) {
    struct Case {
        std::string input;
        std::vector<int> answers;
    } cases[] = {
        {"y\nn\n", {'y', 'n', EOF}},
        {"yes\nno\n", {'y', 'n', EOF}},
        {"yes please, go on\nx\n", {'y', 'x', EOF}},
        // A bare line end waits for, and consumes, a second line.
        {"\nsecond\nthird\n", {'\n', 't', EOF}},
        {"\n\n\nz\n", {'\n', '\n', EOF}},
        {"", {EOF, EOF}},
        {"last line without end", {'l', EOF}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(answers(c.input, static_cast<int>(c.answers.size())), c.answers) << c.input;
    }
}

}  // namespace
