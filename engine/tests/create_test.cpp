// Creating containers end to end, as an ordinary user on a machine where no
// broker runs: the real command line starts the real engine, which formats
// its unnamed raw image with the system's mkfs itself. The test runs as root
// in a private mount namespace (tmpfs over /run and /var/lib, so the broker's
// socket is absent), runs every creation as user 1000, and looks at the
// results as root.
#include "protocol/broker.h"
#include "runtime/pipes.h"
#include "tests/support/private_mounts.h"
#include "tests/support/run_as_user.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tw {
namespace {

using test::read_text;

constexpr uid_t kUser = 1000;
constexpr const char *kPassword = "create test password";
constexpr const char *kCancelled = "Container creation cancelled. No existing file was replaced.";

std::string bin(const char *program) {
    return std::string(TW_BIN_DIR) + "/" + program;
}

using test::shell;

std::vector<std::string> folder_entries(const std::string &path) {
    std::vector<std::string> names;
    if (DIR *d = opendir(path.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        closedir(d);
    }
    return names;
}

// The text blkid gives for a tag of an image.
std::string blkid_value(const std::string &image, const char *tag) {
    const std::string out = image + "." + tag;
    shell(std::string("blkid -o value -s ") + tag + " '" + image + "' >'" + out + "' 2>/dev/null");
    std::string text = read_text(out);
    unlink(out.c_str());
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// A file bound over a system program for as long as it lives, in this test's
// own mount namespace: how a test makes a tool missing or slow, since the
// engine finds its tools only in the system folders, never through PATH.
struct ProgramOverride {
    std::string target;
    bool bound = false;
    ProgramOverride(const std::string &program, const std::string &replacement) : target(program) {
        bound = mount(replacement.c_str(), program.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~ProgramOverride() {
        if (bound)
            umount2(target.c_str(), MNT_DETACH);
    }
};

struct CliRun {
    int status = -1;
    std::string out, err;
};

class CreateTest : public ::testing::Test {
  protected:
    static std::string skip_reason;
    static std::string dir;

    static void SetUpTestSuite() {
        skip_reason = test::enter_private_mounts();
        if (!skip_reason.empty())
            return;
        char pattern[] = "/tmp/tw-create-XXXXXX";
        if (!mkdtemp(pattern)) {
            skip_reason = "no scratch folder";
            return;
        }
        dir = pattern;
        if (chown(dir.c_str(), kUser, kUser) != 0 || chmod(dir.c_str(), 0700) != 0 ||
            mkdir((dir + "/run").c_str(), 0700) != 0 ||
            chown((dir + "/run").c_str(), kUser, kUser) != 0)
            skip_reason = "cannot prepare the user's folders";
        std::ofstream(dir + "/credentials.json")
            << R"({"newPassword":")" << kPassword << R"(","confirmation":")" << kPassword << "\"}";
        std::ofstream(dir + "/password.txt") << kPassword;
    }

    static void TearDownTestSuite() {
        if (!dir.empty())
            shell("rm -rf '" + dir + "'");
    }

    void SetUp() override {
        if (!skip_reason.empty())
            GTEST_SKIP() << skip_reason;
        // Nothing here may need the broker: it is not running.
        ASSERT_NE(access(broker_wire::kSocketPath, F_OK), 0);
    }

    // A new folder of the user for one creation.
    std::string folder(const std::string &name) {
        const std::string path = dir + "/" + name;
        mkdir(path.c_str(), 0700);
        EXPECT_EQ(chown(path.c_str(), kUser, kUser), 0);
        return path;
    }

    // Starts `sh -c command` as the user, in the user's environment.
    static pid_t start_as_user(const std::string &command) {
        pid_t pid = fork();
        if (pid == 0) {
            if (test::become_user(kUser) != 0)
                _exit(99);
            // The sentinel must not reach the tools: they get the launcher's
            // environment.
            test::exec_with_env(
                {"/bin/sh", "-c", command},
                {"HOME=" + dir, "XDG_RUNTIME_DIR=" + dir + "/run", "TW_CREATE_TEST_SENTINEL=1"});
        }
        return pid;
    }

    static int wait_status(pid_t pid) {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid)
            return -1;
        return test::exit_code_of(status);
    }

    // `tarnwick create` as the user, the password on standard input.
    static std::string create_command(const std::string &output, const std::string &mib,
                                      const char *filesystem, const std::string &label,
                                      const std::vector<std::string> &options) {
        std::string command = "exec '" + bin("tarnwick") + "' create '" + output + "' '" + mib +
                              "' " + filesystem + " '" + label + "' --credentials-stdin";
        for (const std::string &o : options)
            command += " " + o;
        return command + " <'" + dir + "/credentials.json' >'" + dir + "/out' 2>'" + dir + "/err'";
    }

    CliRun create(const std::string &output, const std::string &mib, const char *filesystem,
                  const std::string &label, const std::vector<std::string> &options = {}) {
        CliRun run;
        run.status =
            wait_status(start_as_user(create_command(output, mib, filesystem, label, options)));
        run.out = read_text(dir + "/out");
        run.err = read_text(dir + "/err");
        return run;
    }

    // The decrypted image of a container, exported by the user.
    bool export_image(const std::string &container, const std::string &image) {
        return wait_status(start_as_user("'" + bin("tarnwick") + "' export '" + container + "' '" +
                                         image + "' --password-stdin <'" + dir +
                                         "/password.txt' >/dev/null 2>&1")) == 0;
    }
};

std::string CreateTest::skip_reason;
std::string CreateTest::dir;

// Each filesystem with each layout: the container verifies, its image has the
// requested size and is a clean filesystem of that type with the requested
// label, and nothing else is left in the folder. (The broker's attach tests
// mount created containers and write a file to them.)
TEST_F(CreateTest, CreatesEachFilesystemWithoutRoot) {
    struct Case {
        const char *name, *mib, *filesystem, *label, *type;
        std::vector<std::string> options;
        const char *fsck;
    };
    const Case cases[] = {
        {"fat32-aes", "64", "fat32", "TWNEW", "vfat", {}, "fsck.vfat -n"},
        {"fat32-1g", "1024", "fat32", "BIG_ONE", "vfat", {}, "fsck.vfat -n"},
        {"exfat-xchacha",
         "64",
         "exfat",
         "TW EXFAT",
         "exfat",
         {"--algorithm XChaCha20"},
         "fsck.exfat -n"},
        {"ntfs-fast",
         "64",
         "ntfs",
         "Données",
         "ntfs",
         {"--experimental-compression fast 16384"},
         "ntfsfix -n"},
        {"fat32-fast",
         "64",
         "fat32",
         "TWFAST",
         "vfat",
         {"--algorithm XChaCha20", "--experimental-compression fast 4096"},
         "fsck.vfat -n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string where = folder(c.name);
        const std::string output = where + "/new.zcx";
        CliRun run = create(output, c.mib, c.filesystem, c.label, c.options);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("Container created and verified: " + output), std::string::npos)
            << run.out;
        EXPECT_EQ(folder_entries(where), std::vector<std::string>{"new.zcx"});
        struct stat st {};
        ASSERT_EQ(stat(output.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kUser);
        const std::string image = where + "/exported.img";
        ASSERT_TRUE(export_image(output, image));
        ASSERT_EQ(stat(image.c_str(), &st), 0);
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), strtoull(c.mib, nullptr, 10) << 20);
        EXPECT_TRUE(shell(std::string(c.fsck) + " '" + image + "' >/dev/null 2>&1"));
        EXPECT_EQ(blkid_value(image, "TYPE"), c.type);
        EXPECT_EQ(blkid_value(image, "LABEL"), c.label);
        unlink(image.c_str());
        unlink(output.c_str());
    }
}

// The checks before anything is written, each with its message; nothing is
// left in the folder after any of them.
TEST_F(CreateTest, ChecksComeBeforeAnythingIsWritten) {
    const std::string invalid =
        "Choose FAT32, exFAT or NTFS, a positive whole size in MiB, and a valid volume name.";
    const std::string unsafe =
        "Choose a local destination folder owned by your account that other users cannot modify.";
    const std::string where = folder("checks");
    const std::string existing = where + "/existing.zcx";
    { std::ofstream(existing) << "not a container"; }
    const std::string shared = folder("group-writable");
    chmod(shared.c_str(), 0770);
    const std::string foreign = folder("foreign");
    ASSERT_EQ(chown(foreign.c_str(), 0, 0), 0);
    chmod(foreign.c_str(), 0755);
    const std::string small = folder("small");
    ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=8m,mode=0700,uid=1000,gid=1000"), 0);

    const struct {
        std::string output, mib;
        const char *filesystem;
        std::string label, message;
    } cases[] = {
        {where + "/a.zcx", "0", "fat32", "TW", invalid},
        {where + "/a.zcx", "63", "fat32", "TW",
         "Linux formats FAT32 from 64 MiB to 2 TiB. Choose a size in that range or another "
         "filesystem."},
        {where + "/a.zcx", "64", "ext4", "TW", invalid},
        {where + "/a.zcx", "64", "fat32", "data", invalid},
        {where + "/a.zcx", "64", "exfat", "data", invalid},
        {where + "/a.zcx", "64", "fat32", "TWELVE_CHARS", invalid},
        {where + "/a.zcx", "64", "exfat", "DATA ", invalid},
        {where + "/a.zcx", "64", "ntfs", " data", invalid},
        {where + "/a.zcx", "64", "ntfs", "a*b", invalid},
        {where + "/a.zcx", "64", "ntfs", std::string(33, 'n'), invalid},
        {existing, "64", "fat32", "TW", "The destination already exists. Choose a new filename."},
        {shared + "/a.zcx", "64", "fat32", "TW", unsafe},
        {foreign + "/a.zcx", "64", "fat32", "TW", unsafe},
        {small + "/a.zcx", "64", "fat32", "TW",
         "Creation needs space for both an empty filesystem image and the encrypted container. "
         "Free more space or choose a smaller size."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.output + " " + c.mib + " " + c.filesystem + " '" + c.label + "'");
        CliRun run = create(c.output, c.mib, c.filesystem, c.label);
        EXPECT_NE(run.status, 0);
        EXPECT_NE((run.out + run.err).find(c.message), std::string::npos) << run.out << run.err;
    }
    EXPECT_EQ(folder_entries(where), std::vector<std::string>{"existing.zcx"});
    EXPECT_EQ(read_text(existing), "not a container");
    EXPECT_TRUE(folder_entries(shared).empty());
    EXPECT_TRUE(folder_entries(foreign).empty());
    EXPECT_TRUE(folder_entries(small).empty());
    umount2(small.c_str(), MNT_DETACH);

    // A label of 32 characters is an NTFS label; "data" is one as well.
    const std::string ntfs = folder("ntfs-label");
    CliRun run = create(ntfs + "/n.zcx", "64", "ntfs", std::string(32, 'n'));
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(folder_entries(ntfs), std::vector<std::string>{"n.zcx"});
}

// Without the filesystem's mkfs the creation fails with a message that names
// the tool and the package to install, and leaves nothing behind.
TEST_F(CreateTest, AMissingToolNamesItsPackage) {
    const std::string absent = dir + "/not-a-program";
    { std::ofstream(absent) << ""; }
    chmod(absent.c_str(), 0644);
    const struct {
        const char *filesystem, *label, *program, *message;
    } cases[] = {
        {"fat32", "TW", "/usr/sbin/mkfs.fat",
         "mkfs.vfat is not installed, so FAT32 containers cannot be created. Install the package "
         "dosfstools and try again."},
        {"exfat", "TW", "/usr/sbin/mkfs.exfat",
         "mkfs.exfat is not installed, so exFAT containers cannot be created. Install the package "
         "exfatprogs and try again."},
        {"ntfs", "TW", "/usr/sbin/mkntfs",
         "mkntfs is not installed, so NTFS containers cannot be created. Install the package "
         "ntfs-3g and try again."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.filesystem);
        ProgramOverride missing(c.program, absent);
        ASSERT_TRUE(missing.bound) << strerror(errno);
        const std::string where = folder(std::string("missing-") + c.filesystem);
        CliRun run = create(where + "/m.zcx", "64", c.filesystem, c.label);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.out << run.err;
        EXPECT_TRUE(folder_entries(where).empty());
    }
}

// Ctrl+C of the command line (SIGTERM here) while mkfs runs, and once it has
// run (the engine then checks and encrypts): the creation is cancelled and
// nothing is left in the folder. A stand-in for mkfs.fat notes when it starts
// and ends and runs the real tool in between, slowly enough to be caught;
// it also shows whom the tool runs as and with which environment.
TEST_F(CreateTest, CancellationLeavesNothing) {
    const std::string real = dir + "/real-mkfs.fat";
    ASSERT_TRUE(shell("cp /usr/sbin/mkfs.fat '" + real + "'"));
    const std::string notes = dir + "/notes";
    const std::string stand_in = dir + "/slow-mkfs";
    {
        std::ofstream(stand_in) << "#!/bin/sh\n"
                                << "{ id -u; env; } >'" << notes << ".started'\n"
                                << "sleep 1\n'" << real << "' \"$@\"\nrc=$?\n"
                                << "touch '" << notes << ".finished'\nexit $rc\n";
    }
    chmod(stand_in.c_str(), 0755);
    ProgramOverride slow("/usr/sbin/mkfs.fat", stand_in);
    ASSERT_TRUE(slow.bound) << strerror(errno);

    for (const char *when : {"started", "finished"}) {
        SCOPED_TRACE(when);
        unlink((notes + ".started").c_str());
        unlink((notes + ".finished").c_str());
        const std::string where = folder(std::string("cancel-") + when);
        pid_t pid = start_as_user(create_command(where + "/c.zcx", "1024", "fat32", "TW", {}));
        ASSERT_GT(pid, 0);
        const std::string note = notes + "." + when;
        bool seen = false;
        for (int i = 0; i < 3000 && !(seen = access(note.c_str(), F_OK) == 0); i++)
            usleep(10000);
        EXPECT_TRUE(seen);
        kill(pid, SIGTERM);
        const int status = wait_status(pid);
        const std::string printed = read_text(dir + "/out") + read_text(dir + "/err");
        EXPECT_NE(status, 0) << printed;
        EXPECT_NE(printed.find(kCancelled), std::string::npos) << printed;
        EXPECT_TRUE(folder_entries(where).empty());
    }
    // The tool ran as the user, with the launcher's environment only.
    const std::string seen = read_text(notes + ".started");
    EXPECT_TRUE(seen.starts_with("1000\n")) << seen;
    EXPECT_NE(seen.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("TW_CREATE_TEST_SENTINEL"), std::string::npos) << seen;
}

// A tool that fails, or that claims success without leaving the filesystem
// asked for: the creation fails with the tool's output in the message, and
// nothing is published.
TEST_F(CreateTest, AFailingToolShowsWhatItPrinted) {
    const std::string cannot = "Linux could not format the new container.";
    const struct {
        const char *name, *script;
        std::string message;
    } cases[] = {
        {"fails", "echo 'no room for the bitmap' >&2\nexit 1\n",
         cannot + "\nmkfs.exfat:\nno room for the bitmap"},
        {"writes nothing", "echo 'exFAT format complete!'\nexit 0\n",
         cannot + "\nmkfs.exfat:\nexFAT format complete!"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string script = dir + "/mkfs-that-" + std::to_string(&c - cases);
        { std::ofstream(script) << "#!/bin/sh\n" << c.script; }
        chmod(script.c_str(), 0755);
        ProgramOverride broken("/usr/sbin/mkfs.exfat", script);
        ASSERT_TRUE(broken.bound) << strerror(errno);
        const std::string where = folder(std::string("failing-") + std::to_string(&c - cases));
        CliRun run = create(where + "/f.zcx", "64", "exfat", "TW");
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.out << run.err;
        EXPECT_TRUE(folder_entries(where).empty());
    }
}

} // namespace
} // namespace tw
