// The mount worker's protocol with the session service that starts it: its
// command line, the line it writes when it is ready or has failed, the named
// events it waits on and the status record both map. The worker and the
// session service include this header, so that a member renamed on one side
// is a compile error on the other.
//
//   tarnwick-worker serve MOUNT-ID CONTAINER STATUS-FILE MODE [DISK-FOLDER]
//
// with the credential request on standard input. The worker answers with one
// line on its standard output, a JSON object with "version" 1: "event"
// "ready" with its target (or, for a user's own mount, its disk file) and
// the container's "info", or "event" "error" with "code" and "message". Both
// are lines of the engine's events (protocol/engine.h): the error line is
// the engine's own (opening/events.h), and the names they share are the
// engine's.
#pragma once

#include "protocol/engine.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tw::worker_wire {

// ---- Command line
inline constexpr const char kCommandServe[] = "serve";
// MODE: what the mount may do with the container.
inline constexpr const char kModeReadOnly[] = "read-only";
inline constexpr const char kModeReadWrite[] = "read-write";
inline constexpr const char kModeRepair[] = "repair";
// The status record's file in the session's folder (STATUS-FILE).
inline constexpr const char kStatusFile[] = "status.bin";

// ---- The ready line and the error line
inline constexpr int64_t kLineVersion = engine_wire::kEventVersion;
inline constexpr auto &kVersion = engine_wire::kVersion;
inline constexpr auto &kEvent = engine_wire::kEvent;
inline constexpr const char kEventReady[] = "ready";
inline constexpr auto &kEventError = engine_wire::kEventError;
// "ready": the target, named as the broker's attach request names it
// (protocol/broker.h), ...
inline constexpr const char kPort[] = "port";
inline constexpr const char kTarget[] = "target";
inline constexpr const char kChapName[] = "chapName";
inline constexpr const char kChapSecret[] = "chapSecret";
// ... or a user's own mount's disk file in the DISK-FOLDER,
inline constexpr const char kDisk[] = "disk";
// and the container's summary, without its own "event".
inline constexpr const char kInfo[] = "info";
// "error": the failure, which the session service passes on as its own.
inline constexpr auto &kCode = engine_wire::kCode;
inline constexpr auto &kMessage = engine_wire::kMessage;

// The codes of the error line.
inline constexpr const char kCodeUsage[] = "usage";
inline constexpr const char kCodeProtocol[] = "protocol";
inline constexpr const char kCodeStatus[] = "status";
inline constexpr const char kCodeSystemKey[] = "systemKey";
inline constexpr const char kCodeRecovery[] = "recovery";
inline constexpr const char kCodeBusy[] = "busy";
inline constexpr const char kCodeIo[] = "io";
inline constexpr const char kCodeUnsupported[] = "unsupported";
inline constexpr const char kCodeStorage[] = "storage";
inline constexpr auto &kCodeCredentials = engine_wire::kCodeCredentials; // the exit code is 2
inline constexpr const char kCodeWriteUnsupported[] = "writeUnsupported";
inline constexpr const char kCodeFilesystem[] = "filesystem";
inline constexpr const char kCodeRandom[] = "random";
inline constexpr const char kCodeWorker[] = "worker";
inline constexpr const char kCodeTransport[] = "transport";

// ---- Named events, one each per mount: "NAME.MOUNT-ID"
// The worker stops serving and ends.
inline constexpr const char kNamedStop[] = "Stop";
// A repair mount: the check found the filesystems clean, or did not finish.
inline constexpr const char kNamedRepaired[] = "Repaired";
inline constexpr const char kNamedUnchecked[] = "Unchecked";

inline std::string named_event_name(const char *name, const std::string &mount_id) {
    return std::string(name) + "." + mount_id;
}

// ---- The status record: the first 80 bytes of STATUS-FILE, which the
// session service creates and both map shared. The worker updates single
// fields with atomic operations; the service reads them at any time, also
// after the worker has ended.

inline constexpr size_t kStatusRecordSize = 80;
inline constexpr uint32_t kStatusLayoutVersion = 1;

// Byte offsets of the fields (little-endian).
enum StatusField : size_t {
    kStatusLayout = 0,      // u32: kStatusLayoutVersion, once every other field is zero
    kStatusReady = 4,       // u32: 1 once the target listens
    kStatusError = 8,       // u32: first failure (positive errno), 0 while healthy
    kStatusExited = 12,     // u32: 1 when the worker has finished
    kStatusBusy = 16,       // u32: 1 while a read, write or flush is served
    kStatusConnected = 20,  // u32: 1 while a normal session is in full-feature phase
    kStatusEjected = 24,    // u32: 1 once the initiator ejected the medium
    kStatusPort = 28,       // u32: the target's TCP port
    kStatusCipher = 32,     // u32: the container's cipher number
    kStatusSize = 40,       // u64: disk size in bytes
    kStatusActivity = 48,   // u64: monotonic_now at ready and at every I/O start and end
    kStatusReads = 56,      // u64: completed read requests
    kStatusWrites = 64,     // u64: completed writes to the container
    kStatusFormat = 72,     // u8: format kind
    kStatusCompressed = 73, // u8
    kStatusCdImage = 74,    // u8
    kStatusWritable = 75,   // u8
};

// One field of a mapped status record, read atomically (the worker stores
// them with atomic operations; both sides are little-endian x86-64).
inline uint32_t status_load32(const uint8_t *view, size_t field) {
    return __atomic_load_n(reinterpret_cast<const uint32_t *>(view + field), __ATOMIC_ACQUIRE);
}
inline uint64_t status_load64(const uint8_t *view, size_t field) {
    return __atomic_load_n(reinterpret_cast<const uint64_t *>(view + field), __ATOMIC_ACQUIRE);
}

} // namespace tw::worker_wire
