// Campaign 3: bad input. config.ini drawn at random (binary junk, huge numbers, signs, CR LF,
// empty) and the odd ones (a folder, a FIFO, an unreadable file, links out of the working
// folder); restore paths that are long, missing, a folder, a FIFO, a device, unreadable, a
// dangling link, files of every size that matters and drawn sizes; a working folder that is
// read-only or full. Each gets its documented message and exit status, never hangs, and loses
// nothing: config.ini as it was or holding the numbers of the port the device was found on (by
// the scan, or on the saved port of a corrupt file), earlier files untouched,
// nothing written beside the working folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "campaign.h"
#include "small_fs.h"

namespace {

// A working folder inside the rig's folder, so that anything a tool writes beside it shows, and
// optionally on a small file system of its own.
class Sandbox {
   public:
    // The path is built from rig.dir, so rig has to be declared before work: members are
    // initialised in the order of their declaration, not in that of this list.
    explicit Sandbox(std::size_t fs_bytes = 0) : work(rig.dir / "work") {
        mkdir(work.c_str(), 0755);
        if (fs_bytes > 0) {
            // The folder must exist before a file system can be put on it. A failed mount does not
            // stop the constructor; a test that needs the mount asks fs->ok() itself.
            fs = std::make_unique<SmallFs>(work, fs_bytes);
        }
        // Created after the mount, because a folder made earlier would be hidden beneath the new
        // file system.
        mkdir((work + "/dev").c_str(), 0755);
    }
    // The rig puts the port in its own folder, but the tools run in work, so the box is linked
    // into work/dev under the same name as well. The reference belongs to a box added to the rig,
    // so keep the Sandbox alive while using it.
    tbsim::TarsellBox& add(int index, tbsim::Options options = {}) {
        auto& box = rig.add(port_name(index), options);
        box.link(work + "/dev/" + port_name(index));
        return box;
    }
    std::string path(const std::string& name) const {
        return work + "/" + name;
    }
    // An ASSERT here leaves only this helper, not the calling test, which goes on with the failure
    // recorded.
    void write(const std::string& name, const Bytes& content) const {
        FILE* f = std::fopen(path(name).c_str(), "wb");
        ASSERT_NE(f, nullptr) << name;
        // An empty vector may have a null data pointer, which fwrite should not be given. The file
        // has been created by then, so empty content still leaves a file of 0 bytes.
        if (!content.empty()) {
            ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
        }
        std::fclose(f);
    }
    // Copies by length rather than up to a terminator, so NUL bytes in a drawn config.ini reach
    // the file.
    void write(const std::string& name, const std::string& text) const {
        write(name, Bytes(text.begin(), text.end()));
    }
    bool has(const std::string& name) const {
        struct stat info;
        // lstat looks at the entry itself, so a dangling link counts as present; stat would follow
        // it and report nothing there.
        return lstat(path(name).c_str(), &info) == 0;
    }
    std::string read(const std::string& name) const {
        return rig.read_text("work/" + name);
    }
    ToolResult backup(const std::string& input, ToolLimits limits = {}) const {
        return run_tool(backup_tool(), {}, work, input, 30, limits);
    }
    ToolResult restore(const std::vector<std::string>& args, const std::string& input,
                       ToolLimits limits = {}) const {
        return run_tool(restore_tool(), args, work, input, 30, limits);
    }
    // Returns an empty string when no backup exists. A second file with the prefix is recorded as
    // a failure, and the last one seen is returned, in whatever order the folder lists them.
    std::string backup_name() const {
        std::string found;
        for (const auto& e : std::filesystem::directory_iterator(work)) {
            std::string n = e.path().filename().string();
            // rfind with position 0 can match only at the start of the name, so this is a prefix
            // test.
            if (n.rfind("Wonderswan_", 0) == 0) {
                EXPECT_TRUE(found.empty()) << "two backup files";
                found = n;
            }
        }
        return found;
    }
    // Everything in the working folder is one of names (dev always is), and nothing was
    // written beside it.
    void expect_only(std::set<std::string> names) const {
        // The set is taken by value so that this insertion stays local. Names that are allowed but
        // absent do not fail, which lets callers list files that only some of their cases create.
        names.insert("dev");
        for (const auto& e : std::filesystem::directory_iterator(work)) {
            std::string n = e.path().filename().string();
            EXPECT_TRUE(names.count(n)) << "left in the working folder: " << n;
        }
        for (const auto& e : std::filesystem::directory_iterator(rig.dir.path())) {
            std::string n = e.path().filename().string();
            // "outside" is the target that the link tests use in this folder; they compare its
            // contents themselves.
            EXPECT_TRUE(n == "dev" || n == "work" || n == "outside")
                << "written beside the working folder: " << n;
        }
    }

