#include "broker/checks.h"

#include "broker/attach.h"
#include "broker/log.h"
#include "broker/texts.h"
#include "platform/confinement.h"
#include "platform/filesystem_tools.h"
#include "protocol/broker.h"
#include "runtime/text.h"

#include <cerrno>
#include <vector>

namespace tw {

namespace wire = broker_wire;

namespace {

constexpr size_t kVolumePathMin = 10, kVolumePathMax = 63;

using CheckTool = FsckTool;

// One run of the tool; its rebuilt output is appended. 0 with *exit_code, or
// a negative errno when it could not run.
// The tool runs confined as the user (platform/confinement.h) and sees the
// volume as kConfinedVolume; its output names the volume's device again, as
// the user's report has always shown it.
int run_fsck(const CheckTool &tool, const Confinement &confinement, bool repair, int *exit_code,
             std::string *output) {
    const std::vector<std::string> argv = fsck_arguments(tool, repair, kConfinedVolume);
    std::string text;
    int rc = tool_run(argv, 0, kCheckOutputLimit, exit_code, &text, {}, &confinement);
    const std::string node = kConfinedVolume;
    for (size_t at = text.find(node); at != std::string::npos;
         at = text.find(node, at + confinement.device.size()))
        text.replace(at, node.size(), confinement.device);
    output->append(utf8_readable(text));
    return rc;
}

} // namespace

int check_volume(const std::string &volume, const std::string &filesystem, uid_t uid, gid_t gid,
                 VolumeCheck *result) {
    std::string path = volume;
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path.compare(0, 9, "/dev/loop") != 0 || path.size() < kVolumePathMin ||
        path.size() > kVolumePathMax ||
        path.find_first_not_of("0123456789", 9) != std::string::npos)
        return -EINVAL;
    const CheckTool *tool = fsck_tool(filesystem);
    if (!tool)
        return -EINVAL;
    result->tool = tool->program;
    result->status = -1;
    result->clean = false;
    Confinement confinement;
    confinement_ids_for(uid, gid, &confinement.uid, &confinement.gid);
    confinement.device = path;
    if (confinement_prepare(&confinement) != 0)
        return -EIO;
    int code = -1;
    int rc = run_fsck(*tool, confinement, true, &code, &result->output);
    if (rc != 0) {
        result->output = text_tail(result->output, kCheckOutputLimit);
        return -EIO;
    }
    result->status = code;
    result->clean = code == 0;
    if (code == 1 || code == 2) {
        // Errors were corrected: only a read-only pass that finds nothing
        // left makes the volume clean.
        result->output += "\nRead-only verification:\n";
        int second = -1;
        rc = run_fsck(*tool, confinement, false, &second, &result->output);
        result->clean = rc == 0 && second == 0;
    }
    result->output = text_tail(result->output, kCheckOutputLimit);
    return rc != 0 ? -EIO : 0;
}

namespace {

struct CheckedVolume {
    std::string device, filesystem;
};

// What the checks of a session's volumes found together: the highest fsck
// status (-1 when a check could not run), clean only when every volume is,
// their output (headed per volume when there are several), filesystems and
// tools.
struct ChecksOutcome {
    int status = 0;
    bool failed = false;
    bool clean = false;
    std::string output, filesystems, tools;
};

ChecksOutcome check_volumes(const std::vector<CheckedVolume> &volumes, uid_t uid, gid_t gid) {
    ChecksOutcome o;
    o.failed = volumes.empty();
    o.clean = !o.failed;
    for (const CheckedVolume &v : volumes) {
        VolumeCheck check;
        int rc = check_volume(v.device, v.filesystem, uid, gid, &check);
        if (rc != 0) {
            o.failed = true;
            o.clean = false;
            o.status = -1;
        } else {
            if (!o.failed && check.status > o.status)
                o.status = check.status;
            o.clean = o.clean && check.clean;
        }
        if (volumes.size() > 1)
            o.output += "== " + v.filesystem + " volume ==\n" + check.output + "\n";
        else
            o.output = check.output;
        o.filesystems += (o.filesystems.empty() ? "" : ", ") + v.filesystem;
        if (!check.tool.empty() &&
            (", " + o.tools + ", ").find(", " + check.tool + ", ") == std::string::npos)
            o.tools += (o.tools.empty() ? "" : ", ") + check.tool;
    }
    if (o.failed)
        o.status = -1;
    return o;
}

} // namespace

JsonValue *broker_run_repair(BrokerRequest *r) {
    Broker *broker = r->broker;
    RecordTable &table = broker->records;
    const char *id = json_get_string(r->request, wire::kId, nullptr);
    std::unique_lock<std::mutex> lock(broker->lock);

    // A check runs once per session id.
    if (int existing = record_find(&table, id); existing >= 0) {
        const RecordSlot &s = table.slots[existing];
        if (r->peer->user != record_user(s.record))
            return broker_error_reply(wire::kActionRepair, kTextOtherAccount);
        return broker_error_reply(wire::kActionRepair,
                                  s.busy ? kTextCheckRunning : kTextAlreadyChecked);
    }

    std::string message;
    JsonValue *attached = attach_session(broker, lock, r->fd, r->request, r->peer->user,
                                         r->peer->session, true, &message);
    if (!attached) {
        // A record left behind (its disk could not be detached) is an error
        // of its own; otherwise nothing was checked and nothing stays.
        if (id && record_find(&table, id) >= 0)
            return broker_error_reply(
                wire::kActionRepair, message.empty() ? kTextCannotAttachForCheck : message.c_str());
        JsonValue *reply = json_new(JsonKind::Object);
        json_set_string(reply, wire::kRefused,
                        message.empty() ? kTextCannotAttachForCheck : message.c_str());
        return reply;
    }
    json_free(attached);
    const int found = record_find(&table, id);
    if (found < 0)
        return broker_error_reply(wire::kActionRepair, kTextCannotRecord);
    const size_t slot = static_cast<size_t>(found);

    std::vector<CheckedVolume> volumes;
    for (const JsonValue *v = json_first(json_get(table.slots[slot].record, wire::kCheckVolumes));
         v; v = json_next(v))
        volumes.push_back(
            {json_get_string(v, wire::kVolume, ""), json_get_string(v, wire::kFilesystem, "")});

    // The checks run without the global lock; the busy mark keeps unmount,
    // finalize, abandon and a second repair away from this record meanwhile.
    table.slots[slot].busy = true;
    lock.unlock();
    uid_t uid = 0;
    gid_t gid = 0;
    owner_ids(r->peer->user, &uid, &gid);
    const ChecksOutcome o = check_volumes(volumes, uid, gid);

    lock.lock();
    table.slots[slot].busy = false;
    JsonValue *record = table.slots[slot].record;
    json_set_string(record, wire::kFilesystem, o.filesystems.c_str());
    json_set_string(record, wire::kPhase, wire::kPhaseRepaired);
    json_set_string(record, wire::kRepairTool, o.tools.c_str());
    json_set_int(record, wire::kRepairStatus, o.status);
    json_set_bool(record, wire::kRepairClean, o.clean);
    json_set_string(record, wire::kRepairOutput, text_tail(o.output, kCheckOutputLimit).c_str());
    if (o.failed)
        json_set_string(record, wire::kRepairError, kTextCannotCheckEveryVolume);
    record_write(&table, slot);
    broker_log(kLogChecked, id, o.tools.empty() ? "fsck" : o.tools.c_str(), o.status,
               o.clean ? "clean" : "not clean");
    return json_clone(record);
}

} // namespace tw
