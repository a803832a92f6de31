// The worker's side of its status record: the first 80 bytes of a file the
// session service creates, mapped shared by both. The layout and the field
// offsets (worker_wire::StatusField) are in protocol/worker.h; the worker
// updates single fields with atomic operations.
#pragma once

#include "protocol/worker.h"

#include <cstddef>
#include <cstdint>

namespace tw {

struct WorkerStatus;

// Opens the existing file (at least 80 bytes, read and write, a symbolic
// link as the last component refused), maps its first 80 bytes shared,
// zeroes bytes 4..79 and sets the layout to kStatusLayoutVersion. 0 or a negative errno
// (-EINVAL for a file that is too small or not a regular file).
int worker_status_open(const char *path, WorkerStatus **out);

void worker_status_store32(WorkerStatus *status, size_t field, uint32_t value);
void worker_status_store64(WorkerStatus *status, size_t field, uint64_t value);
void worker_status_store8(WorkerStatus *status, size_t field, uint8_t value);
void worker_status_add64(WorkerStatus *status, size_t field, uint64_t amount);
uint32_t worker_status_load32(const WorkerStatus *status, size_t field);
uint64_t worker_status_load64(const WorkerStatus *status, size_t field);

// Stores a positive error number unless one is stored already (first
// failure wins). Returns the error in force afterwards.
uint32_t worker_status_set_error(WorkerStatus *status, uint32_t error);

// Writes the mapped view and the file through to storage, unmaps and
// closes. Null is accepted.
void worker_status_close(WorkerStatus *status);

} // namespace tw