    // The order of these three matters: work is derived from rig, and destruction runs backwards,
    // so fs goes before the folder it was set up in.
    ToolRig rig;
    std::string work;
    std::unique_ptr<SmallFs> fs;
};

// --- config.ini --------------------------------------------------------------------------------

// What config.ini yields, worked out with the C library's own scanf on the bytes read_config
// reads (its first 255, up to a NUL): 0, 1 or 2 numbers, a number beyond an int ending it.
int numbers_in(const std::string& content, long long* port) {
    // Going through c_str() ends the text at the first NUL, and the cut at 255 comes first, so
    // digits beyond that limit never count even when they continue a number.
    std::string text = content.substr(0, 255).c_str();
    long long a = 0;
    long long b = 0;
    // %lld skips leading white space, CR and LF included, so "3\r\n1000000" gives two numbers,
    // while "3junk" gives one because the second conversion fails.
    int n = std::sscanf(text.c_str(), "%lld%lld", &a, &b);
    // Returning here leaves *port alone, so the caller's default stands. 2147483648 is one more
    // than an int holds and counts as no number at all, even if a good one follows.
    if (n == EOF || n < 1 || a < INT_MIN || a > INT_MAX) {
        return 0;
    }
    *port = a;
    // A second number outside the range of an int is dropped but the first is kept: "5 2147483648"
    // gives 1 with *port = 5.
    return n == 2 && b >= INT_MIN && b <= INT_MAX ? 2 : 1;
}

std::string digits(std::mt19937_64& rng, int count) {
    std::string s;
    for (int i = 0; i < count; i++) {
        s.push_back(static_cast<char>('0' + pick(rng, 0, 9)));
    }
    return s;
}

std::string draw_number(std::mt19937_64& rng, int device) {
    // Three of the five entries are empty, so most numbers are drawn without a sign, and a fifth
    // of them are negative.
    std::string sign = one_of(rng, std::vector<std::string>{"", "", "", "+", "-"});
    switch (pick(rng, 0, 5)) {
        case 0:
            // The port number is one more than the device index. Without a minus sign this names
            // the box's own port, the case in which no scan is needed.
            return sign + std::to_string(device + 1);
        case 1:
            return sign + std::to_string(pick(rng, 0, 31));
        case 2:
            // Values at and past the integer limits: the largest int, one more, 2^32 + 1, which
            // would turn into 1 if cut to 32 bits, 2^63, and one far beyond 64 bits.
            return sign + one_of(rng, std::vector<std::string>{"2147483647", "2147483648",
                                                               "4294967297", "9223372036854775808",
                                                               "99999999999999999999999999"});
        case 3:
            // Leading zeros must not change the value or switch to octal: "00012" is still 12.
            return sign + std::string(static_cast<size_t>(pick(rng, 1, 30)), '0') +
                   std::to_string(pick(rng, 1, 30));
        case 4:
            return sign + digits(rng, pick(rng, 1, 12));
        default:
            return "1000000";
    }
}

// The default branch takes two of the five draws, so near-valid files are twice as frequent as
// each of the other kinds. Those others are binary junk, characters that occur in numbers, and
// well-formed files with either line ending.
std::string draw_config(std::mt19937_64& rng, int device) {
    switch (pick(rng, 0, 4)) {
        case 0: {
            // Lengths up to 300 go past the 255 bytes that are read, so some files are cut in the
            // middle of their contents.
            std::string junk(static_cast<size_t>(pick(rng, 0, 300)), '\0');
            for (auto& c : junk) {
                c = static_cast<char>(pick(rng, 0, 255));
            }
            return junk;
        }
        case 1: {
            static const std::string alphabet = " \t\r\n\v\f+-0123456789xX.,#e";
            std::string text(static_cast<size_t>(pick(rng, 0, 40)), ' ');
            for (auto& c : text) {
                c = alphabet[static_cast<size_t>(pick(rng, 0, alphabet.size() - 1))];
            }
            return text;
        }
        case 2:
            return std::to_string(pick(rng, 1, 30)) + (chance(rng, 0.5) ? "\r\n" : "\n") +
                   "1000000" + (chance(rng, 0.5) ? "\r\n" : "\n");
        default: {
            static const std::vector<std::string> spaces{"", " ", "\t", "\n", "\r\n", "  \n\n"};
            std::string text = one_of(rng, spaces) + draw_number(rng, device);
            // The remaining 15 percent have just one number, which should be used as the port and
            // still be complained about.
            if (chance(rng, 0.85)) {
                text += one_of(rng, std::vector<std::string>{"\n", "\r\n", " ", "\t", "\n\n"}) +
                        draw_number(rng, device);
            }
            return text + one_of(rng, std::vector<std::string>{"", "\n", "\r\n", "junk", "\x01"});
        }
    }
}

std::string printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        char hex[8];
        // The longest result is four characters such as \xff, which fits in 8 with the terminator.
        // The backslash is escaped as well, so the printed text can be read back in only one way,
        // and unsigned char keeps high bytes from being widened to negative values.
        std::snprintf(hex, sizeof hex, c >= 32 && c < 127 && c != '\\' ? "%c" : "\\x%02x", c);
        out += hex;
    }
    return out;
}

