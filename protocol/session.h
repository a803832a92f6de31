// The session service's request protocol on the wire: the actions, the
// members of requests, replies and session records, the phases, the error
// codes and the protocol versions. The service and the front-ends' client
// (client/service_client.cpp, and the command line reading its results)
// include this header, so that a member renamed on one side is a compile
// error on the other; the messages are in session/texts.h, the socket's
// path comes from session_socket_path (runtime/pipes.h).
//
// One framed JSON request and one reply per connection (runtime/pipes.h).
// Every reply, also a failed one, has "version" 1, the echoed "operationID",
// the full list of "sessions", the "warnings" and the "service" object; a
// failure adds "error" with "code" and "message" (protocol/error.h), and
// "result", its negative number in the system's numbering
// (runtime/wire_errors.h). Services from before "result" sent the error
// alone; the client then judges the failure by its code.
#pragma once

#include "protocol/error.h"

#include <cstddef>
#include <cstdint>

namespace tw::session_wire {

// ---- Versions
inline constexpr int64_t kVersionMin = 1;
inline constexpr int64_t kVersionMax = 8;
inline constexpr int64_t kVersionTickets = 5;  // prepare-mount, tickets, instance check
inline constexpr int64_t kVersionShutdown = 4; // shutdown
inline constexpr int64_t kVersionRepair = 8;   // repair
// Writable access (a writable mount, any repair) needs a version above this.
inline constexpr int64_t kVersionWriteAbove = 5;
// Every reply, and every session record ("session.json"), carries
// "version" 1.
inline constexpr int64_t kReplyVersion = 1;
inline constexpr int64_t kRecordVersion = 1;

// ---- The versions the client sends: each action at the version that
// introduced what the client asks of it.
inline constexpr int64_t kVersionList = 1;        // list
inline constexpr int64_t kVersionUnmount = 1;     // unmount
inline constexpr int64_t kVersionPreferences = 2; // preferences
inline constexpr int64_t kVersionForget = 2;      // forget
inline constexpr int64_t kVersionSaved = 2;       // saved
inline constexpr int64_t kVersionLogin = 3;       // login
// prepare-mount: a read-only mount needs the tickets only, a writable one a
// version above kVersionWriteAbove.
inline constexpr int64_t kVersionMountReadOnly = kVersionTickets;
inline constexpr int64_t kVersionMountWritable = 7;
static_assert(kVersionMountWritable > kVersionWriteAbove && kVersionRepair > kVersionWriteAbove);
static_assert(kVersionMountWritable <= kVersionMax);
// A "protocol" refusal of a request from this version on means that the
// running service is older than the client, not that the request was wrong.
inline constexpr int64_t kVersionUpgradeFrom = 2;

// ---- Limits
inline constexpr size_t kSessionSlots = 16;
inline constexpr size_t kTicketSlots = 64;
inline constexpr size_t kOperationIdMax = 36;
inline constexpr size_t kCredentialsTextMax = 12000;       // base64 characters
inline constexpr size_t kCredentialsMax = 8192;            // decoded bytes
inline constexpr uint64_t kTicketLifetime = 6000000000ull; // 600 s in 100 ns units
inline constexpr int kRequestTimeoutMs = 10000;
inline constexpr int kMaxRequestThreads = 15;

// ---- Actions
inline constexpr const char kActionList[] = "list";
inline constexpr const char kActionPrepareMount[] = "prepare-mount";
inline constexpr const char kActionMount[] = "mount";
inline constexpr const char kActionUnmount[] = "unmount";
inline constexpr const char kActionRepair[] = "repair";
inline constexpr const char kActionPreferences[] = "preferences";
inline constexpr const char kActionLogin[] = "login";
inline constexpr const char kActionForget[] = "forget";
// Whether a library entry has a saved password ("entryID"); the reply's
// "saved" says it (the keyring is asked, the secret is not read).
inline constexpr const char kActionSaved[] = "saved";
inline constexpr const char kActionShutdown[] = "shutdown";

// ---- Sign-in mounting: the request it sends for each library entry
inline constexpr int64_t kVersionLoginMount = 3;

// ---- Request members
inline constexpr const char kVersion[] = "version";
inline constexpr const char kOperationId[] = "operationID";
inline constexpr const char kAction[] = "action";
inline constexpr const char kPath[] = "path";
inline constexpr const char kPartition[] = "partition";
inline constexpr const char kPreferences[] = "preferences";
inline constexpr const char kEntryId[] = "entryID";
inline constexpr const char kRemember[] = "remember";
inline constexpr const char kCredentials[] = "credentials";
inline constexpr const char kMountTicket[] = "mountTicket";
inline constexpr const char kServiceInstance[] = "serviceInstance";
inline constexpr const char kSessionId[] = "sessionID";

// ---- Preferences
inline constexpr const char kReadOnly[] = "readOnly";
inline constexpr const char kMountOnLogin[] = "mountOnLogin";
inline constexpr const char kIdleSeconds[] = "idleSeconds";
inline constexpr const char kVolumeLabel[] = "volumeLabel";
// Their rules: runtime/mount_preferences.h.

// ---- Reply members
inline constexpr const char kRepairReport[] = "repair";
inline constexpr const char kSaved[] = "saved"; // the "saved" action's answer
inline constexpr auto &kError = error_wire::kError;
inline constexpr auto &kCode = error_wire::kCode;
inline constexpr auto &kMessage = error_wire::kMessage;
inline constexpr auto &kResult = error_wire::kResult;
inline constexpr const char kSessions[] = "sessions";
inline constexpr const char kWarnings[] = "warnings";
inline constexpr const char kService[] = "service";
// Members of "service".
inline constexpr const char kInstance[] = "instance";
inline constexpr const char kPid[] = "pid";
inline constexpr const char kStart[] = "start";
inline constexpr const char kServicePath[] = "path";
inline constexpr const char kBuild[] = "build";
inline constexpr const char kCanRestart[] = "canRestart";

// ---- Session record members ("session.json", and each entry of "sessions")
inline constexpr const char kId[] = "id";
inline constexpr const char kSourceVolume[] = "sourceVolume";
inline constexpr const char kSourceFile[] = "sourceFile";
inline constexpr const char kBoot[] = "boot";
inline constexpr const char kWritable[] = "writable";
inline constexpr const char kRepair[] = "repair";
inline constexpr const char kExplorerName[] = "explorerName";
inline constexpr const char kPhase[] = "phase";
inline constexpr const char kIdleMessage[] = "idleMessage";
// The worker's process id. The broker's requests and records spell it
// broker_wire::kWorkerPid (protocol/broker.h): both spellings are in stored
// records and on the wire, so neither changes alone.
inline constexpr const char kWorkerPid[] = "workerPID";
inline constexpr const char kWorkerStart[] = "workerStart";
inline constexpr const char kInfo[] = "info";
inline constexpr const char kMountPoint[] = "mountPoint";
// "user" for a user's own mount (no broker), "broker" otherwise; in records
// and, with "user", in a mount request that asks for one.
inline constexpr const char kMountKind[] = "mountKind";
inline constexpr const char kMountKindUser[] = "user";
inline constexpr const char kMountKindBroker[] = "broker";
inline constexpr const char kVolume[] = "volume";
inline constexpr const char kFilesystem[] = "filesystem";
// kVolumeLabel above, as the broker reports it.
inline constexpr const char kRepairTool[] = "repairTool";
inline constexpr const char kRepairStatus[] = "repairStatus";
inline constexpr const char kRepairOutput[] = "repairOutput";
inline constexpr const char kRepairClean[] = "repairClean";
inline constexpr const char kRepairError[] = "repairError";
inline constexpr const char kMarkerError[] = "markerError";

// ---- Phases
inline constexpr const char kPhaseStarting[] = "starting";
inline constexpr const char kPhaseAttaching[] = "attaching";
inline constexpr const char kPhaseMounted[] = "mounted";
inline constexpr const char kPhaseRepairing[] = "repairing";
inline constexpr const char kPhaseRepaired[] = "repaired";
inline constexpr const char kPhaseUnmounting[] = "unmounting";
inline constexpr const char kPhaseRecoveryRequired[] = "recoveryRequired";
inline constexpr const char kPhaseWriteFailed[] = "writeFailed";

// ---- Error codes
inline constexpr const char kCodeProtocol[] = "protocol";
inline constexpr const char kCodeMount[] = "mount";
inline constexpr const char kCodeServiceChanged[] = "serviceChanged";
inline constexpr const char kCodeServiceBusy[] = "serviceBusy";
inline constexpr const char kCodeMountRequestChanged[] = "mountRequestChanged";
inline constexpr const char kCodeMountRequestsFull[] = "mountRequestsFull";
inline constexpr const char kCodeMountRequestExpired[] = "mountRequestExpired";
inline constexpr const char kCodeMountEnded[] = "mountEnded";
inline constexpr const char kCodeUnmount[] = "unmount";
inline constexpr const char kCodeRegistry[] = "registry";
inline constexpr const char kCodeKeychain[] = "keychain";
inline constexpr const char kCodeLabel[] = "label";
inline constexpr const char kCodeWriteLogin[] = "writeLogin";
inline constexpr const char kCodeIdle[] = "idle";
inline constexpr const char kCodeLimit[] = "limit";
inline constexpr const char kCodeWriteUnsupported[] = "writeUnsupported";
inline constexpr const char kCodeSource[] = "source";
inline constexpr const char kCodeBusy[] = "busy";
inline constexpr const char kCodeRecovery[] = "recovery";
inline constexpr const char kCodeInstallation[] = "installation";
inline constexpr const char kCodeWorker[] = "worker";
inline constexpr const char kCodeCleanup[] = "cleanup";
inline constexpr const char kCodeWriteFailed[] = "writeFailed";
inline constexpr const char kCodeCredentials[] = "credentials"; // passed on from the worker
inline constexpr const char kCodeLogin[] = "login";
inline constexpr const char kCodeLibrary[] = "library";
inline constexpr const char kCodeSession[] = "session";

} // namespace tw::session_wire
