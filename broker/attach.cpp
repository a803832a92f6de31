#include "broker/attach.h"

#include "broker/callers.h"
#include "broker/initiator.h"
#include "broker/log.h"
#include "broker/texts.h"
#include "iscsi/naming.h"
#include "platform/clock.h"
#include "platform/descriptor.h"
#include "platform/io.h"
#include "platform/loop_device.h"
#include "platform/mounts.h"
#include "platform/process.h"
#include "platform/volume_choice.h"
#include "platform/volumes.h"
#include "protocol/broker.h"
#include "runtime/fields.h"
#include "runtime/mount_preferences.h"
#include "runtime/text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace tw {

namespace wire = broker_wire;

namespace {

constexpr size_t kTargetLimit = 200;
constexpr size_t kSecretMin = 12, kSecretMax = 16;
constexpr int64_t kPartitionMax = 128;
constexpr int kDiskPollMs = 200;
// How long a volume's device may take to let go of the disk once its
// filesystem is unmounted (a FUSE driver closes it as it exits).
constexpr int kVolumeReleaseMs = 10000;
constexpr int kLogoutCalls = 20;
constexpr int kLogoutRetryMs = 250;

struct AttachRequest {
    const char *id = nullptr;
    int64_t worker_pid = 0;
    int64_t worker_start = 0;
    int64_t port = 0;
    const char *target = nullptr;
    const char *chap_name = nullptr;
    const JsonValue *chap_secret = nullptr;
    bool read_only = true;
    int64_t partition = 0;
    // The name the user knows the mount by (the session's display label),
    // which names its mount point; null: the volume's label.
    const char *mount_name = nullptr;
};

bool lower_case_uuid(const char *id) {
    if (!id || !uuid_is_valid(id))
        return false;
    for (const char *p = id; *p; p++)
        if (*p >= 'A' && *p <= 'F')
            return false;
    return true;
}

// The members of "attach" and "repair" requests. Members not listed are
// left alone.
constexpr Field kAttachFields[] = {
    {wire::kId, FieldKind::String, true},
    {wire::kWorkerPid, FieldKind::Integer, true, 1, INT32_MAX},
    {wire::kWorkerStart, FieldKind::Integer, true, 1, kFieldNoMax},
    {wire::kPort, FieldKind::Integer, true, 1, 65535},
    {wire::kTarget, FieldKind::String, true, 1, kTargetLimit},
    {wire::kChapName, FieldKind::String, true, 1, kFieldNoMax},
    {wire::kChapSecret, FieldKind::String, true, kSecretMin, kSecretMax},
    {wire::kPartition, FieldKind::Integer, false, 0, kPartitionMax},
    {wire::kMountName, FieldKind::String, false},
    {wire::kReadOnly, FieldKind::Bool, false},
};

// The request's members, checked. 0, or -EINVAL with *problem naming the
// member that is refused.
int parse_request(const JsonValue *request, bool repair, AttachRequest *a, std::string *problem) {
    if (int rc = fields_check(request, kAttachFields, problem); rc != 0)
        return rc;
    a->id = json_get_string(request, wire::kId, nullptr);
    a->worker_pid = json_get_int(request, wire::kWorkerPid, 0);
    a->worker_start = json_get_int(request, wire::kWorkerStart, 0);
    a->port = json_get_int(request, wire::kPort, 0);
    a->target = json_get_string(request, wire::kTarget, nullptr);
    a->chap_name = json_get_string(request, wire::kChapName, nullptr);
    a->chap_secret = json_get(request, wire::kChapSecret);
    a->partition = json_get_int(request, wire::kPartition, 0);
    a->mount_name = json_get_string(request, wire::kMountName, nullptr);
    a->read_only = json_get_bool(request, wire::kReadOnly, !repair);
    const std::string prefix = std::string(kTarnwickIqnAuthority) + ":";
    std::string code, message;
    if (!lower_case_uuid(a->id))
        *problem = field_problem(wire::kId, "must be a lower-case UUID");
    else if (strncmp(a->target, prefix.c_str(), prefix.size()) != 0)
        *problem = field_problem(wire::kTarget, "must be a Tarnwick target's name");
    else if (a->mount_name && mount_label_check(a->mount_name, &code, &message) != 0)
        *problem = field_problem(wire::kMountName, "is not a name a mount can have");
    else if (repair && a->read_only)
        *problem = field_problem(wire::kReadOnly, "must be false for a check");
    return problem->empty() ? 0 : -EINVAL;
}

// A loop device over [offset, offset + size) of the disk: the volume as a
// block device of its own. 0 with *volume, or a negative errno.
int present_volume(const std::string &disk, uint64_t offset, uint64_t size, bool read_only,
                   std::string *volume) {
    FileHandle fd(open(disk.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC));
    if (!fd.valid())
        return -errno;
    // The volume's device takes the disk's sector size, so that its direct
    // I/O reaches the disk in whole sectors.
    int sector = 0;
    if (ioctl(fd.get(), BLKSSZGET, &sector) != 0 || sector < 512)
        sector = 512;
    LoopAttach attach;
    attach.backing_fd = fd.get();
    attach.block_size = static_cast<uint32_t>(sector);
    attach.offset = offset;
    attach.size_limit = size;
    attach.read_only = read_only;
    int number = -1;
    return loop_attach(attach, volume, &number);
}

// The loop number of a volume device "/dev/loopN", or -1.
int loop_number(const char *volume) {
    if (!volume || strncmp(volume, "/dev/loop", 9) != 0 || volume[9] == '\0')
        return -1;
    char *end = nullptr;
    long n = strtol(volume + 9, &end, 10);
    return *end == '\0' && n >= 0 && n < INT32_MAX ? static_cast<int>(n) : -1;
}

// Removes one volume device of the record's disk; one already gone, or now
// bound to something else, is not ours any more.
int remove_volume(const char *volume, const std::string &disk) {
    int n = loop_number(volume);
    if (n < 0 || disk.empty() || loop_backing_file(n) != disk)
        return 0;
    return loop_detach(volume, kVolumeReleaseMs);
}

// Which message a failed release gives: unmount's offline step names what
// failed; a detach only says the disk stays in use.
struct ReleaseTexts {
    const char *busy, *dismount, *mount_point, *device;
};
constexpr ReleaseTexts kOfflineTexts = {kTextVolumesOpen, kTextCannotDismount, kTextKeptMountPoint,
                                        kTextCannotOffline};
constexpr ReleaseTexts kDetachTexts = {kTextKeptInUse, kTextKeptInUse, kTextKeptInUse,
                                       kTextKeptInUse};

// Takes every volume of the record's disk out of use: its mount unmounted
// (never by force), its mount point removed, its device detached. What is
// already gone is skipped, so this may run again after a partial failure.
int release_volumes(JsonValue *record, const ReleaseTexts &texts, const char **message) {
    const std::string mount_point = json_get_string(record, wire::kMountPoint, "");
    if (!mount_point.empty()) {
        if (mount_table_has(mount_point)) {
            int rc = volume_unmount(mount_point);
            if (rc != 0) {
                *message = rc == -EBUSY ? texts.busy : texts.dismount;
                return rc;
            }
        }
        if (int rc = mount_point_remove(mount_point); rc != 0) {
            *message = texts.mount_point;
            return rc;
        }
    }
    const std::string disk = json_get_string(record, wire::kDevice, "");
    if (int rc = remove_volume(json_get_string(record, wire::kVolume, nullptr), disk); rc != 0) {
        *message = texts.device;
        return rc;
    }
    for (const JsonValue *v = json_first(json_get(record, wire::kCheckVolumes)); v;
         v = json_next(v))
        if (int rc = remove_volume(json_get_string(v, wire::kVolume, nullptr), disk); rc != 0) {
            *message = texts.device;
            return rc;
        }
    return 0;
}

// Presents the recorded volume again and mounts it where it was, after an
// unmount whose logout failed. 0 or a negative errno.
int restore_volume(JsonValue *record) {
    const std::string disk = json_get_string(record, wire::kDevice, "");
    const bool read_only = json_get_bool(record, wire::kReadOnly, true);
    if (disk.empty() || set_disk_access(disk, read_only) != 0)
        return -EIO;
    // The disk's layout is read again as attach read it.
    std::vector<VolumeEntry> volumes;
    if (volumes_list(disk, kVolumeCapacity, &volumes) != 0)
        return -EIO;
    const int64_t offset = json_get_int(record, wire::kVolumeOffset, -1);
    const int64_t size = json_get_int(record, wire::kVolumeSize, -1);
    const std::string mount_point = json_get_string(record, wire::kMountPoint, "");
    if (offset < 0 || size <= 0 || mount_point.empty())
        return 0; // a check attachment: nothing was mounted
    std::string volume;
    int rc = present_volume(disk, static_cast<uint64_t>(offset), static_cast<uint64_t>(size),
                            read_only, &volume);
    if (rc != 0)
        return rc;
    json_set_string(record, wire::kVolume, volume.c_str());
    if (mkdir(mount_point.c_str(), 0700) != 0 && errno != EEXIST)
        return -errno;
    VolumeMount m;
    m.device = volume;
    m.mount_point = mount_point;
    m.filesystem = json_get_string(record, wire::kFilesystem, "");
    m.read_only = read_only;
    owner_ids(json_get_string(record, wire::kOwner, ""), &m.uid, &m.gid);
    std::string driver;
    return volume_mount(m, &driver);
}

// The volume a mount takes (*selected), chosen by the rules a user's own
// mount follows too; or, for a check, every data volume (*to_check), each of
// which must have a filesystem Tarnwick can check. 0, or -EINVAL with
// *message.
int choose_volumes(const std::vector<VolumeEntry> &volumes, int64_t partition, bool repair,
                   const VolumeEntry **selected, std::vector<const VolumeEntry *> *to_check,
                   std::string *message) {
    int supported = 0;
    if (repair) {
        for (const VolumeEntry &v : volumes) {
            if (!v.data)
                continue;
            if (!filesystem_is_supported(v.filesystem)) {
                *message = kTextUnsupportedCheckVolume;
                return -EINVAL;
            }
            to_check->push_back(&v);
        }
        supported = static_cast<int>(to_check->size());
        if (supported > 0 && partition <= supported)
            return 0;
        *message = supported == 0 ? std::string(kTextNoSupportedFilesystem)
                                  : format_text(kTextChoosePartition, supported, supported);
        return -EINVAL;
    }
    switch (volume_choose(volumes, partition, selected, &supported)) {
    case VolumeChoice::chosen:
        return 0;
    case VolumeChoice::choose_partition:
        *message = format_text(kTextChoosePartition, supported, supported);
        break;
    case VolumeChoice::no_driver:
        *message = kTextNoDriver;
        break;
    case VolumeChoice::none:
        *message = kTextNoSupportedFilesystem;
        break;
    }
    return -EINVAL;
}

// What the steps of one attach share: the busy slot and the working copy of
// its record, committed to the slot under the lock after each step.
struct AttachRun {
    Broker *broker;
    std::unique_lock<std::mutex> &lock;
    size_t slot;
    JsonValue *record;
    const AttachRequest &a;
    std::string *message;
};

// Commits the record as it stands. 0, or -EIO with the message.
int commit(AttachRun &run) {
    run.lock.lock();
    int rc = record_replace(&run.broker->records, run.slot, run.record);
    run.lock.unlock();
    if (rc == 0)
        return 0;
    *run.message = kTextCannotRecord;
    return -EIO;
}

// The container's disk, presented: the initiator service running, the
// iSCSI login, the disk device that arrives, its access set. *device and
// *disk name it.
int present_disk(AttachRun &run, std::string *device, int *disk) {
    const AttachRequest &a = run.a;
    int rc = ensure_iscsi_service();
    if (rc != 0) {
        *run.message = rc == -ENOENT      ? kTextInitiatorUnavailable
                       : rc == -ETIMEDOUT ? kTextInitiatorLate
                                          : kTextInitiatorCouldNotStart;
        return -EIO;
    }
    std::string session, reason;
    {
        size_t length = 0;
        const char *bytes = json_string_bytes(a.chap_secret, &length);
        SecureBuffer secret = SecureBuffer::with_capacity(length);
        secret.assign(bytes, length);
        IscsiLogin login{a.target, static_cast<uint16_t>(a.port), a.chap_name, &secret};
        rc = iscsi_login(login, &session, &reason);
    }
    if (rc != 0) {
        *run.message = reason.empty() ? format_text(kTextConnectFailedCode, -rc)
                                      : format_text(kTextConnectFailed, reason.c_str());
        return -EIO;
    }
    json_set_string(run.record, wire::kIscsiSession, session.c_str());
    if ((rc = commit(run)) != 0)
        return rc;
    rc = wait_for_disk(session, kDiskArrivalMs, device, disk);
    if (rc != 0) {
        *run.message = rc == -ENOENT ? kTextDiskLate : kTextCannotListDevices;
        return rc;
    }
    json_set_int(run.record, wire::kDisk, *disk);
    json_set_string(run.record, wire::kDevice, device->c_str());
    if ((rc = commit(run)) != 0)
        return rc;
    if (set_disk_access(*device, a.read_only) != 0) {
        *run.message = kTextCannotBringOnline;
        return -EIO;
    }
    return 0;
}

// The disk's volumes as libblkid lists them. 0, or a negative errno with
// the message.
int list_volumes(AttachRun &run, const std::string &device, std::vector<VolumeEntry> *volumes) {
    int rc = volumes_list(device, kVolumeCapacity, volumes);
    if (rc == -E2BIG)
        *run.message = format_text(kTextTooManyVolumes, static_cast<int>(kVolumeCapacity));
    else if (rc != 0)
        *run.message = kTextCannotListVolumes;
    return rc;
}

// A check: every data volume becomes a device of its own; none is mounted.
int present_check_volumes(AttachRun &run, const std::string &device,
                          const std::vector<const VolumeEntry *> &to_check) {
    json_set(run.record, wire::kCheckVolumes, json_new(JsonKind::Array));
    for (const VolumeEntry *v : to_check) {
        std::string volume;
        if (present_volume(device, v->offset, v->size, false, &volume) != 0) {
            *run.message = kTextCannotPrepareVolume;
            return -EIO;
        }
        JsonValue *entry = json_new(JsonKind::Object);
        json_set_string(entry, wire::kVolume, volume.c_str());
        json_set_string(entry, wire::kFilesystem, v->filesystem.c_str());
        json_append(json_get(run.record, wire::kCheckVolumes), entry);
        if (int rc = commit(run); rc != 0)
            return rc;
    }
    json_set_string(run.record, wire::kMountPoint, "");
    return 0;
}

// A mount: the chosen volume becomes a device, gets its mount point and is
// mounted there by its driver for the user.
int mount_chosen_volume(AttachRun &run, const std::string &device, const VolumeEntry &chosen,
                        uid_t uid, gid_t gid) {
    const AttachRequest &a = run.a;
    std::string volume;
    if (present_volume(device, chosen.offset, chosen.size, a.read_only, &volume) != 0) {
        *run.message = kTextCannotPrepareVolume;
        return -EIO;
    }
    json_set_string(run.record, wire::kVolume, volume.c_str());
    json_set_int(run.record, wire::kVolumeOffset, static_cast<int64_t>(chosen.offset));
    json_set_int(run.record, wire::kVolumeSize, static_cast<int64_t>(chosen.size));
    int rc = commit(run);
    if (rc != 0)
        return rc;
    std::string mount_point;
    rc = mount_point_create(uid, a.mount_name ? a.mount_name : chosen.label, &mount_point);
    if (rc != 0) {
        *run.message = rc == -ENOSPC ? kTextNoMountPoint : kTextCannotMount;
        return rc;
    }
    json_set_string(run.record, wire::kMountPoint, mount_point.c_str());
    if ((rc = commit(run)) != 0)
        return rc;
    VolumeMount m;
    m.device = volume;
    m.mount_point = mount_point;
    m.filesystem = chosen.filesystem;
    m.read_only = a.read_only;
    m.uid = uid;
    m.gid = gid;
    std::string driver;
    rc = volume_mount(m, &driver);
    if (rc != 0) {
        *run.message =
            rc == -ENODEV ? format_text(kTextDriverMissing, driver.c_str()) : kTextCannotMount;
        return rc;
    }
    // Read-only is never weakened silently: the mounted filesystem itself
    // must say so.
    bool read_only = false;
    if (a.read_only && (mount_is_read_only(mount_point, &read_only) != 0 || !read_only)) {
        *run.message = kTextMountedWritable;
        return -EROFS;
    }
    return 0;
}

// Steps 5 and on of an attach, on the recorded slot: present the disk,
// choose the volume, mount it (or present every volume for a check). 0, or a
// negative errno with *message; whatever was done stays recorded for the
// rollback. Runs without the global lock (`lock` is not held) on `record`,
// the working copy of the busy slot's record; each step is committed to the
// slot under the lock.
//
// Two steps of the Windows road have nothing to do here: the write-cache
// (hot-plug) policy of FAT disks is not a disk property on Linux, and a
// read-only NTFS mount never writes its journal, so it needs no preparation
// through the worker's overlay.
int attach_steps(Broker *broker, std::unique_lock<std::mutex> &lock, size_t slot, JsonValue *record,
                 const AttachRequest &a, bool repair, uid_t uid, gid_t gid, std::string *message) {
    AttachRun run{broker, lock, slot, record, a, message};
    std::string device;
    int disk = -1;
    int rc = present_disk(run, &device, &disk);
    std::vector<VolumeEntry> volumes;
    if (rc == 0)
        rc = list_volumes(run, device, &volumes);
    // A repair must account for every data partition: the volumes listed are
    // the partition table's own entries, so each data partition is one.
    // Every volume not chosen stays hidden: it is never presented as a device.
    const VolumeEntry *selected = nullptr;
    std::vector<const VolumeEntry *> to_check;
    if (rc == 0)
        rc = choose_volumes(volumes, a.partition, repair, &selected, &to_check, message);
    if (rc == 0)
        rc = repair ? present_check_volumes(run, device, to_check)
                    : mount_chosen_volume(run, device, *selected, uid, gid);
    if (rc != 0)
        return rc;
    json_set_string(record, wire::kFilesystem, repair ? "" : selected->filesystem.c_str());
    json_set_string(record, wire::kVolumeLabel, repair ? "" : selected->label.c_str());
    if (repair)
        json_set_string(record, wire::kVolume, "");
    json_set_string(record, wire::kPhase, repair ? wire::kPhaseRepairing : wire::kPhaseMounted);
    if ((rc = commit(run)) != 0)
        return rc;
    broker_log(kLogAttached, a.id, static_cast<unsigned long>(disk), repair ? " for a check" : "");
    return 0;
}

} // namespace

