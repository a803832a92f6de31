// The command line's own JSON reports (`--json`), which scripts read: the
// version object of `tarnwick version`, the report of `tarnwick doctor` and
// the answer of `tarnwick service stop`. The reports that pass on another
// program's result keep that program's names (protocol/engine.h,
// protocol/session.h).
#pragma once

namespace tw::cli_wire {

// ---- `tarnwick version`, and the start of the doctor's report
inline constexpr const char kVersion[] = "version";
inline constexpr const char kBuild[] = "build";

// ---- `tarnwick doctor`
inline constexpr const char kEngineAvailable[] = "engineAvailable";
inline constexpr const char kBroker[] = "broker";
inline constexpr const char kIscsiInitiator[] = "iscsiInitiator";
inline constexpr const char kMountingEnabled[] = "mountingEnabled";
inline constexpr const char kMountingBlockers[] = "mountingBlockers";
inline constexpr const char kOperatingSystem[] = "operatingSystem";
inline constexpr const char kSessionService[] = "sessionService";
inline constexpr const char kMountKind[] = "mountKind";
inline constexpr const char kMountKindReason[] = "mountKindReason";
// An object with one entry per filesystem, each with the members below.
inline constexpr const char kFilesystemDrivers[] = "filesystemDrivers";
inline constexpr const char kDriverAvailable[] = "available";
inline constexpr const char kDriverKind[] = "kind"; // "kernel" or "fuse"
inline constexpr const char kDriverKindKernel[] = "kernel";
inline constexpr const char kDriverKindFuse[] = "fuse";
inline constexpr const char kDriver[] = "driver";
inline constexpr const char kDriverUserMount[] = "userMount";

// ---- `tarnwick service stop`
inline constexpr const char kStopped[] = "stopped";

} // namespace tw::cli_wire
