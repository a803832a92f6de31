#include "runtime/wire_error.h"

#include "protocol/error.h"
#include "runtime/wire_errors.h"

#include <cerrno>
#include <cstdint>

namespace tw {

namespace wire = error_wire;

int wire_fail(WireError *error, const char *code, const char *message, int rc) {
    if (error != nullptr) {
        error->rc = rc;
        error->code = code != nullptr ? code : "";
        error->message = message != nullptr ? message : "";
    }
    return rc;
}

int wire_error_write_members(JsonValue *object, const WireError &error) {
    int rc = json_set_string(object, wire::kCode, error.code.c_str());
    if (rc == 0)
        rc = json_set_string(object, wire::kMessage, error.message.c_str());
    return rc;
}

int wire_error_write(JsonValue *reply, const WireError &error) {
    JsonOwner object(json_new(JsonKind::Object));
    if (!object)
        return -ENOMEM;
    if (int rc = wire_error_write_members(object.get(), error); rc != 0)
        return rc;
    return json_set(reply, wire::kError, object.release());
}

int wire_result_write(JsonValue *reply, int rc, WireNumbers numbers) {
    return json_set_int(reply, wire::kResult,
                        numbers == WireNumbers::System ? wire_error_from_errno(rc) : rc);
}

void wire_error_read_members(const JsonValue *object, WireError *error) {
    if (const char *code = json_get_string(object, wire::kCode, nullptr))
        error->code = code;
    if (const char *message = json_get_string(object, wire::kMessage, nullptr))
        error->message = message;
}

bool wire_error_read(const JsonValue *reply, WireNumbers numbers, WireError *error) {
    bool failed = false;
    const JsonValue *member = json_get(reply, wire::kError);
    if (member != nullptr && member->kind == JsonKind::Object) {
        wire_error_read_members(member, error);
        failed = true;
    } else if (member != nullptr && member->kind == JsonKind::String) {
        error->message = member->string_bytes;
        failed = true;
    }
    const JsonValue *result = json_get(reply, wire::kResult);
    if (result != nullptr && result->kind == JsonKind::Number && result->is_integer &&
        result->int_value < 0 && result->int_value >= INT32_MIN) {
        const int rc = static_cast<int>(result->int_value);
        error->rc = numbers == WireNumbers::System ? errno_from_wire_error(rc) : rc;
        failed = true;
    }
    return failed;
}

} // namespace tw
