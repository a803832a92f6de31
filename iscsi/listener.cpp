// The target object: the loopback listener, connection admission and the
// accept loop.
#include "iscsi/session.h"
#include "platform/clock.h"
#include "platform/io.h"
#include "platform/secure_memory.h"
#include "platform/socket_owner.h"
#include "protocol/initiator.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tw {

namespace {

constexpr int kListenBacklog = 4;
constexpr int kStopPollMs = 500;
// How often the refusing side looks whether the served connection ended,
// and how long it keeps the first connection that came meanwhile.
constexpr int kRefusePollMs = 100;
constexpr uint64_t kHoldMs = 500;
constexpr int kSendTimeoutSeconds = 30;

bool terminated(const char *text, size_t size) {
    return strnlen(text, size) < size;
}

bool valid_setup(const TargetConfig *config, const BlockDevice *device) {
    return config && device && config->chap_secret_length >= 12 &&
           config->chap_secret_length <= 16 && device->size != 0 &&
           device->size % kBlockSize == 0 && device->read && device->write && device->flush &&
           terminated(config->target_name, sizeof config->target_name) &&
           terminated(config->chap_name, sizeof config->chap_name) &&
           terminated(config->serial, sizeof config->serial);
}

void free_target(IscsiTarget *target) {
    data_buffer_release(target);
    target->~IscsiTarget();
    secure_wipe(static_cast<void *>(target), sizeof *target);
    locked_pages_free(target, sizeof *target);
}

int open_listener(uint16_t *port) {
    // Linux refuses a second bind to a port in use unless both sockets ask
    // for SO_REUSEADDR/SO_REUSEPORT, which this socket never does: the
    // exclusive use the port needs is the default.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd, kListenBacklog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

bool admitted(IscsiTarget *target, const sockaddr_in &peer, socklen_t peer_length) {
    if (peer_length < sizeof peer || peer.sin_family != AF_INET ||
        peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
        return false;
    TargetPeer who{peer.sin_addr.s_addr, ntohs(peer.sin_port), target->port};
    if (target->config.admit)
        return target->config.admit(target->config.admit_context, &who);
    return target_admit_initiator(target->config.admit_context, &who);
}

// A connection taken from the listen queue with its peer's address.
struct Accepted {
    int fd = -1;
    sockaddr_in peer{};
    socklen_t peer_length = 0;
};

struct Refusal {
    IscsiTarget *target;
    std::atomic<bool> serving{true};
    // The first connection that came in while serving, kept for
    // kHoldMs in case the served one is just ending (an initiator that
    // logs in again right after its logout or a refused login); only the
    // refusing thread touches it until it has ended.
    Accepted held;
};

// While the served connection lasts, every other one is accepted and
// closed at once (the first is held for up to kHoldMs): the target serves
// one connection at a time, and one left waiting in the listen backlog
// would hold its initiator until its own time-out.
void *refuse_while_serving(void *arg) {
    auto *r = static_cast<Refusal *>(arg);
    uint64_t held_since = 0;
    while (r->serving.load() && !r->target->stop.load()) {
        int wait = kRefusePollMs;
        if (r->held.fd >= 0) {
            const uint64_t held = monotonic_ms() - held_since;
            if (held >= kHoldMs) {
                close(r->held.fd);
                r->held.fd = -1;
            } else {
                wait = std::min<int>(wait, static_cast<int>(kHoldMs - held));
            }
        }
        pollfd pfd{r->target->listen_fd, POLLIN, 0};
        if (poll(&pfd, 1, wait) <= 0 || !r->serving.load())
            continue;
        Accepted next;
        next.peer_length = sizeof next.peer;
        next.fd = accept4(r->target->listen_fd, reinterpret_cast<sockaddr *>(&next.peer),
                          &next.peer_length, SOCK_CLOEXEC);
        if (next.fd < 0)
            continue;
        if (r->held.fd < 0) {
            r->held = next;
            held_since = monotonic_ms();
        } else {
            close(next.fd);
        }
    }
    return nullptr;
}

// Serves the connection; returns a connection that came in meanwhile and
// is to be served next (fd -1: none).
Accepted run_admitted(IscsiTarget *target, int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval timeout{kSendTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // The refusing thread takes no signal: they stay with the threads that
    // handle them. Without it (no thread could start), later connections
    // wait in the backlog; the session is served all the same.
    Refusal refusal{target};
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t refuser{};
    const bool refusing = pthread_create(&refuser, nullptr, refuse_while_serving, &refusal) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    serve_connection(target, fd);
    refusal.serving.store(false);
    if (refusing)
        pthread_join(refuser, nullptr);
    return refusal.held;
}

} // namespace

IscsiTarget *target_create(const TargetConfig *config, const BlockDevice *device, uint16_t *port) {
    // Sockets need no library start-up on Linux (no WSAStartup/WSACleanup
    // pair), so creation begins with the checks.
    if (!valid_setup(config, device) || !port) {
        errno = EINVAL;
        return nullptr;
    }
    // The object holds the CHAP secret: it lives in its own locked pages
    // (when the memory-lock limit allows), out of core dumps, wiped on
    // release.
    void *memory = locked_pages_alloc(sizeof(IscsiTarget), nullptr);
    if (!memory) {
        errno = ENOMEM;
        return nullptr;
    }
    auto *target = new (memory) IscsiTarget{};
    target->config = *config;
    target->device = *device;
    target->connection_fd = -1;
    target->listen_fd = open_listener(&target->port);
    if (target->listen_fd < 0) {
        free_target(target);
        errno = EADDRNOTAVAIL;
        return nullptr;
    }
    *port = target->port;
    return target;
}

int target_serve(IscsiTarget *target) {
    while (!target->stop.load()) {
        pollfd pfd{target->listen_fd, POLLIN, 0};
        // target_stop (also from a signal handler) shuts the listening
        // socket down, which ends this wait at once.
        int n = poll_some(&pfd, 1, kStopPollMs);
        if (n < 0)
            return -EIO;
        if (n == 0)
            continue;
        Accepted next;
        next.peer_length = sizeof next.peer;
        next.fd = accept4(target->listen_fd, reinterpret_cast<sockaddr *>(&next.peer),
                          &next.peer_length, SOCK_CLOEXEC);
        // A failed accept: the peer gave up already, or a signal came in.
        while (next.fd >= 0) {
            Accepted current = next;
            next = Accepted{};
            if (!target->stop.load() && admitted(target, current.peer, current.peer_length))
                next = run_admitted(target, current.fd);
            close(current.fd);
        }
    }
    return 0;
}

uint32_t target_stop(IscsiTarget *target) {
    const uint32_t was = target->stop.exchange(1);
    // Wakes a listener waiting in poll at once: a listening socket that is
    // shut down reports itself readable, and its accept fails. (Only a
    // system call: this may run in a signal handler.)
    if (target->listen_fd >= 0)
        shutdown(target->listen_fd, SHUT_RDWR);
    return was;
}

uint32_t target_is_connected(const IscsiTarget *target) {
    return target->session_active.load();
}

void target_destroy(IscsiTarget *target) {
    if (!target)
        return;
    if (target->listen_fd >= 0)
        close(target->listen_fd);
    free_target(target);
}

bool target_admit_initiator(void *context, const TargetPeer *peer) {
    const char *pid_file = context ? static_cast<const char *>(context) : initiator_wire::kPidFile;
    pid_t initiator = 0;
    if (read_root_pid_file(pid_file, &initiator) < 0)
        return false;
    SocketOwner owner{};
    // The initiator's end of the connection: local = the peer's address and
    // port, remote = this target's port on 127.0.0.1.
    int rc = tcp_socket_owner(peer->address, peer->port, htonl(INADDR_LOOPBACK), peer->listen_port,
                              &owner);
    if (rc == 0)
        return owner.pid == initiator && owner.uid == 0;
    // A target running as a user (the mount worker) cannot see which root
    // process holds a root socket. Only root can make a socket the kernel
    // records as root's, so the connection is admitted when its socket is
    // root's and the published initiator is running.
    if (rc == -ESRCH && owner.uid == 0 && geteuid() != 0)
        return kill(initiator, 0) == 0 || errno == EPERM;
    return false;
}

} // namespace tw