void owner_ids(const std::string &user, uid_t *uid, gid_t *gid) {
    *uid = static_cast<uid_t>(strtoul(user.c_str(), nullptr, 10));
    *gid = *uid;
    passwd entry{}, *found = nullptr;
    char buffer[4096];
    if (getpwuid_r(*uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        *gid = found->pw_gid;
}

int wait_for_disk(const std::string &session, int timeout_ms, std::string *device, int *disk) {
    int rc = -EIO;
    if (poll_until(deadline_after_ms(timeout_ms), kDiskPollMs, [&] {
            rc = iscsi_session_devices(session, device, disk);
            return rc == 0;
        }))
        return 0;
    return rc == -ENOENT ? -ENOENT : -EIO;
}

int set_disk_access(const std::string &device, bool read_only) {
    bool now = !read_only;
    if (block_device_read_only(device, &now) != 0)
        return -EIO;
    if (now == read_only)
        return 0;
    if (loop_set_read_only(device, read_only) != 0 || block_device_read_only(device, &now) != 0)
        return -EIO;
    return now == read_only ? 0 : -EACCES;
}

void clear_disk_flag(const std::string &device) {
    if (!device.empty())
        loop_set_read_only(device, false);
}

int detach_session(JsonValue *record, const char **message) {
    const std::string session = json_get_string(record, wire::kIscsiSession, "");
    // The volumes' devices sit on the disk: while one exists the initiator
    // sees the disk in use, so they go first, whether the worker still runs
    // or not.
    if (int rc = release_volumes(record, kDetachTexts, message); rc != 0)
        return rc;
    if (!session.empty()) {
        clear_disk_flag(json_get_string(record, wire::kDevice, ""));
        // A disk still in use may be let go of shortly (a driver that is
        // just exiting): the logout is tried again for a while.
        int rc = iscsi_logout(session);
        for (int call = 1; rc == -EBUSY && call < kLogoutCalls; call++) {
            sleep_ms(kLogoutRetryMs);
            rc = iscsi_logout(session);
        }
        if (rc != 0) {
            // Still attached: the requested access holds again.
            const char *device = json_get_string(record, wire::kDevice, "");
            if (device[0] != '\0')
                set_disk_access(device, json_get_bool(record, wire::kReadOnly, true));
            *message = kTextKeptInUse;
            return rc;
        }
        json_remove(record, wire::kIscsiSession);
    }
    return 0;
}

namespace {

// The record of an attach that begins: who asked, for which worker and
// target, in phase "attaching".
JsonValue *attaching_record(const AttachRequest &a, const std::string &user, uint64_t logon,
                            uint64_t boot, bool repair) {
    JsonValue *record = json_new(JsonKind::Object);
    json_set_string(record, wire::kId, a.id);
    json_set_string(record, wire::kOwner, user.c_str());
    json_set_int(record, wire::kLogonSession, static_cast<int64_t>(logon));
    json_set_int(record, wire::kBoot, static_cast<int64_t>(boot));
    json_set_int(record, wire::kWorkerPid, a.worker_pid);
    json_set_int(record, wire::kWorkerStart, a.worker_start);
    json_set_string(record, wire::kTarget, a.target);
    json_set_int(record, wire::kPort, a.port);
    json_set_bool(record, wire::kReadOnly, a.read_only);
    if (repair)
        json_set_bool(record, wire::kRepair, true);
    json_set_string(record, wire::kPhase, wire::kPhaseAttaching);
    return record;
}

// Runs the attach's steps on the recorded slot (called and returning with
// the lock held): the attached record as the reply, or nullptr with
// *message after everything done was undone (the record then goes) or
// could not be (the record stays, "recoveryNeeded").
JsonValue *attach_in_slot(Broker *broker, std::unique_lock<std::mutex> &lock, size_t slot,
                          const AttachRequest &a, bool repair, const std::string &user,
                          std::string *message) {
    RecordTable &table = broker->records;
    // The steps change a copy without the lock; the busy slot keeps every
    // other request away from the record meanwhile.
    JsonValue *work = json_clone(table.slots[slot].record);
    if (work == nullptr) {
        record_delete(&table, slot);
        *message = kTextCannotRecord;
        return nullptr;
    }
    table.slots[slot].busy = true;
    uid_t uid = 0;
    gid_t gid = 0;
    owner_ids(user, &uid, &gid);
    lock.unlock();
    const bool attached = attach_steps(broker, lock, slot, work, a, repair, uid, gid, message) == 0;
    bool detached = false;
    if (!attached) {
        broker_log(kLogAttachFailed, a.id, message->c_str());
        const char *detach_message = nullptr;
        detached = detach_session(work, &detach_message) == 0;
        if (!detached)
            json_set_string(work, wire::kPhase, wire::kPhaseRecoveryNeeded);
    }
    lock.lock();
    table.slots[slot].busy = false;
    JsonValue *reply = nullptr;
    if (attached) {
        reply = work;
        work = nullptr;
    } else if (detached) {
        record_delete(&table, slot);
    } else {
        record_replace(&table, slot, work);
    }
    json_free(work);
    return reply;
}

} // namespace

JsonValue *attach_session(Broker *broker, std::unique_lock<std::mutex> &lock, int client,
                          const JsonValue *request, const std::string &user, uint64_t logon,
                          bool repair, std::string *message) {
    AttachRequest a;
    if (std::string problem; parse_request(request, repair, &a, &problem) != 0) {
        *message = field_refusal(kTextInvalidMount, problem);
        return nullptr;
    }
    RecordTable &table = broker->records;
    // The same id again: the record as it stands.
    auto existing = [&]() -> int {
        int found = record_find(&table, a.id);
        if (found >= 0 && user != record_user(table.slots[found].record))
            *message = kTextOtherAccount;
        return found;
    };
    if (int found = existing(); found >= 0)
        return message->empty() ? json_clone(table.slots[found].record) : nullptr;
    // The caller's process is read from /proc, which its owner can make
    // slow: without the lock.
    lock.unlock();
    const int verified =
        verify_caller(static_cast<pid_t>(a.worker_pid), static_cast<uint64_t>(a.worker_start), user,
                      "tarnwick-worker", static_cast<uint16_t>(a.port));
    lock.lock();
    if (verified != 0) {
        *message = kTextNotOurProgram;
        return nullptr;
    }
    // One login per user at a time; the user's other requests wait here,
    // nobody else's.
    BrokerLoginTurn turn(broker, lock, user);
    // The client may have gone while it waited: nobody would learn the
    // result, so nothing is started for it.
    if (client >= 0 && peer_has_gone(client)) {
        *message = kTextClientGone;
        return nullptr;
    }
    if (int found = existing(); found >= 0)
        return message->empty() ? json_clone(table.slots[found].record) : nullptr;
    size_t slot = 0;
    if (records_reserve(&table, user.c_str(), &slot) != 0) {
        *message = kTextTooManyDisks;
        return nullptr;
    }
    JsonValue *record = attaching_record(a, user, logon, broker->boot, repair);
    table.slots[slot].record = record;
    if (record_write(&table, slot) != 0) {
        // Nothing is attached yet: the slot goes back as it was.
        record_delete(&table, slot);
        *message = kTextCannotRecord;
        return nullptr;
    }
    return attach_in_slot(broker, lock, slot, a, repair, user, message);
}

namespace {

// The unmount's work on `record`, the working copy of the busy slot's
// record, without the global lock; `commit` puts the copy into the slot.
// 0, or -1 with *message; *gone when the record could not be kept and
// must go.
template <typename Commit>
int unmount_steps(JsonValue *record, const char *id, Commit commit, std::string *message,
                  bool *gone) {
    const std::string session = json_get_string(record, wire::kIscsiSession, "");
    bool offline = false;
    const char *text = nullptr;
    if (!session.empty() &&
        process_is_same(static_cast<pid_t>(json_get_int(record, wire::kWorkerPid, 0)),
                        static_cast<uint64_t>(json_get_int(record, wire::kWorkerStart, 0)))) {
        std::vector<std::string> sessions;
        if (iscsi_session_list(&sessions) != 0) {
            *message = kTextCannotListSessions;
            return -1;
        }
        if (iscsi_session_exists(sessions, session)) {
            std::string device;
            int disk = -1;
            int rc = wait_for_disk(session, 0, &device, &disk);
            if (rc != 0 && rc != -ENOENT) {
                *message = kTextCannotFindDisk;
                return -1;
            }
            if (rc == 0) {
                json_set_int(record, wire::kDisk, disk);
                json_set_string(record, wire::kDevice, device.c_str());
                // Offline: nothing of the disk mounted or presented any more.
                if (release_volumes(record, kOfflineTexts, &text) != 0) {
                    *message = text;
                    commit();
                    return -1;
                }
                offline = true;
            }
        }
    }

    const std::string previous = json_get_string(record, wire::kPhase, wire::kPhaseMounted);
    json_set_string(record, wire::kPhase, wire::kPhaseUnmounting);
    commit();
    if (detach_session(record, &text) != 0) {
        if (offline && restore_volume(record) != 0)
            broker_log(kLogRestoreFailed, id);
        json_set_string(record, wire::kPhase,
                        previous.empty() ? wire::kPhaseMounted : previous.c_str());
        commit();
        *message = text;
        return -1;
    }
    json_set_string(record, wire::kPhase, wire::kPhaseDisconnected);
    // A record that cannot be kept goes entirely rather than stay wrong.
    *gone = commit() != 0;
    broker_log(kLogUnmounted, id);
    return 0;
}

} // namespace

JsonValue *unmount_session(Broker *broker, std::unique_lock<std::mutex> &lock, const char *id,
                           const std::string &user, std::string *message) {
    RecordTable &table = broker->records;
    int found = record_find(&table, id);
    if (found < 0) {
        JsonValue *reply = json_new(JsonKind::Object);
        json_set_string(reply, wire::kPhase, wire::kPhaseDisconnected);
        return reply;
    }
    const size_t slot = static_cast<size_t>(found);
    JsonValue *record = table.slots[slot].record;
    if (user != record_user(record)) {
        *message = kTextOtherAccount;
        return nullptr;
    }
    if (table.slots[slot].busy) {
        *message = kTextCheckRunning;
        return nullptr;
    }
    if (strcmp(record_phase(record), wire::kPhaseDisconnected) == 0)
        return json_clone(record);
    // Unmounting waits on the initiator, the user's worker and the
    // filesystem driver: on a copy without the lock, the slot busy.
    JsonValue *work = json_clone(record);
    if (work == nullptr) {
        *message = kTextCannotRecord;
        return nullptr;
    }
    table.slots[slot].busy = true;
    lock.unlock();
    auto commit = [&]() {
        lock.lock();
        int rc = record_replace(&table, slot, work);
        lock.unlock();
        return rc;
    };
    bool gone = false;
    const int rc = unmount_steps(work, id, commit, message, &gone);
    lock.lock();
    table.slots[slot].busy = false;
    if (rc != 0) {
        json_free(work);
        return nullptr;
    }
    if (gone)
        record_delete(&table, slot);
    return work;
}

JsonValue *broker_run_attach(BrokerRequest *r) {
    std::string message;
    std::unique_lock<std::mutex> lock(r->broker->lock);
    JsonValue *record = attach_session(r->broker, lock, r->fd, r->request, r->peer->user,
                                       r->peer->session, false, &message);
    return record ? record : broker_error_reply(wire::kActionAttach, message.c_str());
}

JsonValue *broker_run_unmount(BrokerRequest *r) {
    std::string message;
    std::unique_lock<std::mutex> lock(r->broker->lock);
    JsonValue *record = unmount_session(
        r->broker, lock, json_get_string(r->request, wire::kId, nullptr), r->peer->user, &message);
    return record ? record : broker_error_reply(wire::kActionUnmount, message.c_str());
}

} // namespace tw
