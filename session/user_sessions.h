// A user's own mounts, where no broker answers or the user asks for one: the
// worker serves the disk as a file in its FUSE folder under the runtime
// folder, and the user's filesystem driver mounts the chosen volume's file at
// ~/Tarnwick/NAME (platform/user_mounts.h). These take the broker's place
// in a session's attach and detach.
#pragma once

#include "runtime/json.h"

#include <cstdint>
#include <string>

namespace tw {

// Whether the record is of a user's own mount.
bool user_session(const JsonValue *record);

// The worker's FUSE folder for the session: RUNTIME/disks/ID, whose parent
// is made private here. 0 or a negative errno.
int user_disk_folder(const char *id, std::string *out);

// Mounts the volume of the worker's disk (the ready event's "disk"): the
// volume choice by `partition` as the broker makes it, a mount point named
// after `label` (or the volume's label), the driver. 0 with *reply holding
// "mountPoint", "volume" (the file mounted), "filesystem" and "volumeLabel";
// otherwise a negative errno with *message, and nothing mounted.
int user_attach(const JsonValue *ready, const char *label, int64_t partition, bool read_only,
                JsonValue **reply, std::string *message);

// Unmounts the record's mount point and removes it. 0, also when nothing is
// mounted; -EBUSY with *message while files on it are open (unless the
// driver is gone, whose mount goes lazily); another negative errno.
int user_detach(const JsonValue *record, std::string *message);

// Check and Repair of a user's own session: the fsck tools run as the user
// over every data volume's file of the worker's disk (the disk's path), as
// the broker runs them over its devices. 0 with *reply holding the report
// ("filesystem", "repairTool", "repairStatus", "repairClean",
// "repairOutput", and "repairError" when a tool could not run) or
// "refused" with the reason nothing was checked.
int user_repair(const std::string &disk, JsonValue **reply);

// After the worker has ended: its FUSE folder, if a killed worker left it
// mounted, is unmounted lazily and removed.
void user_disk_release(const char *id);

} // namespace tw
