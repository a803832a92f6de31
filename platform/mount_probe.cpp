#include "platform/mount_probe.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/statfs.h>

namespace tw {

namespace {

struct Probe {
    std::mutex lock;
    std::condition_variable done_signal;
    std::string path;
    bool done = false;
    int error = 0;
};

// Set while a probe thread is still waiting for a driver past its caller's
// time: at most one thread is ever left behind.
std::atomic<bool> g_probe_waiting{false};

void *run_probe(void *arg) {
    // The thread owns a reference: the caller may have stopped waiting.
    std::shared_ptr<Probe> probe(std::move(*static_cast<std::shared_ptr<Probe> *>(arg)));
    delete static_cast<std::shared_ptr<Probe> *>(arg);
    struct statfs st {};
    int error = statfs(probe->path.c_str(), &st) == 0 ? 0 : errno;
    {
        std::lock_guard<std::mutex> guard(probe->lock);
        probe->done = true;
        probe->error = error;
        // Before the caller can see the answer: its next probe may start.
        g_probe_waiting.store(false);
    }
    probe->done_signal.notify_all();
    return nullptr;
}

} // namespace

MountAnswer mount_probe(const std::string &path, int timeout_ms) {
    bool expected = false;
    if (!g_probe_waiting.compare_exchange_strong(expected, true))
        return MountAnswer::unknown;
    auto probe = std::make_shared<Probe>();
    probe->path = path;
    auto *handed = new std::shared_ptr<Probe>(probe);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, run_probe, handed) != 0) {
        // No thread: nothing is known, and nothing waits.
        delete handed;
        g_probe_waiting.store(false);
        return MountAnswer::unknown;
    }
    pthread_detach(thread);
    std::unique_lock<std::mutex> guard(probe->lock);
    if (!probe->done_signal.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                                     [&] { return probe->done; }))
        return MountAnswer::unknown;
    return probe->error == ENOTCONN ? MountAnswer::disconnected : MountAnswer::answers;
}

} // namespace tw
