#include "engine/broker_client.h"

#include "protocol/broker.h"
#include "runtime/pipes.h"

#include <cerrno>

namespace tw {

namespace {

constexpr const char *kInvalidDeviceList = "The storage service returned an invalid device list.";

JsonValue *new_request(const char *action) {
    JsonValue *request = json_new(JsonKind::Object);
    json_set_string(request, broker_wire::kAction, action);
    return request;
}

} // namespace

int broker_request(JsonValue *request, JsonValue **reply, std::string *message, FileHandle *keep,
                   FileHandle *received) {
    *reply = nullptr;
    JsonOwner owned(request);
    if (!owned) {
        *message = "Out of memory.";
        return -ENOMEM;
    }
    FileHandle connection;
    const char *connect_message = nullptr;
    int rc = broker_connect(&connection, &connect_message);
    if (rc != 0) {
        *message = connect_message;
        return rc;
    }
    rc = broker_exchange(connection.get(), owned.release(), reply, message, received);
    if (rc == 0 && keep != nullptr)
        *keep = std::move(connection);
    return rc;
}

int broker_devices(JsonValue **devices, std::string *message) {
    *devices = nullptr;
    JsonValue *received = nullptr;
    int rc = broker_request(new_request(broker_wire::kActionDevices), &received, message);
    JsonOwner reply(received);
    if (rc != 0)
        return rc;
    JsonValue *list = json_get(reply.get(), broker_wire::kDevices);
    if (list == nullptr || list->kind != JsonKind::Array) {
        *message = kInvalidDeviceList;
        return -EPROTO;
    }
    *devices = json_detach(reply.get(), list);
    return 0;
}

int broker_image_source(const char *device, int64_t identity, LentDevice *out,
                        std::string *message) {
    JsonValue *request = new_request(broker_wire::kActionImageSource);
    json_set_string(request, broker_wire::kDevice, device);
    json_set_int(request, broker_wire::kIdentity, identity);
    JsonValue *reply = nullptr;
    int rc = broker_request(request, &reply, message, &out->connection, &out->device);
    if (rc != 0)
        return rc;
    // The broker's own number for the device means nothing here; the
    // descriptor that came with the reply is the one to use.
    out->handle = out->device.valid() && json_get_int(reply, broker_wire::kHandle, 0) != 0
                      ? out->device.get()
                      : 0;
    out->size = json_get_int(reply, broker_wire::kSize, 0);
    json_free(reply);
    return 0;
}

int broker_approve_imaging(const char *device, int64_t identity, const char *user,
                           std::string *message) {
    JsonValue *request = new_request(broker_wire::kActionApproveImaging);
    json_set_string(request, broker_wire::kDevice, device);
    json_set_int(request, broker_wire::kIdentity, identity);
    json_set_string(request, broker_wire::kUser, user);
    JsonValue *reply = nullptr;
    int rc = broker_request(request, &reply, message);
    json_free(reply);
    return rc;
}

} // namespace tw
