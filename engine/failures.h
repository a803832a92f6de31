// How a failed operation is reported, by its result: each operation keeps a
// table of rows {result, "code", message} in its own wording and looks its
// result up here; the messages that several operations give for the same
// cause are defined once below.
#pragma once

#include <span>

namespace tw {

struct EngineFailure {
    int rc;              // a negative errno value, or -kErrChanged
    const char *code;    // the error event's "code"
    const char *message; // the error event's message; null: the error's own text
};

// The table's row for rc, or null.
const EngineFailure *engine_failure_for(std::span<const EngineFailure> table, int rc);

inline constexpr const char *kTextStorageNotDurable =
    "This storage does not support the required reservation or durability guarantees. Choose "
    "another local disk.";
inline constexpr const char *kTextDestinationExists =
    "The destination already exists. Choose a new filename.";
inline constexpr const char *kTextPrivateDestination =
    "Choose a local destination folder owned by your account that other users cannot modify.";

} // namespace tw
