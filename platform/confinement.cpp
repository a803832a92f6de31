#include "platform/confinement.h"

#include "platform/clock.h"
#include "platform/descriptor.h"
#include "platform/io.h"
#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tw {

namespace {

// The confined root is built on a tmpfs mounted here, in the child's own
// mount namespace, before it becomes the root.
constexpr const char *kStage = "/tmp";
constexpr unsigned kFuseMajor = 10, kFuseMinor = 229;
constexpr size_t kPathMax = 4096;

// ---- In the child: async-signal-safe calls only.

// dst = a + b, cut to the buffer; false when it did not fit.
bool join(char (&dst)[kPathMax], const char *a, const char *b) {
    size_t la = strlen(a), lb = strlen(b);
    if (la + lb + 1 > kPathMax)
        return false;
    memcpy(dst, a, la);
    memcpy(dst + la, b, lb + 1);
    return true;
}

int make_folder(const char *path) {
    if (mkdir(path, 0755) != 0 && errno != EEXIST)
        return errno;
    return 0;
}

// Every folder of an absolute path, below the stage; the last one is the
// user's (a driver may want to write to its mount point).
int make_folders(const char *path, uid_t uid, gid_t gid) {
    char full[kPathMax];
    if (path[0] != '/' || !join(full, kStage, path))
        return EINVAL;
    for (size_t i = strlen(kStage) + 1; full[i] != '\0'; i++) {
        if (full[i] != '/')
            continue;
        full[i] = '\0';
        int err = make_folder(full);
        full[i] = '/';
        if (err != 0)
            return err;
    }
    if (int err = make_folder(full); err != 0)
        return err;
    if (chown(full, uid, gid) != 0 || chmod(full, 0700) != 0)
        return errno;
    return 0;
}

// A read-only bind of one mount of the machine (never its submounts).
int bind_read_only(const char *source, const char *target) {
    if (int err = make_folder(target); err != 0)
        return err;
    if (mount(source, target, nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, target, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV,
              nullptr) != 0)
        return errno;
    return 0;
}

int make_node(const char *path, mode_t type, mode_t mode, dev_t number) {
    if (mknod(path, type | mode, number) != 0 || chmod(path, mode) != 0)
        return errno;
    return 0;
}

int build_root(const Confinement &c) {
    if (mount("tarnwick-confined", kStage, "tmpfs", MS_NOSUID, "mode=0755,size=1m") != 0)
        return errno;
    char path[kPathMax];
    for (const char *folder : {"/usr", "/etc"}) {
        if (!join(path, kStage, folder))
            return ENAMETOOLONG;
        if (int err = bind_read_only(folder, path); err != 0)
            return err;
    }
    // The top-level program and library folders as this system has them:
    // links into /usr (merged /usr) or folders of their own.
    for (const char *folder : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
        struct stat st {};
        if (lstat(folder, &st) != 0)
            continue;
        if (!join(path, kStage, folder))
            return ENAMETOOLONG;
        if (S_ISLNK(st.st_mode)) {
            char target[kPathMax];
            ssize_t n = readlink(folder, target, sizeof target - 1);
            if (n < 0)
                return errno;
            target[n] = '\0';
            if (symlink(target, path) != 0)
                return errno;
        } else if (S_ISDIR(st.st_mode)) {
            if (int err = bind_read_only(folder, path); err != 0)
                return err;
        }
    }
    if (!join(path, kStage, "/proc"))
        return ENAMETOOLONG;
    if (int err = make_folder(path); err != 0)
        return err;
    if (mount("proc", path, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        return errno;

    if (!join(path, kStage, "/dev"))
        return ENAMETOOLONG;
    if (int err = make_folder(path); err != 0)
        return err;
    const struct {
        const char *name;
        unsigned major, minor;
    } kNodes[] = {
        {"/dev/null", 1, 3},
        {"/dev/zero", 1, 5},
        {"/dev/urandom", 1, 9},
        {"/dev/fuse", kFuseMajor, kFuseMinor},
    };
    for (const auto &node : kNodes) {
        if (!join(path, kStage, node.name))
            return ENAMETOOLONG;
        if (int err = make_node(path, S_IFCHR, 0666, makedev(node.major, node.minor)); err != 0)
            return err;
    }
    if (!c.device.empty()) {
        if (!join(path, kStage, kConfinedVolume))
            return ENAMETOOLONG;
        if (int err = make_node(path, S_IFBLK, 0600, c.device_number); err != 0)
            return err;
        if (chown(path, c.uid, c.gid) != 0)
            return errno;
    }
    for (const std::string &folder : c.folders)
        if (int err = make_folders(folder.c_str(), c.uid, c.gid); err != 0)
            return err;

    // The stage becomes the root; the machine's root is let go of entirely.
    if (chdir(kStage) != 0 || syscall(SYS_pivot_root, ".", ".") != 0 ||
        umount2(".", MNT_DETACH) != 0 || chdir("/") != 0)
        return errno;
    // The root stays writable for root only (mode 0755): the user's own
    // folders in it are the mount points, which drivers check they may
    // write to.
    return 0;
}

int drop_privileges(const Confinement &c) {
    // The bounding set first: emptying it needs CAP_SETPCAP, which goes with
    // the uid.
    for (int cap = 0; cap <= 63; cap++)
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL)
            return errno;
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return errno;
    // Raw calls: they change this thread only, which is all a forked child
    // has, without glibc's broadcast to other threads.
    if (syscall(SYS_setgroups, 0, nullptr) != 0 ||
        syscall(SYS_setresgid, c.gid, c.gid, c.gid) != 0 ||
        syscall(SYS_setresuid, c.uid, c.uid, c.uid) != 0)
        return errno;
    // Leaving uid 0 cleared the effective and permitted sets; the
    // inheritable one is cleared here, and all three confirmed empty.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capset, &header, data) != 0 || syscall(SYS_capget, &header, data) != 0)
        return errno;
    for (const auto &d : data)
        if (d.effective != 0 || d.permitted != 0 || d.inheritable != 0)
            return EPERM;
    if (getuid() != c.uid || geteuid() != c.uid || getgid() != c.gid || getegid() != c.gid)
        return EPERM;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return errno;
    return 0;
}

int install_mount_filter(const Confinement &c) {
    sock_fprog program{};
    program.len = static_cast<unsigned short>(c.filter.size() / sizeof(sock_filter));
    program.filter = reinterpret_cast<sock_filter *>(const_cast<uint8_t *>(c.filter.data()));
    long listener =
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
    if (listener < 0)
        return errno;
    const int fd = static_cast<int>(listener);
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr *cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cm), &fd, sizeof fd);
    int err = 0;
    while (sendmsg(c.notify_socket_in_child, &msg, MSG_NOSIGNAL) < 0)
        if (errno != EINTR) {
            err = errno;
            break;
        }
    close(fd);
    close(c.notify_socket_in_child);
    return err;
}

