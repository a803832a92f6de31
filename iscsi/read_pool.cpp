// The read pool: READs are served on a few threads (one per core, at most
// four) while the connection's thread reads the next PDUs. Each thread has
// its own locked data buffer, wiped after every command. Every other command
// first waits until the pool is idle, so a READ never runs beside a write or
// a state change, and never returns bytes older than a write acknowledged
// before it arrived.
#include "iscsi/session.h"
#include "platform/secure_memory.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <new>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace tw {

namespace {

struct ReadTask {
    Pdu command;
    uint64_t offset = 0;
    uint32_t count = 0;
};

} // namespace

struct ReadPool {
    std::mutex lock;
    std::condition_variable work; // a task was queued, or the pool stops
    std::condition_variable idle; // the last task was answered
    std::deque<ReadTask *> queue;
    unsigned busy = 0; // tasks queued or being served
    bool stopping = false;
    bool failed = false;    // an answer could not be sent
    std::mutex device_lock; // for devices whose reads take turns
    std::vector<std::thread> threads;
};

namespace {

void serve_tasks(IscsiTarget *target) {
    ReadPool *pool = target->pool;
    uint8_t *data = nullptr;
    size_t capacity = 0;
    std::mutex *device_lock = target->device.concurrent_reads ? nullptr : &pool->device_lock;
    for (;;) {
        ReadTask *task = nullptr;
        {
            std::unique_lock guard(pool->lock);
            pool->work.wait(guard, [pool] { return pool->stopping || !pool->queue.empty(); });
            if (pool->queue.empty())
                break;
            task = pool->queue.front();
            pool->queue.pop_front();
        }
        int rc = locked_buffer_reserve(&data, &capacity, task->count);
        if (rc == 0) {
            rc = serve_pooled_read(target, task->command, data, task->offset, task->count,
                                   device_lock);
            secure_wipe(data, task->count);
        }
        delete task;
        std::lock_guard guard(pool->lock);
        if (rc < 0 && !pool->failed) {
            // The connection cannot go on: its thread sees the socket end.
            pool->failed = true;
            shutdown(target->connection_fd, SHUT_RDWR);
        }
        if (--pool->busy == 0)
            pool->idle.notify_all();
    }
    locked_buffer_release(&data, &capacity);
}

} // namespace

int read_pool_start(IscsiTarget *target) {
    auto *pool = new (std::nothrow) ReadPool;
    if (!pool)
        return -ENOMEM;
    target->pool = pool;
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    unsigned count = std::min(cores, kTargetReadThreads);
    for (unsigned i = 0; i < count; ++i)
        pool->threads.emplace_back(serve_tasks, target);
    return 0;
}

void read_pool_stop(IscsiTarget *target) {
    ReadPool *pool = target->pool;
    if (!pool)
        return;
    {
        // Queued reads are still answered when the connection allows.
        std::lock_guard guard(pool->lock);
        pool->stopping = true;
    }
    pool->work.notify_all();
    for (std::thread &thread : pool->threads)
        thread.join();
    target->pool = nullptr;
    delete pool;
}

int read_pool_submit(IscsiTarget *target, Pdu *command, uint64_t offset, uint32_t count) {
    ReadPool *pool = target->pool;
    auto *task = new (std::nothrow) ReadTask;
    if (!task)
        return -ENOMEM;
    pdu_move(command, &task->command);
    task->offset = offset;
    task->count = count;
    {
        std::lock_guard guard(pool->lock);
        pool->queue.push_back(task);
        ++pool->busy;
    }
    pool->work.notify_one();
    return 0;
}

std::mutex *read_pool_device_lock(IscsiTarget *target) {
    return target->device.concurrent_reads ? nullptr : &target->pool->device_lock;
}

bool read_pool_idle(IscsiTarget *target) {
    ReadPool *pool = target->pool;
    std::lock_guard guard(pool->lock);
    return pool->busy == 0;
}

int read_pool_drain(IscsiTarget *target) {
    ReadPool *pool = target->pool;
    if (!pool)
        return 0;
    std::unique_lock guard(pool->lock);
    pool->idle.wait(guard, [pool] { return pool->busy == 0; });
    return pool->failed ? -EPIPE : 0;
}

} // namespace tw
