// One outcome between programs: the failure of a request as the program that
// refused or failed it says it, and as its client reads it.
//
// Every program writes its error replies through these functions, and every
// client reads them through them, so that the shape of the "error" member
// (protocol/error.h) is written down once. Inside a program, `rc` is a
// negative glibc errno value; on the wire it travels as "result".
#pragma once

#include "runtime/json.h"

#include <cstdint>
#include <string>

namespace tw {

struct WireError {
    int rc = 0;          // a negative errno value; 0 when none is known
    std::string code;    // a short camel-case code a program may act on
    std::string message; // a complete sentence for people
    bool set() const { return !code.empty() || !message.empty(); }
};

// Records the failure in *error (when given) and returns rc.
int wire_fail(WireError *error, const char *code, const char *message, int rc);

// How a wire numbers its "result": the initiator service's replies carry
// glibc's errno values, as they always have; newer members use the system's
// own numbering (runtime/wire_errors.h).
enum class WireNumbers : uint8_t { Errno, System };

// ---- Writing

// Sets the reply's "error" to {"code", "message"}. 0, -EINVAL or -ENOMEM.
int wire_error_write(JsonValue *reply, const WireError &error);
// Sets the reply's "result" to rc in the wire's numbering.
int wire_result_write(JsonValue *reply, int rc, WireNumbers numbers);
// Sets "code" and "message" as members of the object itself: the engine's
// and the worker's error lines.
int wire_error_write_members(JsonValue *object, const WireError &error);

// ---- Reading

// Whether the reply reports a failure: an "error" member (the object, or a
// text as programs from before it wrote it), or a "result" below 0. What the
// reply says is read into *error; what it does not say keeps the value
// *error held before the call, so the caller fills in its defaults first.
// The old text shape is read as the message.
bool wire_error_read(const JsonValue *reply, WireNumbers numbers, WireError *error);
// "code" and "message" that are members of the object itself (an error
// line, or the "error" object); the same rule for what is missing.
void wire_error_read_members(const JsonValue *object, WireError *error);

} // namespace tw
