// The error every program writes on its wires and every client reads, and
// the field tables requests are read through.
#include "runtime/fields.h"
#include "runtime/wire_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace tw {
namespace {

std::string text_of(const JsonValue *value) {
    char *text = json_serialize(value);
    std::string out = text != nullptr ? text : "";
    json_free_text(text);
    return out;
}

TEST(WireError, WrittenAsOneObjectAndReadBack) {
    struct Case {
        WireNumbers numbers;
        int rc;
        const char *written;
    };
    // ETIMEDOUT is 110 to glibc and 138 in the system's numbering.
    const Case cases[] = {
        {WireNumbers::Errno, -ETIMEDOUT,
         R"({"result":-110,"error":{"code":"login","message":"It failed."}})"},
        {WireNumbers::System, -ETIMEDOUT,
         R"({"result":-138,"error":{"code":"login","message":"It failed."}})"},
        {WireNumbers::System, -EIO,
         R"({"result":-5,"error":{"code":"login","message":"It failed."}})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.written);
        WireError sent;
        EXPECT_EQ(wire_fail(&sent, "login", "It failed.", c.rc), c.rc);
        JsonValue *reply = json_new(JsonKind::Object);
        ASSERT_EQ(wire_result_write(reply, sent.rc, c.numbers), 0);
        ASSERT_EQ(wire_error_write(reply, sent), 0);
        EXPECT_EQ(text_of(reply), c.written);
        WireError read;
        EXPECT_TRUE(wire_error_read(reply, c.numbers, &read));
        EXPECT_EQ(read.rc, c.rc);
        EXPECT_EQ(read.code, "login");
        EXPECT_EQ(read.message, "It failed.");
        json_free(reply);
    }
}

TEST(WireError, ReadsWhatOlderProgramsWroteAndKeepsTheCallersDefaults) {
    struct Case {
        const char *reply;
        bool failed;
        int rc;
        const char *code;
        const char *message;
    };
    const Case cases[] = {
        // The broker's and the initiator's replies before the object.
        {R"({"error":"Invalid mount request.","version":1})", true, -EREMOTEIO, "default",
         "Invalid mount request."},
        {R"({"result":-16,"error":"The disk is still in use."})", true, -EBUSY, "default",
         "The disk is still in use."},
        // An object with one member missing keeps the default of the other.
        {R"({"error":{"code":"busy"}})", true, -EREMOTEIO, "busy", "Default text."},
        {R"({"error":{"message":"Said."}})", true, -EREMOTEIO, "default", "Said."},
        // A number without a text is a failure too; 0 and success are not.
        {R"({"result":-5})", true, -EIO, "default", "Default text."},
        {R"({"result":0,"session":"x"})", false, -EREMOTEIO, "default", "Default text."},
        {R"({"sessions":[],"version":1})", false, -EREMOTEIO, "default", "Default text."},
        // Members of another kind are not read.
        {R"({"error":7,"result":"-5"})", false, -EREMOTEIO, "default", "Default text."},
        {R"({"error":{"code":1,"message":false}})", true, -EREMOTEIO, "default", "Default text."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        JsonValue *reply = json_parse_text(c.reply);
        ASSERT_NE(reply, nullptr);
        WireError error{-EREMOTEIO, "default", "Default text."};
        EXPECT_EQ(wire_error_read(reply, WireNumbers::Errno, &error), c.failed);
        EXPECT_EQ(error.rc, c.rc);
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.message, c.message);
        json_free(reply);
    }
}

TEST(WireError, ErrorLinesCarryTheSameMembersInTheLineItself) {
    JsonValue *line = json_parse_text(R"({"version":1,"event":"error"})");
    ASSERT_NE(line, nullptr);
    ASSERT_EQ(wire_error_write_members(line, WireError{-EACCES, "credentials", "Wrong."}), 0);
    EXPECT_EQ(text_of(line),
              R"({"version":1,"event":"error","code":"credentials","message":"Wrong."})");
    WireError read{-EIO, "engine", "The engine failed."};
    wire_error_read_members(line, &read);
    EXPECT_EQ(read.code, "credentials");
    EXPECT_EQ(read.message, "Wrong.");
    EXPECT_EQ(read.rc, -EIO) << "an error line carries no number";
    json_free(line);
}

constexpr Field kTable[] = {
    {"port", FieldKind::Integer, true, 1, 65535},
    {"secret", FieldKind::String, true, 12, 16},
    {"name", FieldKind::String, true, 1, kFieldNoMax},
    {"readOnly", FieldKind::Bool, false},
    {"partition", FieldKind::Integer, false, 0, 128},
    {"label", FieldKind::String, false, kFieldNoMin, 32},
    {"list", FieldKind::Array, false},
    {"options", FieldKind::Object, false},
};

TEST(Fields, ARefusalNamesTheMemberAndWhatIsWrongWithIt) {
    const std::string base = R"("port":3260,"secret":"123456789012","name":"n")";
    struct Case {
        std::string request;
        const char *problem; // empty: accepted
    };
    const Case cases[] = {
        {"{" + base + "}", ""},
        // Optional members may be left out; members the table does not list
        // are not looked at, whatever their kind.
        {"{" + base + R"(,"other":[1,{"x":null}],"version":"7"})", ""},
        {"{" + base + R"(,"readOnly":false,"partition":0,"label":"","list":[],"options":{}})", ""},
        {"{" + base + R"(,"partition":128})", ""},
        {R"({"port":65535,"secret":"1234567890123456","name":"n"})", ""},
        // Missing.
        {R"({"secret":"123456789012","name":"n"})", R"(The member "port" is missing.)"},
        {R"({"port":1,"name":"n"})", R"(The member "secret" is missing.)"},
        // Of the wrong kind (a number that is not an integer is not one).
        {R"({"port":"3260","secret":"123456789012","name":"n"})",
         R"(The member "port" must be an integer.)"},
        {R"({"port":3260.5,"secret":"123456789012","name":"n"})",
         R"(The member "port" must be an integer.)"},
        {R"({"port":5.0,"secret":"123456789012","name":"n"})",
         R"(The member "port" must be an integer.)"},
        {R"({"port":null,"secret":"123456789012","name":"n"})",
         R"(The member "port" must be an integer.)"},
        {R"({"port":3260,"secret":7,"name":"n"})", R"(The member "secret" must be a string.)"},
        {"{" + base + R"(,"readOnly":1})", R"(The member "readOnly" must be true or false.)"},
        {"{" + base + R"(,"list":{}})", R"(The member "list" must be an array.)"},
        {"{" + base + R"(,"options":[]})", R"(The member "options" must be an object.)"},
        // Below the least and above the greatest value or length.
        {R"({"port":0,"secret":"123456789012","name":"n"})",
         R"(The member "port" must be from 1 to 65535.)"},
        {R"({"port":65536,"secret":"123456789012","name":"n"})",
         R"(The member "port" must be from 1 to 65535.)"},
        {R"({"port":-1,"secret":"123456789012","name":"n"})",
         R"(The member "port" must be from 1 to 65535.)"},
        {R"({"port":3260,"secret":"12345678901","name":"n"})",
         R"(The member "secret" must be 12 to 16 bytes long.)"},
        {R"({"port":3260,"secret":"12345678901234567","name":"n"})",
         R"(The member "secret" must be 12 to 16 bytes long.)"},
        {R"({"port":3260,"secret":"123456789012","name":""})",
         R"(The member "name" must not be empty.)"},
        {"{" + base + R"(,"partition":-1})", R"(The member "partition" must be from 0 to 128.)"},
        {"{" + base + R"(,"label":")" + std::string(33, 'x') + R"("})",
         R"(The member "label" must be at most 32 bytes long.)"},
        // The first member of the table that is wrong is the one named.
        {R"({"secret":"","port":0})", R"(The member "port" must be from 1 to 65535.)"},
        // Not an object at all.
        {R"([1,2])", "The request is not an object."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        JsonValue *request = json_parse_text(c.request.c_str());
        ASSERT_NE(request, nullptr);
        std::string problem = "left over";
        EXPECT_EQ(fields_check(request, kTable, &problem), c.problem[0] ? -EINVAL : 0);
        EXPECT_EQ(problem, c.problem);
        json_free(request);
    }
}

TEST(Fields, TheSecretsValueIsNeverInTheRefusal) {
    JsonValue *request =
        json_parse_text(R"({"port":3260,"secret":"hunter2-is-far-too-long","name":"n"})");
    std::string problem;
    EXPECT_EQ(fields_check(request, kTable, &problem), -EINVAL);
    EXPECT_EQ(problem.find("hunter2"), std::string::npos) << problem;
    EXPECT_EQ(field_refusal("Invalid mount request.", problem),
              R"(Invalid mount request. The member "secret" must be 12 to 16 bytes long.)");
    EXPECT_EQ(field_refusal("Invalid mount request.", ""), "Invalid mount request.");
    json_free(request);
}

} // namespace
} // namespace tw