// Start-up only: the restore tool declining at its prompt; board 1 needs no speed switch.
void run_config_case(const CaseId& id) {
    std::mt19937_64 rng = case_rng(id);
    int device = chance(rng, 0.5) ? 7 : pick(rng, 0, 29);
    std::string config = draw_config(rng, device);
    bool present = chance(rng, 0.95);
    SCOPED_TRACE(id.replay() + "\nconfig.ini \"" + printable(config) + "\"" +
                 (present ? "" : " (absent)") + ", box on " + port_name(device));
    std::printf("[case %d] box on %s, config.ini \"%s\"\n", id.index, port_name(device).c_str(),
                printable(config).c_str());

    Sandbox s;
    tbsim::Options options;
    options.board = 1;
    s.add(device, options);
    if (present) {
        s.write("config.ini", config);
    }
    s.write("game.sav", pattern_image(32768, 1));
    ToolResult r = s.restore({"game.sav"}, "n\n\n");

    long long port = 8;
    int numbers = present ? numbers_in(config, &port) : 0;
    long long saved = numbers >= 1 ? port - 1 : 7;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, !present ? kConfigNotFound : numbers == 2 ? "" : kConfigCorrupt);
    std::string expected = kRestoreBanner + discovery_lines(saved, device, {device}) +
                           start_up_text(device + 1, 1, 12);
    EXPECT_EQ(r.out.substr(0, expected.size()), expected);
    // Invariant 4.
    std::string found = std::to_string(device + 1) + "\n1000000\n";
    if (saved == device && present && numbers < 2) {
        // Corrupt, but its port answered: mended.
        EXPECT_EQ(s.read("config.ini"), found);
    } else if (saved == device) {
        EXPECT_EQ(present ? s.read("config.ini") : "", present ? config : "");
        EXPECT_EQ(s.has("config.ini"), present);
    } else {
        EXPECT_EQ(s.read("config.ini"), found);
    }
    s.expect_only({"config.ini", "game.sav"});
}