// ---- In the launcher.

int receive_descriptor(int socket, int pidfd, int timeout_ms, FileHandle *out) {
    const uint64_t deadline = monotonic_ms() + static_cast<uint64_t>(timeout_ms);
    for (;;) {
        uint64_t now = monotonic_ms();
        if (now >= deadline)
            return -ETIMEDOUT;
        pollfd p[2] = {{socket, POLLIN, 0}, {pidfd, POLLIN, 0}};
        int n = poll(p, 2, static_cast<int>(deadline - now));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -errno;
        if (p[0].revents != 0)
            break;
        if (p[1].revents != 0)
            return -ECHILD;
    }
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got;
    while ((got = recvmsg(socket, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (got <= 0)
        return -ECHILD; // the child ended or failed before it confined itself
    cmsghdr *cm = CMSG_FIRSTHDR(&msg);
    if (cm == nullptr || cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS ||
        cm->cmsg_len != CMSG_LEN(sizeof(int)))
        return -EPROTO;
    int fd = -1;
    memcpy(&fd, CMSG_DATA(cm), sizeof fd);
    out->reset(fd);
    return 0;
}

// A NUL-terminated text of at most limit - 1 bytes from the process's memory,
// read a page at a time so that a text near the end of a mapping is read too.
bool read_text(pid_t pid, uint64_t address, char *out, size_t limit) {
    constexpr uint64_t kPage = 4096;
    size_t have = 0;
    while (address != 0 && have + 1 < limit) {
        const uint64_t at = address + have;
        size_t want = static_cast<size_t>(kPage - at % kPage);
        if (want > limit - 1 - have)
            want = limit - 1 - have;
        iovec local{out + have, want};
        iovec remote{reinterpret_cast<void *>(at), want};
        ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
        if (n <= 0)
            return false;
        if (memchr(out + have, '\0', static_cast<size_t>(n)) != nullptr)
            return true;
        have += static_cast<size_t>(n);
    }
    return false; // unreadable, or longer than the limit
}

// The number of an option "name=N" in a comma-separated option text; -1.
long option_number(const char *options, const char *name) {
    const size_t length = strlen(name);
    for (const char *p = options; p && *p;) {
        const char *end = strchr(p, ',');
        if (strncmp(p, name, length) == 0 && p[length] == '=') {
            char *stop = nullptr;
            long value = strtol(p + length + 1, &stop, 10);
            if (stop != p + length + 1 && (*stop == ',' || *stop == '\0') && value >= 0)
                return value;
        }
        p = end ? end + 1 : nullptr;
    }
    return -1;
}

// "fuse" or "fuseblk", with the driver's subtype when it is a plain name.
std::string mount_type(const char *requested) {
    const bool block = strncmp(requested, "fuseblk", 7) == 0;
    const char *base = block ? "fuseblk" : "fuse";
    const size_t n = strlen(base);
    if (strncmp(requested, base, n) != 0 || requested[n] != '.')
        return base;
    const char *subtype = requested + n + 1;
    size_t length = strlen(subtype);
    if (length == 0 || length > 32 ||
        strspn(subtype, "abcdefghijklmnopqrstuvwxyz0123456789_-") != length)
        return base;
    return requested;
}

// A new FUSE connection that fusermount3 mounted at the mount point with
// these options: libfuse3 runs the helper for an unprivileged caller and
// receives the connection from it. The session it makes for that is given up
// at once; the connection stays mounted.
int fusermount_connection(const std::string &mount_point, const std::string &options,
                          FileHandle *out) {
    const char *argv[] = {"tarnwick", "-o", options.c_str()};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
    fuse_lowlevel_ops ops{};
    fuse_session *session = fuse_session_new(&args, &ops, sizeof ops, nullptr);
    fuse_opt_free_args(&args);
    if (session == nullptr)
        return -EINVAL;
    int rc = fuse_session_mount(session, mount_point.c_str()) == 0 ? 0 : -EIO;
    if (rc == 0) {
        const int fd = fcntl(fuse_session_fd(session), F_DUPFD_CLOEXEC, 3);
        if (fd < 0)
            rc = -errno;
        else
            out->reset(fd);
    }
    fuse_session_destroy(session);
    return rc;
}

// The options of a user's own mount: the plan's, its flags as words, the
// name of the mount and the driver's subtype.
std::string fusermount_options(const FuseMountPlan &plan, const std::string &kind) {
    std::string options = "nosuid,nodev,default_permissions";
    if (plan.flags & MS_RDONLY)
        options += ",ro";
    if (plan.flags & MS_NOEXEC)
        options += ",noexec";
    if (!plan.options.empty())
        options += "," + plan.options;
    if (!plan.source.empty() && plan.source.find_first_of(",\\") == std::string::npos)
        options += ",fsname=" + plan.source;
    if (const size_t dot = kind.find('.'); dot != std::string::npos)
        options += ",subtype=" + kind.substr(dot + 1);
    return options;
}

// Mounts a new connection through fusermount3 and puts it in the place of
// the driver's descriptor `number`, while its call waits. 0 or a negative
// errno.
int mount_through_fusermount(int listener, const seccomp_notif *req, long number,
                             const FuseMountPlan &plan, const std::string &kind) {
    FileHandle connection;
    if (int rc =
            fusermount_connection(plan.mount_point, fusermount_options(plan, kind), &connection);
        rc != 0)
        return rc;
    seccomp_notif_addfd add{};
    add.id = req->id;
    add.flags = SECCOMP_ADDFD_FLAG_SETFD;
    add.srcfd = static_cast<uint32_t>(connection.get());
    add.newfd = static_cast<uint32_t>(number);
    // A failure leaves the new mount without a server: the caller unmounts
    // the mount point when the driver's call fails.
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_ADDFD, &add) < 0)
        return -errno;
    return 0;
}

struct Notification {
    seccomp_notif *request = nullptr;
    seccomp_notif_resp *response = nullptr;
    ~Notification() {
        if (request)
            seccomp_notify_free(request, response);
    }
};

} // namespace

