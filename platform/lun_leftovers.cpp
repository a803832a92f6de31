#include "platform/lun_leftovers.h"

#include "platform/descriptor.h"
#include "platform/loop_device.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace tw {

namespace {

// How long a loop device may take to let go of the dead file.
constexpr int kLoopReleaseMs = 2000;

} // namespace

std::string lun_mount_point(const std::string &session) {
    if (session.empty() || session == "." || session == ".." ||
        session.find('/') != std::string::npos || session.find('\0') != std::string::npos)
        return {};
    return std::string(kLunFolder) + "/" + session;
}

void fuse_connection_abort(const std::string &mount_point) {
    struct stat st {};
    if (stat(mount_point.c_str(), &st) != 0)
        return;
    std::string control = "/sys/fs/fuse/connections/" + std::to_string(minor(st.st_dev)) + "/abort";
    FileHandle fd(open(control.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.valid() && write(fd.get(), "1", 1) < 0) {
        // Nothing more to do: the lazy unmount below still takes the mount
        // out of the tree.
    }
}

int lun_remove_leftovers(const std::string &mount_point) {
    int rc = 0;
    for (int n : loop_devices_over(mount_point + "/" + kLunDiskName))
        if (int detached = loop_detach("/dev/loop" + std::to_string(n), kLoopReleaseMs);
            detached != 0)
            rc = detached;
    fuse_connection_abort(mount_point);
    if (umount2(mount_point.c_str(), MNT_DETACH) != 0 && errno != EINVAL && errno != ENOENT &&
        rc == 0)
        rc = -errno;
    if (rmdir(mount_point.c_str()) != 0 && errno != ENOENT && rc == 0)
        rc = -errno;
    return rc;
}

} // namespace tw
