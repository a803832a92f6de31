// Requests the initiator service refuses before it touches any target.
#include "initiator/service.h"
#include "initiator/texts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace tw {
namespace {

TEST(InitiatorRequests, MalformedRequestsGetAClearError) {
    struct Case {
        const char *request;
        int result;
        const char *code;
        std::string message;
    };
    // A refused login names the member it is about.
    auto malformed = [](const std::string &problem) {
        return std::string(kTextInitiatorBadRequest) + " The member " + problem;
    };
    const Case cases[] = {
        {R"({})", -EINVAL, "protocol", kTextInitiatorUnknownOperation},
        {R"({"action":"format"})", -EINVAL, "protocol", kTextInitiatorUnknownOperation},
        {R"({"action":"login","port":3260,"chapName":"n","chapSecret":"s"})", -EINVAL, "protocol",
         malformed(R"("iqn" is missing.)")},
        {R"({"action":"login","iqn":"iqn.x:y","port":0,"chapName":"n","chapSecret":"s"})", -EINVAL,
         "protocol", malformed(R"("port" must be from 1 to 65535.)")},
        {R"({"action":"login","iqn":"iqn.x:y","port":70000,"chapName":"n","chapSecret":"s"})",
         -EINVAL, "protocol", malformed(R"("port" must be from 1 to 65535.)")},
        {R"({"action":"login","iqn":"iqn.x:y","port":"3260","chapName":"n","chapSecret":"s"})",
         -EINVAL, "protocol", malformed(R"("port" must be an integer.)")},
        {R"({"action":"login","iqn":"iqn.x:y","port":3260,"chapName":"","chapSecret":"s"})",
         -EINVAL, "protocol", malformed(R"("chapName" must not be empty.)")},
        {R"({"action":"login","iqn":"iqn.x:y","port":3260,"chapName":"n","chapSecret":""})",
         -EINVAL, "protocol", malformed(R"("chapSecret" must not be empty.)")},
        {R"({"action":"login","iqn":"iqn.x:y","port":3260,"chapName":"n","chapSecret":7})", -EINVAL,
         "protocol", malformed(R"("chapSecret" must be a string.)")},
        {R"({"action":"devices"})", -ENOENT, "devices", kTextInitiatorNoSession},
        {R"({"action":"devices","session":"abc"})", -ENOENT, "devices", kTextInitiatorNoSession},
        {R"({"action":"logout","session":"abc"})", -ENOENT, "logout", kTextInitiatorNoSession},
        {R"({"action":"write-protect","session":"abc","enable":true})", -ENOENT, "write-protect",
         kTextInitiatorNoSession},
    };
    InitiatorService *service = initiator_service_create();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        JsonValue *request = json_parse_text(c.request);
        ASSERT_NE(request, nullptr);
        JsonValue *reply = initiator_handle_request(service, request);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(json_get_int(reply, "result", 0), c.result);
        const JsonValue *error = json_get(reply, "error");
        EXPECT_STREQ(json_get_string(error, "code", ""), c.code);
        EXPECT_EQ(json_get_string(error, "message", ""), c.message);
        json_free(reply);
        json_free(request);
    }
    JsonValue *request = json_parse_text(R"({"action":"sessions"})");
    JsonValue *reply = initiator_handle_request(service, request);
    EXPECT_EQ(json_get_int(reply, "result", -1), 0);
    const JsonValue *list = json_get(reply, "sessions");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->kind, JsonKind::Array);
    EXPECT_EQ(json_first(list), nullptr);
    json_free(reply);
    json_free(request);
    initiator_service_destroy(service);
}

} // namespace
} // namespace tw
