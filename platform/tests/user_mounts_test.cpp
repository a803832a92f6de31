// A user's own mounts of image files through the machine's FUSE drivers, run
// as an unprivileged user (no capability at any point) in a private mount
// namespace: the mount is the user's, without allow_other, read-only when
// asked at the kernel's level, and every process of it runs as the user.
#include "platform/mounts.h"
#include "platform/user_mounts.h"
#include "tests/support/private_mounts.h"
#include "tests/support/run_as_user.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <grp.h>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tw {
namespace {

constexpr uid_t kUser = 65534;

// The processes whose command line holds this argument.
std::vector<pid_t> processes_with_argument(const std::string &argument) {
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    while (proc != nullptr) {
        dirent *e = readdir(proc);
        if (e == nullptr)
            break;
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string needle = std::string("\0", 1) + argument + std::string("\0", 1);
        if (text.find(needle) != std::string::npos)
            found.push_back(static_cast<pid_t>(atoi(e->d_name)));
    }
    if (proc != nullptr)
        closedir(proc);
    return found;
}

std::string status_field(pid_t pid, const std::string &name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, name.size() + 1, name + ":") == 0) {
            size_t start = line.find_first_not_of(" \t", name.size() + 1);
            return start == std::string::npos ? "" : line.substr(start);
        }
    return "?";
}

// The mount's line of /proc/self/mountinfo.
std::string mount_line(const std::string &mount_point) {
    std::istringstream table(test::read_text("/proc/self/mountinfo"));
    for (std::string line; std::getline(table, line);)
        if (line.find(" " + mount_point + " ") != std::string::npos)
            return line;
    return "";
}

// Runs the body in a child that is the user (no capabilities); its failures
// come back as text.
std::string as_user(const std::function<std::string()> &body) {
    return test::text_from_child_as(kUser, body, "cannot become the user");
}

class UserMounts : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string &why = test::enter_private_mounts();
        if (!why.empty())
            GTEST_SKIP() << why;
        if (access("/dev/fuse", F_OK) != 0)
            GTEST_SKIP() << "no FUSE device";
        char pattern[] = "/tmp/tw-user-mounts-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        home = dir + "/home";
        ASSERT_TRUE(test::shell_quiet("chmod 755 '" + dir + "' && mkdir -m 700 '" + home +
                                      "' && chown " + std::to_string(kUser) + ":" +
                                      std::to_string(kUser) + " '" + home + "'"));
        // The usual mode of the FUSE device (a driver opens it itself).
        fuse_device.emplace(0666);
    }
    void TearDown() override {
        fuse_device.reset();
        for (const std::string &point : test::mounts_below(dir))
            umount2(point.c_str(), MNT_DETACH);
        if (!dir.empty())
            test::shell_quiet("rm -rf '" + dir + "'");
    }
    std::string image(const std::string &name, const std::string &script) {
        std::string path = home + "/" + name;
        EXPECT_TRUE(test::shell_quiet("IMG='" + path + "' && " + script + " && chown " +
                                      std::to_string(kUser) + " \"$IMG\""))
            << script;
        return path;
    }
    std::string dir, home;
    std::optional<test::FuseDeviceMode> fuse_device;
};

