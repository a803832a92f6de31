#include "session/user_sessions.h"

#include "platform/folders.h"
#include "platform/mount_probe.h"
#include "platform/mounts.h"
#include "platform/user_mounts.h"
#include "platform/volume_choice.h"
#include "platform/volumes.h"
#include "runtime/text.h"
#include "session/protocol.h"
#include "session/texts.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace tw {

namespace wire = session_wire;
namespace text = session_text;

namespace {

constexpr int kProbeMs = 200;

std::string formatted(char *text) {
    std::string out = text != nullptr ? text : "";
    free(text);
    return out;
}

// The home folder: HOME when it is an absolute path, else the account's.
std::string home_folder() {
    if (const char *home = getenv("HOME"); home != nullptr && home[0] == '/')
        return home;
    passwd entry{}, *found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found &&
        found->pw_dir[0] == '/')
        return found->pw_dir;
    return {};
}

// The volume of the disk file that the mount takes, and the file that
// serves it. 0, or a negative errno with *message.
int choose_volume(const std::string &disk, int64_t partition, VolumeEntry *chosen,
                  std::string *file, std::string *message) {
    std::vector<VolumeEntry> volumes;
    int rc = volumes_read(disk, kVolumeCapacity, &volumes);
    if (rc == -E2BIG) {
        *message = formatted(format_alloc(text::kUserTooManyVolumes, int(kVolumeCapacity)));
        return rc;
    }
    if (rc != 0) {
        *message = text::kUserCannotListVolumes;
        return rc;
    }
    const VolumeEntry *selected = nullptr;
    int supported = 0;
    switch (volume_choose(volumes, partition, &selected, &supported)) {
    case VolumeChoice::chosen:
        break;
    case VolumeChoice::choose_partition:
        *message = formatted(format_alloc(text::kUserChoosePartition, supported, supported));
        return -EINVAL;
    case VolumeChoice::no_driver:
        *message = text::kUserNoDriver;
        return -EINVAL;
    case VolumeChoice::none:
        *message = text::kUserNoSupportedFilesystem;
        return -EINVAL;
    }
    *chosen = *selected;
    // The worker serves each partition as a file of its own beside the disk.
    const std::string folder = disk.substr(0, disk.rfind('/'));
    *file = selected->partition_number == 0
                ? disk
                : folder + "/partition-" + std::to_string(selected->partition_number);
    return 0;
}

} // namespace

bool user_session(const JsonValue *record) {
    return strcmp(json_get_string(record, wire::kMountKind, ""), wire::kMountKindUser) == 0;
}

int user_disk_folder(const char *id, std::string *out) {
    std::string runtime;
    if (int rc = runtime_folder(&runtime); rc != 0)
        return rc;
    const std::string disks = runtime + "/disks";
    if (int rc = ensure_private_folder(disks); rc != 0)
        return rc;
    *out = disks + "/" + id;
    return 0;
}

int user_attach(const JsonValue *ready, const char *label, int64_t partition, bool read_only,
                JsonValue **reply, std::string *message) {
    *reply = nullptr;
    const char *disk = json_get_string(ready, "disk", "");
    if (disk[0] != '/') {
        *message = text::kUserCannotListVolumes;
        return -EPROTO;
    }
    VolumeEntry volume;
    std::string file;
    if (int rc = choose_volume(disk, partition, &volume, &file, message); rc != 0)
        return rc;
    std::string driver, reason;
    if (int rc = user_mount_support(volume.filesystem, &driver, &reason); rc != 0) {
        *message = formatted(
            format_alloc(text::kUserUnsupported, volume.filesystem.c_str(), reason.c_str()));
        return rc;
    }
    std::string mount_point;
    const std::string home = home_folder();
    if (home.empty() ||
        user_mount_point_create(home, label[0] != '\0' ? label : volume.label, &mount_point) != 0) {
        *message = text::kUserNoMountPoint;
        return -ENOSPC;
    }
    UserVolumeMount m{file, mount_point, volume.filesystem, read_only};
    int rc = user_volume_mount(m, &driver);
    if (rc != 0) {
        rmdir(mount_point.c_str());
        *message = rc == -EROFS ? text::kUserMountedWritable : text::kUserCannotMount;
        return rc;
    }
    JsonValue *r = json_new(JsonKind::Object);
    json_set_string(r, wire::kMountPoint, mount_point.c_str());
    json_set_string(r, wire::kVolume, file.c_str());
    json_set_string(r, wire::kFilesystem, volume.filesystem.c_str());
    json_set_string(r, wire::kVolumeLabel, volume.label.c_str());
    *reply = r;
    return 0;
}

int user_detach(const JsonValue *record, std::string *message) {
    const std::string mount_point = json_get_string(record, wire::kMountPoint, "");
    if (mount_point.empty())
        return 0;
    // A driver that is gone leaves a mount that only fails: it goes lazily.
    const bool dead = mount_probe(mount_point, kProbeMs) == MountAnswer::disconnected;
    int rc = user_volume_unmount(mount_point, dead);
    if (rc == -EBUSY) {
        *message = text::kUserBusy;
        return rc;
    }
    if (rc != 0) {
        *message = text::kUserCannotUnmount;
        return rc;
    }
    rmdir(mount_point.c_str());
    return 0;
}

void user_disk_release(const char *id) {
    std::string folder;
    if (user_disk_folder(id, &folder) != 0)
        return;
    user_volume_unmount(folder, true);
    rmdir(folder.c_str());
}

} // namespace tw
