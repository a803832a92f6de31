#include "initiator/service.h"

#include "initiator/session.h"
#include "initiator/texts.h"
#include "platform/io.h"
#include "platform/process.h"
#include "platform/secure_memory.h"
#include "protocol/initiator.h"
#include "runtime/fields.h"
#include "runtime/pipes.h"
#include "runtime/random.h"
#include "runtime/wire_error.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tw {

namespace wire = initiator_wire;

namespace {

constexpr size_t kSessionsMax = 64;
constexpr int kRequestTimeoutMs = 10000;
// Clients served at once, each on a thread of its own; the next one waits
// in the socket's queue until one of them is done.
constexpr int kClientsMax = 32;

} // namespace

// Requests run on threads of their own, so that a login to a target that
// is slow to answer (each step has its deadline) holds up nobody else. The
// lock guards the table only; a session being worked on is marked busy and
// taken by no other request meanwhile.
struct InitiatorService {
    std::mutex lock;
    struct Entry {
        InitiatorSession *session = nullptr;
        bool busy = false;
    };
    std::map<std::string, Entry> sessions;
    size_t logging_in = 0; // logins under way, counted against kSessionsMax

    std::condition_variable clients_changed;
    int clients = 0; // client threads running
};

namespace {

// A reply with "result" and, on failure, "error" with the code and the
// message (protocol/error.h). The code is wire::kCodeProtocol for a request
// the service does not understand, else the action that failed.
JsonValue *reply_result(int result, const char *code = nullptr, const char *message = nullptr) {
    JsonValue *reply = json_new(JsonKind::Object);
    if (!reply)
        return nullptr;
    wire_result_write(reply, result, WireNumbers::Errno);
    if (result != 0 && message)
        wire_error_write(reply, WireError{result, code ? code : wire::kCodeProtocol, message});
    return reply;
}

// Takes the request's session for one operation: null (with *result) when
// there is none or another request is working on it. Given back with
// give_back.
InitiatorSession *take_session(InitiatorService *service, const JsonValue *request, int *result) {
    const char *id = json_get_string(request, wire::kSession, nullptr);
    std::lock_guard guard(service->lock);
    auto found = id ? service->sessions.find(id) : service->sessions.end();
    if (found == service->sessions.end()) {
        *result = -ENOENT;
        return nullptr;
    }
    if (found->second.busy) {
        *result = -EBUSY;
        return nullptr;
    }
    found->second.busy = true;
    return found->second.session;
}

// Ends the operation on a taken session; with `erase` it leaves the table
// (the session is already freed).
void give_back(InitiatorService *service, const std::string &id, bool erase) {
    std::lock_guard guard(service->lock);
    if (erase)
        service->sessions.erase(id);
    else if (auto found = service->sessions.find(id); found != service->sessions.end())
        found->second.busy = false;
}

JsonValue *not_taken(int result, const char *action) {
    return result == -EBUSY ? reply_result(-EBUSY, action, kTextInitiatorBusy)
                            : reply_result(-ENOENT, action, kTextInitiatorNoSession);
}

// The members of "login".
constexpr Field kLoginFields[] = {
    {wire::kIqn, FieldKind::String, true, 1, kFieldNoMax},
    {wire::kPort, FieldKind::Integer, true, 1, 65535},
    {wire::kChapName, FieldKind::String, true, 1, kFieldNoMax},
    {wire::kChapSecret, FieldKind::String, true, 1, kFieldNoMax},
};

std::string new_session_id() {
    uint8_t bytes[16];
    if (!random_bytes(bytes, sizeof bytes))
        return {};
    std::string id;
    char hex[3];
    for (uint8_t b : bytes) {
        snprintf(hex, sizeof hex, "%02x", b);
        id += hex;
    }
    return id;
}

JsonValue *do_login(InitiatorService *service, const JsonValue *request, int client) {
    if (std::string problem; fields_check(request, kLoginFields, &problem) != 0)
        return reply_result(-EINVAL, wire::kCodeProtocol,
                            field_refusal(kTextInitiatorBadRequest, problem).c_str());
    const char *iqn = json_get_string(request, wire::kIqn, nullptr);
    const char *chap_name = json_get_string(request, wire::kChapName, nullptr);
    const JsonValue *secret = json_get(request, wire::kChapSecret);
    int64_t port = json_get_int(request, wire::kPort, 0);

    SessionLogin login;
    login.iqn = iqn;
    login.port = static_cast<uint16_t>(port);
    login.chap_name = chap_name;
    login.chap_secret = SecureBuffer::with_capacity(secret->string_length);
    if (!login.chap_secret.valid() ||
        !login.chap_secret.assign(secret->string_bytes, secret->string_length))
        return reply_result(-ENOMEM, wire::kActionLogin, kTextInitiatorLoginFailed);
    std::string id = new_session_id();
    if (id.empty())
        return reply_result(-EIO, wire::kActionLogin, kTextInitiatorLoginFailed);
    {
        std::lock_guard guard(service->lock);
        if (service->sessions.size() + service->logging_in >= kSessionsMax)
            return reply_result(-EMFILE, wire::kActionLogin, kTextInitiatorTooMany);
        service->logging_in++;
    }

    InitiatorSession *session = nullptr;
    const char *message = kTextInitiatorLoginFailed;
    int rc = session_login(id, login, &session, &message);
    login.chap_secret.clear();
    // A caller that gave up meanwhile never learns the session's id, so
    // nobody could log it out: it ends here.
    if (rc == 0 && client >= 0 && peer_has_gone(client)) {
        session_destroy(session);
        rc = -ECANCELED;
    }
    std::lock_guard guard(service->lock);
    service->logging_in--;
    if (rc != 0)
        return reply_result(rc, wire::kActionLogin, message);
    service->sessions[id].session = session;
    JsonValue *reply = reply_result(0);
    json_set_string(reply, wire::kSession, id.c_str());
    return reply;
}

JsonValue *do_devices(InitiatorService *service, const JsonValue *request, int) {
    int result = 0;
    InitiatorSession *session = take_session(service, request, &result);
    if (!session)
        return not_taken(result, wire::kActionDevices);
    JsonValue *reply = reply_result(0);
    json_set_string(reply, wire::kDevice, session_device(session).c_str());
    json_set_int(reply, wire::kDisk, session_disk(session));
    json_set_bool(reply, wire::kReadOnly, session_read_only(session));
    give_back(service, session_id(session), false);
    return reply;
}

JsonValue *do_logout(InitiatorService *service, const JsonValue *request, int) {
    int result = 0;
    InitiatorSession *session = take_session(service, request, &result);
    if (!session)
        return not_taken(result, wire::kActionLogout);
    std::string id = session_id(session);
    int rc = session_logout(session);
    if (rc == -EBUSY) {
        give_back(service, id, false);
        return reply_result(-EBUSY, wire::kActionLogout, kTextInitiatorBusy);
    }
    give_back(service, id, true);
    if (rc != 0) {
        fprintf(stderr, "tarnwick-initiator: session %s was not removed completely\n", id.c_str());
        return reply_result(-EIO, wire::kActionLogout, kTextInitiatorLogoutFailed);
    }
    return reply_result(0);
}

JsonValue *do_sessions(InitiatorService *service, const JsonValue *, int) {
    JsonValue *reply = reply_result(0);
    JsonValue *list = json_new(JsonKind::Array);
    {
        std::lock_guard guard(service->lock);
        for (const auto &[id, entry] : service->sessions)
            json_append(list, json_new_string(id.c_str()));
    }
    json_set(reply, wire::kSessions, list);
    return reply;
}

JsonValue *do_write_protect(InitiatorService *service, const JsonValue *request, int) {
    int result = 0;
    InitiatorSession *session = take_session(service, request, &result);
    if (!session)
        return not_taken(result, wire::kActionWriteProtect);
    int rc = json_has(request, wire::kEnable, JsonKind::Bool)
                 ? session_set_write_protect(session, json_get_bool(request, wire::kEnable, true))
                 : -EINVAL;
    give_back(service, session_id(session), false);
    if (rc == -EINVAL)
        return reply_result(rc, wire::kCodeProtocol, kTextInitiatorBadRequest);
    if (rc == -EPERM)
        return reply_result(rc, wire::kActionWriteProtect, kTextInitiatorWriteProtectRefused);
    return reply_result(rc, wire::kActionWriteProtect, kTextInitiatorWriteProtectFailed);
}

struct Operation {
    const char *action;
    JsonValue *(*handle)(InitiatorService *service, const JsonValue *request, int client);
};

constexpr Operation kOperations[] = {
    {wire::kActionLogin, do_login},
    {wire::kActionDevices, do_devices},
    {wire::kActionLogout, do_logout},
    {wire::kActionSessions, do_sessions},
    {wire::kActionWriteProtect, do_write_protect},
};

// Writes the pid file beside its final name and renames it into place, so a
// reader never sees a partial number. Readable by everyone (the targets of
// unprivileged workers read it), writable by root only.
int publish_pid() {
    std::string temporary = std::string(wire::kPidFile) + ".new";
    unlink(temporary.c_str());
    FileHandle fd(
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid())
        return -errno;
    std::string text = std::to_string(getpid()) + "\n";
    int rc = write_full(fd.get(), text.data(), text.size());
    if (rc == 0 && fchmod(fd.get(), 0644) != 0)
        rc = -errno;
    if (rc == 0 && rename(temporary.c_str(), wire::kPidFile) != 0)
        rc = -errno;
    if (rc != 0)
        unlink(temporary.c_str());
    return rc;
}

// Wipes the request's CHAP secret before the request is freed.
void free_request(JsonValue *request) {
    if (JsonValue *secret = json_get(request, wire::kChapSecret);
        secret && secret->kind == JsonKind::String)
        secure_wipe(secret->string_bytes, secret->string_length);
    json_free(request);
}

void serve_client(InitiatorService *service, int client) {
    if (!pipe_client_is_admin(client))
        return; // closed unanswered
    JsonValue *request = nullptr;
    if (pipe_receive_message(client, kRequestTimeoutMs, &request) != 0)
        return;
    // A request whose sender has gone is not carried out: nobody would
    // learn its result.
    if (peer_has_gone(client)) {
        free_request(request);
        return;
    }
    JsonValue *reply = initiator_handle_request(service, request, client);
    free_request(request);
    if (reply)
        pipe_send_message(client, reply);
    json_free(reply);
}

struct Client {
    InitiatorService *service;
    int fd;
};

void *client_thread(void *arg) {
    auto *c = static_cast<Client *>(arg);
    {
        FileHandle fd(c->fd);
        serve_client(c->service, fd.get());
    }
    InitiatorService *service = c->service;
    delete c;
    std::lock_guard guard(service->lock);
    service->clients--;
    service->clients_changed.notify_all();
    return nullptr;
}

// Serves the client on a thread of its own (the thread owns the
// descriptor); when no thread can start, it is served here.
void start_client(InitiatorService *service, FileHandle client) {
    auto *c = new Client{service, client.get()};
    {
        std::lock_guard guard(service->lock);
        service->clients++;
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, client_thread, c) == 0) {
        pthread_detach(thread);
        client.release();
        return;
    }
    delete c;
    {
        std::lock_guard guard(service->lock);
        service->clients--;
    }
    serve_client(service, client.get());
}

} // namespace

