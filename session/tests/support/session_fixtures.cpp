#include "session/tests/support/session_fixtures.h"

#include "client/client.h"
#include "runtime/text.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tw::test {

std::string service_test_home(const std::string &prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr || mkdir((pattern + "/runtime").c_str(), 0700) != 0)
        return "";
    setenv("HOME", pattern.c_str(), 1);
    setenv("XDG_DATA_HOME", (pattern + "/data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (pattern + "/runtime").c_str(), 1);
    return pattern;
}

std::string make_fat32_image(const std::string &folder, const std::string &name, int megabytes) {
    std::string image = folder + "/" + name;
    EXPECT_TRUE(shell("cd '" + folder + "' && truncate -s " + std::to_string(megabytes) + "M '" +
                      name + "' && mkfs.vfat -F 32 -n TWTEST '" + name +
                      "' >/dev/null 2>&1 && printf 'hello from tarnwick\\n' > hello.txt && "
                      "MTOOLS_SKIP_CHECK=1 mcopy -i '" +
                      name + "' hello.txt ::/hello.txt && rm hello.txt"));
    return image;
}

std::string credentials_text(const std::string &password) {
    CredentialInput in;
    in.kind = 1;
    in.password = {reinterpret_cast<const uint8_t *>(password.data()), password.size()};
    SecureBuffer record;
    ClientOutcome err;
    EXPECT_EQ(0, credential_request_build(in, &record, &err)) << err.message;
    char *text = base64_encode(record.data(), record.size());
    std::string result = text != nullptr ? text : "";
    free(text);
    return result;
}

std::string new_uuid() {
    char id[kUuidTextSize];
    EXPECT_TRUE(uuid_generate(id));
    return id;
}

std::string request_text(const std::string &action, int version, const std::string &members,
                         const std::string &operation) {
    std::string text = "{\"version\":" + std::to_string(version) + ",\"operationID\":\"" +
                       (operation.empty() ? new_uuid() : operation) + "\",\"action\":\"" + action +
                       "\"";
    if (!members.empty())
        text += "," + members;
    return text + "}";
}

ParsedReply::ParsedReply(const std::string &text) : value(json_parse_text(text.c_str())) {}

std::string ParsedReply::code() const {
    return json_get_string(json_get(value, "error"), "code", "");
}
std::string ParsedReply::message() const {
    return json_get_string(json_get(value, "error"), "message", "");
}
std::string ParsedReply::ticket() const {
    return json_get_string(value, "mountTicket", "");
}
std::string ParsedReply::instance() const {
    return json_get_string(json_get(value, "service"), "instance", "");
}
bool ParsedReply::can_restart() const {
    return json_get_bool(json_get(value, "service"), "canRestart", false);
}
size_t ParsedReply::session_count() const {
    const JsonValue *s = json_get(value, "sessions");
    return s != nullptr ? static_cast<size_t>(s->child_count) : 0;
}
const JsonValue *ParsedReply::session(size_t i) const {
    const JsonValue *e = json_first(json_get(value, "sessions"));
    while (e != nullptr && i-- > 0)
        e = json_next(e);
    return e;
}
std::vector<std::string> ParsedReply::warnings() const {
    std::vector<std::string> out;
    for (const JsonValue *w = json_first(json_get(value, "warnings")); w != nullptr;
         w = json_next(w))
        out.push_back(json_string_bytes(w) != nullptr ? json_string_bytes(w) : "");
    return out;
}

} // namespace tw::test
