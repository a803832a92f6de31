// A user's own mounts, where no root service mounts for them: the user's
// FUSE filesystem driver mounts an image file at ~/Tarnwick/NAME.
//
// The driver runs as the user with no new privileges. Its mount(2) call is
// stopped and carried out through fusermount3, the setuid helper every
// desktop has, with the options decided here: the user's own mount, without
// allow_other (so /etc/fuse.conf needs nothing), read-only when asked, nosuid
// and nodev (platform/confinement.h). What it needs of the machine: the FUSE
// device open to users (mode 0666, the usual udev rule), fusermount3, and
// the driver.
#pragma once

#include <string>
#include <sys/types.h>

namespace tw {

// The folder in the user's home that holds the mount points.
inline constexpr const char *kUserMountFolder = "Tarnwick";

struct UserVolumeMount {
    std::string file;        // the image file (a file in the worker's FUSE mount)
    std::string mount_point; // an empty folder of the user's
    std::string filesystem;  // "FAT32", "FAT", "exFAT", "NTFS"
    bool read_only = true;
};

// Whether this machine lets the user mount at all: 0, or a negative errno
// with *reason as below (-ENODEV: no fusermount3; -EACCES: the FUSE device
// is not open to users).
int user_mounts_available(std::string *reason);

// Whether this machine lets the user mount the filesystem: 0 with *driver
// the driver's name; otherwise a negative errno with *reason, a sentence that
// says why and what an administrator can change (-ENODEV: no driver or no
// fusermount3; -EACCES: the FUSE device is not open to users).
int user_mount_support(const std::string &filesystem, std::string *driver, std::string *reason);

// Creates HOME/Tarnwick (private, the user's; a link or someone else's
// folder is refused) and in it a mount point for the label, named as the
// broker names its mount points, with "-2", "-3", ... appended while a name
// is taken. 0 with *path; -ENOSPC when 1000 names are taken.
int user_mount_point_create(const std::string &home, const std::string &label, std::string *path);

// Mounts the file. 0 once the mount table shows the mount (and, read-only,
// the mount says so); -ENODEV, -EACCES as user_mount_support; -EIO or another
// negative errno when the driver failed (nothing stays mounted then).
int user_volume_mount(const UserVolumeMount &mount, std::string *driver);

// Unmounts a FUSE mount of the user's through fusermount3; with lazy, also
// one still busy (it goes when its last file closes). 0, also when nothing is
// mounted there; -EBUSY while files on it are open (not lazy); -EIO.
int user_volume_unmount(const std::string &mount_point, bool lazy);

} // namespace tw
