#include "broker/service.h"

#include "broker/actions.h"
#include "broker/log.h"
#include "broker/texts.h"
#include "platform/clock.h"
#include "platform/descriptor.h"
#include "platform/folders.h"
#include "platform/io.h"
#include "platform/process.h"
#include "platform/secure_memory.h"
#include "protocol/broker.h"
#include "runtime/wire_error.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tw {

namespace wire = broker_wire;

namespace {

constexpr int kPipeRetryMs = 1000;
constexpr int kStopPollMs = 250;
constexpr int kWakeTimeoutMs = 100;

// Counts a new connection of the session; false when the session already has
// kConnectionsPerSession open or the table is full.
bool connection_open(Broker *broker, uint64_t session) {
    std::lock_guard<std::mutex> guard(broker->connections_lock);
    Broker::SessionConnections *free = nullptr;
    for (auto &entry : broker->connections) {
        if (entry.open > 0 && entry.session == session) {
            if (entry.open >= kConnectionsPerSession)
                return false;
            entry.open++;
            return true;
        }
        if (entry.open == 0 && free == nullptr)
            free = &entry;
    }
    if (free == nullptr)
        return false;
    free->session = session;
    free->open = 1;
    return true;
}

void connection_close(Broker *broker, uint64_t session) {
    std::lock_guard<std::mutex> guard(broker->connections_lock);
    for (auto &entry : broker->connections)
        if (entry.open > 0 && entry.session == session) {
            entry.open--;
            return;
        }
}

// Wipes a CHAP secret the request carries before it is freed.
void free_request(JsonValue *request) {
    if (JsonValue *secret = json_get(request, wire::kChapSecret);
        secret && secret->kind == JsonKind::String)
        secure_wipe(secret->string_bytes, secret->string_length);
    json_free(request);
}

struct Connection {
    Broker *broker;
    int fd;
    uint64_t session;
};

// Serves one client: requests until it closes, fails to send one in time, or
// a reply cannot be sent. The client is identified once, after its first
// request; one that cannot be identified gets no reply.
void *serve_connection(void *arg) {
    Connection c = *static_cast<Connection *>(arg);
    delete static_cast<Connection *>(arg);
    FileHandle fd(c.fd);
    PipePeer peer;
    BrokerConnection connection;
    bool identified = false;
    for (;;) {
        JsonValue *request = nullptr;
        if (pipe_receive_message(fd.get(), identified ? kPipeWaitForever : kFirstRequestTimeoutMs,
                                 &request) != 0)
            break;
        if (!identified && pipe_identify_client(fd.get(), &peer) != 0) {
            json_free(request);
            break;
        }
        identified = true;
        // A client that has gone would never read the reply: its request is
        // not carried out at all.
        if (peer_has_gone(fd.get())) {
            free_request(request);
            break;
        }
        JsonValue *reply = broker_handle_request(c.broker, fd.get(), &peer, request, &connection);
        free_request(request);
        int rc = connection.pass_fd >= 0
                     ? pipe_send_message_with_descriptor(fd.get(), reply, connection.pass_fd)
                     : pipe_send_message(fd.get(), reply);
        connection.pass_fd = -1;
        json_free(reply);
        if (rc != 0)
            break;
    }
    fd.reset();
    // The lent device comes back with the connection: closing the broker's
    // descriptor (once the engine's copy is closed too) ends the exclusive
    // claim, and the disk's volumes can be mounted again.
    if (connection.lent_device.valid()) {
        connection.lent_device.reset();
        c.broker->in_flight--;
    }
    connection_close(c.broker, c.session);
    return nullptr;
}

struct StopWatch {
    Broker *broker;
    sigset_t signals;
};

// Waits for SIGTERM or SIGINT, then stops the accept loop: the flag first,
// then one connection to the broker's own socket to wake the blocked accept.
void *watch_stop(void *arg) {
    auto *w = static_cast<StopWatch *>(arg);
    int signal_number = 0;
    while (sigwait(&w->signals, &signal_number) != 0) {
    }
    w->broker->stopping = true;
    FileHandle wake;
    pipe_connect(wire::kSocketPath, kWakeTimeoutMs, &wake);
    return nullptr;
}

bool start_thread(void *(*run)(void *), void *arg) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, run, arg) != 0)
        return false;
    pthread_detach(thread);
    return true;
}