void confinement_ids_for(uid_t uid, gid_t gid, uid_t *run_uid, gid_t *run_gid) {
    *run_uid = uid;
    *run_gid = gid;
    if (uid != 0 && gid != 0)
        return;
    constexpr uid_t kNobody = 65534;
    *run_uid = kNobody;
    *run_gid = kNobody;
    passwd entry{}, *found = nullptr;
    char buffer[4096];
    if (getpwnam_r("nobody", &entry, buffer, sizeof buffer, &found) == 0 && found &&
        found->pw_uid != 0 && found->pw_gid != 0) {
        *run_uid = found->pw_uid;
        *run_gid = found->pw_gid;
    }
}

int confinement_prepare(Confinement *c) {
    if (c->in_place &&
        (c->uid != getuid() || c->gid != getgid() || !c->device.empty() || !c->folders.empty()))
        return -EINVAL;
    if (c->uid == 0 || c->gid == 0)
        return -EINVAL;
    if (!c->device.empty()) {
        struct stat st {};
        if (stat(c->device.c_str(), &st) != 0)
            return -errno;
        if (!S_ISBLK(st.st_mode))
            return -ENOTBLK;
        c->device_number = st.st_rdev;
    }
    c->filter.clear();
    if (!c->intercept_mount)
        return 0;
    if (c->notify_socket_in_child < 0)
        return -EINVAL;
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (!ctx)
        return -ENOMEM;
    int rc = seccomp_rule_add(ctx, SCMP_ACT_NOTIFY, SCMP_SYS(mount), 0);
    // The program is written to a memory file and read back: the child
    // then loads it with one system call.
    FileHandle memory(memfd_create("tarnwick-filter", MFD_CLOEXEC));
    if (rc == 0 && !memory.valid())
        rc = -errno;
    if (rc == 0)
        rc = seccomp_export_bpf(ctx, memory.get());
    seccomp_release(ctx);
    if (rc != 0)
        return rc < 0 ? rc : -EIO;
    off_t size = lseek(memory.get(), 0, SEEK_END);
    if (size <= 0 || size % static_cast<off_t>(sizeof(sock_filter)) != 0)
        return -EIO;
    c->filter.resize(static_cast<size_t>(size));
    if (pread(memory.get(), c->filter.data(), c->filter.size(), 0) != size)
        return -EIO;
    return 0;
}

