// The error member of every wire between the programs. A refused or failed
// request is answered with
//
//   "error": {"code": "shortCode", "message": "A sentence for people."}
//
// and, on the wires that carry the outcome's number, "result" beside it: a
// negative number (0 in the initiator's replies that succeeded). The
// engine's and the worker's error lines carry the same "code" and "message"
// as members of the line itself (protocol/engine.h). The type that reads and
// writes them is WireError (runtime/wire_error.h).
//
// Programs from before this shape answered with "error" as a text (the
// broker, the initiator service); readers still accept that text as the
// message, so that a newer program may talk to an older one still running.
#pragma once

namespace tw::error_wire {

inline constexpr const char kError[] = "error";
inline constexpr const char kCode[] = "code";
inline constexpr const char kMessage[] = "message";
inline constexpr const char kResult[] = "result";

} // namespace tw::error_wire
