#include "platform/filesystem_tools.h"

#include "platform/confinement.h"
#include "platform/descriptor.h"
#include "platform/loop_device.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace tw {
namespace {

std::string rebuilt(const std::vector<std::string> &pieces, size_t limit = 16384) {
    TerminalText text;
    text.limit = limit;
    for (const std::string &p : pieces)
        terminal_feed(&text, std::span<const char>(p.data(), p.size()));
    return terminal_finish(&text);
}

// Output is kept as a terminal shows it, also when a carriage return and its
// line feed arrive in different pieces.
TEST(TerminalText, RebuildsWhatATerminalShows) {
    const struct {
        std::vector<std::string> pieces;
        std::string shown;
    } cases[] = {
        {{"plain\nlines\n"}, "plain\nlines\n"},
        // Progress overwritten in place: only its final state stays.
        {{"10%\r50%\r100%\r", "\ndone\n"}, "100%\ndone\n"},
        {{"10%\r50%\r100%\r"}, "100%\n"},
        {{"a\r", "\nb\n"}, "a\nb\n"},
        {{"ab\r", "c\n"}, "c\n"},
        {{"abc\b\bX\n"}, "aX\n"},
        {{"\b\bx\n"}, "x\n"},
        {{"bell\a and \x1b[0m escape\x7f\n"}, "bell and [0m escape\n"},
        {{"trailing   \t\n"}, "trailing\n"},
        {{"no line break at the end"}, "no line break at the end\n"},
        {{"dos\r\nlines\r\n"}, "dos\nlines\n"},
        {{""}, ""},
    };
    for (const auto &c : cases) {
        std::string input;
        for (const std::string &p : c.pieces)
            input += p + "|";
        EXPECT_EQ(rebuilt(c.pieces), c.shown) << input;
    }
}

TEST(TerminalText, LongLinesAndTheTailLimit) {
    EXPECT_EQ(rebuilt({std::string(3000, 'x') + "\n"}),
              std::string(kTerminalLineLimit, 'x') + "\n");
    // 100 numbered lines of 10 bytes with a limit of 95: the tail is cut
    // after a line break, so it begins with a whole line.
    std::string many;
    for (int i = 0; i < 100; i++) {
        char line[32];
        snprintf(line, sizeof line, "line %04d\n", i);
        many += line;
    }
    std::string tail = rebuilt({many}, 95);
    EXPECT_EQ(tail.substr(0, 10), "line 0091\n");
    EXPECT_EQ(tail.size(), 90u);
    EXPECT_EQ(text_tail("short", 95), "short");
}

TEST(ToolRun, CapturesBothStreamsAndTheExitCode) {
    int code = -1;
    std::string out;
    ASSERT_EQ(tool_run(std::vector<std::string>{"sh", "-c",
                                                "printf 'one\\r'; printf 'two\\n' >&2; exit 3"},
                       0, 16384, &code, &out),
              0);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(out, "two\n");
    out.clear();
    EXPECT_EQ(tool_run(std::vector<std::string>{"sh", "-c", "kill -9 $$"}, 0, 16384, &code, &out),
              0);
    EXPECT_EQ(code, 128 + 9);
    EXPECT_EQ(tool_run(std::vector<std::string>{"no-such-tool-here"}, 0, 16384, &code, &out),
              -ENOENT);
    // A tool that outlives its limit is killed and counts as a failure (1).
    // Its background child keeps the pipe open; the kill ends the wait anyway.
    EXPECT_EQ(tool_run(std::vector<std::string>{"sh", "-c", "echo started; exec sleep 60"}, 300,
                       16384, &code, &out),
              0);
    EXPECT_EQ(code, 1);
}

// A confined tool (as the fsck tools under repair run) is the user with no
// capability, no groups and no new privileges, sees only its own root, and
// can read its volume through kConfinedVolume. Root is never a confinement.
TEST(ToolRun, ConfinedToolsRunAsTheUser) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    char folder[] = "/tmp/tw-confined-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string image = std::string(folder) + "/volume";
    ASSERT_EQ(std::system(("head -c 65536 /dev/urandom > '" + image + "'").c_str()), 0);
    FileHandle backing(open(image.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(backing.valid());
    LoopAttach attach;
    attach.backing_fd = backing.get();
    std::string device;
    int number = -1;
    ASSERT_EQ(loop_attach(attach, &device, &number), 0);

    Confinement c;
    c.uid = nobody->pw_uid;
    c.gid = nobody->pw_gid;
    c.device = device;
    ASSERT_EQ(confinement_prepare(&c), 0);
    int code = -1;
    std::string out;
    EXPECT_EQ(tool_run(std::vector<std::string>{"sh", "-c",
                                                "cat /proc/self/status; echo; ls /; "
                                                "head -c 65536 /dev/volume | wc -c"},
                       10000, 16384, &code, &out, {}, &c),
              0);
    EXPECT_EQ(code, 0) << out;
    const std::string uid = std::to_string(c.uid), gid = std::to_string(c.gid);
    for (const std::string &line :
         {"Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid,
          "Gid:\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid, std::string("Groups:\n"),
          std::string("CapInh:\t0000000000000000"), std::string("CapPrm:\t0000000000000000"),
          std::string("CapEff:\t0000000000000000"), std::string("CapBnd:\t0000000000000000"),
          std::string("CapAmb:\t0000000000000000"), std::string("NoNewPrivs:\t1")})
        EXPECT_NE(out.find("\n" + line), std::string::npos) << line << "\n" << out;
    // Its root: no home, no runtime folders, no temporary files of others.
    for (const char *hidden : {"\nhome\n", "\nroot\n", "\nrun\n", "\ntmp\n", "\nvar\n"})
        EXPECT_EQ(out.find(hidden), std::string::npos) << hidden;
    EXPECT_NE(out.find("\n65536\n"), std::string::npos) << out;

    Confinement as_root = c;
    as_root.uid = 0;
    EXPECT_EQ(confinement_prepare(&as_root), -EINVAL);
    // Root's volumes are worked on by an unprivileged account.
    uid_t run_uid = 0;
    gid_t run_gid = 0;
    confinement_ids_for(0, 0, &run_uid, &run_gid);
    EXPECT_EQ(run_uid, c.uid);
    EXPECT_EQ(run_gid, c.gid);
    confinement_ids_for(4321, 0, &run_uid, &run_gid);
    EXPECT_NE(run_gid, 0u);
    confinement_ids_for(4321, 4321, &run_uid, &run_gid);
    EXPECT_EQ(run_uid, 4321u);
    EXPECT_EQ(loop_detach(device, 10000), 0);
    backing.reset();
    EXPECT_EQ(std::system(("rm -rf '" + std::string(folder) + "'").c_str()), 0);
}

} // namespace
} // namespace tw