int confinement_apply(const Confinement &c) {
    if (c.uid == 0 || c.gid == 0 || (!c.device.empty() && c.device_number == 0) ||
        (c.intercept_mount && (c.filter.empty() || c.notify_socket_in_child < 0)))
        return EINVAL;
    if (c.in_place) {
        if (getuid() != c.uid || geteuid() != c.uid || getgid() != c.gid || getegid() != c.gid)
            return EPERM;
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
            return errno;
        return c.intercept_mount ? install_mount_filter(c) : 0;
    }
    // The folders and nodes made here get exactly the modes asked for.
    umask(0);
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return errno;
    if (int err = build_root(c); err != 0)
        return err;
    umask(077);
    if (int err = drop_privileges(c); err != 0)
        return err;
    if (c.intercept_mount)
        return install_mount_filter(c);
    return 0;
}

int fuse_mount_serve(int socket, int pidfd, const FuseMountPlan &plan, int timeout_ms) {
    const uint64_t deadline = monotonic_ms() + static_cast<uint64_t>(timeout_ms);
    FileHandle listener;
    if (int rc = receive_descriptor(socket, pidfd, timeout_ms, &listener); rc != 0)
        return rc;
    Notification n;
    if (seccomp_notify_alloc(&n.request, &n.response) != 0)
        return -ENOMEM;
    for (;;) {
        uint64_t now = monotonic_ms();
        if (now >= deadline)
            return -ETIMEDOUT;
        pollfd p[2] = {{listener.get(), POLLIN, 0}, {pidfd, POLLIN, 0}};
        int ready = poll(p, 2, static_cast<int>(deadline - now));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return -errno;
        if (p[0].revents & POLLIN)
            break;
        if (p[1].revents != 0 || (p[0].revents & (POLLHUP | POLLERR)))
            return -ECHILD;
    }
    memset(n.request, 0, sizeof *n.request);
    if (int rc = seccomp_notify_receive(listener.get(), n.request); rc != 0)
        return rc == -ENOENT ? -ECHILD : -EIO;
    seccomp_notif *req = n.request;
    seccomp_notif_resp *resp = n.response;
    resp->id = req->id;
    resp->val = 0;
    resp->error = -EPERM;
    resp->flags = 0;

    int rc = -EPERM;
    FileHandle connection;
    char type[64], data[kPathMax];
    const long mount_nr = seccomp_syscall_resolve_name("mount");
    if (req->data.nr == mount_nr &&
        read_text(static_cast<pid_t>(req->pid), req->data.args[2], type, sizeof type) &&
        read_text(static_cast<pid_t>(req->pid), req->data.args[4], data, sizeof data)) {
        // The driver's own /dev/fuse descriptor, named in its options.
        const long number = option_number(data, "fd");
        FileHandle process(static_cast<int>(syscall(SYS_pidfd_open, req->pid, 0)));
        if (number >= 0 && number < INT32_MAX && process.valid())
            connection.reset(static_cast<int>(syscall(SYS_pidfd_getfd, process.get(), number, 0)));
        struct stat st {};
        // The call must still be waiting (its process is the one read from),
        // and the descriptor must be the FUSE device.
        if (connection.valid() && seccomp_notify_id_valid(listener.get(), req->id) == 0 &&
            fstat(connection.get(), &st) == 0 && S_ISCHR(st.st_mode) &&
            st.st_rdev == makedev(kFuseMajor, kFuseMinor)) {
            const std::string kind = mount_type(type);
            if (plan.through_fusermount) {
                rc = mount_through_fusermount(listener.get(), req, number, plan, kind);
                resp->error = rc;
                seccomp_notify_respond(listener.get(), resp);
                return rc;
            }
            std::string options = "fd=" + std::to_string(connection.get()) +
                                  ",rootmode=40000,user_id=" + std::to_string(plan.uid) +
                                  ",group_id=" + std::to_string(plan.gid);
            if (!plan.options.empty())
                options += "," + plan.options;
            const long block_size = option_number(data, "blksize");
            if (kind.compare(0, 7, "fuseblk") == 0 && block_size >= 512 && block_size <= 65536 &&
                (block_size & (block_size - 1)) == 0)
                options += ",blksize=" + std::to_string(block_size);
            rc = mount(plan.source.c_str(), plan.mount_point.c_str(), kind.c_str(), plan.flags,
                       options.c_str()) == 0
                     ? 0
                     : -errno;
            resp->error = rc;
        }
    }
    // The driver's call returns with the outcome; a driver whose call is not
    // answered (it ended meanwhile) is seen ending by the caller.
    seccomp_notify_respond(listener.get(), resp);
    return rc;
}