InitiatorService *initiator_service_create() {
    return new InitiatorService;
}

void initiator_service_destroy(InitiatorService *service) {
    if (!service)
        return;
    {
        // Requests under way end by their own deadlines.
        std::unique_lock lock(service->lock);
        service->clients_changed.wait(lock, [&] { return service->clients == 0; });
    }
    for (auto &[id, entry] : service->sessions)
        session_destroy(entry.session);
    delete service;
}

JsonValue *initiator_handle_request(InitiatorService *service, const JsonValue *request,
                                    int client) {
    const char *action = json_get_string(request, wire::kAction, nullptr);
    for (const Operation &op : kOperations)
        if (action && strcmp(action, op.action) == 0)
            return op.handle(service, request, client);
    return reply_result(-EINVAL, wire::kCodeProtocol, kTextInitiatorUnknownOperation);
}

int initiator_main(int, char **) {
    harden_process();
    if (geteuid() != 0) {
        fprintf(stderr, "tarnwick-initiator: must run as root\n");
        return 1;
    }
    // The service holds CHAP secrets and the disks' data passing through:
    // none of it may reach swap.
    if (int locked = lock_all_memory(); locked != 0)
        fprintf(stderr, "tarnwick-initiator: memory is not locked: %s\n", strerror(-locked));
    // The sessions' buffers of a megabyte come and go with the sessions:
    // a fixed threshold keeps them in mappings of their own, returned (and
    // unlocked) when freed, where glibc would otherwise raise the threshold
    // and keep them in its arenas for good.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    if (mkdir("/run/tarnwick", 0755) != 0 && errno != EEXIST) {
        perror("tarnwick-initiator: /run/tarnwick");
        return 1;
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    FileHandle stop(signalfd(-1, &signals, SFD_CLOEXEC));
    if (!stop.valid()) {
        perror("tarnwick-initiator: signalfd");
        return 1;
    }

    PipeServer server;
    int rc = pipe_create_server(wire::kSocketPath, 0600, &server);
    if (rc != 0) {
        fprintf(stderr, "tarnwick-initiator: %s\n",
                rc == -EADDRINUSE ? "another instance is running" : strerror(-rc));
        return rc == -EADDRINUSE ? 3 : 1;
    }
    if ((rc = publish_pid()) != 0) {
        fprintf(stderr, "tarnwick-initiator: cannot publish the pid: %s\n", strerror(-rc));
        pipe_close_server(&server);
        return 1;
    }

    // This is now the only instance: what an earlier one left is its to end.
    session_sweep_leftovers();
    InitiatorService *service = initiator_service_create();
    // Whoever started this service waits for its output to close: from now
    // on it takes clients.
    if (int null = open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    for (;;) {
        pollfd fds[2] = {{server.listener.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
        if (poll_some(fds, 2, -1) < 0)
            break;
        if (fds[1].revents)
            break;
        if (fds[0].revents & POLLIN) {
            {
                // At the bound, the next client waits in the queue.
                std::unique_lock lock(service->lock);
                service->clients_changed.wait(lock, [&] { return service->clients < kClientsMax; });
            }
            FileHandle client;
            if (pipe_accept(&server, &client) == 0)
                start_client(service, std::move(client));
        }
    }
    initiator_service_destroy(service);
    // The pid file goes while the lock is still held, so that it never names
    // a successor's process.
    unlink(wire::kPidFile);
    pipe_close_server(&server);
    return 0;
}

} // namespace tw
