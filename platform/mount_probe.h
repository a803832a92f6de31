// Whether the filesystem driver behind a mount still answers. A FUSE
// driver that died leaves its mount in the table, and every access to it
// fails with ENOTCONN ("Transport endpoint is not connected"); a driver that
// hangs makes the same access wait. The probe asks the filesystem for its
// statistics on a thread of its own and waits a bounded time, so a hung
// driver never holds up the caller.
#pragma once

#include <string>

namespace tw {

enum class MountAnswer {
    answers,      // the filesystem answered (or the path is not a mount of a dead driver)
    disconnected, // ENOTCONN: the driver behind the mount has gone
    unknown,      // no answer within the time (a probe of a hung driver may still wait)
};

// Probes the mount at `path`, waiting up to timeout_ms. While an earlier
// probe still waits on a hung driver, no new thread is started and the
// answer is `unknown`.
MountAnswer mount_probe(const std::string &path, int timeout_ms);

} // namespace tw
