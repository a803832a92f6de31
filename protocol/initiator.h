// The initiator service's protocol on the wire: its root-only socket, the
// file where it publishes its process id, the actions and the members of
// requests and replies. The service (initiator/service.cpp) and its one
// client, the broker (broker/initiator.cpp), include this header, so that a
// member renamed on one side is a compile error on the other.
//
// One framed JSON request and one reply per connection (runtime/pipes.h):
//
//   "login"         {iqn, port, chapName, chapSecret} -> {session}
//   "devices"       {session} -> {device, disk, readOnly}
//   "logout"        {session} -> {}   (result -16 while the disk is in use)
//   "sessions"      {} -> {sessions: [id, ...]}
//   "write-protect" {session, enable} -> {}
//
// Every reply carries "result" (0 or a negative errno value, glibc's
// numbers) and, on failure, "error": {"code", "message"} (protocol/error.h):
// the code is kCodeProtocol for a request the service does not understand
// (an unknown action, a member missing, of the wrong kind or out of range,
// which the message names), else the action that failed. Services from
// before that object sent "error" as the message's text; the broker reads
// both.
#pragma once

#include "protocol/error.h"

namespace tw::initiator_wire {

// The socket; clients other than uid 0 are closed unanswered.
inline constexpr const char *kSocketPath = "/run/tarnwick/initiator.sock";
// The root-owned file where the service publishes its process id, which the
// broker checks and the workers' targets admit.
inline constexpr const char *kPidFile = "/run/tarnwick/initiator.pid";

// ---- Actions
inline constexpr const char kActionLogin[] = "login";
inline constexpr const char kActionDevices[] = "devices";
inline constexpr const char kActionLogout[] = "logout";
inline constexpr const char kActionSessions[] = "sessions";
inline constexpr const char kActionWriteProtect[] = "write-protect";

// ---- Request members
inline constexpr const char kAction[] = "action";
inline constexpr const char kIqn[] = "iqn";
inline constexpr const char kPort[] = "port";
inline constexpr const char kChapName[] = "chapName";
inline constexpr const char kChapSecret[] = "chapSecret";
// The session's id: in "login"'s reply and in the requests about one session.
inline constexpr const char kSession[] = "session";
inline constexpr const char kEnable[] = "enable";

// ---- Reply members
inline constexpr auto &kResult = error_wire::kResult;
inline constexpr auto &kError = error_wire::kError;
inline constexpr auto &kCode = error_wire::kCode;
inline constexpr auto &kMessage = error_wire::kMessage;
inline constexpr const char kCodeProtocol[] = "protocol";
inline constexpr const char kDevice[] = "device";
inline constexpr const char kDisk[] = "disk";
inline constexpr const char kReadOnly[] = "readOnly";
inline constexpr const char kSessions[] = "sessions";

} // namespace tw::initiator_wire
