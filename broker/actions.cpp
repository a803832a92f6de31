// The session actions (list, finalize, abandon) and the table of every
// action of the protocol. Actions run under the global lock unless their
// entry says they take it themselves, around their record changes only.
#include "broker/actions.h"

#include "broker/attach.h"
#include "broker/checks.h"
#include "broker/devices.h"
#include "broker/initiator.h"
#include "broker/texts.h"
#include "platform/mounts.h"
#include "protocol/broker.h"

#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace tw {

namespace wire = broker_wire;

namespace {

JsonValue *phase_reply(const char *phase) {
    JsonValue *reply = json_new(JsonKind::Object);
    json_set_string(reply, wire::kPhase, phase);
    return reply;
}

// An error's code in the replies of the actions below: the action's name.
const char *action_code(const BrokerRequest *r) {
    return json_get_string(r->request, wire::kAction, wire::kCodeFailed);
}

// The slot of the record named by the request's "id" that the caller may act
// on; -1 with *reply set when there is nothing more to do.
int own_record(BrokerRequest *r, JsonValue **reply) {
    RecordTable &table = r->broker->records;
    int slot = record_find(&table, json_get_string(r->request, wire::kId, nullptr));
    if (slot < 0) {
        // Nothing to clean up: the session is as gone as it can be.
        *reply = phase_reply(wire::kPhaseDisconnected);
        return -1;
    }
    const RecordSlot &s = table.slots[slot];
    if (r->peer->user != record_user(s.record)) {
        *reply = broker_error_reply(action_code(r), kTextOtherAccount);
        return -1;
    }
    if (s.busy) {
        *reply = broker_error_reply(action_code(r), kTextCheckRunning);
        return -1;
    }
    return slot;
}

JsonValue *delete_record(BrokerRequest *r, int slot) {
    if (record_delete(&r->broker->records, static_cast<size_t>(slot)) != 0)
        return broker_error_reply(action_code(r), kTextCannotRemoveRecord);
    return phase_reply(wire::kPhaseDisconnected);
}

// The initiator is asked for its sessions without the global lock; only
// the records that were mounted before it answered are judged by its
// answer (a session made since cannot be in it).
JsonValue *run_list(BrokerRequest *r) {
    RecordTable &table = r->broker->records;
    std::unique_lock<std::mutex> lock(r->broker->lock);
    auto to_refresh = [&](size_t i, const char *session) {
        JsonValue *record = table.slots[i].record;
        return record != nullptr && r->peer->user == record_user(record) &&
               strcmp(record_phase(record), wire::kPhaseMounted) == 0 && !table.slots[i].busy &&
               (session == nullptr ||
                strcmp(json_get_string(record, wire::kIscsiSession, ""), session) == 0);
    };
    std::vector<std::pair<size_t, std::string>> mounted;
    for (size_t i = 0; i < kRecordSlots; i++)
        if (to_refresh(i, nullptr))
            mounted.emplace_back(i,
                                 json_get_string(table.slots[i].record, wire::kIscsiSession, ""));
    int list_result = 0;
    std::vector<std::string> sessions;
    if (!mounted.empty()) {
        lock.unlock();
        list_result = iscsi_session_list(&sessions);
        lock.lock();
    }
    // Without a readable session list nothing is known, so nothing changes.
    // A disk that stays while its volume's mount went (the user unmounted
    // it) is externally unmounted.
    for (const auto &[i, session] : mounted) {
        if (list_result != 0 || !to_refresh(i, session.c_str()))
            continue;
        JsonValue *record = table.slots[i].record;
        const char *mount_point = json_get_string(record, wire::kMountPoint, "");
        if (!iscsi_session_exists(sessions, session)) {
            json_set_string(record, wire::kPhase, wire::kPhaseRecoveryNeeded);
            record_write(&table, i);
        } else if (mount_point[0] != '\0' && !mount_table_has(mount_point)) {
            json_set_string(record, wire::kPhase, wire::kPhaseExternallyUnmounted);
            record_write(&table, i);
        }
    }
    JsonValue *array = json_new(JsonKind::Array);
    for (size_t i = 0; i < kRecordSlots; i++) {
        JsonValue *record = table.slots[i].record;
        if (record != nullptr && r->peer->user == record_user(record))
            json_append(array, json_clone(record));
    }
    JsonValue *reply = json_new(JsonKind::Object);
    json_set(reply, wire::kSessions, array);
    return reply;
}

JsonValue *run_finalize(BrokerRequest *r) {
    JsonValue *reply = nullptr;
    int slot = own_record(r, &reply);
    if (slot < 0)
        return reply;
    if (strcmp(record_phase(r->broker->records.slots[slot].record), wire::kPhaseDisconnected) != 0)
        return broker_error_reply(action_code(r), kTextStillAttached);
    return delete_record(r, slot);
}

JsonValue *run_abandon(BrokerRequest *r) {
    JsonValue *reply = nullptr;
    int slot = own_record(r, &reply);
    if (slot < 0)
        return reply;
    const char *session =
        json_get_string(r->broker->records.slots[slot].record, wire::kIscsiSession, "");
    if (session[0] != '\0') {
        std::vector<std::string> sessions;
        if (iscsi_session_list(&sessions) != 0)
            return broker_error_reply(action_code(r), kTextCannotListSessions);
        if (iscsi_session_exists(sessions, session))
            return broker_error_reply(action_code(r), kTextAbandonAttached);
    }
    return delete_record(r, slot);
}

constexpr BrokerActionEntry kActions[] = {
    {wire::kActionAttach, broker_run_attach, true},
    {wire::kActionRepair, broker_run_repair, true},
    {wire::kActionUnmount, broker_run_unmount, true},
    {wire::kActionFinalize, run_finalize, false},
    {wire::kActionAbandon, run_abandon, false},
    {wire::kActionList, run_list, true},
    {wire::kActionDevices, broker_run_devices, false},
    {wire::kActionApproveImaging, broker_run_approve_imaging, false},
    {wire::kActionImageSource, broker_run_image_source, false},
};

} // namespace

const BrokerActionEntry *broker_action_for(const char *name) {
    if (name == nullptr)
        return nullptr;
    for (const BrokerActionEntry &entry : kActions)
        if (strcmp(entry.name, name) == 0)
            return &entry;
    return nullptr;
}

} // namespace tw
