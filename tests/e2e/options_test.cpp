// --help, -h and --version, end to end: the testbed tools in a folder with a TarsellBox on the
// default port, so that a tool that started up anyway would find it, write to it and print more.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_rig.h"

namespace {

struct Tool {
    std::string name;
    std::string exe;
    int failure_status;  // of a run that failed for a reason other than its result
};

std::vector<Tool> tools() {
    std::vector<Tool> all;
    for (const std::string& name : kToolNames) {
        all.push_back({name, testbed_tool(name), tool_failure_status(name)});
    }
    return all;
}

// Standard input stays open: a tool that waited for a key would run into the time-out.
TEST(Options, AnsweredAtOnceWithoutConfigPortOrKeyWait) {
    for (const auto& tool : tools()) {
        for (std::string option : {"--help", "-h", "--version"}) {
            SCOPED_TRACE(tool.name + " " + option);
            ToolRig rig;
            auto& box = rig.add(port_name(kDefaultPortIndex));
            ToolProcess process(tool.exe, {option}, rig.dir.path());
            ToolResult r = process.wait(30);
            EXPECT_FALSE(r.timed_out) << "waited for a key";
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "") << "config.ini was read";
            if (option == "--version") {
                EXPECT_EQ(r.out, tool.name + " " + kToolsVersion + "\n");
            } else {
                EXPECT_EQ(r.out.find("Usage: " + tool.name), 0u) << r.out;
                // The options as the man page lists them, and where it sends the reader.
                EXPECT_NE(r.out.find("--help, -h"), std::string::npos) << r.out;
                EXPECT_NE(r.out.find("--version"), std::string::npos) << r.out;
                EXPECT_NE(r.out.find("See " + tool.name + "(1).\n"), std::string::npos) << r.out;
                // Every exit status, the signals' too.
                for (const std::string status :
                     {"129 hang-up (SIGHUP)", "143 SIGTERM", "128 + N another signal N"}) {
                    EXPECT_NE(r.out.find(status), std::string::npos) << r.out;
                }
                EXPECT_EQ(r.out.find("TarsellBox - WS Adapter"), std::string::npos) << "banner";
            }
            EXPECT_FALSE(rig.has_file("config.ini"));
            EXPECT_TRUE(rig.files("Wonderswan_").empty());
            settle(box);
            EXPECT_EQ(written_bytes(box), "") << "the port was used";
        }
    }
}

// An answer that did not reach standard output is no success, for a script that asked for it:
// the tool says why on standard error and fails with its failure status (tool_failure_status),
// whether the write fails at once (a closed descriptor) or at the flush (a full disk).
TEST(Options, AnswerThatCannotBeWrittenFails) {
    for (const auto& tool : tools()) {
        for (std::string option : {"--help", "--version"}) {
            for (std::string redirect : {">/dev/full", ">&-"}) {
                SCOPED_TRACE(tool.name + " " + option + " " + redirect);
                ToolRig rig;
                ToolProcess process("/bin/sh",
                                    {"-c", "exec \"$0\" \"$1\" " + redirect, tool.exe, option},
                                    rig.dir.path());
                ToolResult r = process.wait(30);
                EXPECT_EQ(r.status, tool.failure_status);
                EXPECT_EQ(r.err.find(tool.name + ": write error: "), 0u) << r.err;
                EXPECT_FALSE(rig.has_file("config.ini"));
            }
        }
    }
}

// Only the sole argument is an option: with a second argument, or given as a path, it means
// what any argument means.
TEST(Options, AnythingElseKeepsItsMeaning) {
    {
        SCOPED_TRACE("a file named --help, given as ./--help");
        ToolRig rig;
        auto& box = rig.add(port_name(kDefaultPortIndex));
        rig.write_file("--help", pattern_image(kSaveSize, 5));
        ToolResult r = rig.restore({"./--help"}, "y\n\n");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(restore_flow_text("--help", kept_save_name(r.out))), std::string::npos)
            << r.out;
        EXPECT_EQ(first_bytes(box.window(), kSaveSize), pattern_image(kSaveSize, 5));
    }
    {
        SCOPED_TRACE("a file named --version, given as ./--version, verified");
        ToolRig rig;
        auto& box = rig.add(port_name(kDefaultPortIndex));
        Bytes cartridge = first_bytes(box.window(), kSaveSize);
        rig.write_file("--version", cartridge);
        ToolResult r = rig.verify({"./--version"}, "\n");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(verify_match_result("--version", reference_crc32(cartridge))),
                  std::string::npos)
            << r.out;
    }
    {
        SCOPED_TRACE("restore -h with a second argument: two file names, refused");
        ToolRig rig;
        rig.add(port_name(kDefaultPortIndex));
        ToolResult r = rig.restore({"-h", "game.sav"}, "\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kRestoreBanner + kGiveOneFile);
    }
    {
        SCOPED_TRACE("verify --help with a second argument: two file names, refused");
        ToolRig rig;
        rig.add(port_name(kDefaultPortIndex));
        ToolResult r = rig.verify({"--help", "game.sav"}, "\n");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, kVerifyBanner + kGiveOneFile);
    }
    {
        SCOPED_TRACE("backup --version with a second argument: both ignored");
        ToolRig rig;
        rig.add(port_name(kDefaultPortIndex));
        ToolResult r = run_tool(backup_tool(), {"--version", "x"}, rig.dir.path(), "\n");
        EXPECT_EQ(r.status, 0) << r.out;
        std::string name = rig.only_backup();
        ASSERT_NE(name, "") << r.out;
        EXPECT_EQ(r.out.find(kBackupBanner), 0u) << r.out;
        EXPECT_EQ(rig.read_bytes(name).size(), kSaveSize);
    }
}

}  // namespace
