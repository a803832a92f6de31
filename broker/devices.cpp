#include "broker/devices.h"

#include "broker/callers.h"
#include "broker/log.h"
#include "broker/texts.h"
#include "platform/clock.h"
#include "protocol/broker.h"

#include <cerrno>
#include <climits>
#include <cstring>

namespace tw {

namespace wire = broker_wire;

namespace {

constexpr size_t kDeviceTextLimit = 63;

JsonValue *device_entry(const RemovableDisk &disk) {
    JsonValue *entry = json_new(JsonKind::Object);
    json_set_string(entry, wire::kPath, disk.path.c_str());
    json_set_string(entry, wire::kName, disk.display.c_str());
    json_set_int(entry, wire::kIdentity, static_cast<int64_t>(disk.identity));
    json_set_int(entry, wire::kSize, static_cast<int64_t>(disk.size));
    json_set_int(entry, wire::kDiskNumber, static_cast<int64_t>(disk.number));
    return entry;
}

// A user as records name one: a uid in decimal, no sign, no leading zero.
bool valid_user(const char *text) {
    if (text == nullptr || text[0] == '\0' || std::strlen(text) > 10 ||
        (text[0] == '0' && text[1] != '\0'))
        return false;
    uint64_t value = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(*p - '0');
    }
    return value < UINT32_MAX; // (uid_t)-1 names nobody
}

// A positive integer member ("identity"); 0 when missing or not one.
uint64_t identity_member(const JsonValue *request) {
    const JsonValue *v = json_get(request, wire::kIdentity);
    if (v == nullptr || v->kind != JsonKind::Number || !v->is_integer || v->int_value <= 0)
        return 0;
    return static_cast<uint64_t>(v->int_value);
}

// Takes the approval for this user, device and identity: it serves one
// lending only. Device names are compared exactly: "/dev/sdb" and
// "/dev/SDB" are different nodes here.
bool consume_approval(Broker *broker, const std::string &user, const char *device,
                      uint64_t identity) {
    const uint64_t now = monotonic_ms();
    for (Broker::ImagingApproval &a : broker->approvals) {
        if (a.expiry_ms == 0 || a.expiry_ms <= now || a.user != user || a.device != device ||
            a.identity != identity)
            continue;
        a = Broker::ImagingApproval{};
        return true;
    }
    return false;
}

} // namespace

JsonValue *broker_run_devices(BrokerRequest *r) {
    std::vector<RemovableDisk> disks;
    if (removable_disks_list(r->broker->device_roots, &disks) != 0)
        return nullptr;
    JsonValue *array = json_new(JsonKind::Array);
    for (const RemovableDisk &disk : disks)
        json_append(array, device_entry(disk));
    JsonValue *reply = json_new(JsonKind::Object);
    json_set(reply, wire::kDevices, array);
    return reply;
}

JsonValue *broker_run_approve_imaging(BrokerRequest *r) {
    if (!pipe_client_is_admin(r->fd))
        return broker_error_reply(wire::kActionApproveImaging, kTextOnlyAdminApproves);
    const char *device = json_get_string(r->request, wire::kDevice, "");
    const char *user = json_get_string(r->request, wire::kUser, nullptr);
    uint64_t identity = identity_member(r->request);
    size_t length = std::strlen(device);
    if (length == 0 || length > kDeviceTextLimit || identity == 0 || !valid_user(user))
        return broker_error_reply(wire::kActionApproveImaging, kTextInvalidApproval);
    // The slot that expires first (an empty one before any other) makes room.
    Broker::ImagingApproval *slot = &r->broker->approvals[0];
    for (Broker::ImagingApproval &a : r->broker->approvals)
        if (a.expiry_ms < slot->expiry_ms)
            slot = &a;
    slot->user = user;
    slot->device = device;
    slot->identity = identity;
    slot->expiry_ms = monotonic_ms() + kApprovalLifetimeMs;
    broker_log(kLogApproved, device, user);
    return json_new(JsonKind::Object);
}

JsonValue *broker_run_image_source(BrokerRequest *r) {
    BrokerConnection *connection = r->connection;
    if (connection == nullptr)
        return nullptr;
    if (connection->lent_device.valid())
        return broker_error_reply(wire::kActionImageSource, kTextAlreadyLent);
    if (verify_caller(r->peer->pid, 0, r->peer->user, "tarnwick-engine", 0) != 0)
        return broker_error_reply(wire::kActionImageSource, kTextNotOurProgram);
    const char *device = json_get_string(r->request, wire::kDevice, "");
    uint64_t identity = identity_member(r->request);
    if (!consume_approval(r->broker, r->peer->user, device, identity))
        return broker_error_reply(wire::kActionImageSource, kTextNeedsApproval);

    const BlockRoots &roots = r->broker->device_roots;
    RemovableDisk disk;
    int rc = removable_disk_find(roots, device, &disk);
    if (rc == -EINVAL)
        return nullptr; // not a device path at all: the generic failure
    if (rc != 0 || disk.identity != identity)
        return broker_error_reply(wire::kActionImageSource, kTextNotEligible);
    FileHandle fd;
    rc = removable_disk_open(disk, &fd);
    if (rc == -EBUSY)
        return broker_error_reply(wire::kActionImageSource, kTextVolumesOpen);
    if (rc == -ENODEV)
        return broker_error_reply(wire::kActionImageSource, kTextChangedWhilePrepared);
    if (rc != 0)
        return broker_error_reply(wire::kActionImageSource, kTextCannotDismount);
    // Once the disk is held, it must still be the disk that was approved.
    RemovableDisk again;
    if (removable_disk_find(roots, device, &again) != 0 || again.identity != identity ||
        again.number != disk.number)
        return broker_error_reply(wire::kActionImageSource, kTextChangedWhilePrepared);

    JsonValue *reply = json_new(JsonKind::Object);
    json_set_int(reply, wire::kHandle, fd.get());
    json_set_int(reply, wire::kSize, static_cast<int64_t>(disk.size));
    // The descriptor goes with the reply (SCM_RIGHTS); the connection keeps
    // the broker's own until it ends.
    connection->pass_fd = fd.get();
    connection->lent_device = std::move(fd);
    r->broker->in_flight++;
    broker_log(kLogLent, static_cast<unsigned long>(r->peer->pid));
    return reply;
}

} // namespace tw
