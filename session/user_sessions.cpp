#include "session/user_sessions.h"

#include "platform/filesystem_tools.h"
#include "platform/folders.h"
#include "platform/mount_probe.h"
#include "platform/mounts.h"
#include "platform/user_mounts.h"
#include "platform/volume_choice.h"
#include "platform/volumes.h"
#include "protocol/broker.h"
#include "protocol/session.h"
#include "protocol/worker.h"
#include "runtime/text.h"
#include "session/texts.h"

#include <algorithm>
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
constexpr size_t kCheckOutputLimit = 16 * 1024;

// The file the worker serves a volume of its disk as.
std::string volume_file(const std::string &disk, const VolumeEntry &v) {
    return v.partition_number == 0 ? disk
                                   : disk.substr(0, disk.rfind('/')) + "/partition-" +
                                         std::to_string(v.partition_number);
}

// One run of the tool over the file, as this user; its output is appended.
int run_fsck(const FsckTool &tool, const std::string &file, bool repair, int *exit_code,
             std::string *output) {
    const std::vector<std::string> argv = fsck_arguments(tool, repair, file);
    std::string text;
    int rc = tool_run(argv, 0, kCheckOutputLimit, exit_code, &text);
    output->append(utf8_readable(text));
    return rc;
}

// The repairing run, and when it corrected errors (1) or asks for a reboot
// (2) a read-only run that decides whether the volume is clean. 0 with
// *status and *clean; -EIO when a run could not start.
int check_file(const FsckTool &tool, const std::string &file, int *status, bool *clean,
               std::string *output) {
    *status = -1;
    *clean = false;
    if (run_fsck(tool, file, true, status, output) != 0)
        return -EIO;
    *clean = *status == 0;
    if (*status == 1 || *status == 2) {
        *output += "\nRead-only verification:\n";
        int second = -1;
        if (run_fsck(tool, file, false, &second, output) != 0)
            return -EIO;
        *clean = second == 0;
    }
    return 0;
}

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
    const char *disk = json_get_string(ready, worker_wire::kDisk, "");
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
    json_set_string(r, broker_wire::kMountPoint, mount_point.c_str());
    json_set_string(r, broker_wire::kVolume, file.c_str());
    json_set_string(r, broker_wire::kFilesystem, volume.filesystem.c_str());
    json_set_string(r, broker_wire::kVolumeLabel, volume.label.c_str());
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

int user_repair(const std::string &disk, JsonValue **reply) {
    JsonValue *r = json_new(JsonKind::Object);
    *reply = r;
    std::vector<VolumeEntry> volumes;
    if (volumes_read(disk, kVolumeCapacity, &volumes) != 0) {
        json_set_string(r, broker_wire::kRefused, text::kUserCannotListVolumes);
        return 0;
    }
    std::vector<const VolumeEntry *> data;
    for (const VolumeEntry &v : volumes) {
        if (!v.data)
            continue;
        if (!filesystem_is_supported(v.filesystem) || fsck_tool(v.filesystem) == nullptr) {
            json_set_string(r, broker_wire::kRefused, text::kUserUnsupportedCheckVolume);
            return 0;
        }
        data.push_back(&v);
    }
    if (data.empty()) {
        json_set_string(r, broker_wire::kRefused, text::kUserNoSupportedFilesystem);
        return 0;
    }
    std::string output, filesystems, tools;
    int status = 0;
    bool clean = true, failed = false;
    for (const VolumeEntry *v : data) {
        const FsckTool &tool = *fsck_tool(v->filesystem);
        std::string text;
        int code = -1;
        bool volume_clean = false;
        if (check_file(tool, volume_file(disk, *v), &code, &volume_clean, &text) != 0)
            failed = true;
        status = std::max(status, code);
        clean = clean && volume_clean;
        output += data.size() > 1 ? "== " + v->filesystem + " volume ==\n" + text + "\n" : text;
        filesystems += (filesystems.empty() ? "" : ", ") + v->filesystem;
        if ((", " + tools + ", ").find(", " + std::string(tool.program) + ", ") ==
            std::string::npos)
            tools += (tools.empty() ? "" : ", ") + std::string(tool.program);
    }
    json_set_string(r, broker_wire::kFilesystem, filesystems.c_str());
    json_set_string(r, broker_wire::kRepairTool, tools.c_str());
    json_set_int(r, broker_wire::kRepairStatus, failed ? -1 : status);
    json_set_bool(r, broker_wire::kRepairClean, clean && !failed);
    json_set_string(r, broker_wire::kRepairOutput, text_tail(output, kCheckOutputLimit).c_str());
    if (failed)
        json_set_string(r, broker_wire::kRepairError, text::kUserCannotCheckEveryVolume);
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