// FAT32, exFAT and NTFS mount for the user alone, read-only at the kernel's
// level when asked and writable otherwise; what was written reads back in
// the read-only round; the driver and everything it started run as the user
// with no capability; an open file keeps the mount busy.
TEST_F(UserMounts, DriversMountForTheUserAlone) {
    const struct {
        const char *script, *filesystem;
    } cases[] = {
        {"truncate -s 40M $IMG && mkfs.vfat -F 32 -n TW $IMG", "FAT32"},
        {"truncate -s 16M $IMG && mkfs.exfat -L TW $IMG", "exFAT"},
        {"truncate -s 16M $IMG && mkntfs -Q -F -L TW $IMG", "NTFS"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.filesystem);
        std::string driver, reason;
        if (user_mount_support(c.filesystem, &driver, &reason) != 0) {
            ADD_FAILURE() << reason;
            continue;
        }
        const std::string path = image("image" + std::to_string(n++), c.script);
        for (bool read_only : {false, true}) {
            std::string failures = as_user([&]() -> std::string {
                std::ostringstream f;
                std::string mount_point, used;
                if (int rc = user_mount_point_create(home, "T/W", &mount_point); rc != 0)
                    return "mount point: " + std::string(strerror(-rc));
                if (mount_point != home + "/Tarnwick/T_W")
                    f << "mount point " << mount_point << "\n";
                UserVolumeMount m{path, mount_point, c.filesystem, read_only};
                if (int rc = user_volume_mount(m, &used); rc != 0)
                    return f.str() + "mount: " + strerror(-rc);
                const std::string line = mount_line(mount_point);
                if (line.find("allow_other") != std::string::npos ||
                    line.find("user_id=" + std::to_string(kUser)) == std::string::npos)
                    f << "mount options: " << line << "\n";
                bool ro = !read_only;
                if (mount_is_read_only(mount_point, &ro) != 0 || ro != read_only)
                    f << "read-only flag " << ro << "\n";
                for (pid_t pid : processes_with_argument(mount_point))
                    if (status_field(pid, "Uid").find("0") == 0 ||
                        status_field(pid, "CapEff") != "0000000000000000")
                        f << "process " << pid << " Uid " << status_field(pid, "Uid") << " CapEff "
                          << status_field(pid, "CapEff") << "\n";
                const std::string file = mount_point + "/NEW.TXT";
                if (read_only) {
                    std::ifstream in(file);
                    std::string text((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
                    if (text != "written")
                        f << "read back '" << text << "'\n";
                    errno = 0;
                    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                    if (fd >= 0 || errno != EROFS)
                        f << "a write was not refused with EROFS: " << strerror(errno) << "\n";
                } else {
                    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                    if (fd < 0 || write(fd, "written", 7) != 7 || fsync(fd) != 0)
                        f << "write: " << strerror(errno) << "\n";
                    if (user_volume_unmount(mount_point, false) != -EBUSY)
                        f << "an open file did not keep the mount\n";
                    if (fd >= 0)
                        close(fd);
                }
                if (user_volume_unmount(mount_point, false) != 0 || mount_table_has(mount_point))
                    f << "unmount\n";
                rmdir(mount_point.c_str());
                return f.str();
            });
            EXPECT_EQ(failures, "") << (read_only ? "read-only" : "writable");
        }
    }
}

// Names as the broker gives them: taken names get "-2", "-3"; labels that
// are no folder name become "disk"; the folder above is the user's, private.
TEST_F(UserMounts, MountPointNames) {
    std::string failures = as_user([&]() -> std::string {
        std::ostringstream f;
        std::string a, b, c;
        if (user_mount_point_create(home, "Label", &a) != 0 ||
            user_mount_point_create(home, "Label", &b) != 0 ||
            user_mount_point_create(home, "..", &c) != 0)
            return "create failed";
        if (a != home + "/Tarnwick/Label" || b != home + "/Tarnwick/Label-2" ||
            c != home + "/Tarnwick/disk")
            f << a << " " << b << " " << c << "\n";
        struct stat st {};
        if (lstat((home + "/Tarnwick").c_str(), &st) != 0 || (st.st_mode & 077) != 0)
            f << "the folder is not private\n";
        return f.str();
    });
    EXPECT_EQ(failures, "");
    // A link in place of the folder is refused.
    test::shell_quiet("rm -rf '" + home + "/Tarnwick' && ln -s /tmp '" + home + "/Tarnwick'");
    failures = as_user([&]() -> std::string {
        std::string path;
        return user_mount_point_create(home, "x", &path) == 0 ? "a link was followed" : "";
    });
    EXPECT_EQ(failures, "");
}

} // namespace
} // namespace tw
