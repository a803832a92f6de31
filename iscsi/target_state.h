// The target object shared by the protocol files of the iSCSI target.
#pragma once

#include "iscsi/target.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace tw {

inline constexpr uint32_t kBlockSize = 512;
inline constexpr uint32_t kMaxTransferBlocks = 2048;
inline constexpr uint32_t kSenseLength = 18;
// Commands the target takes at once: MaxCmdSN = ExpCmdSN + kCommandWindow - 1
// while none is waiting for its answer.
inline constexpr uint32_t kCommandWindow = 16;

struct Pdu;
struct ReadPool;

struct IscsiTarget {
    TargetConfig config;
    BlockDevice device;
    int listen_fd;
    uint16_t port;
    int connection_fd;

    std::atomic<uint32_t> stop;
    std::atomic<uint32_t> session_active;
    std::atomic<uint32_t> tsih_counter;

    // Connection state, reset for every connection.
    uint32_t stat_sn; // under send_lock
    std::atomic<uint32_t> exp_cmd_sn;
    // SCSI commands accepted and not yet answered; they narrow the window.
    std::atomic<uint32_t> pending;
    // One PDU on the socket at a time, numbered as it is sent: StatSN goes
    // out in sending order whichever thread answers.
    std::recursive_mutex send_lock;
    // Numbered PDUs that arrived while a write collected its data, in order.
    std::deque<Pdu *> backlog;
    // The threads that serve READs while this one reads the next PDUs.
    ReadPool *pool;
    uint32_t max_send_segment; // the initiator's MaxRecvDataSegmentLength
    uint32_t max_burst_length;
    uint32_t first_burst_length;
    bool immediate_data;
    bool discovery;
    uint32_t r2t_tag;

    // SCSI device state. The sense data is changed under send_lock.
    bool ejected;
    uint8_t sense[kSenseLength];
    bool sense_pending;

    // One command's data: anonymous, locked where the limit allows, excluded
    // from core dumps, wiped after every command.
    uint8_t *data;
    size_t data_capacity;
};

// A locked, undumpable buffer of at least `size` bytes in *data (its size in
// *capacity); what it held is wiped first. 0 or -ENOMEM.
int locked_buffer_reserve(uint8_t **data, size_t *capacity, size_t size);
// Wipes and frees such a buffer.
void locked_buffer_release(uint8_t **data, size_t *capacity);

// Makes the data buffer at least `size` bytes; the old buffer is wiped and
// released first. Returns 0 or -ENOMEM.
int data_buffer_reserve(IscsiTarget *target, size_t size);
// Wipes the first `used` bytes of the data buffer.
void data_buffer_wipe(IscsiTarget *target, size_t used);
void data_buffer_release(IscsiTarget *target);

} // namespace tw