class ConfigFuzz : public ::testing::TestWithParam<int> {};

TEST_P(ConfigFuzz, ReadOrComplainedAboutAndOnlyEverReplacedWhole) {
    run_shard("config", 96, GetParam(), run_config_case);
}

// Range leaves out its end, so the shards run from 0 to kShards - 1, each a test of its own that
// can be run separately.
INSTANTIATE_TEST_SUITE_P(Shard, ConfigFuzz, ::testing::Range(0, kShards));

// config.ini that is no text file, or a link, with the box on another port than the saved one
// so that the scan's rewrite runs too.
TEST(ConfigFile, OddFilesAreComplainedAboutAndNothingIsWrittenThroughThem) {
    struct Case {
        const char* what;
        // Runs after the box and game.sav are in place and just before the tool starts, so it can
        // set up links and the file outside.
        std::function<void(const Sandbox&)> make;
        std::string complaint;
        bool replaced;  // the scan's numbers are in a regular config.ini afterwards
    } cases[] = {
        {"a folder", [](const Sandbox& s) { mkdir(s.path("config.ini").c_str(), 0755); },
         kConfigCorrupt, false},
        {"a FIFO, which no program writes",
         [](const Sandbox& s) { mkfifo(s.path("config.ini").c_str(), 0644); }, kConfigCorrupt,
         true},
        {"a link to a device",
         [](const Sandbox& s) { symlink("/dev/null", s.path("config.ini").c_str()); },
         kConfigCorrupt, true},
        // Reading /proc/self/mem at offset 0 fails for root too.
        {"a file whose reads fail",
         [](const Sandbox& s) { symlink("/proc/self/mem", s.path("config.ini").c_str()); },
         kConfigCorrupt, true},
        {"a dangling link",
         [](const Sandbox& s) { symlink("../outside", s.path("config.ini").c_str()); },
         kConfigNotFound, true},
        {"a link out of the working folder",
         [](const Sandbox& s) {
             // The linked file is valid, so no complaint is due. It names port 3 while the box is
             // on port 5, so the rewrite must replace the link and leave this file as it is.
             std::ofstream(s.rig.dir / "outside") << "3\n1000000\n";
             symlink("../outside", s.path("config.ini").c_str());
         },
         "", true},
        {"a leftover temporary file that links out of the working folder",
         [](const Sandbox& s) {
             // The link sits at the name config.ini.new. Opening that name for writing without
             // care would follow it and overwrite "keep".
             std::ofstream(s.rig.dir / "outside") << "keep";
             symlink("../outside", s.path("config.ini.new").c_str());
         },
         kConfigNotFound, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox s;
        tbsim::Options options;
        options.board = 1;
        // Index 4 is port 5, which is neither the default 8 nor the 3 of the linked file, so every
        // case goes through the scan and tries the rewrite.
        s.add(4, options);
        s.write("game.sav", pattern_image(32768, 1));
        c.make(s);
        std::string outside = s.rig.read_text("outside");
        ToolProcess tool(restore_tool(), {"game.sav"}, s.work);
        tool.send("n\n\n");
        tool.close_input();
        // The limit matters most for the FIFO: a blocking open for reading would wait forever, as
        // nothing ever opens it for writing.
        ToolResult r = tool.wait(20);
        EXPECT_FALSE(r.timed_out) << "hung on config.ini";
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.complaint);
        EXPECT_NE(r.out.find("Connected on COM port: 5 at "), std::string::npos) << r.out;
        struct stat info;
        // lstat again, so that a link left in place is seen as a link and fails the check for a
        // regular file, even if its target is one.
        ASSERT_EQ(lstat(s.path("config.ini").c_str(), &info), 0);
        if (c.replaced) {
            EXPECT_TRUE(S_ISREG(info.st_mode));
            EXPECT_EQ(s.read("config.ini"), "5\n1000000\n");
        } else {
            // A folder in this place is left standing, and the numbers found are not saved.
            EXPECT_TRUE(S_ISDIR(info.st_mode));
        }
        // Holds for both outcomes: the temporary name is gone after a successful rewrite and after
        // one that could not be finished.
        EXPECT_FALSE(s.has("config.ini.new"));
        EXPECT_EQ(s.rig.read_text("outside"), outside) << "written outside the working folder";
        s.expect_only({"config.ini", "game.sav"});
    }
}

