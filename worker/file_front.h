// The worker's front end for a user's own mount: instead of a loopback
// target, the decrypted disk is one file "disk" in a FUSE mount of the
// worker's own (the user's alone: no allow_other), and each partition a file
// "partition-N" over its byte range, for the user's filesystem driver to
// mount. Reads, writes and flushes go through the same block-device
// callbacks a target calls. A read-only disk is read-only twice over: the
// mount carries the kernel's read-only flag and its files have no write bit.
#pragma once

#include "iscsi/target.h"

#include <cstdint>
#include <string>

namespace tw {

inline constexpr const char *kFileFrontDisk = "disk";

struct FileFront;

// Makes the folder (0700; its parent must exist) and mounts the disk there,
// served on a thread of its own from then on. 0 with *out; a negative errno.
int file_front_create(const std::string &folder, const BlockDevice &device, FileFront **out);

// Adds the file "partition-N" over a byte range of the disk (inside it).
// 0, -EINVAL or -ENOMEM.
int file_front_add_partition(FileFront *front, uint32_t number, uint64_t offset, uint64_t size);

// Whether a file of the mount is open (the driver holds it).
bool file_front_in_use(FileFront *front);

// Waits until serving ends: after file_front_stop, or when the mount went
// away (someone unmounted it). 0.
int file_front_wait(FileFront *front);

// Ends serving; safe from any thread, and more than once.
void file_front_stop(FileFront *front);

// Stops, unmounts (lazily: a driver that still holds the file lets go of it
// as it ends) and removes the folder. Null is accepted.
void file_front_destroy(FileFront *front);

} // namespace tw