// /run/tarnwick: created root-owned 0755 (clients must reach the socket). An
// existing one is used only when it is a real folder of root's; one that
// others may write to (a fresh tmpfs is 1777) gets mode 0755 first. 0, or a
// negative errno with *why saying what is wrong with the folder (null: the
// errno says it).
int prepare_runtime_folder(const char **why) {
    *why = nullptr;
    if (mkdir(kBrokerRuntimeFolder, 0755) != 0 && errno != EEXIST)
        return -errno;
    FileHandle folder(open(kBrokerRuntimeFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
        if (errno == ENOTDIR || errno == ELOOP) {
            *why = kTextFolderNotFolder;
            return -ENOTDIR;
        }
        return -errno;
    }
    struct stat st;
    if (fstat(folder.get(), &st) != 0)
        return -errno;
    if (st.st_uid != 0) {
        *why = kTextFolderNotRoots;
        return -EACCES;
    }
    if ((st.st_mode & 07777) != 0755 && fchmod(folder.get(), 0755) != 0)
        return -errno;
    return 0;
}

[[noreturn]] void stop_now(Broker *broker) {
    pipe_close_server(&broker->server);
    // Requests that were running finish; new ones are refused as "stopping".
    poll_until(kNoDeadline, kStopPollMs, [broker] { return broker->in_flight.load() == 0; });
    broker_log("%s", kLogStopped);
    // Connection threads may still wait for their clients; the process ends
    // under them without running destructors they could still be using.
    _exit(0);
}

} // namespace

BrokerLoginTurn::BrokerLoginTurn(Broker *b, std::unique_lock<std::mutex> &l, const std::string &u)
    : broker(b), lock(l), user(u) {
    auto &users = broker->logging_in;
    broker->login_turn.wait(
        lock, [&] { return std::find(users.begin(), users.end(), user) == users.end(); });
    users.push_back(user);
}

BrokerLoginTurn::~BrokerLoginTurn() {
    if (!lock.owns_lock())
        lock.lock();
    auto &users = broker->logging_in;
    if (auto found = std::find(users.begin(), users.end(), user); found != users.end())
        users.erase(found);
    broker->login_turn.notify_all();
}

JsonValue *broker_error_reply(const char *code, const char *message) {
    JsonValue *reply = json_new(JsonKind::Object);
    wire_error_write(reply, WireError{-EREMOTEIO, code, message});
    return reply;
}

JsonValue *broker_handle_request(Broker *broker, int fd, const PipePeer *peer,
                                 const JsonValue *request, BrokerConnection *connection) {
    // Counted before the stop flag is read: the stopping side sets the flag
    // before it waits for this counter, so either this request sees the flag
    // or the broker waits for it.
    broker->in_flight++;
    JsonValue *reply = nullptr;
    const BrokerActionEntry *entry =
        broker_action_for(json_get_string(request, wire::kAction, nullptr));
    const JsonValue *version = json_get(request, wire::kVersion);
    if (broker->stopping)
        reply = broker_error_reply(wire::kCodeStopping, kTextStopping);
    else if (version == nullptr || version->kind != JsonKind::Number || !version->is_integer ||
             version->int_value != wire::kProtocolVersion)
        reply = broker_error_reply(wire::kCodeProtocol, kTextUnsupportedProtocol);
    else if (entry == nullptr)
        reply = broker_error_reply(wire::kCodeProtocol, kTextUnknownOperation);
    else {
        BrokerRequest r{broker, fd, peer, request, connection};
        if (entry->locks_itself) {
            reply = entry->run(&r);
        } else {
            std::lock_guard<std::mutex> guard(broker->lock);
            reply = entry->run(&r);
        }
        if (reply == nullptr)
            reply = broker_error_reply(wire::kCodeFailed, kTextOperationFailed);
    }
    broker->in_flight--;
    // A refusal goes without "version": a broker client from before the
    // error object knows only an "error" text, and a reply without the
    // version is still a failure to it, never a record.
    if (json_get(reply, wire::kError) == nullptr)
        json_set_int(reply, wire::kVersion, wire::kProtocolVersion);
    return reply;
}