// --- Restore paths and sizes -------------------------------------------------------------------

TEST(RestoreFile, UnusableOnesAreRefusedBeforeAnyPortIsOpened) {
    Sandbox s;
    auto& box = s.add(7);
    mkdir(s.path("folder.sav").c_str(), 0755);
    mkfifo(s.path("fifo.sav").c_str(), 0644);
    symlink("nowhere.sav", s.path("dangling.sav").c_str());
    s.write("empty.sav", "");
    s.write("short.sav", pattern_image(kSmallestSave - 1, 4));
    symlink("/proc/self/mem", s.path("unreadable.sav").c_str());
    std::string deep = std::string(4000, 'd') + "/" + std::string(200, 'e') + ".sav";
    const std::string notSave = " \n" + kNotASaveFile;
    const std::string notFound = " \n" + kFileNotFound;
    struct Case {
        std::string arg, message;
    } cases[] = {
        {"missing.sav", notFound},
        {"folder.sav", notSave},
        {"fifo.sav", notSave},
        {"/dev/zero", notSave},
        {"dangling.sav", notFound},
        {"empty.sav", " \n" + kEmptySaveFile},
        {"short.sav", " \n" + too_small_file(kSmallestSave - 1)},
        {"unreadable.sav", " \nFile could not be read: Input/output error\n"},
        // No file can have the name: the system's reason says why.
        {deep, " \n" + unopened_file("File name too long")},
        {"", notFound},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    if (geteuid() != 0) {
        s.write("locked.sav", pattern_image(32768, 2));
        chmod(s.path("locked.sav").c_str(), 0);
        all.push_back({"locked.sav", " \n" + unopened_file("Permission denied")});
    }
    for (const auto& c : all) {
        SCOPED_TRACE(c.arg.substr(0, 40));
        ToolResult r = s.restore({c.arg}, "y\n\n");
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kRestoreBanner + "\n" + c.arg + c.message);
        EXPECT_EQ(r.err, "") << "refused before config.ini is read";
    }
    settle(box);
    EXPECT_TRUE(box.wire_log().empty()) << "no port was opened";
    s.expect_only({"folder.sav", "fifo.sav", "dangling.sav", "empty.sav", "short.sav",
                   "unreadable.sav", "locked.sav"});
}

// A restore of file under the path arg; checks the window against the file and the outcome. A
// file smaller than the smallest save memory is refused before any port is opened.
void expect_restored(Sandbox& s, tbsim::TarsellBox& box, const std::string& arg, const Bytes& file,
                     uint64_t size) {
    // size is passed apart from file because the sparse file is far larger than the part of it
    // kept in memory. Everything decided by length has to use size.
    if (size < kSmallestSave) {
        ToolResult r = s.restore({arg}, "y\n\n");
        settle(box);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.out, kRestoreBanner + refused_file_text(arg, too_small_file(size)));
        EXPECT_TRUE(box.wire_log().empty()) << "no port was opened";
        return;
    }
    bool oversized = size > 32768;
    // Exactly 32768 bytes bring no extra question. One byte more adds a prompt, so a further line
    // of input must come before the "y", or the answers would be out of step.
    ToolResult r = s.restore({arg}, oversized ? "go on\ny\n\n" : "y\n\n");
    settle(box);
    EXPECT_FALSE(r.timed_out);
    expect_clean_stderr(r);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\n\nCompleted"), std::string::npos) << r.out;
    // Compared as two booleans, so the check fails both when the warning is missing and when it
    // appears for a file that fits.
    EXPECT_EQ(r.out.find("File size is larger than the available save space") != std::string::npos,
              oversized);
    EXPECT_TRUE(first_bytes(box.window(), 32768) == restored_image(file))
        << "the memory does not hold what the file says";
}

