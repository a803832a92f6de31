// The library of the user's containers: the file "library.json" in the
// user's folder. The desktop app is its only writer (gui/library.cpp); the
// session service reads it for sign-in mounting. Both ends include this
// header, so that a member renamed on one side is a compile error on the
// other.
//
// {"version": 1, "entries": [{"id": ..., "path": ..., ...}, ...]}. A file
// with another "version" is left as it is. Members a build does not know
// are kept when the file is saved.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tw::library_file {

inline constexpr const char kFileName[] = "library.json";
// Largest library file read.
inline constexpr size_t kSizeLimit = 16u << 20;
inline constexpr int64_t kFileVersion = 1;
// Times in the file are seconds since 1 January 2001 UTC; this is that
// moment in seconds since the Unix epoch.
inline constexpr int64_t kEpoch = 978307200;

// ---- Members of the file
inline constexpr const char kVersion[] = "version";
inline constexpr const char kEntries[] = "entries";

// ---- Members of an entry
// An upper-case UUID, compared without regard to case.
inline constexpr const char kId[] = "id";
// The container's final path (symbolic links resolved).
inline constexpr const char kPath[] = "path";
inline constexpr const char kFavorite[] = "favorite";
inline constexpr const char kAdded[] = "added";
inline constexpr const char kLastOpened[] = "lastOpened";
// When a check last verified the container.
inline constexpr const char kLastChecked[] = "lastChecked";
// The last operation's failure, as the program that failed said it.
inline constexpr const char kLastError[] = "lastError";
// The container's summary as last learned (engine_wire's members,
// protocol/engine.h).
inline constexpr const char kInfo[] = "info";
// The mount preferences (session_wire's kReadOnly, kMountOnLogin,
// kIdleSeconds, kVolumeLabel; protocol/session.h).
inline constexpr const char kPreferences[] = "preferences";

} // namespace tw::library_file
