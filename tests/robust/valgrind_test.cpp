// The testbed tools once under valgrind memcheck: a full backup and a full restore against the
// virtual TarsellBox with no memory error and no leak that is definitely lost. The tools end
// through exit() with the port and the Ctrl+C thread still there, so "still reachable" is
// expected and allowed.
#include <gtest/gtest.h>

#include "campaign.h"

namespace {

ToolResult under_valgrind(const std::string& tool, const std::vector<std::string>& args,
                          const std::string& cwd, const std::string& input) {
    std::vector<std::string> argv{"--error-exitcode=99", "--leak-check=full",
                                  "--errors-for-leak-kinds=definite", "--quiet", tool};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_tool(WS_VALGRIND, argv, cwd, input, 240);
}

TEST(Valgrind, FullBackupHasNoMemoryError) {
    ToolRig rig;
    auto& box = rig.add("ttyUSB7");
    ToolResult r = under_valgrind(backup_tool(), {}, rig.dir.path(), "\n");
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n\nCompleted"), std::string::npos) << r.out;
    EXPECT_TRUE(rig.read_bytes(rig.only_backup()) == first_bytes(box.window(), 32768));
}

TEST(Valgrind, FullRestoreHasNoMemoryError) {
    ToolRig rig;
    tbsim::Options options;
    options.board = 90;  // the LED steps run too
    auto& box = rig.add("ttyUSB7", options);
    Bytes image = pattern_image(32768, 11);
    rig.write_file("game.sav", image);
    ToolResult r = under_valgrind(restore_tool(), {"game.sav"}, rig.dir.path(), "y\n\n");
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n\nCompleted"), std::string::npos) << r.out;
    EXPECT_TRUE(first_bytes(box.window(), 32768) == image);
}

}  // namespace
