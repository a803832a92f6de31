#include "broker/initiator.h"

#include "platform/clock.h"
#include "platform/descriptor.h"
#include "platform/folders.h"
#include "platform/io.h"
#include "platform/lun_leftovers.h"
#include "platform/process.h"
#include "platform/socket_owner.h"
#include "protocol/initiator.h"
#include "runtime/pipes.h"
#include "runtime/wire_error.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <time.h>
#include <unistd.h>

namespace tw {

namespace wire = initiator_wire;

namespace {

constexpr const char *kInitiatorProgram = "tarnwick-initiator";
constexpr int kConnectTimeoutMs = 5000;
// A login may wait for the target's own time-out, and the service answers
// one request at a time.
constexpr int kReplyTimeoutMs = 60000;
constexpr int kStartTimeoutMs = 10000;
constexpr int kStartPollMs = 50;

std::string g_program_for_testing;

// 0 and *running, or a negative errno for a pid file that cannot be trusted.
int initiator_running(bool *running) {
    *running = false;
    pid_t pid = 0;
    int rc = read_root_pid_file(wire::kPidFile, &pid);
    if (rc == -ENOENT)
        return 0;
    if (rc != 0)
        return rc;
    return process_identity(pid, running, nullptr, nullptr);
}

int program_path(std::string *out) {
    if (!g_program_for_testing.empty()) {
        *out = g_program_for_testing;
        return 0;
    }
    return program_file_path(kInitiatorProgram, out);
}

// Sends one request to the service (after checking that the socket is
// served by the initiator program as root) and returns its reply. The
// request is released (its secret wiped) in every case. 0 with *reply (its
// "result" may still be negative), or a negative errno.
int exchange(JsonOwner request, JsonOwner *reply) {
    reply->reset();
    std::string program;
    int rc = program_path(&program);
    FileHandle fd;
    if (rc == 0)
        rc = pipe_connect(wire::kSocketPath, kConnectTimeoutMs, &fd);
    if (rc == 0 && !pipe_verify_server(fd.get(), program.c_str(), true))
        rc = -EPERM;
    if (rc == 0)
        rc = pipe_send_message(fd.get(), request.get()) == 0 ? 0 : -EIO;
    if (JsonValue *secret = json_get(request.get(), wire::kChapSecret);
        secret && secret->kind == JsonKind::String)
        secure_wipe(secret->string_bytes, secret->string_length);
    request.reset();
    if (rc != 0)
        return rc;
    JsonValue *received = nullptr;
    if (pipe_receive_message(fd.get(), kReplyTimeoutMs, &received) != 0)
        return -EIO;
    JsonOwner answer(received);
    if (!json_has(answer.get(), wire::kResult, JsonKind::Number))
        return -EIO;
    *reply = std::move(answer);
    return 0;
}

JsonOwner request_for(const char *action, const std::string *session = nullptr) {
    JsonOwner request(json_new(JsonKind::Object));
    if (!request)
        return nullptr;
    json_set_string(request.get(), wire::kAction, action);
    if (session)
        json_set_string(request.get(), wire::kSession, session->c_str());
    return request;
}

// The reply's result, or the exchange's error.
int simple_call(JsonOwner request) {
    if (!request)
        return -ENOMEM;
    JsonOwner reply;
    int rc = exchange(std::move(request), &reply);
    if (rc != 0)
        return rc;
    return static_cast<int>(json_get_int(reply.get(), wire::kResult, -EIO));
}

int service_answers() {
    return simple_call(request_for(wire::kActionSessions));
}

// ---- The userspace backend: tarnwick-initiator

int daemon_ensure_service() {
    bool running = false;
    int rc = initiator_running(&running);
    if (rc != 0)
        return rc;
    if (running && service_answers() == 0)
        return 0;
    if (!running) {
        std::string program;
        if ((rc = program_path(&program)) != 0)
            return rc;
        // The service closes its output once it takes clients: the end of
        // that pipe, or of the service, wakes the wait below.
        FileHandle ready, ready_child;
        if ((rc = make_child_pipe(ChildPipe::ChildWrites, &ready, &ready_child)) != 0)
            return rc;
        // A new process group and no tie to this process: the service must
        // outlive a broker restart.
        LaunchOptions options;
        options.new_process_group = true;
        options.stdout_fd = ready_child.get();
        options.stderr_fd = STDERR_FILENO;
        LaunchedProcess child;
        std::string argv[] = {program};
        if ((rc = launch_process(argv, options, &child)) != 0)
            return rc;
        ready_child.reset();
        FileHandle ended(child.pidfd);
        pollfd started[2] = {{ready.get(), POLLIN, 0}, {ended.get(), POLLIN, 0}};
        poll_some(started, ended.valid() ? 2 : 1, kStartTimeoutMs);
    }
    const bool answers = poll_until(deadline_after_ms(kStartTimeoutMs), kStartPollMs, [&] {
        return initiator_running(&running) == 0 && running && service_answers() == 0;
    });
    return answers ? 0 : -ETIMEDOUT;
}

int daemon_login(const IscsiLogin &login, std::string *session, std::string *message) {
    message->clear();
    if (!login.chap_secret || !login.chap_secret->valid())
        return -EINVAL;
    JsonOwner request = request_for(wire::kActionLogin);
    if (!request)
        return -ENOMEM;
    json_set_string(request.get(), wire::kIqn, login.iqn.c_str());
    json_set_int(request.get(), wire::kPort, login.port);
    json_set_string(request.get(), wire::kChapName, login.chap_name.c_str());
    json_set(request.get(), wire::kChapSecret,
             json_new_string_bytes(login.chap_secret->data(), login.chap_secret->size()));
    JsonOwner reply;
    int rc = exchange(std::move(request), &reply);
    if (rc != 0)
        return rc;
    rc = static_cast<int>(json_get_int(reply.get(), wire::kResult, -EIO));
    const char *id = json_get_string(reply.get(), wire::kSession, nullptr);
    if (rc == 0 && !id)
        rc = -EIO;
    if (rc == 0)
        *session = id;
    else if (WireError error; wire_error_read(reply.get(), WireNumbers::Errno, &error))
        *message = error.message;
    return rc;
}

int daemon_session_devices(const std::string &session, std::string *device, int *disk) {
    JsonOwner request = request_for(wire::kActionDevices, &session);
    if (!request)
        return -ENOMEM;
    JsonOwner reply;
    int rc = exchange(std::move(request), &reply);
    if (rc != 0)
        return rc;
    rc = static_cast<int>(json_get_int(reply.get(), wire::kResult, -EIO));
    const char *path = json_get_string(reply.get(), wire::kDevice, nullptr);
    if (rc == 0 && !path)
        rc = -EIO;
    if (rc == 0) {
        *device = path;
        *disk = static_cast<int>(json_get_int(reply.get(), wire::kDisk, -1));
    }
    return rc;
}

int daemon_session_list(std::vector<std::string> *ids) {
    ids->clear();
    bool running = false;
    int rc = initiator_running(&running);
    if (rc != 0 || !running)
        return rc;
    JsonOwner request = request_for(wire::kActionSessions);
    if (!request)
        return -ENOMEM;
    JsonOwner reply;
    if ((rc = exchange(std::move(request), &reply)) != 0)
        return rc;
    rc = static_cast<int>(json_get_int(reply.get(), wire::kResult, -EIO));
    const JsonValue *list = json_get(reply.get(), wire::kSessions);
    if (rc == 0 && (!list || list->kind != JsonKind::Array))
        rc = -EIO;
    for (const JsonValue *id = rc == 0 ? json_first(list) : nullptr; id; id = json_next(id))
        if (id->kind == JsonKind::String)
            ids->push_back(json_string_bytes(id));
    return rc;
}

int daemon_logout(const std::string &session) {
    bool running = false;
    int rc = initiator_running(&running);
    if (rc != 0)
        return rc;
    if (!running) {
        // The service died with the session: its FUSE mount is dead and the
        // loop device over the disk file stays until someone removes them.
        // Nothing serves them any more, so they go now.
        const std::string mount_point = lun_mount_point(session);
        return mount_point.empty() ? 0 : lun_remove_leftovers(mount_point);
    }
    rc = simple_call(request_for(wire::kActionLogout, &session));
    return rc == -ENOENT ? 0 : rc;
}

int daemon_set_write_protect(const std::string &session, bool enable) {
    JsonOwner request = request_for(wire::kActionWriteProtect, &session);
    if (!request)
        return -ENOMEM;
    json_set_bool(request.get(), wire::kEnable, enable);
    return simple_call(std::move(request));
}

const IscsiBackend kUserspaceBackend = {
    "tarnwick-initiator",     daemon_ensure_service, daemon_login,
    daemon_session_devices,   daemon_logout,         daemon_session_list,
    daemon_set_write_protect,
};

const IscsiBackend *g_backend_for_testing = nullptr;

const IscsiBackend &backend() {
    return g_backend_for_testing ? *g_backend_for_testing : kUserspaceBackend;
}

} // namespace

int ensure_iscsi_service() {
    return backend().ensure_service();
}

int iscsi_login(const IscsiLogin &login, std::string *session, std::string *message) {
    return backend().login(login, session, message);
}

int iscsi_session_devices(const std::string &session, std::string *device, int *disk) {
    return backend().session_devices(session, device, disk);
}

int iscsi_session_list(std::vector<std::string> *ids) {
    return backend().session_list(ids);
}

int iscsi_logout(const std::string &session) {
    return backend().logout(session);
}

int iscsi_set_write_protect(const std::string &session, bool enable) {
    return backend().set_write_protect(session, enable);
}

bool iscsi_session_exists(const std::vector<std::string> &ids, const std::string &session) {
    return !session.empty() && std::find(ids.begin(), ids.end(), session) != ids.end();
}

void iscsi_set_initiator_program_for_testing(const char *path) {
    g_program_for_testing = path ? path : "";
}

void iscsi_set_backend_for_testing(const IscsiBackend *backend) {
    g_backend_for_testing = backend;
}

} // namespace tw