int fuse_driver_run(std::span<const std::string> argv, Confinement *confinement,
                    const FuseMountPlan &plan, int timeout_ms) {
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
        return -errno;
    FileHandle ours(sockets[0]), theirs(sockets[1]);
    confinement->notify_socket_in_child = 3; // the first of inherit
    if (int rc = confinement_prepare(confinement); rc != 0)
        return rc;
    const int inherit[] = {theirs.get()};
    LaunchOptions launch;
    launch.new_process_group = true;
    launch.inherit = inherit;
    launch.confinement = confinement;
    LaunchedProcess child;
    int rc = launch_process(argv, launch, &child);
    theirs.reset();
    if (rc != 0)
        return rc;
    FileHandle pidfd(child.pidfd);
    auto kill_driver = [&child] {
        kill(child.pid, SIGKILL);
        process_wait(child.pid, nullptr, 0);
    };
    if (!pidfd.valid()) {
        // Without its process descriptor the driver cannot be waited for.
        kill_driver();
        return -EIO;
    }
    const uint64_t deadline = deadline_after_ms(timeout_ms);
    rc = fuse_mount_serve(ours.get(), pidfd.get(), plan, timeout_ms);
    ours.reset();
    if (rc != 0 && rc != -ECHILD) {
        kill_driver();
        return rc == -ETIMEDOUT ? rc : -EIO;
    }
    // Its process descriptor wakes this wait the moment the driver ends.
    pollfd ended{pidfd.get(), POLLIN, 0};
    const int ready = poll_some(&ended, 1, ms_until(deadline));
    if (ready == 0) {
        kill_driver();
        return -ETIMEDOUT;
    }
    int status = 0;
    if (ready < 0 || process_wait(child.pid, &status, 0) != child.pid)
        return -EIO;
    return rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -EIO;
}

} // namespace tw
