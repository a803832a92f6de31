// One connection from its first PDU to its end: login, then the full-feature
// phase with its command numbering and opcode dispatch.
#pragma once

#include "iscsi/pdu.h"

#include <mutex>

namespace tw {

// Runs one admitted connection until it ends; the caller closes the socket.
void serve_connection(IscsiTarget *target, int socket);

// Runs the login phase from the connection's first PDU. Returns 0 when the
// session enters full-feature phase, a negative errno when the connection
// must end.
int login_phase(IscsiTarget *target, Pdu *first);

enum class Numbering { kAccept, kDrop, kEnd };

// Applies the command window to a PDU: immediate PDUs, NOP-Outs with the
// reserved ITT and PDUs that carry no CmdSN pass without a check; a CmdSN equal
// to ExpCmdSN is accepted (and advances it) unless the window is full, one
// behind is dropped, one ahead ends the connection. An accepted SCSI command
// counts as pending until it is answered.
Numbering check_command_number(IscsiTarget *target, const Pdu &pdu);

// Answers a NOP-Out with a NOP-In echoing its data; nothing for the reserved
// ITT. Returns 0 or -EPIPE.
int answer_nop_out(IscsiTarget *target, const Pdu &nop);

// SCSI Command handling of the full-feature phase (scsi_commands.cpp).
// Returns 0 to continue the session or a negative errno that ends it. A READ
// may be handed to the read pool, which then owns the PDU (left empty).
int scsi_command(IscsiTarget *target, Pdu &command);

// The read pool (read_pool.cpp): a few threads that serve READs while the
// connection's thread reads on. Started for a normal session's full-feature
// phase and stopped at its end.
int read_pool_start(IscsiTarget *target);
void read_pool_stop(IscsiTarget *target);
// Queues a validated READ of `count` bytes at `offset`; takes the PDU.
// 0, or -ENOMEM (the caller serves it itself).
int read_pool_submit(IscsiTarget *target, Pdu *command, uint64_t offset, uint32_t count);
// Whether no READ is queued or being served. Only the connection's thread
// queues READs, so an idle pool stays idle until it queues the next.
bool read_pool_idle(IscsiTarget *target);
// Waits until every queued READ has been answered. 0, or -EPIPE when one
// could not be sent (the connection is ending).
int read_pool_drain(IscsiTarget *target);
// The lock a READ served beside the pool holds around the device's read:
// null when the device reads concurrently.
std::mutex *read_pool_device_lock(IscsiTarget *target);
// Serves one READ into `data` and answers it, holding `device_lock` (when
// given) around the device's read. 0 or a negative errno that ends the
// connection.
int serve_pooled_read(IscsiTarget *target, Pdu &command, uint8_t *data, uint64_t offset,
                      uint32_t count, std::mutex *device_lock);
// Counts a command as answered (its window slot opens).
void command_answered(IscsiTarget *target);

// Data transfer for SCSI commands (data_transfer.cpp).
// A SCSI Response without data: GOOD with the residual |expected - produced|,
// or CHECK CONDITION with the given sense data (the target's current sense
// data when null).
int send_scsi_response(IscsiTarget *target, const Pdu &command, uint8_t status, uint32_t produced,
                       const uint8_t *sense = nullptr);
// Sends `produced` bytes of `data` as Data-In, limited to the Expected Data
// Transfer Length, with the residual in the final PDU.
int send_data_in(IscsiTarget *target, const Pdu &command, const uint8_t *data, uint32_t produced);
// The Data-In of one command sent a piece at a time, as its data is read.
struct DataInStream {
    uint32_t expected = 0; // the Expected Data Transfer Length
    uint32_t produced = 0; // bytes the command produces in all
    uint32_t sent = 0;
    uint32_t data_sn = 0;
    // Bytes sent in all: the smaller of the two.
    uint32_t total() const { return expected < produced ? expected : produced; }
};
DataInStream data_in_start(const Pdu &command, uint32_t produced);
// Sends the next `length` bytes of the command's data (`data` holds them;
// anything beyond `total()` is left out). The PDU that ends the data carries
// the status and the residual. 0 or a negative errno.
int send_data_in_piece(IscsiTarget *target, const Pdu &command, DataInStream &stream,
                       const uint8_t *data, uint32_t length);
// Collects `length` bytes of write data into the data buffer: immediate data,
// then R2T bursts answered by Data-Out. -EPROTO for any sequence error.
int receive_write_data(IscsiTarget *target, const Pdu &command, uint32_t length);

} // namespace tw