TEST(RestoreFile, EverySizeThatMattersFillsTheWholeWindowOrIsRefused) {
    // The values sit on and beside the limits: 32768 fits exactly, 32767 has to be completed, and
    // 32769 is warned about and cut.
    for (size_t size : {1, 2, 100, 8191, 8192, 8193, 16384, 32767, 32768, 32769, 65536}) {
        SCOPED_TRACE(size);
        Sandbox s;
        tbsim::Options options;
        options.board = 1;
        auto& box = s.add(7, options);
        Bytes file = pattern_image(size, static_cast<uint32_t>(size));
        s.write("game.sav", file);
        expect_restored(s, box, "game.sav", file, size);
    }
}

TEST(RestoreFile, SparseFileBeyondFourGigabytesIsWarnedAboutAndCut) {
    Sandbox s;
    tbsim::Options options;
    options.board = 1;
    auto& box = s.add(7, options);
    int fd = open(s.path("huge.sav").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    Bytes head = pattern_image(1000, 3);
    ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    // Extends the file without storing data, so it takes almost no disk space and reads as zeros
    // after the head. The size is 4294967297, which would become 1 in a 32-bit variable and make
    // the file look too small.
    ASSERT_EQ(ftruncate(fd, (4ll << 30) + 1), 0);
    close(fd);
    Bytes file = head;
    // Only the first 32768 bytes can reach the memory: 1000 from the head and 31768 zeros from the
    // hole. The zeros are file contents, so they must not be taken for a missing rest and filled
    // as erased.
    file.resize(32768, 0);
    expect_restored(s, box, "huge.sav", file, (4ull << 30) + 1);
}

TEST(RestoreFile, PathsPastTheDisplayNameBuffersStillRestoreTheirFile) {
    Sandbox s;
    tbsim::Options options;
    options.board = 1;
    auto& box = s.add(7, options);
    // 300 and then about 1300 characters in folders of 200: the display name keeps 253, the
    // open uses them all.
    std::string rel;
    for (int depth = 0; depth < 6; depth++) {
        rel += std::string(200, static_cast<char>('a' + depth)) + "/";
        // create_directory makes one level at a time, so it is called at every depth, including
        // those where no file is tested.
        std::filesystem::create_directory(s.path(rel));
        if (depth == 0 || depth == 5) {
            // Each level adds 201 characters and the name 104, so the two paths are 305 and 1310
            // characters long within the working folder.
            std::string arg = rel + std::string(100, 'z') + ".sav";
            // The depth is the seed, so the second restore cannot pass on what the first one left
            // in the memory.
            Bytes file = pattern_image(32768, static_cast<uint32_t>(depth));
            s.write(arg, file);
            SCOPED_TRACE(arg.size());
            expect_restored(s, box, arg, file, 32768);
        }
    }
}

// A restore of a file of a drawn size, on a board that needs no speed switch.
void run_size_case(const CaseId& id) {
    std::mt19937_64 rng = case_rng(id);
    // A quarter of the draws are powers of two from 1 to 65536, the sizes real saves tend to have;
    // the rest are spread up to 70000. Small draws exercise the refusal and those above 32768 the
    // extra prompt.
    size_t size = chance(rng, 0.25) ? size_t{1} << pick(rng, 0, 16)
                                    : static_cast<size_t>(pick(rng, 1, 70000));
    SCOPED_TRACE(id.replay() + "\nfile of " + std::to_string(size) + " bytes");
    std::printf("[case %d] file of %zu bytes\n", id.index, size);
    Sandbox s;
    tbsim::Options options;
    options.board = one_of(rng, std::vector<int>{1, 4, 100});
    auto& box = s.add(7, options);
    Bytes file = pattern_image(size, static_cast<uint32_t>(rng()));
    s.write("game.sav", file);
    expect_restored(s, box, "game.sav", file, size);
}

class RestoreSizes : public ::testing::TestWithParam<int> {};

TEST_P(RestoreSizes, DrawnSizesFillTheWindowAsTheFileSays) {
    run_shard("restore-sizes", 24, GetParam(), run_size_case);
}

INSTANTIATE_TEST_SUITE_P(Shard, RestoreSizes, ::testing::Range(0, kShards));

// --- The working folder ------------------------------------------------------------------------

TEST(WorkingFolder, ReadOnlyFolderRefusesTheBackupAndTheRestore) {
    Sandbox s(256 * 1024);
    // The constructor goes on when the mount fails, so this check must come before anything that
    // relies on the file system.
    if (!s.fs->ok()) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    tbsim::Options options;
    options.board = 1;
    auto& box = s.add(3, options);  // found by the scan, whose rewrite of config.ini must fail
    // Port 2 is index 1 while the box is on index 3, so the tool has new numbers to save and
    // nowhere to put them.
    s.write("config.ini", "2\n1000000\n");
    Bytes file = pattern_image(32768, 8);
    s.write("game.sav", file);
    // Has to come after the setup: from here on not even the test can add files to the folder.
    ASSERT_TRUE(s.fs->make_read_only());

    ToolResult r = s.backup("\n");
    settle(box);
    EXPECT_EQ(r.status, 1);
    expect_clean_stderr(r);
    EXPECT_NE(r.out.find("\nCould not create Wonderswan_"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(": Read-only file system\n"), std::string::npos) << r.out;
    // Creating the file comes before the transfer, so the refusal arrives without a wait for a
    // read that could not be kept.
    EXPECT_EQ(r.out.find("Backing up"), std::string::npos);
    EXPECT_TRUE(no_transfer_sent(box));

    // The restore cannot keep the cartridge's save there, so it writes nothing.
    const Bytes earlier = box.window();
    r = s.restore({"game.sav"}, "y\n\n");
    settle(box);
    EXPECT_EQ(r.status, 1);
    expect_clean_stderr(r);
    EXPECT_NE(
        r.out.find("_before_restore_incomplete.sav: Read-only file system\n" + kNothingWritten),
        std::string::npos)
        << r.out;
    EXPECT_EQ(box.frames_received(), 0u);
    EXPECT_TRUE(box.window() == earlier);
    // The failed rewrite must leave the old file whole, neither emptied nor half written, after
    // both runs.
    EXPECT_EQ(s.read("config.ini"), "2\n1000000\n");
    s.expect_only({"config.ini", "game.sav"});
}

// A full disk: a tmpfs with little room left (or, where nothing can be mounted, a file size
// limit), an earlier backup and config.ini in it, the box found by the scan so that config.ini is
// rewritten too.
void run_full_folder_case(const CaseId& id) {
    std::mt19937_64 rng = case_rng(id);
    bool small_fs = chance(rng, 0.6);
    // Anything from 0 to 41983 bytes, so both a backup that fits its 32768 bytes and one that is
    // cut off are drawn.
    size_t room =
        static_cast<size_t>(pick(rng, 0, 40)) * 1024 + static_cast<size_t>(pick(rng, 0, 1023));
    SCOPED_TRACE(id.replay() + "\n" + (small_fs ? "tmpfs" : "file size limit") + " with " +
                 std::to_string(room) + " bytes of room");
    std::printf("[case %d] %s, %zu bytes of room\n", id.index,
                small_fs ? "tmpfs" : "file size limit", room);
    Sandbox s(small_fs ? 64 * 1024 : 0);
    ToolLimits limits;
    std::string reason = "File too large";
    Bytes earlier = pattern_image(4096, 9);
    s.write("earlier.sav", earlier);
    s.write("config.ini", "2\n1000000\n");
    size_t capacity = room;
    if (small_fs && s.fs->ok()) {
        // Fill the disk, then free whole pages until `room` (rounded up to a page) is left.
        Bytes page(4096, 0x55);
        FILE* filler = std::fopen(s.path("filler").c_str(), "wb");
        ASSERT_NE(filler, nullptr);
        // Without buffering each fwrite goes straight to the file system, so a full disk shows in
        // its result at once and not only at fclose.
        std::setvbuf(filler, nullptr, _IONBF, 0);
        // The condition does all the work: the loop ends at the first page that is not written in
        // full.
        while (std::fwrite(page.data(), 1, page.size(), filler) == page.size()) {
        }
        std::fclose(filler);
        uintmax_t filled = std::filesystem::file_size(s.path("filler")) / 4096 * 4096;
        // Room is rounded up to whole pages, so 5000 becomes 8192, and is limited to what the
        // filler holds, so the subtraction below cannot go under zero.
        uintmax_t freed = std::min<uintmax_t>(filled, (room + 4095) / 4096 * 4096);
        std::filesystem::resize_file(s.path("filler"), filled - freed);
        // The expected outcome is based on the space actually measured, as rounding can leave more
        // than was drawn.
        capacity = static_cast<size_t>(std::filesystem::space(s.work).available);
        reason = "No space left on device";
    } else {
        // Also used when the mount failed. The limit applies to each file the tool writes and not
        // to their sum, so config.ini and the backup are judged separately against the same
        // number.
        limits.file_size = static_cast<long>(room);
    }
    tbsim::Options options;
    options.board = one_of(rng, std::vector<int>{1, 5, 90});
    auto& box = s.add(4, options);
    ToolResult r = s.backup("\n", limits);
    settle(box);
    // Read before the outcome is known because both outcomes leave a file, and the failure message
    // has to contain its exact name.
    std::string name = s.backup_name();
    EXPECT_FALSE(r.timed_out);
    expect_clean_stderr(r);
    bool completed = r.out.find("Completed") != std::string::npos;
    if (completed) {
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(s.rig.read_bytes("work/" + name) == first_bytes(box.window(), 32768));
    } else {
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("\n\nCould not write " + name + ": " + reason +
                             "\nThe backup in this file is incomplete.\n"),
                  std::string::npos)
            << r.out;
        Bytes kept = s.rig.read_bytes("work/" + name);
        EXPECT_LT(kept.size(), 32768u);
        // The bytes that did fit must be the beginning of the save, in order and unchanged, so an
        // incomplete file is still a true prefix.
        EXPECT_TRUE(kept == first_bytes(box.window(), kept.size()));
        EXPECT_EQ(box.commands().back().text, "0") << "the stream was stopped";
    }
    // Checked in both directions: success with too little room and failure with enough are equally
    // wrong. Exactly 32768 bytes must be enough.
    EXPECT_EQ(completed, capacity >= 32768) << capacity << " bytes of room";
    // Invariant 4: the scan's numbers where they fit, the old file where they do not.
    EXPECT_EQ(s.read("config.ini"), capacity >= 10 ? "5\n1000000\n" : "2\n1000000\n");
    EXPECT_TRUE(s.rig.read_bytes("work/earlier.sav") == earlier);
    // The filler exists only in the cases that ran on the small file system.
    s.expect_only({"config.ini", "earlier.sav", "filler", name});
}

class FullFolder : public ::testing::TestWithParam<int> {};

TEST_P(FullFolder, BackupFailsWithTheReasonAndLosesNothing) {
    run_shard("full-folder", 40, GetParam(), run_full_folder_case);
}

// As with the other campaigns, the parameter is only the shard index; the drawn values come from
// the generator of each case.
INSTANTIATE_TEST_SUITE_P(Shard, FullFolder, ::testing::Range(0, kShards));

}  // namespace