namespace {

// The runtime folder, the records' folder and the log, ready. 0, or 1 after
// saying why on standard error.
int open_folders_and_log(Broker *broker) {
    std::string log_path;
    const char *why = nullptr;
    int rc = prepare_runtime_folder(&why);
    if (rc != 0) {
        if (why)
            fprintf(stderr, kTextCannotStartFolder, kBrokerRuntimeFolder, why);
        else
            fprintf(stderr, kTextCannotStartFolderError, kBrokerRuntimeFolder, strerror(-rc));
        return 1;
    }
    rc = machine_folder("broker", &broker->records.folder);
    if (rc == 0)
        rc = ensure_private_folder(broker->records.folder);
    if (rc == 0)
        rc = machine_folder("broker.log", &log_path);
    if (rc != 0) {
        fprintf(stderr, kTextCannotStart, strerror(-rc));
        return 1;
    }
    broker_log_open(log_path);
    return 0;
}

// Serves every client that connects, each on a thread of its own, until the
// broker stops.
void accept_connections(Broker *broker) {
    while (!broker->stopping) {
        FileHandle client;
        int rc = pipe_accept(&broker->server, &client);
        if (rc != 0) {
            // Out of descriptors or memory: wait, then listen on.
            broker_log(kLogPipeFailed, -rc);
            sleep_ms(kPipeRetryMs);
            continue;
        }
        if (broker->stopping)
            break;
        PipePeer peer;
        if (pipe_identify_client(client.get(), &peer) != 0 ||
            !connection_open(broker, peer.session))
            continue; // closed without a reply
        auto *c = new Connection{broker, client.get(), peer.session};
        if (start_thread(serve_connection, c)) {
            client.release();
        } else {
            delete c;
            connection_close(broker, peer.session);
        }
    }
}

} // namespace

int broker_serve() {
    if (geteuid() != 0) {
        fprintf(stderr, "%s\n", kTextRunAsRoot);
        return 1;
    }
    // The stop signals are taken by one thread; every thread made later
    // inherits the blocked mask, so none of them is interrupted by them.
    static StopWatch watch;
    sigemptyset(&watch.signals);
    sigaddset(&watch.signals, SIGTERM);
    sigaddset(&watch.signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &watch.signals, nullptr);

    static Broker broker;
    broker.boot = boot_time();
    watch.broker = &broker;
    if (open_folders_and_log(&broker) != 0)
        return 1;
    if (!start_thread(watch_stop, &watch)) {
        fprintf(stderr, kTextCannotStart, strerror(EAGAIN));
        return 1;
    }

    // The socket comes first: its lock proves that no other broker runs, and
    // only then may the records be loaded and swept. Clients that connect
    // meanwhile wait in the queue.
    int rc;
    while ((rc = pipe_create_server(wire::kSocketPath, 0666, &broker.server)) != 0) {
        if (rc == -EADDRINUSE) {
            fprintf(stderr, "%s\n", kTextAlreadyRunning);
            return 1;
        }
        broker_log(kLogPipeFailed, -rc);
        if (broker.stopping)
            stop_now(&broker);
        sleep_ms(kPipeRetryMs);
    }
    {
        std::lock_guard<std::mutex> guard(broker.lock);
        rc = records_load(&broker.records, broker.boot);
    }
    if (rc != 0) {
        fprintf(stderr, kTextCannotStart, strerror(-rc));
        pipe_close_server(&broker.server);
        return 1;
    }
    broker_log(kLogStarted, kBrokerVersion, kBrokerBuild);

    accept_connections(&broker);
    stop_now(&broker);
}

} // namespace tw
