// Mounting a volume's block device where its user finds it: the mount points
// under /run/media/USER, the filesystem drivers, unmounting, and reading the
// mount table (libmount).
//
// A volume is mounted by the kernel's driver where /proc/filesystems lists it
// (vfat, exfat, ntfs3), otherwise by the FUSE driver (fusefat, exfat-fuse,
// ntfs-3g), which runs confined as the user, or as "nobody" for root's
// volumes (platform/confinement.h). Either way the files belong to the user
// (uid/gid; files rw-------, folders rwx------, or both rwx------ and noexec
// where the driver cannot tell them apart),
// nothing set-uid or device-special is honoured, and read-only mounts carry
// the kernel's read-only flag.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace tw {

inline constexpr const char *kMediaFolder = "/run/media";
// Mount points one user may hold at once under kMediaFolder.
inline constexpr int kMountPointsPerUser = 23;

struct VolumeMount {
    std::string device;      // the volume's block device
    std::string mount_point; // an empty folder
    std::string filesystem;  // "FAT32", "FAT", "exFAT", "NTFS"
    bool read_only = true;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Creates a mount point /run/media/NAME/LABEL for the user (NAME: the
// account name, or the uid when it has none), with "-2", "-3", ... appended
// while that name is taken. The folders above it belong to root, so the user
// cannot swap them for links; /run/media/NAME is 0750 with the user's primary
// group (the uid's own number for an account without a passwd entry). 0 with *path; -ENOSPC when
// the user already has kMountPointsPerUser mounts there; another negative errno.
int mount_point_create(uid_t uid, const std::string &label, std::string *path);

// Removes an empty mount point folder; a missing one counts as removed.
int mount_point_remove(const std::string &path);

// Mounts the volume. 0 once the mount table shows it; -ENODEV when no
// driver for the filesystem is available; -EIO (or another errno) when the
// driver failed. *driver names the driver tried ("vfat", "fusefat", ...).
int volume_mount(const VolumeMount &mount, std::string *driver);

// The driver volume_mount would use for the filesystem: 0 with *driver its
// name and *kernel whether it is the kernel's; -ENODEV when there is none
// (*driver then names the FUSE driver that is missing, or is empty for a
// filesystem without drivers).
int volume_driver(const std::string &filesystem, std::string *driver, bool *kernel);

// Tests mount through the FUSE drivers also where the kernel has a driver.
void volume_force_fuse_for_testing(bool force);

// The mount point folder name the label gives (no "/" or NUL, not "." or
// "..", trailing blanks cut, at most 200 bytes; "disk" when nothing is left).
std::string mount_folder_name(const std::string &label);

// How the FUSE driver of the filesystem is started for a mount: its program
// (found in the system's folders, empty when not installed) and its -o
// options (access, nosuid, nodev, default_permissions, the owner's ids and
// masks, fsname=device where the driver takes it), never allow_other;
// *noexec when the driver gives files the folders' mode. -ENODEV for a
// filesystem without a FUSE driver.
int fuse_driver_command(const VolumeMount &mount, std::string *program, std::string *options,
                        bool *noexec);

// Unmounts without force. 0, also when nothing is mounted there; -EBUSY
// while files on it are open; another negative errno.
int volume_unmount(const std::string &mount_point);

// Whether the mount table has a mount at exactly this path.
bool mount_table_has(const std::string &mount_point);

// The mount points at or below the folder in the mount table.
int mount_table_under(const std::string &folder, std::vector<std::string> *out);

// Whether the filesystem mounted at exactly this path is read-only, as the
// mount table says (the mount or its filesystem); -ENOENT when nothing is
// mounted there.
int mount_is_read_only(const std::string &path, bool *read_only);

} // namespace tw
