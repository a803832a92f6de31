// Least privilege for the programs root starts over what a user made: the
// FUSE filesystem drivers and the fsck tools read filesystem images the user
// may have crafted, so a memory fault in one of them must not be root.
//
// A confined child (launch_process with LaunchOptions::confinement) runs
// - as the user's uid and gid, with no supplementary groups;
// - with no capabilities: effective, permitted, inheritable and ambient sets
//   empty and the bounding set emptied; PR_SET_NO_NEW_PRIVS set;
// - in a mount namespace of its own whose root is an empty read-only tmpfs
//   holding only /usr and /etc (read-only binds, no submounts), the /bin,
//   /sbin, /lib and /lib64 links or binds of this system, a fresh /proc and a
//   /dev with null, zero, urandom, fuse and "volume": a node of the volume's
//   block device that only the user may open. Nothing else of the machine
//   is visible, and no mount of the machine is held by the namespace (a
//   held FUSE mount would keep its driver alive after its unmount);
// - with the descriptors of LaunchOptions and the launcher's minimal
//   environment only.
//
// A tool that wants the device by path is given kConfinedVolume. The device
// node cannot be a /proc/self/fd/N path of a descriptor the broker opened:
// opening that path checks the device's own permissions (root only) again.
//
// A FUSE driver cannot mount without privilege. With intercept_mount its
// mount(2) call is stopped (a seccomp user notification) and carried out by
// the launcher instead (fuse_mount_serve): the launcher takes the driver's
// /dev/fuse descriptor, mounts it where and how it decides (never how the
// driver asks), and lets the call return. This works for libfuse2 and
// fuse-lite drivers alike, which know no other way of being handed a mount.
//
// A user's own mount (no root anywhere) uses the same interception in place:
// the driver runs as the launching user, in the launcher's mount namespace,
// with only PR_SET_NO_NEW_PRIVS and the mount filter added. Its mount(2) is
// then carried out through the setuid helper fusermount3, which mounts a new
// FUSE connection with the options decided here (never allow_other); that
// connection replaces the driver's own /dev/fuse descriptor under the same
// number before the call returns 0.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tw {

// The volume's device node inside the confined root.
inline constexpr const char *kConfinedVolume = "/dev/volume";

struct Confinement {
    uid_t uid = 0; // never 0: confine refuses root
    gid_t gid = 0;
    // The block device that becomes kConfinedVolume, owned by uid, mode 0600;
    // empty for none.
    std::string device;
    // Folders made in the confined root, such as a FUSE driver's mount point,
    // which it inspects before it mounts: the last folder of each path is
    // the user's (0700), those above it root's (0755).
    std::vector<std::string> folders;
    // The child's mount(2) is stopped for the launcher (see above). The
    // notification descriptor is sent over notify_socket_in_child (a socket
    // the launcher passed in LaunchOptions::inherit) before the program runs.
    bool intercept_mount = false;
    int notify_socket_in_child = -1;
    // In place: uid and gid must be the launcher's own; no namespace, no
    // change of ids, only no-new-privileges and (with intercept_mount) the
    // mount filter. Needs no privilege.
    bool in_place = false;

    // Filled by confinement_prepare in the launching process: everything the
    // child needs, so that it calls nothing that is not async-signal-safe.
    dev_t device_number = 0;
    std::vector<uint8_t> filter; // the seccomp program (struct sock_filter[])
};

// The ids a confined program over a volume of (uid, gid) runs as: the
// user's own; for root's volumes (uid or group 0) the unprivileged account
// "nobody" (65534 where it has no entry).
void confinement_ids_for(uid_t uid, gid_t gid, uid_t *run_uid, gid_t *run_gid);

// Checks the request and prepares what the child needs. 0, -EINVAL for uid or
// gid 0 (in place: for ids other than the caller's, or a device), or the
// errno of a device that is no block device or cannot be read.
int confinement_prepare(Confinement *c);

// In the child between fork and execve: confines the process. 0 or the
// errno of the step that failed (the child then must not run the program).
int confinement_apply(const Confinement &c);

// How fuse_mount_serve mounts the driver's connection.
struct FuseMountPlan {
    std::string source;      // the mount's source: the volume's device
    std::string mount_point; // the real mount point, outside the confinement
    unsigned long flags = 0; // MS_NOSUID | MS_NODEV | MS_RDONLY as wanted
    uid_t uid = 0;           // the connection's owner (user_id, group_id)
    gid_t gid = 0;
    // Options added after fd, rootmode, user_id and group_id
    // ("allow_other,default_permissions").
    std::string options;
    // A user's own mount: the connection is mounted by fusermount3 with
    // `options` (plus "ro" for MS_RDONLY, "noexec" for MS_NOEXEC) and takes
    // the place of the driver's descriptor; source names the mount
    // (fsname), and the driver's subtype is kept.
    bool through_fusermount = false;
};

// Serves the confined driver's one mount(2) call: receives the notification
// descriptor from `socket` (the launcher's end of notify_socket_in_child),
// waits for the call, and mounts the driver's /dev/fuse descriptor as
// `plan` says, as "fuseblk" when the driver asked for a block device mount
// and "fuse" otherwise (with the driver's subtype when it gave a plain one).
// The call returns 0 to the driver, or the mount's error. 0 once mounted;
// -ETIMEDOUT when no call came within timeout_ms; -ECHILD when the child
// ended first; another negative errno.
int fuse_mount_serve(int socket, int pidfd, const FuseMountPlan &plan, int timeout_ms);

// Runs a FUSE driver confined as `confinement` says (its mount call stopped
// for this process; notify_socket_in_child is set here), carries its mount
// call out as `plan` says and waits for the driver to return, which it does
// once its daemon serves the mount, all within timeout_ms. The daemon is in
// a process group of its own, so that it outlives whoever mounted it. 0 when
// the driver returned 0; -ETIMEDOUT; -EIO or another negative errno (the
// driver is killed when it has not returned).
int fuse_driver_run(std::span<const std::string> argv, Confinement *confinement,
                    const FuseMountPlan &plan, int timeout_ms);

} // namespace tw
