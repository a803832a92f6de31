// The client's side of the per-user mount service: one framed JSON request
// per connection on the user's private socket, the service started from this
// program's folder when it is not running, and its replies turned into
// outcomes.
#include "client/client.h"

#include "platform/clock.h"
#include "platform/fingerprint.h"
#include "platform/folders.h"
#include "platform/io.h"
#include "platform/process.h"
#include "protocol/session.h"
#include "runtime/mount_preferences.h"
#include "runtime/pipes.h"
#include "runtime/text.h"
#include "runtime/wire_error.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>

namespace tw {

namespace wire = session_wire;

namespace {

constexpr int kConnectTimeoutMs = 5000;
// Waiting for a service this client started: up to 5 s, a look every 50 ms,
// each connect waiting up to 1000 ms while the service's queue is full.
constexpr int kStartWaitMs = 5000;
constexpr int kStartPollMs = 50;
constexpr int kStartConnectTimeoutMs = 1000;
// Waiting for a stopped service's process to end.
constexpr int kStopWaitMs = 5000;
constexpr int kStopPollMs = 50;

// How long a reply may take: a repair runs the filesystem check of a whole
// volume; everything else answers within the service's own limits (a worker
// gets 180 s to start, the broker's attach is bounded) with room to spare.
constexpr int kReplyDeadlineMs = 10 * 60 * 1000;
constexpr int kRepairReplyDeadlineMs = 6 * 60 * 60 * 1000;
// How often a wait for the reply looks at the cancellation flag.
constexpr int kCancelPollMs = 100;

constexpr const char *kServiceProgram = "tarnwick-service";
constexpr const char *kWorkerProgram = "tarnwick-worker";

constexpr const char *kNoIdentity = "Cannot identify your account's mount service.";
constexpr const char *kNotRunning = "The mount service is not running.";
constexpr const char *kCouldNotStart = "The mount service could not start. Check the installation "
                                       "and runtime directory permissions.";
constexpr const char *kAccessDenied =
    "Cannot connect to the private mount service: access was denied.";
constexpr const char *kBusy = "The private mount service is busy. Try again shortly.";
constexpr const char *kConnectFailed =
    "Cannot connect to the private mount service (Linux error %d).";
constexpr const char *kNotInstalled =
    "The mount service is not the installed Tarnwick service. Nothing was sent to it.";
constexpr const char *kNotDelivered =
    "The mount request could not be delivered. Refresh the sessions before retrying.";
constexpr const char *kNoReply = "The mount service did not reply. Refresh the sessions before "
                                 "retrying; the operation may have finished.";
constexpr const char *kCancelled = "Operation cancelled.";
constexpr const char *kReplyLate = "The mount service did not reply in time. Refresh the sessions "
                                   "before retrying; the operation may still finish.";
constexpr const char *kIncompatibleReply = "The mount service returned an incompatible reply.";
constexpr const char *kUpgradeNeeded =
    "The running mount service does not support this operation. Unmount all containers before "
    "restarting the service with this build. Existing mounts have been left running.";
constexpr const char *kMountFailed = "The mount operation failed.";
constexpr const char *kInvalidPreferences = "Invalid mount preferences.";
constexpr const char *kNotAuthorized = "The mount service did not authorize this request. Refresh "
                                       "its status before retrying.";
constexpr const char *kNoRepairReport = "The mount service returned no repair report.";
constexpr const char *kNoSavedAnswer = "The mount service did not say whether a password is saved.";
constexpr const char *kSelectContainer = "Select an existing regular container file.";
constexpr const char *kOlderService =
    "This older mount service cannot restart itself safely. Unmount all containers, quit other "
    "Tarnwick copies, and sign out before opening this build.";
constexpr const char *kStillStopping =
    "The mount service has not finished stopping. Refresh its status before retrying.";
constexpr const char *kHelpersMissing = "The replacement mount helpers changed or are missing. "
                                        "Reinstall Tarnwick before restarting the service.";
constexpr const char *kOtherService = "Another Tarnwick copy started a different mount service. "
                                      "Quit that copy, then retry the service update.";

const std::atomic<bool> *g_cancel = nullptr;

bool cancel_requested() {
    return g_cancel != nullptr && g_cancel->load();
}

// Waits for the reply on the connection until the deadline, looking at the
// cancellation flag between slices. 0 with *reply, -ECANCELED, -ETIMEDOUT, or
// -EIO for a connection that ended or sent no valid frame.
int await_reply(int fd, int deadline_ms, JsonValue **reply) {
    const uint64_t end = deadline_after_ms(deadline_ms);
    for (;;) {
        if (cancel_requested())
            return -ECANCELED;
        const int left = ms_until(end);
        if (left == 0)
            return -ETIMEDOUT;
        pollfd p{fd, POLLIN, 0};
        int rc = poll_some(&p, 1, std::min(left, kCancelPollMs));
        if (rc < 0)
            return -EIO;
        if (rc > 0)
            break;
    }
    // The frame has begun to arrive (or the connection ended): the rest of it
    // follows at once.
    return pipe_receive_message(fd, std::max(ms_until(end), 1), reply) == 0 ? 0 : -EIO;
}

bool file_exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Starts the service from this program's folder as a daemon of its own: it
// outlives this client and is never its child.
bool start_service(const std::string &program) {
    const std::string argv[] = {program};
    LaunchOptions options;
    options.detached = true;
    options.session_bus = true; // saved passwords live in the user's keyring
    LaunchedProcess started;
    return launch_process(argv, options, &started) == 0;
}

// Connects to the service, starting it first when allowed. 0, -ESRCH when
// no service runs and none may be started, or another failure in out.
int connect_service(bool may_start, FileHandle *connection, ClientOutcome *out) {
    std::string path;
    if (session_socket_path(&path) != 0)
        return client_fail(out, "service", kNoIdentity);
    int rc = pipe_connect(path.c_str(), kConnectTimeoutMs, connection);
    if (rc == -ENOENT || rc == -ECONNREFUSED) {
        if (!may_start) {
            client_fail(out, "service", kNotRunning);
            return -ESRCH;
        }
        std::string program;
        if (program_file_path(kServiceProgram, &program) != 0 || !start_service(program))
            return client_fail(out, "service", kCouldNotStart);
        poll_until(deadline_after_ms(kStartWaitMs), kStartPollMs, [&] {
            rc = pipe_connect(path.c_str(), kStartConnectTimeoutMs, connection);
            return rc == 0;
        });
        if (rc != 0)
            return client_fail(out, "service", kCouldNotStart);
    }
    if (rc == -EACCES || rc == -EPERM)
        return client_fail(out, "service", kAccessDenied);
    if (rc == -EAGAIN)
        return client_fail(out, "service", kBusy);
    if (rc != 0) {
        char *text = format_alloc(kConnectFailed, -rc);
        int result = client_fail(out, "service", text != nullptr ? text : kCouldNotStart);
        std::free(text);
        return result;
    }
    return 0;
}

// A copy of the request with "version" and "operationID" filled in.
JsonOwner complete_request(const JsonValue *request) {
    JsonOwner copy(json_clone(request));
    if (!copy)
        return nullptr;
    if (!json_has(copy.get(), wire::kVersion, JsonKind::Number))
        json_set_int(copy.get(), wire::kVersion, wire::kVersionMin);
    if (!json_has(copy.get(), wire::kOperationId, JsonKind::String)) {
        char id[kUuidTextSize];
        if (!uuid_generate(id))
            return nullptr;
        json_set_string(copy.get(), wire::kOperationId, id);
    }
    return copy;
}

// Sends a completed request and takes its reply apart.
int exchange(const JsonValue *request, bool may_start, ClientOutcome *out) {
    FileHandle connection;
    int rc = connect_service(may_start, &connection, out);
    if (rc != 0)
        return rc;
    std::string program;
    if (program_file_path(kServiceProgram, &program) != 0 ||
        !pipe_verify_server(connection.get(), program.c_str(), false))
        return client_fail(out, "service", kNotInstalled);
    if (pipe_send_message(connection.get(), request) != 0)
        return client_fail(out, "transport", kNotDelivered);
    JsonValue *received = nullptr;
    const char *action = json_get_string(request, wire::kAction, "");
    rc = await_reply(connection.get(),
                     strcmp(action, wire::kActionRepair) == 0 ? kRepairReplyDeadlineMs
                                                              : kReplyDeadlineMs,
                     &received);
    JsonOwner owned(received);
    const JsonValue *reply = owned.get();
    if (rc == -ECANCELED)
        return client_fail(out, "cancelled", kCancelled);
    if (rc == -ETIMEDOUT)
        return client_fail(out, "transport", kReplyLate);
    if (rc != 0)
        return client_fail(out, "transport", kNoReply);

    const JsonValue *version = json_get(reply, wire::kVersion);
    const char *sent_id = json_get_string(request, wire::kOperationId, "");
    const char *reply_id = json_get_string(reply, wire::kOperationId, nullptr);
    if (version == nullptr || version->kind != JsonKind::Number || !version->is_integer ||
        version->int_value != wire::kReplyVersion || reply_id == nullptr ||
        strcasecmp(sent_id, reply_id) != 0)
        return client_fail(out, wire::kCodeProtocol, kIncompatibleReply);
    // The service's number travels with its error; a service from before
    // "result" sends none, and the failure is judged by its code.
    if (WireError error{0, wire::kCodeMount, kMountFailed};
        wire_error_read(reply, WireNumbers::System, &error)) {
        if (error.code == wire::kCodeProtocol &&
            json_get_int(request, wire::kVersion, wire::kVersionMin) >= wire::kVersionUpgradeFrom)
            return client_fail(out, "serviceUpgrade", kUpgradeNeeded);
        const int by_code = client_fail(out, error.code, error.message);
        return error.rc < 0 ? error.rc : by_code;
    }
    out->reset();
    out->result = owned.release();
    return 0;
}

// Replaces the outcome's reply with a copy of one of its members (an empty
// array when absent or of another kind).
void keep_array_member(ClientOutcome *out, const char *name) {
    const JsonValue *member = json_get(out->result, name);
    JsonValue *kept = member != nullptr && member->kind == JsonKind::Array
                          ? json_clone(member)
                          : json_new(JsonKind::Array);
    json_free(out->result);
    out->result = kept;
}

JsonValue *action_request(int64_t version, const char *action) {
    JsonValue *request = json_new(JsonKind::Object);
    json_set_int(request, wire::kVersion, version);
    json_set_string(request, wire::kAction, action);
    return request;
}

int request_and_free(JsonValue *request, bool may_start, ClientOutcome *out) {
    JsonOwner owned(request);
    if (!owned)
        return client_fail(out, "service", kCouldNotStart);
    return service_request(owned.get(), may_start, out);
}

// The base64 text of a kind-1 credential request (cipher 255: the worker
// detects the cipher), or a failure in out.
int credentials_text(std::span<const uint8_t> password, std::span<const uint8_t> system_key,
                     uint32_t cipher, std::string *text, ClientOutcome *out) {
    SecureBuffer record;
    CredentialInput input;
    input.kind = 1;
    input.cipher = cipher;
    input.password = password;
    input.system_key = system_key;
    int rc = credential_request_build(input, &record, out);
    if (rc != 0)
        return rc;
    char *encoded = base64_encode(record.data(), record.size());
    record.wipe();
    if (encoded == nullptr)
        return client_fail(out, "credentials", "Could not read a password.");
    text->assign(encoded);
    wipe_and_free_text(encoded);
    return 0;
}

// Wipes a text that held a secret before it is released.
void wipe_string(std::string *text) {
    secure_wipe(text->data(), text->size());
    text->clear();
}

// Whether a process (id and start time) has ended.
bool wait_process_end(pid_t pid, uint64_t start) {
    return poll_until(deadline_after_ms(kStopWaitMs), kStopPollMs,
                      [&] { return !process_is_same(pid, start); });
}

} // namespace

void service_set_cancel_flag(const std::atomic<bool> *flag) {
    g_cancel = flag;
}

std::string session_service_state() {
    std::string program;
    if (program_file_path(kServiceProgram, &program) != 0 || !file_exists(program))
        return "missing";
    std::string path;
    FileHandle connection;
    if (session_socket_path(&path) != 0 || pipe_connect(path.c_str(), 1000, &connection) != 0)
        return "stopped";
    return pipe_verify_server(connection.get(), program.c_str(), false) ? "running" : "stopped";
}

int service_request(const JsonValue *request, bool may_start, ClientOutcome *out) {
    out->reset();
    JsonOwner complete = complete_request(request);
    if (!complete)
        return client_fail(out, "service", kCouldNotStart);
    return exchange(complete.get(), may_start, out);
}

int service_list(bool may_start, ClientOutcome *out) {
    int rc =
        request_and_free(action_request(wire::kVersionList, wire::kActionList), may_start, out);
    if (rc == -ESRCH) {
        out->reset();
        out->result = json_new(JsonKind::Array);
        return 0;
    }
    if (rc == 0)
        keep_array_member(out, wire::kSessions);
    return rc;
}

int service_status_from_reply(const JsonValue *reply, JsonValue **status) {
    JsonValue *object = json_new(JsonKind::Object);
    if (object == nullptr)
        return -ENOMEM;
    bool empty = true;
    for (const char *name : {wire::kSessions, wire::kWarnings}) {
        const JsonValue *member = json_get(reply, name);
        const bool array = member != nullptr && member->kind == JsonKind::Array;
        if (array && json_first(member) != nullptr)
            empty = false;
        json_set(object, name, array ? json_clone(member) : json_new(JsonKind::Array));
    }
    const JsonValue *service = json_get(reply, wire::kService);
    bool update = true;
    bool can_restart = empty;
    if (service != nullptr && service->kind == JsonKind::Object) {
        std::string build, program;
        if (installation_fingerprint(&build) == 0 &&
            program_file_path(kServiceProgram, &program) == 0)
            update =
                build != json_get_string(service, wire::kBuild, "") ||
                strcasecmp(program.c_str(), json_get_string(service, wire::kServicePath, "")) != 0;
        can_restart = json_get_bool(service, wire::kCanRestart, can_restart);
    }
    json_set_bool(object, kStatusUpdateAvailable, update);
    json_set_bool(object, kStatusCanRestartService, can_restart);
    *status = object;
    return 0;
}

namespace {

// Replaces the outcome's reply with the status object built from it.
int keep_status(ClientOutcome *out) {
    JsonValue *status = nullptr;
    int rc = service_status_from_reply(out->result, &status);
    json_free(out->result);
    out->result = status;
    return rc == 0 ? 0 : client_fail(out, "service", kIncompatibleReply);
}

} // namespace

int service_status(bool may_start, ClientOutcome *out) {
    int rc =
        request_and_free(action_request(wire::kVersionList, wire::kActionList), may_start, out);
    if (rc == -ESRCH) {
        // No service runs: nothing is mounted, and a new one would be current.
        JsonOwner empty(json_new(JsonKind::Object));
        rc = service_status_from_reply(empty.get(), &out->result);
        out->code.clear();
        out->message.clear();
        json_set_bool(out->result, kStatusUpdateAvailable, false);
        return rc;
    }
    if (rc != 0)
        return rc;
    return keep_status(out);
}

int service_mount(const MountRequest &request, ClientOutcome *out) {
    out->reset();
    std::string code, message;
    if (mount_preferences_check(request.preferences, &code, &message) != 0)
        return client_fail(out, code, message);
    std::string path;
    if (resolve_full_path(request.path, &path) != 0)
        return client_fail(out, wire::kCodeSource, kSelectContainer);

    bool read_only = mount_preferences_read_only(request.preferences);
    // The request becomes the mount request, which carries the credentials:
    // released (and wiped) on every path.
    JsonOwner owned(
        action_request(read_only ? wire::kVersionMountReadOnly : wire::kVersionMountWritable,
                       wire::kActionPrepareMount));
    JsonValue *prepare = owned.get();
    char id[kUuidTextSize];
    if (prepare == nullptr || !uuid_generate(id))
        return client_fail(out, "service", kCouldNotStart);
    json_set_string(prepare, wire::kOperationId, id);
    json_set_string(prepare, wire::kPath, path.c_str());
    if (request.partition > 0)
        json_set_int(prepare, wire::kPartition, request.partition);
    if (request.user_mount)
        json_set_string(prepare, wire::kMountKind, wire::kMountKindUser);
    JsonValue *preferences = request.preferences != nullptr ? json_clone(request.preferences)
                                                            : json_new(JsonKind::Object);
    json_remove(preferences, wire::kReadOnly);
    json_set_bool(preferences, wire::kReadOnly, read_only);
    json_set(prepare, wire::kPreferences, preferences);
    if (!request.entry_id.empty())
        json_set_string(prepare, wire::kEntryId, request.entry_id.c_str());
    json_set_bool(prepare, wire::kRemember, request.remember);

    int rc = service_request(prepare, true, out);
    if (rc != 0)
        return rc;
    const char *ticket = json_get_string(out->result, wire::kMountTicket, nullptr);
    const char *instance =
        json_get_string(json_get(out->result, wire::kService), wire::kInstance, nullptr);
    if (ticket == nullptr || instance == nullptr)
        return client_fail(out, wire::kCodeProtocol, kNotAuthorized);
    JsonValue *mount = prepare;
    json_remove(mount, wire::kAction);
    json_set_string(mount, wire::kAction, wire::kActionMount);
    json_set_string(mount, wire::kMountTicket, ticket);
    json_set_string(mount, wire::kServiceInstance, instance);
    std::string credentials;
    rc = credentials_text(request.password, request.system_key, request.unlock_cipher, &credentials,
                          out);
    if (rc != 0)
        return rc;
    json_set_string(mount, wire::kCredentials, credentials.c_str());
    wipe_string(&credentials);

    rc = service_request(mount, true, out);
    // The ticket makes a second delivery safe: the service mounts once.
    if (rc != 0 && out->code == "transport")
        rc = service_request(mount, true, out);
    if (rc == 0)
        keep_array_member(out, wire::kSessions);
    return rc;
}

int service_repair(std::string_view path, std::span<const uint8_t> password, ClientOutcome *out) {
    return service_repair_unlocking(path, password, {}, 255, out);
}

int service_repair_unlocking(std::string_view path, std::span<const uint8_t> password,
                             std::span<const uint8_t> system_key, uint32_t unlock_cipher,
                             ClientOutcome *out) {
    out->reset();
    std::string full;
    if (resolve_full_path(path, &full) != 0)
        return client_fail(out, wire::kCodeSource, kSelectContainer);
    std::string credentials;
    int rc = credentials_text(password, system_key, unlock_cipher, &credentials, out);
    if (rc != 0)
        return rc;
    JsonValue *request = action_request(wire::kVersionRepair, wire::kActionRepair);
    json_set_string(request, wire::kPath, full.c_str());
    json_set_string(request, wire::kCredentials, credentials.c_str());
    wipe_string(&credentials);
    rc = request_and_free(request, true, out);
    if (rc != 0)
        return rc;
    const JsonValue *report = json_get(out->result, wire::kRepairReport);
    if (report == nullptr || report->kind != JsonKind::Object)
        return client_fail(out, wire::kCodeProtocol, kNoRepairReport);
    JsonValue *kept = json_clone(report);
    json_free(out->result);
    out->result = kept;
    return 0;
}

int service_unmount(std::string_view session_id, ClientOutcome *out) {
    JsonValue *request = action_request(wire::kVersionUnmount, wire::kActionUnmount);
    json_set_string(request, wire::kSessionId, std::string(session_id).c_str());
    int rc = request_and_free(request, true, out);
    if (rc == 0)
        keep_array_member(out, wire::kSessions);
    return rc;
}

int service_preferences(std::string_view session_id, const JsonValue *preferences,
                        ClientOutcome *out) {
    std::string code, message;
    if (preferences == nullptr)
        return client_fail(out, wire::kCodeProtocol, kInvalidPreferences);
    if (mount_preferences_check(preferences, &code, &message) != 0)
        return client_fail(out, code, message);
    JsonValue *request = action_request(wire::kVersionPreferences, wire::kActionPreferences);
    json_set_string(request, wire::kSessionId, std::string(session_id).c_str());
    json_set(request, wire::kPreferences, json_clone(preferences));
    int rc = request_and_free(request, true, out);
    if (rc == 0)
        keep_array_member(out, wire::kSessions);
    return rc;
}

int service_login(ClientOutcome *out) {
    int rc = request_and_free(action_request(wire::kVersionLogin, wire::kActionLogin), true, out);
    if (rc != 0)
        return rc;
    return keep_status(out);
}

int service_forget(std::string_view entry_id, ClientOutcome *out) {
    JsonValue *request = action_request(wire::kVersionForget, wire::kActionForget);
    json_set_string(request, wire::kEntryId, std::string(entry_id).c_str());
    int rc = request_and_free(request, true, out);
    if (rc == 0) {
        json_free(out->result);
        out->result = json_new(JsonKind::Object);
    }
    return rc;
}

int service_saved_password(std::string_view entry_id, ClientOutcome *out) {
    JsonValue *request = action_request(wire::kVersionSaved, wire::kActionSaved);
    json_set_string(request, wire::kEntryId, std::string(entry_id).c_str());
    int rc = request_and_free(request, true, out);
    if (rc != 0)
        return rc;
    const JsonValue *saved = json_get(out->result, wire::kSaved);
    if (saved == nullptr || saved->kind != JsonKind::Bool)
        return client_fail(out, wire::kCodeProtocol, kNoSavedAnswer);
    const bool held = saved->bool_value;
    json_free(out->result);
    out->result = json_new(JsonKind::Object);
    json_set_bool(out->result, wire::kSaved, held);
    return 0;
}

int service_stop(ClientOutcome *out) {
    // The service has ended (or never ran): an empty object.
    auto stopped = [out] {
        out->reset();
        out->result = json_new(JsonKind::Object);
        return 0;
    };
    int rc = request_and_free(action_request(wire::kVersionList, wire::kActionList), false, out);
    if (rc == -ESRCH)
        return stopped();
    if (rc != 0)
        return rc;
    const JsonValue *service = json_get(out->result, wire::kService);
    if (service == nullptr || service->kind != JsonKind::Object)
        return client_fail(out, "serviceUpgrade", kOlderService);
    const pid_t pid = static_cast<pid_t>(json_get_int(service, wire::kPid, 0));
    const uint64_t start = static_cast<uint64_t>(json_get_int(service, wire::kStart, 0));
    JsonValue *shutdown = action_request(wire::kVersionShutdown, wire::kActionShutdown);
    json_set_string(shutdown, wire::kServiceInstance,
                    json_get_string(service, wire::kInstance, ""));
    rc = request_and_free(shutdown, false, out);
    if (rc == -ESRCH)
        return stopped();
    if (rc != 0)
        return rc;
    if (!wait_process_end(pid, start))
        return client_fail(out, "serviceUpgrade", kStillStopping);
    return stopped();
}

int service_restart(ClientOutcome *out) {
    out->reset();
    std::string service, worker;
    if (program_file_path(kServiceProgram, &service) != 0 || !file_exists(service) ||
        program_file_path(kWorkerProgram, &worker) != 0 || !file_exists(worker))
        return client_fail(out, wire::kCodeInstallation, kHelpersMissing);
    int rc = service_stop(out);
    if (rc != 0)
        return rc;
    rc = service_status(true, out);
    if (rc != 0)
        return rc;
    if (json_get_bool(out->result, kStatusUpdateAvailable, true))
        return client_fail(out, "serviceUpgrade", kOtherService);
    return 0;
}

} // namespace tw
