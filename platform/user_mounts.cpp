#include "platform/user_mounts.h"

#include "platform/clock.h"
#include "platform/confinement.h"
#include "platform/descriptor.h"
#include "platform/filesystem_tools.h"
#include "platform/folders.h"
#include "platform/mounts.h"
#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tw {

namespace {

constexpr int kDriverTimeoutMs = 30000;
constexpr int kUnmountTimeoutMs = 10000;
constexpr int kNamesTried = 1000;

// Starts the driver with its mount call stopped for this process, and
// carries the call out through fusermount3. 0 once the driver has returned.
int run_driver(const std::string &program, const std::string &options, const UserVolumeMount &m,
               bool noexec) {
    Confinement confinement;
    confinement.uid = getuid();
    confinement.gid = getgid();
    confinement.in_place = true;
    confinement.intercept_mount = true;
    std::string argv[] = {program, "-o", options, m.file, m.mount_point};
    FuseMountPlan plan;
    plan.source = m.file;
    plan.mount_point = m.mount_point;
    plan.flags = MS_NOSUID | MS_NODEV | (m.read_only ? MS_RDONLY : 0) | (noexec ? MS_NOEXEC : 0);
    plan.through_fusermount = true;
    return fuse_driver_run(argv, &confinement, plan, kDriverTimeoutMs);
}

} // namespace

int user_mounts_available(std::string *reason) {
    if (system_program("fusermount3").empty()) {
        *reason = "fusermount3 is not installed: an administrator can install the fuse3 package.";
        return -ENODEV;
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        *reason = "The FUSE device /dev/fuse is not open to users (a FUSE driver opens it "
                  "itself): an administrator can give it its usual mode 0666.";
        return -EACCES;
    }
    return 0;
}

int user_mount_support(const std::string &filesystem, std::string *driver, std::string *reason) {
    driver->clear();
    VolumeMount probe;
    probe.filesystem = filesystem;
    std::string program, options;
    bool noexec = false;
    if (fuse_driver_command(probe, &program, &options, &noexec) != 0) {
        *reason = "Linux has no FUSE driver for this filesystem.";
        return -ENODEV;
    }
    *driver = program.empty() ? "" : program.substr(program.rfind('/') + 1);
    if (program.empty()) {
        *reason = "Its FUSE driver is not installed: an administrator can install it (fusefat, "
                  "exfat-fuse or ntfs-3g).";
        return -ENODEV;
    }
    return user_mounts_available(reason);
}

int user_mount_point_create(const std::string &home, const std::string &label, std::string *path) {
    const std::string folder = home + "/" + kUserMountFolder;
    if (int rc = ensure_private_folder(folder); rc != 0)
        return rc;
    const std::string base = folder + "/" + mount_folder_name(label);
    for (int n = 1; n <= kNamesTried; n++) {
        std::string candidate = n == 1 ? base : base + "-" + std::to_string(n);
        if (mkdir(candidate.c_str(), 0700) == 0) {
            *path = candidate;
            return 0;
        }
        if (errno != EEXIST)
            return -errno;
    }
    return -ENOSPC;
}

int user_volume_mount(const UserVolumeMount &m, std::string *driver) {
    std::string reason;
    if (int rc = user_mount_support(m.filesystem, driver, &reason); rc != 0)
        return rc;
    VolumeMount v;
    v.device = m.file;
    v.filesystem = m.filesystem;
    v.read_only = m.read_only;
    v.uid = getuid();
    v.gid = getgid();
    std::string program, options;
    bool noexec = false;
    if (int rc = fuse_driver_command(v, &program, &options, &noexec); rc != 0)
        return rc;
    int rc = run_driver(program, options, m, noexec);
    bool read_only = false;
    if (rc == 0 && !mount_table_has(m.mount_point))
        rc = -EIO;
    // Read-only is never weakened silently: the mount itself must say so.
    if (rc == 0 && m.read_only &&
        (mount_is_read_only(m.mount_point, &read_only) != 0 || !read_only))
        rc = -EROFS;
    if (rc != 0)
        user_volume_unmount(m.mount_point, true);
    return rc;
}

int user_volume_unmount(const std::string &mount_point, bool lazy) {
    if (!mount_table_has(mount_point))
        return 0;
    std::vector<std::string> argv = {"fusermount3", "-u"};
    if (lazy)
        argv.push_back("-z");
    argv.push_back("--");
    argv.push_back(mount_point);
    int exit_code = 0;
    std::string output;
    int rc = tool_run(argv, kUnmountTimeoutMs, 4096, &exit_code, &output);
    if (rc != 0)
        return rc;
    if (exit_code == 0 || !mount_table_has(mount_point))
        return 0;
    return output.find("busy") != std::string::npos ? -EBUSY : -EIO;
}

} // namespace tw
