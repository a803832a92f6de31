// Moving a SCSI command's data: Data-In for reads, immediate data and R2T /
// Data-Out bursts for writes, and the SCSI Response.
#include "iscsi/session.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace tw {

namespace {

constexpr uint8_t kStatusGood = 0x00;
constexpr uint8_t kStatusCheckCondition = 0x02;
constexpr uint8_t kResidualOverflow = 0x04;
constexpr uint8_t kResidualUnderflow = 0x02;

uint32_t expected_length(const Pdu &command) {
    return load32(command.header + 20);
}

void put_residual(uint8_t *header, uint32_t expected, uint32_t produced) {
    if (expected > produced) {
        header[1] |= kResidualUnderflow;
        store32(header + 44, expected - produced);
    } else if (expected < produced) {
        header[1] |= kResidualOverflow;
        store32(header + 44, produced - expected);
    }
}

int send_r2t(IscsiTarget *target, const Pdu &command, uint32_t tag, uint32_t r2t_sn,
             uint32_t offset, uint32_t length) {
    uint8_t header[kHeaderLength] = {};
    header[0] = kOpR2T;
    header[1] = 0x80;
    memcpy(header + 8, command.header + 8, 12); // LUN and ITT
    store32(header + 20, tag);
    store32(header + 36, r2t_sn);
    store32(header + 40, offset);
    store32(header + 44, length);
    return send_numbered(target, header, true, false, nullptr, 0);
}

bool later_command(const Pdu &pdu) {
    uint8_t opcode = pdu.opcode();
    return opcode == kOpScsiCommand || opcode == kOpTaskRequest || opcode == kOpTextRequest ||
           opcode == kOpLogoutRequest;
}

int keep_for_later(IscsiTarget *target, Pdu *pdu) {
    Numbering numbering = check_command_number(target, *pdu);
    if (numbering == Numbering::kEnd)
        return -EPROTO;
    if (numbering == Numbering::kDrop)
        return 0;
    auto *kept = new (std::nothrow) Pdu;
    if (!kept)
        return -ENOMEM;
    pdu_move(pdu, kept);
    target->backlog.push_back(kept);
    return 0;
}

uint32_t next_transfer_tag(IscsiTarget *target) {
    if (++target->r2t_tag == kReservedTag)
        ++target->r2t_tag;
    return target->r2t_tag;
}

} // namespace

void command_answered(IscsiTarget *target) {
    uint32_t pending = target->pending.load();
    while (pending > 0 && !target->pending.compare_exchange_weak(pending, pending - 1)) {
    }
}

int send_scsi_response(IscsiTarget *target, const Pdu &command, uint8_t status, uint32_t produced,
                       const uint8_t *sense_data) {
    uint8_t header[kHeaderLength] = {};
    header[0] = kOpScsiResponse;
    header[1] = 0x80;
    header[3] = status;
    memcpy(header + 16, command.header + 16, 4);
    uint32_t expected = expected_length(command);
    command_answered(target);
    if (status != kStatusCheckCondition) {
        put_residual(header, expected, produced);
        return send_numbered(target, header, true, true, nullptr, 0);
    }
    // Sense data travels in the response; no command data was transferred.
    put_residual(header, expected, 0);
    uint8_t sense[2 + kSenseLength];
    store16(sense, kSenseLength);
    std::lock_guard guard(target->send_lock);
    memcpy(sense + 2, sense_data ? sense_data : target->sense, kSenseLength);
    return send_numbered(target, header, true, true, sense, sizeof sense);
}

DataInStream data_in_start(const Pdu &command, uint32_t produced) {
    DataInStream stream;
    stream.expected = expected_length(command);
    stream.produced = produced;
    return stream;
}

int send_data_in_piece(IscsiTarget *target, const Pdu &command, DataInStream &stream,
                       const uint8_t *data, uint32_t length) {
    const uint32_t total = stream.total();
    length = std::min(length, total - stream.sent);
    uint32_t segment = std::max<uint32_t>(target->max_send_segment, 512);
    for (uint32_t done = 0; done < length; ++stream.data_sn) {
        uint32_t size = std::min(segment, length - done);
        bool last = stream.sent + size == total;
        uint8_t header[kHeaderLength] = {};
        header[0] = kOpDataIn;
        memcpy(header + 8, command.header + 8, 12); // LUN and ITT
        store32(header + 20, kReservedTag);
        if (last) {
            header[1] = 0x81; // F and S: the status comes with the data
            header[3] = kStatusGood;
            put_residual(header, stream.expected, stream.produced);
            command_answered(target);
        }
        store32(header + 36, stream.data_sn);
        store32(header + 40, stream.sent);
        int rc = send_numbered(target, header, last, last, data + done, size);
        if (rc < 0)
            return rc;
        done += size;
        stream.sent += size;
    }
    return 0;
}

int send_data_in(IscsiTarget *target, const Pdu &command, const uint8_t *data, uint32_t produced) {
    DataInStream stream = data_in_start(command, produced);
    if (stream.total() == 0)
        return send_scsi_response(target, command, kStatusGood, produced);
    return send_data_in_piece(target, command, stream, data, stream.total());
}

int receive_write_data(IscsiTarget *target, const Pdu &command, uint32_t length) {
    uint32_t received = 0;
    if (command.length > 0) {
        if (command.length > length || !target->immediate_data ||
            command.length > target->first_burst_length)
            return -EPROTO;
        memcpy(target->data, command.data, command.length);
        received = command.length;
    }
    uint32_t itt = command.itt();
    Pdu pdu;
    for (uint32_t r2t_sn = 0; received < length; ++r2t_sn) {
        uint32_t tag = next_transfer_tag(target);
        uint32_t burst = std::min(length - received, target->max_burst_length);
        int rc = send_r2t(target, command, tag, r2t_sn, received, burst);
        if (rc < 0)
            return rc;
        uint32_t data_sn = 0; // counts from 0 within each R2T's burst
        while (burst > 0) {
            rc = receive_pdu(target, &pdu);
            if (rc < 0)
                return rc;
            if (pdu.opcode() == kOpNopOut) {
                // A ping between bursts is numbered like any other NOP-Out.
                Numbering numbering = check_command_number(target, pdu);
                if (numbering == Numbering::kEnd)
                    return -EPROTO;
                if (numbering == Numbering::kAccept && answer_nop_out(target, pdu) < 0)
                    return -EPIPE;
                continue;
            }
            if (later_command(pdu)) {
                // The next commands of the window: numbered now, served after
                // this write.
                rc = keep_for_later(target, &pdu);
                if (rc < 0)
                    return rc;
                continue;
            }
            if (pdu.opcode() != kOpDataOut || pdu.itt() != itt || load32(pdu.header + 20) != tag ||
                load32(pdu.header + 36) != data_sn || load32(pdu.header + 40) != received ||
                pdu.length > burst)
                return -EPROTO;
            ++data_sn;
            bool final = (pdu.flags() & 0x80) != 0;
            if (final && pdu.length != burst)
                return -EPROTO;
            memcpy(target->data + received, pdu.data, pdu.length);
            received += pdu.length;
            burst -= pdu.length;
        }
    }
    return 0;
}

} // namespace tw
