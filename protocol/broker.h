// The broker's protocol on the wire: its socket, the actions, the members of
// requests, replies and session records, and the phases of a record. The
// broker and its clients (the session service, the engine, the broker client
// in runtime/pipes.cpp) include this header, so that a member renamed on one
// side is a compile error on the other.
//
// One framed JSON request and one reply per connection (runtime/pipes.h).
// Every request and every reply carries "version" kProtocolVersion, except
// the answer to a refused request: "error": {"code", "message"}
// (protocol/error.h) and nothing else. Brokers from before that object
// answered with "error" as the message's text and "version"; the broker
// client reads both. A client from before the object reads only that text:
// without "version" it still takes the new refusal for a failure (that the
// broker is of another version) instead of a record that says nothing. The
// reply to "attach", "repair" and "unmount" is the session record.
#pragma once

#include "protocol/error.h"

#include <cstdint>

namespace tw::broker_wire {

// The broker's socket.
inline constexpr const char *kSocketPath = "/run/tarnwick/Tarnwick.Broker";

inline constexpr int64_t kProtocolVersion = 1;

// ---- Actions
// From the session service: a session's disk, its check, its end.
inline constexpr const char kActionAttach[] = "attach";
inline constexpr const char kActionRepair[] = "repair";
inline constexpr const char kActionUnmount[] = "unmount";
inline constexpr const char kActionFinalize[] = "finalize";
inline constexpr const char kActionAbandon[] = "abandon";
inline constexpr const char kActionList[] = "list";
// From the engine: the removable disks, and one lent for imaging.
inline constexpr const char kActionDevices[] = "devices";
inline constexpr const char kActionApproveImaging[] = "approve-imaging";
inline constexpr const char kActionImageSource[] = "image-source";

// ---- Members of every request and reply
inline constexpr const char kVersion[] = "version";
inline constexpr const char kAction[] = "action";
inline constexpr auto &kError = error_wire::kError;

// ---- The codes of "error": a request the broker does not understand (its
// version, its action), a broker that is stopping, an action that failed
// without saying why; every other error carries the name of the action that
// failed ("attach", "repair", "unmount", ...).
inline constexpr auto &kCode = error_wire::kCode;
inline constexpr auto &kMessage = error_wire::kMessage;
inline constexpr const char kCodeProtocol[] = "protocol";
inline constexpr const char kCodeStopping[] = "stopping";
inline constexpr const char kCodeFailed[] = "failed";

// ---- Members of "attach" and "repair" requests (and of the record)
inline constexpr const char kId[] = "id";
// The worker's process id. The session record spells it "workerPID"
// (session_wire::kWorkerPid): both spellings are in stored records and on
// the wire, so neither changes alone.
inline constexpr const char kWorkerPid[] = "workerPid";
inline constexpr const char kWorkerStart[] = "workerStart";
// The worker's target; the worker's ready line names them the same way.
inline constexpr const char kPort[] = "port";
inline constexpr const char kTarget[] = "target";
inline constexpr const char kChapName[] = "chapName";
inline constexpr const char kChapSecret[] = "chapSecret";
inline constexpr const char kPartition[] = "partition";
inline constexpr const char kMountName[] = "mountName";
inline constexpr const char kReadOnly[] = "readOnly";

// ---- Members of the session record (the reply to attach, repair, unmount)
inline constexpr const char kOwner[] = "owner";
inline constexpr const char kLogonSession[] = "logonSession";
inline constexpr const char kBoot[] = "boot";
inline constexpr const char kRepair[] = "repair";
inline constexpr const char kPhase[] = "phase";
inline constexpr const char kIscsiSession[] = "iscsiSession";
inline constexpr const char kDisk[] = "disk";
inline constexpr const char kDevice[] = "device";
inline constexpr const char kVolume[] = "volume";
inline constexpr const char kVolumeOffset[] = "volumeOffset";
inline constexpr const char kVolumeSize[] = "volumeSize";
inline constexpr const char kMountPoint[] = "mountPoint";
inline constexpr const char kFilesystem[] = "filesystem";
inline constexpr const char kVolumeLabel[] = "volumeLabel";
// A repair's data volumes: entries of kVolume and kFilesystem.
inline constexpr const char kCheckVolumes[] = "checkVolumes";
inline constexpr const char kRepairTool[] = "repairTool";
inline constexpr const char kRepairStatus[] = "repairStatus";
inline constexpr const char kRepairOutput[] = "repairOutput";
inline constexpr const char kRepairClean[] = "repairClean";
inline constexpr const char kRepairError[] = "repairError";

// ---- Members of other replies
// "list": the caller's records.
inline constexpr const char kSessions[] = "sessions";
// "repair": the check was refused; a text for the user.
inline constexpr const char kRefused[] = "refused";
// "devices": the removable disks, entries of kPath, kName, kIdentity, kSize
// and kDiskNumber.
inline constexpr const char kDevices[] = "devices";
inline constexpr const char kPath[] = "path";
inline constexpr const char kName[] = "name";
inline constexpr const char kIdentity[] = "identity";
inline constexpr const char kSize[] = "size";
inline constexpr const char kDiskNumber[] = "diskNumber";
// "image-source": the lent descriptor's number (the descriptor itself comes
// with the reply) and the disk's size.
inline constexpr const char kHandle[] = "handle";

// ---- Members of "approve-imaging" and "image-source" requests
// kDevice, kIdentity and, for "approve-imaging", the user it is for.
inline constexpr const char kUser[] = "user";

// ---- Phases of a record
inline constexpr const char kPhaseAttaching[] = "attaching";
inline constexpr const char kPhaseMounted[] = "mounted";
inline constexpr const char kPhaseRepairing[] = "repairing";
inline constexpr const char kPhaseRepaired[] = "repaired";
inline constexpr const char kPhaseUnmounting[] = "unmounting";
inline constexpr const char kPhaseDisconnected[] = "disconnected";
inline constexpr const char kPhaseRecoveryNeeded[] = "recovery-needed";
inline constexpr const char kPhaseExternallyUnmounted[] = "externally-unmounted";

} // namespace tw::broker_wire
