// What a session of the initiator service leaves behind when the service
// dies: the FUSE mount that presented the session's disk as one file (dead:
// every access fails), and the loop device over that file. The service
// sweeps them when it starts again; the broker removes a session's own when
// it detaches that session and no service runs.
#pragma once

#include <string>

namespace tw {

// The folder under which the service mounts each session's disk file, as
// FOLDER/SESSION/disk.
inline constexpr const char *kLunFolder = "/run/tarnwick/luns";
inline constexpr const char *kLunDiskName = "disk";

// FOLDER/SESSION for a session id; empty for an id that is not one plain
// name (empty, ".", "..", or with "/").
std::string lun_mount_point(const std::string &session);

// Ends the FUSE connection of a mount that could not be unmounted (the
// fusectl control file), so that its server loop returns, or a dead one's
// waiters fail, and the mount can go lazily.
void fuse_connection_abort(const std::string &mount_point);

// Removes what is left of the session mounted at mount_point: every loop
// device over its disk file (a device a volume still sits on lets go once
// that volume is gone), the FUSE mount (aborted, then lazily unmounted) and
// the folder. 0 when nothing of it remains; -EBUSY when a loop device still
// holds the file; another negative errno.
int lun_remove_leftovers(const std::string &mount_point);

} // namespace tw
