// Any request a local user can send reaches a reply through the broker's real
// dispatch and actions without a crash, and never touches another user's
// records: the reply to a stranger names nothing of the owner's sessions,
// and the owner's records are unchanged afterwards.
//
// The first byte picks who asks (the owner, a stranger, root over a root
// socket); the rest is the request as the framing hands it over. The
// initiator is a stand-in that has one live session and refuses every login,
// the records live in a scratch folder and the removable disks are looked for
// under an empty one, so nothing here mounts or attaches anything.
#include "broker/initiator.h"
#include "broker/records.h"
#include "broker/service.h"
#include "platform/process.h"
#include "runtime/json.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *kOwner = "1000";
constexpr const char *kStranger = "1001";
// A marker only the owner's records carry.
constexpr const char *kOwnerTarget = "iqn.2025-01.org.tarnwick:owner-private-target";
constexpr const char *kLiveSession = "live-session";

int stand_in_ensure() {
    return 0;
}
int stand_in_login(const tw::IscsiLogin &, std::string *, std::string *message) {
    *message = "refused by the stand-in";
    return -EACCES;
}
int stand_in_devices(const std::string &, std::string *, int *) {
    return -ENOENT;
}
int stand_in_logout(const std::string &) {
    return 0;
}
int stand_in_list(std::vector<std::string> *ids) {
    ids->assign({kLiveSession});
    return 0;
}
int stand_in_write_protect(const std::string &, bool) {
    return 0;
}
const tw::IscsiBackend kStandIn = {
    "stand-in",      stand_in_ensure, stand_in_login,        stand_in_devices,
    stand_in_logout, stand_in_list,   stand_in_write_protect};

// The scratch folder goes when the fuzzer exits.
std::string g_scratch;

void remove_scratch() {
    nftw(
        g_scratch.c_str(),
        [](const char *path, const struct stat *, int, FTW *) {
            remove(path);
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
}

struct Fixture {
    tw::Broker broker;
    std::string folder;
    int admin_fd = -1; // a socket whose peer is this (root) process
    uint64_t own_start = 0;
};

Fixture *fixture() {
    static Fixture *f = [] {
        auto *made = new Fixture;
        char pattern[] = "/tmp/tw-broker-fuzz-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            abort();
        made->folder = pattern;
        g_scratch = pattern;
        atexit(remove_scratch);
        made->broker.records.folder = made->folder + "/records";
        made->broker.device_roots.sysfs = made->folder + "/sys";
        made->broker.device_roots.dev = made->folder + "/dev";
        for (const std::string &sub : {made->broker.records.folder, made->broker.device_roots.sysfs,
                                       made->broker.device_roots.dev})
            if (mkdir(sub.c_str(), 0700) != 0)
                abort();
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            abort();
        made->admin_fd = fds[0];
        tw::process_identity(getpid(), nullptr, &made->own_start, nullptr);
        tw::iscsi_set_backend_for_testing(&kStandIn);
        return made;
    }();
    return f;
}

tw::JsonValue *record(const char *id, const char *owner, const char *phase, int64_t pid,
                      uint64_t start) {
    tw::JsonValue *r = tw::json_new(tw::JsonKind::Object);
    tw::json_set_string(r, "id", id);
    tw::json_set_string(r, "owner", owner);
    tw::json_set_int(r, "logonSession", strtol(owner, nullptr, 10));
    tw::json_set_int(r, "workerPid", pid);
    tw::json_set_int(r, "workerStart", static_cast<int64_t>(start));
    tw::json_set_string(r, "target", strcmp(owner, kOwner) == 0 ? kOwnerTarget : "iqn.other");
    tw::json_set_int(r, "port", 3260);
    tw::json_set_bool(r, "readOnly", true);
    tw::json_set_string(r, "phase", phase);
    if (strcmp(phase, "mounted") == 0)
        tw::json_set_string(r, "iscsiSession", kLiveSession);
    return r;
}

// The table every request starts from: the owner's live mount (its worker
// is this process, its disk never appears), a finished and a busy session of
// the owner, and one of the stranger's.
void reset_records(Fixture *f) {
    tw::RecordTable &table = f->broker.records;
    for (tw::RecordSlot &slot : table.slots) {
        tw::json_free(slot.record);
        slot = tw::RecordSlot{};
    }
    const int64_t me = getpid();
    table.slots[0].record =
        record("11111111-1111-4111-8111-111111111111", kOwner, "mounted", me, f->own_start);
    table.slots[1].record =
        record("22222222-2222-4222-8222-222222222222", kOwner, "disconnected", me, f->own_start);
    table.slots[2].record =
        record("33333333-3333-4333-8333-333333333333", kOwner, "repairing", me, f->own_start);
    table.slots[2].busy = true;
    table.slots[3].record =
        record("44444444-4444-4444-8444-444444444444", kStranger, "mounted", 1, 1);
    for (tw::Broker::ImagingApproval &a : f->broker.approvals)
        a = tw::Broker::ImagingApproval{};
}

std::string owner_records(const tw::RecordTable &table) {
    std::string out;
    for (const tw::RecordSlot &slot : table.slots) {
        if (slot.record == nullptr || strcmp(tw::record_user(slot.record), kOwner) != 0)
            continue;
        char *text = tw::json_serialize(slot.record);
        out += text ? text : "?";
        tw::json_free_text(text);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 65536)
        return 0;
    Fixture *f = fixture();
    tw::JsonValue *request = tw::json_parse(data + 1, size - 1);
    if (request == nullptr || request->kind != tw::JsonKind::Object) {
        tw::json_free(request);
        return 0;
    }
    reset_records(f);
    const int who = data[0] % 3;
    tw::PipePeer peer;
    peer.pid = getpid();
    peer.uid = who == 0 ? 1000 : who == 1 ? 1001 : 0;
    peer.user = std::to_string(peer.uid);
    peer.session = peer.uid;
    const std::string before = owner_records(f->broker.records);

    tw::BrokerConnection connection;
    tw::JsonValue *reply = tw::broker_handle_request(&f->broker, who == 2 ? f->admin_fd : -1, &peer,
                                                     request, &connection);
    // A reply has "version" 1, or is a refusal: the error object alone.
    const tw::JsonValue *error = tw::json_get(reply, "error");
    if (reply == nullptr || reply->kind != tw::JsonKind::Object ||
        (error == nullptr && tw::json_get_int(reply, "version", 0) != 1) ||
        (error != nullptr && (tw::json_get_string(error, "message", nullptr) == nullptr ||
                              tw::json_get(reply, "version") != nullptr)))
        abort();
    char *text = tw::json_serialize(reply);
    if (text == nullptr)
        abort();
    if (who == 1) {
        // The stranger learns nothing of the owner's sessions and changes none.
        if (strstr(text, kOwnerTarget) != nullptr ||
            strstr(text, "11111111-1111-4111-8111-111111111111") != nullptr ||
            owner_records(f->broker.records) != before)
            abort();
    }
    if (connection.pass_fd >= 0 || connection.lent_device.valid())
        abort(); // no device is lent without an approval and a verified engine
    tw::json_free_text(text);
    tw::json_free(reply);
    tw::json_free(request);
    if (f->broker.in_flight.load() != 0)
        abort();
    return 0;
}
