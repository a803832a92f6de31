#include "initiator/session.h"

#include "initiator/texts.h"
#include "iscsi/naming.h"
#include "platform/clock.h"
#include "platform/descriptor.h"
#include "platform/io.h"
#include "platform/loop_device.h"
#include "platform/lun_leftovers.h"

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tw {

namespace {

// The initiator's own name, under the product's naming authority.
const std::string kInitiatorName = std::string(kTarnwickIqnAuthority) + ":initiator";
constexpr const char *kDiskName = kLunDiskName;
constexpr fuse_ino_t kDiskInode = 2;
constexpr uint32_t kTransferMax = 1024 * 1024; // bytes per READ(16)/WRITE(16)
// Commands in flight on the connection at once (the target's window).
constexpr int kWindow = 16;
// FUSE requests the I/O thread takes in one go before it looks at the
// connection's answers again.
constexpr int kFuseBatch = 32;
constexpr int kCommandTimeoutSeconds = 10;
constexpr int kLogoutTimeoutSeconds = 2;
// The TCP connection and the login each have a deadline of their own: a
// target that never accepts or never answers costs its caller this much.
constexpr int kConnectDeadlineMs = 5000;
constexpr int kLoginDeadlineMs = 10000;
// How often libiscsi's own time-outs are looked at while waiting.
constexpr int kServiceTickMs = 500;
constexpr uint8_t kSenseDataProtect = 0x07;
constexpr uint8_t kSenseIllegalRequest = 0x05;

} // namespace

// One command of the data path: queued by the I/O thread for a FUSE request,
// or by a thread that waits for it.
struct Command {
    enum Kind : uint8_t { kRead, kWrite, kSync, kVendor };
    Kind kind = kRead;
    uint64_t lba = 0;
    uint32_t length = 0; // bytes
    uint8_t *data = nullptr;
    uint8_t cdb[6] = {};
    uint64_t sequence = 0; // order of submission
    int result = 0;
    bool done = false;
    std::condition_variable completed; // its waiter alone is woken
    // A read or write the I/O thread answers itself (nobody waits for it):
    // the request, and where its reply lies in `data`, a buffer of
    // `capacity` bytes the command owns.
    fuse_req_t reply_to = nullptr;
    size_t reply_offset = 0;
    size_t reply_size = 0;
    size_t capacity = 0;
};

// A FUSE request that waits for its commands, served on the session's
// waiting thread (the I/O thread never waits for itself): reads and writes
// that do not fit one command (a write's bytes copied, since the request's
// buffer is the next request's), flushes and fsyncs.
struct WaitingRequest {
    enum Kind : uint8_t { kRead, kWrite, kSync };
    Kind kind = kRead;
    fuse_req_t req = nullptr;
    uint64_t offset = 0;
    size_t size = 0;
    uint8_t *data = nullptr; // a write's bytes (wiped and freed once served)
    size_t capacity = 0;
};

// A reply buffer kept for the next read the I/O thread answers.
struct SpareBuffer {
    uint8_t *data;
    size_t capacity;
};

// A command in flight: libiscsi's callback finds it through its slot, which
// lives as long as the session (a command itself lives on its waiter's
// stack and is gone once it failed).
struct CommandSlot {
    InitiatorSession *session = nullptr;
    Command *command = nullptr;
    scsi_iovec iov{};
};

struct InitiatorSession {
    std::string id;
    iscsi_context *iscsi = nullptr;
    // The step of the connect or login being waited for; kept here rather
    // than on the stack because libiscsi may still call back as the context
    // is destroyed.
    struct Step {
        bool done = false;
        int status = 0;
        std::string error; // libiscsi's text at the time it called back
    } step;
    uint32_t block_size = 512;
    uint64_t size = 0;
    bool read_only = false;

    // The data path (see io_loop).
    std::mutex lock; // the queue, the slots and every command's result
    std::deque<Command *> queue;
    std::vector<Command *> held;    // flushes waiting for earlier writes
    std::set<uint64_t> open_writes; // sequences of writes queued or running
    uint64_t next_sequence = 0;
    CommandSlot slots[kWindow];
    int in_flight = 0;
    std::vector<Command *> answered; // completed reads the I/O thread replies to
    std::vector<SpareBuffer> spares; // at most kWindow, all wiped
    bool broken = false;             // the connection failed; every command fails now
    bool stopping = false;
    int wake_fd = -1;
    bool polling = false; // the I/O thread waits in poll: a submit must wake it
    std::thread io_thread;

    std::string mount_point;
    fuse_session *fuse = nullptr;
    bool mounted = false;
    // The FUSE connection's descriptor while the I/O thread serves it (under
    // lock), and the request it is serving (the I/O thread's alone).
    int fuse_fd = -1;
    fuse_buf request{};
    // The waiting thread and its requests (under lock).
    std::thread waiting_thread;
    std::condition_variable waiting_work;
    std::deque<WaitingRequest> waiting;
    bool waiting_stopping = false;

    std::string device;
    int disk = -1;
    bool file_writable = false; // the loop device's file was opened for writing
};

namespace {

// 0, -EROFS for a write-protected disk, -EPERM for a refused command, or -EIO.
// Frees the task.
int task_result(scsi_task *task) {
    if (!task)
        return -EIO;
    int rc = 0;
    if (task->status != SCSI_STATUS_GOOD) {
        if (task->status == SCSI_STATUS_CHECK_CONDITION && task->sense.key == kSenseDataProtect)
            rc = -EROFS;
        else if (task->status == SCSI_STATUS_CHECK_CONDITION &&
                 task->sense.key == kSenseIllegalRequest)
            rc = -EPERM;
        else
            rc = -EIO;
    } else if (task->residual_status == SCSI_RESIDUAL_UNDERFLOW && task->residual > 0) {
        rc = -EIO; // fewer bytes than asked for: the rest of the buffer is not the disk's
    }
    scsi_free_scsi_task(task);
    return rc;
}

// ---- The I/O thread: the one user of the iSCSI context after the login,
// and the one reader of the FUSE connection. It turns each FUSE read and
// write into a command, keeps up to kWindow of them in flight and replies to
// each request as its answer comes: no thread is woken between a request and
// its command. Requests that must wait (flushes, unaligned writes) go to the
// waiting thread, which queues commands and waits for its own.

void io_wake(InitiatorSession *s) {
    uint64_t one = 1;
    ssize_t n = write(s->wake_fd, &one, sizeof one);
    (void)n; // a full counter already wakes the thread
}

// Completes a command with its result. The caller holds s->lock.
void complete_locked(InitiatorSession *s, Command *c, int result) {
    if (c->kind == Command::kWrite)
        s->open_writes.erase(c->sequence);
    c->result = result;
    c->done = true;
    if (c->reply_to) {
        s->answered.push_back(c); // replied to once the lock is let go
        return;
    }
    // Under the lock: the waiter cannot return (and free the command)
    // before this call is over.
    c->completed.notify_one();
}

void command_done(iscsi_context *, int, void *data, void *private_data) {
    auto *slot = static_cast<CommandSlot *>(private_data);
    int rc = task_result(static_cast<scsi_task *>(data));
    InitiatorSession *s = slot->session;
    std::lock_guard guard(s->lock);
    // A slot whose command already failed with the connection has nothing
    // left to complete (the context calls back as it is destroyed).
    if (Command *c = slot->command) {
        slot->command = nullptr;
        --s->in_flight;
        complete_locked(s, c, rc);
    }
}

// Hands a command to libiscsi. 0, or -EIO when it could not be queued.
int start_command(InitiatorSession *s, CommandSlot *slot) {
    Command *c = slot->command;
    scsi_task *task = nullptr;
    switch (c->kind) {
    case Command::kRead:
        // Data-In lands straight in the caller's buffer.
        slot->iov = {c->data, c->length};
        task = iscsi_read16_iov_task(s->iscsi, 0, c->lba, c->length, s->block_size, 0, 0, 0, 0, 0,
                                     command_done, slot, &slot->iov, 1);
        break;
    case Command::kWrite:
        task = iscsi_write16_task(s->iscsi, 0, c->lba, c->data, c->length, s->block_size, 0, 0, 0,
                                  0, 0, command_done, slot);
        break;
    case Command::kSync:
        task = iscsi_synchronizecache16_task(s->iscsi, 0, 0, 0, 0, 0, command_done, slot);
        break;
    case Command::kVendor:
        task = scsi_create_task(sizeof c->cdb, c->cdb, SCSI_XFER_NONE, 0);
        if (task && iscsi_scsi_command_async(s->iscsi, 0, task, command_done, nullptr, slot) != 0) {
            scsi_free_scsi_task(task); // not sent: still ours
            task = nullptr;
        }
        break;
    }
    return task ? 0 : -EIO;
}

// A flush waits until every write queued before it has completed.
bool may_start(const InitiatorSession *s, const Command *c) {
    return c->kind != Command::kSync || s->open_writes.empty() ||
           *s->open_writes.begin() > c->sequence;
}

// Moves what may start now from the queue (and the held flushes) into free
// slots; returns the slots to start. The caller holds s->lock.
std::vector<CommandSlot *> take_startable(InitiatorSession *s) {
    std::vector<CommandSlot *> start;
    for (auto it = s->held.begin(); it != s->held.end() && s->in_flight < kWindow;) {
        if (!may_start(s, *it)) {
            ++it;
            continue;
        }
        s->queue.push_front(*it);
        it = s->held.erase(it);
    }
    while (!s->queue.empty() && s->in_flight < kWindow) {
        Command *c = s->queue.front();
        s->queue.pop_front();
        if (!may_start(s, c)) {
            s->held.push_back(c);
            continue;
        }
        for (CommandSlot &slot : s->slots)
            if (!slot.command) {
                slot.command = c;
                ++s->in_flight;
                start.push_back(&slot);
                break;
            }
    }
    return start;
}

// Fails every queued, held and running command: the connection is gone and
// nothing will answer them. The caller holds s->lock.
void fail_everything_locked(InitiatorSession *s) {
    s->broken = true;
    for (CommandSlot &slot : s->slots)
        if (Command *c = slot.command) {
            slot.command = nullptr;
            complete_locked(s, c, -EIO);
        }
    s->in_flight = 0;
    for (Command *c : s->queue)
        complete_locked(s, c, -EIO);
    for (Command *c : s->held)
        complete_locked(s, c, -EIO);
    s->queue.clear();
    s->held.clear();
}

// Gives a wiped reply buffer back: kept for the next read, or freed.
void return_buffer(InitiatorSession *s, uint8_t *data, size_t capacity) {
    {
        std::lock_guard guard(s->lock);
        if (s->spares.size() < static_cast<size_t>(kWindow)) {
            s->spares.push_back({data, capacity});
            return;
        }
    }
    free(data);
}

// Replies to the reads and writes that completed. Their buffers are wiped
// and given back.
void reply_answered(InitiatorSession *s) {
    std::vector<Command *> answered;
    {
        std::lock_guard guard(s->lock);
        if (s->answered.empty())
            return;
        answered.swap(s->answered);
    }
    for (Command *c : answered) {
        if (c->result != 0)
            fuse_reply_err(c->reply_to, -c->result);
        else if (c->kind == Command::kWrite)
            fuse_reply_write(c->reply_to, c->reply_size);
        else
            fuse_reply_buf(c->reply_to, reinterpret_cast<const char *>(c->data + c->reply_offset),
                           c->reply_size);
        secure_wipe(c->data, c->length);
        return_buffer(s, c->data, c->capacity);
        delete c;
    }
}

// Serves the FUSE requests waiting on the connection, up to kFuseBatch.
// Each is read into the session's request buffer, handled (its command
// queued, or its reply sent at once) and wiped: a write's bytes were copied.
void serve_fuse(InitiatorSession *s) {
    for (int n = 0; n < kFuseBatch; ++n) {
        int got = fuse_session_receive_buf(s->fuse, &s->request);
        if (got == -EINTR)
            continue;
        if (got == -EAGAIN)
            return;
        if (got <= 0) {
            // Unmounted or aborted: nothing more will come.
            std::lock_guard guard(s->lock);
            s->fuse_fd = -1;
            return;
        }
        fuse_session_process_buf(s->fuse, &s->request);
        secure_wipe(s->request.mem, static_cast<size_t>(got));
    }
}

void io_loop(InitiatorSession *s) {
    for (;;) {
        std::vector<CommandSlot *> start;
        bool stop = false;
        {
            std::lock_guard guard(s->lock);
            if (s->stopping || s->broken) {
                fail_everything_locked(s);
                stop = s->stopping;
            } else {
                start = take_startable(s);
            }
        }
        for (CommandSlot *slot : start)
            if (start_command(s, slot) != 0)
                command_done(s->iscsi, SCSI_STATUS_ERROR, nullptr, slot);
        // New commands go out at once rather than after a round through
        // poll: the socket almost always has room (libiscsi keeps what it
        // could not write for the next POLLOUT).
        if (!start.empty() && !s->broken && iscsi_service(s->iscsi, POLLOUT) < 0) {
            std::lock_guard guard(s->lock);
            fail_everything_locked(s);
        }
        reply_answered(s);
        if (stop)
            return;
        pollfd pfd[3] = {{s->broken ? -1 : iscsi_get_fd(s->iscsi),
                          static_cast<short>(s->broken ? 0 : iscsi_which_events(s->iscsi)), 0},
                         {s->wake_fd, POLLIN, 0},
                         {-1, POLLIN, 0}};
        {
            // Submits seen from here on write the wake-up; those before
            // left work that the next poll must not sleep over.
            std::lock_guard guard(s->lock);
            if ((!s->queue.empty() && s->in_flight < kWindow) || !s->answered.empty() ||
                s->stopping)
                continue;
            s->polling = true;
            pfd[2].fd = s->fuse_fd;
        }
        int ready = poll_some(pfd, 3, kServiceTickMs);
        {
            std::lock_guard guard(s->lock);
            s->polling = false;
        }
        if (ready < 0)
            continue;
        if (pfd[1].revents & POLLIN) {
            uint64_t count = 0;
            ssize_t n = read(s->wake_fd, &count, sizeof count);
            (void)n;
        }
        // A zero revents still lets libiscsi look at its time-outs.
        if (!s->broken && iscsi_service(s->iscsi, pfd[0].revents) < 0) {
            std::lock_guard guard(s->lock);
            fail_everything_locked(s);
        }
        if (pfd[2].revents)
            serve_fuse(s);
    }
}

// Queues a command for the I/O thread. 0, or -EIO when the connection is
// gone (the command is then done, with that result, and was not queued).
int submit(InitiatorSession *s, Command *c) {
    {
        std::lock_guard guard(s->lock);
        if (s->broken || s->stopping) {
            c->result = -EIO;
            c->done = true;
            return -EIO;
        }
        c->sequence = ++s->next_sequence;
        if (c->kind == Command::kWrite)
            s->open_writes.insert(c->sequence);
        s->queue.push_back(c);
        // A busy I/O thread looks at the queue before it polls again.
        if (!s->polling)
            return 0;
    }
    io_wake(s);
    return 0;
}

int wait_for(InitiatorSession *s, Command *c) {
    std::unique_lock guard(s->lock);
    c->completed.wait(guard, [c] { return c->done; });
    return c->result;
}

// Whole blocks [offset, offset + length) in commands of at most
// kTransferMax bytes, all in flight at once. 0 or the first failure.
int transfer_blocks(InitiatorSession *s, Command::Kind kind, uint8_t *data, uint64_t offset,
                    size_t length) {
    std::vector<Command> commands((length + kTransferMax - 1) / kTransferMax);
    for (size_t i = 0; i < commands.size(); ++i) {
        size_t start = i * kTransferMax;
        Command &c = commands[i];
        c.kind = kind;
        c.lba = (offset + start) / s->block_size;
        c.length = static_cast<uint32_t>(std::min<size_t>(kTransferMax, length - start));
        c.data = data + start;
        submit(s, &c);
    }
    int rc = 0;
    for (Command &c : commands) {
        int result = wait_for(s, &c);
        if (rc == 0)
            rc = result;
    }
    return rc;
}

int run_command(InitiatorSession *s, Command *c) {
    submit(s, c);
    return wait_for(s, c);
}

int synchronize(InitiatorSession *s) {
    Command c;
    c.kind = Command::kSync;
    return run_command(s, &c);
}

// A buffer of the waiting thread for the blocks around unaligned requests
// and the data of reads; what it held is wiped after every request and when the
// thread ends.
struct ThreadBuffer {
    uint8_t *data = nullptr;
    size_t capacity = 0;
    ~ThreadBuffer() {
        if (data) {
            secure_wipe(data, capacity);
            free(data);
        }
    }
    uint8_t *reserve(size_t size) {
        if (size <= capacity)
            return data;
        if (data) {
            secure_wipe(data, capacity);
            free(data);
        }
        data = static_cast<uint8_t *>(aligned_alloc(4096, (size + 4095) / 4096 * 4096));
        capacity = data ? (size + 4095) / 4096 * 4096 : 0;
        return data;
    }
};

thread_local ThreadBuffer thread_buffer;

// ---- The FUSE file system: a root folder with the one file "disk"

InitiatorSession *owner(fuse_req_t req) {
    return static_cast<InitiatorSession *>(fuse_req_userdata(req));
}

struct stat attributes(InitiatorSession *s, fuse_ino_t ino) {
    struct stat st {};
    st.st_ino = ino;
    st.st_uid = 0;
    st.st_gid = 0;
    if (ino == FUSE_ROOT_ID) {
        st.st_mode = S_IFDIR | 0700;
        st.st_nlink = 2;
    } else {
        st.st_mode = S_IFREG | (s->read_only ? 0400 : 0600);
        st.st_nlink = 1;
        st.st_size = static_cast<off_t>(s->size);
        st.st_blksize = s->block_size;
        st.st_blocks = static_cast<blkcnt_t>(s->size / 512);
    }
    return st;
}

void lun_lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
    if (parent != FUSE_ROOT_ID || strcmp(name, kDiskName) != 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_entry_param entry{};
    entry.ino = kDiskInode;
    entry.attr = attributes(owner(req), kDiskInode);
    entry.attr_timeout = 1;
    entry.entry_timeout = 1;
    fuse_reply_entry(req, &entry);
}

void lun_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *) {
    if (ino != FUSE_ROOT_ID && ino != kDiskInode) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st = attributes(owner(req), ino);
    fuse_reply_attr(req, &st, 1);
}

void lun_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    if (ino != kDiskInode) {
        fuse_reply_err(req, ino == FUSE_ROOT_ID ? EISDIR : ENOENT);
        return;
    }
    if ((fi->flags & O_ACCMODE) != O_RDONLY && owner(req)->read_only) {
        fuse_reply_err(req, EROFS);
        return;
    }
    // Nothing of the disk is cached here: the loop device above has its own
    // view, and a cached copy could go stale under a write-protect switch.
    fi->direct_io = 1;
    fuse_reply_open(req, fi);
}

// The covering blocks of [offset, offset + length): where they start and how
// many bytes they span.
struct Span {
    uint64_t start;
    size_t length;
};

Span covering(const InitiatorSession *s, uint64_t offset, size_t length) {
    uint64_t first = offset / s->block_size * s->block_size;
    uint64_t end = (offset + length + s->block_size - 1) / s->block_size * s->block_size;
    return {first, static_cast<size_t>(end - first)};
}

// A buffer of at least `size` bytes for a read the I/O thread answers: a
// spare one when one is large enough. Null when memory is short.
uint8_t *take_buffer(InitiatorSession *s, size_t size, size_t *capacity) {
    {
        std::lock_guard guard(s->lock);
        for (auto it = s->spares.begin(); it != s->spares.end(); ++it)
            if (it->capacity >= size) {
                SpareBuffer spare = *it;
                s->spares.erase(it);
                *capacity = spare.capacity;
                return spare.data;
            }
    }
    *capacity = (size + 4095) / 4096 * 4096;
    return static_cast<uint8_t *>(aligned_alloc(4096, *capacity));
}

// Queues a read or an aligned write of one command, replied to when its
// answer comes. 0, or a negative errno (nothing was replied yet).
int through_io_thread(InitiatorSession *s, Command::Kind kind, fuse_req_t req, Span span,
                      uint64_t start, size_t size, const char *bytes) {
    auto *c = new (std::nothrow) Command;
    if (!c)
        return -ENOMEM;
    c->data = take_buffer(s, span.length, &c->capacity);
    if (!c->data) {
        delete c;
        return -ENOMEM;
    }
    if (kind == Command::kWrite)
        memcpy(c->data, bytes, size);
    c->kind = kind;
    c->lba = span.start / s->block_size;
    c->length = static_cast<uint32_t>(span.length);
    c->reply_to = req;
    c->reply_offset = start - span.start;
    c->reply_size = size;
    if (submit(s, c) == 0)
        return 0; // the command belongs to the I/O thread now
    secure_wipe(c->data, c->length);
    return_buffer(s, c->data, c->capacity);
    delete c;
    return -EIO;
}

// Hands a request to the waiting thread; a write's bytes are copied first.
void to_waiting_thread(InitiatorSession *s, WaitingRequest w, const char *bytes) {
    if (bytes) {
        w.data = take_buffer(s, w.size, &w.capacity);
        if (!w.data) {
            fuse_reply_err(w.req, ENOMEM);
            return;
        }
        memcpy(w.data, bytes, w.size);
    }
    {
        std::lock_guard guard(s->lock);
        s->waiting.push_back(w);
    }
    s->waiting_work.notify_one();
}

void lun_read(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info *) {
    InitiatorSession *s = owner(req);
    uint64_t start = static_cast<uint64_t>(offset);
    if (start >= s->size) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    size = static_cast<size_t>(std::min<uint64_t>(size, s->size - start));
    // Requests of the loop device come in whole blocks and are read into the
    // reply as they are; anything else reads its covering blocks.
    Span span = covering(s, start, size);
    if (span.length > kTransferMax) {
        to_waiting_thread(s, {WaitingRequest::kRead, req, start, size}, nullptr);
        return;
    }
    if (int rc = through_io_thread(s, Command::kRead, req, span, start, size, nullptr))
        fuse_reply_err(req, -rc);
}

void lun_write(fuse_req_t req, fuse_ino_t, const char *buffer, size_t size, off_t offset,
               fuse_file_info *) {
    InitiatorSession *s = owner(req);
    uint64_t start = static_cast<uint64_t>(offset);
    if (start > s->size || size > s->size - start) {
        fuse_reply_err(req, ENOSPC);
        return;
    }
    if (size == 0) {
        fuse_reply_write(req, 0);
        return;
    }
    if (start % s->block_size == 0 && size % s->block_size == 0 && size <= kTransferMax) {
        if (int rc = through_io_thread(s, Command::kWrite, req, {start, size}, start, size, buffer))
            fuse_reply_err(req, -rc);
        return;
    }
    to_waiting_thread(s, {WaitingRequest::kWrite, req, start, size}, buffer);
}

void lun_flush(fuse_req_t req, fuse_ino_t, fuse_file_info *fi) {
    // Nothing is cached here; a flush of a read-only open has nothing to do.
    if ((fi->flags & O_ACCMODE) == O_RDONLY) {
        fuse_reply_err(req, 0);
        return;
    }
    to_waiting_thread(owner(req), {WaitingRequest::kSync, req}, nullptr);
}

void lun_fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info *) {
    to_waiting_thread(owner(req), {WaitingRequest::kSync, req}, nullptr);
}

// A write that starts or ends inside a block: the blocks around it are read,
// changed and written back.
int write_partial(InitiatorSession *s, const uint8_t *data, uint64_t start, size_t size) {
    Span span = covering(s, start, size);
    uint8_t *buffer = thread_buffer.reserve(span.length);
    if (!buffer)
        return -ENOMEM;
    int rc = transfer_blocks(s, Command::kRead, buffer, span.start, span.length);
    if (rc == 0) {
        memcpy(buffer + (start - span.start), data, size);
        rc = transfer_blocks(s, Command::kWrite, buffer, span.start, span.length);
    }
    secure_wipe(buffer, span.length);
    return rc;
}

void serve_waiting(InitiatorSession *s, WaitingRequest &w) {
    switch (w.kind) {
    case WaitingRequest::kRead: {
        Span span = covering(s, w.offset, w.size);
        uint8_t *buffer = thread_buffer.reserve(span.length);
        int rc =
            buffer ? transfer_blocks(s, Command::kRead, buffer, span.start, span.length) : -ENOMEM;
        if (rc != 0)
            fuse_reply_err(w.req, -rc);
        else
            fuse_reply_buf(w.req, reinterpret_cast<const char *>(buffer + (w.offset - span.start)),
                           w.size);
        if (buffer)
            secure_wipe(buffer, span.length);
        break;
    }
    case WaitingRequest::kWrite: {
        int rc = w.offset % s->block_size == 0 && w.size % s->block_size == 0
                     ? transfer_blocks(s, Command::kWrite, w.data, w.offset, w.size)
                     : write_partial(s, w.data, w.offset, w.size);
        if (rc != 0)
            fuse_reply_err(w.req, -rc);
        else
            fuse_reply_write(w.req, w.size);
        break;
    }
    case WaitingRequest::kSync:
        fuse_reply_err(w.req, -synchronize(s));
        break;
    }
    if (w.data) {
        secure_wipe(w.data, w.size);
        return_buffer(s, w.data, w.capacity);
    }
}

// The waiting thread: one request at a time, in the order they came. When
// the session stops, the requests left fail (their commands can no longer
// be queued) and are replied to before it ends.
void waiting_loop(InitiatorSession *s) {
    std::unique_lock guard(s->lock);
    for (;;) {
        s->waiting_work.wait(guard, [s] { return !s->waiting.empty() || s->waiting_stopping; });
        if (s->waiting.empty())
            return;
        WaitingRequest w = s->waiting.front();
        s->waiting.pop_front();
        guard.unlock();
        serve_waiting(s, w);
        guard.lock();
    }
}

void lun_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info *) {
    if (ino != FUSE_ROOT_ID) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    char buffer[512];
    size_t used = 0;
    struct Entry {
        const char *name;
        fuse_ino_t ino;
        mode_t mode;
    };
    const Entry entries[] = {{".", FUSE_ROOT_ID, S_IFDIR},
                             {"..", FUSE_ROOT_ID, S_IFDIR},
                             {kDiskName, kDiskInode, S_IFREG}};
    for (off_t i = offset; i < 3; ++i) {
        struct stat st {};
        st.st_ino = entries[i].ino;
        st.st_mode = entries[i].mode;
        size_t need = fuse_add_direntry(req, buffer + used, std::min(size, sizeof buffer) - used,
                                        entries[i].name, &st, i + 1);
        if (used + need > std::min(size, sizeof buffer))
            break;
        used += need;
    }
    fuse_reply_buf(req, buffer, used);
}

// The loop device's direct I/O reaches the file as background requests, of
// which the kernel passes on only max_background (12 unless told) and holds
// the rest back, waking a held submitter as each one completes: room for
// twice the window keeps everything the loop device sends in flight here.
void lun_init(void *, fuse_conn_info *conn) {
    conn->max_background = 2 * kWindow;
    conn->congestion_threshold = 3 * kWindow / 2;
}

const fuse_lowlevel_ops kLunOperations = [] {
    fuse_lowlevel_ops ops{};
    ops.init = lun_init;
    ops.lookup = lun_lookup;
    ops.getattr = lun_getattr;
    ops.open = lun_open;
    ops.read = lun_read;
    ops.write = lun_write;
    ops.flush = lun_flush;
    ops.fsync = lun_fsync;
    ops.readdir = lun_readdir;
    return ops;
}();

// ---- Setting up and tearing down

void step_done(iscsi_context *iscsi, int status, void *, void *step) {
    auto *st = static_cast<InitiatorSession::Step *>(step);
    st->done = true;
    st->status = status;
    const char *error = status == SCSI_STATUS_GOOD ? nullptr : iscsi_get_error(iscsi);
    st->error = error ? error : "";
}

// Starts one asynchronous step and serves the context's events until its
// callback came or deadline_ms passed. 0, -ETIMEDOUT, or -EIO.
template <typename Start>
int run_step(InitiatorSession *s, int deadline_ms, Start start) {
    s->step = {};
    if (start(&s->step) != 0)
        return -EIO;
    const uint64_t deadline = deadline_after_ms(deadline_ms);
    while (!s->step.done) {
        const int left = ms_until(deadline);
        if (left == 0)
            return -ETIMEDOUT;
        pollfd pfd{iscsi_get_fd(s->iscsi), static_cast<short>(iscsi_which_events(s->iscsi)), 0};
        const int wait = std::min(left, kServiceTickMs);
        const int n = poll_some(&pfd, 1, wait);
        if (n < 0)
            return -EIO;
        // A target that answers and then closes the connection does both in
        // one call: its answer counts.
        if (iscsi_service(s->iscsi, n > 0 ? pfd.revents : 0) < 0 && !s->step.done)
            return -EIO;
    }
    if (s->step.status == SCSI_STATUS_TIMEOUT)
        return -ETIMEDOUT;
    return s->step.status == SCSI_STATUS_GOOD ? 0 : -EIO;
}

// Overwrites libiscsi's copy of the CHAP secret: its setter copies the text
// into a fixed field of the context, padding it with zeros.
void forget_secret(InitiatorSession *s, const SessionLogin &login) {
    if (s->iscsi)
        iscsi_set_initiator_username_pwd(s->iscsi, login.chap_name.c_str(), "");
}

// After the login: the disk's size and block size (READ CAPACITY 16) and
// whether it is write-protected (MODE SENSE 6). 0, or -EIO with *message.
int probe_disk(InitiatorSession *s, const char **message) {
    // Commands after the login end after this time-out when the target
    // stops answering (the login had its own deadline).
    iscsi_set_timeout(s->iscsi, kCommandTimeoutSeconds);
    // The disk answers before it is presented (a unit attention it may
    // report first is taken by this command).
    if (scsi_task *ready = iscsi_testunitready_sync(s->iscsi, 0))
        scsi_free_scsi_task(ready);

    scsi_task *task = iscsi_readcapacity16_sync(s->iscsi, 0);
    scsi_readcapacity16 *capacity = nullptr;
    if (task && task->status == SCSI_STATUS_GOOD)
        capacity = static_cast<scsi_readcapacity16 *>(scsi_datain_unmarshall(task));
    if (!capacity || capacity->block_length < 512 || capacity->block_length > 4096 ||
        (capacity->block_length & (capacity->block_length - 1)) != 0) {
        if (task)
            scsi_free_scsi_task(task);
        *message = kTextInitiatorNoCapacity;
        return -EIO;
    }
    s->block_size = capacity->block_length;
    s->size = (capacity->returned_lba + 1) * capacity->block_length;
    scsi_free_scsi_task(task);

    task = iscsi_modesense6_sync(s->iscsi, 0, 1, SCSI_MODESENSE_PC_CURRENT,
                                 SCSI_MODEPAGE_RETURN_ALL_PAGES, 0, 255);
    scsi_mode_sense *sense = nullptr;
    if (task && task->status == SCSI_STATUS_GOOD)
        sense = static_cast<scsi_mode_sense *>(scsi_datain_unmarshall(task));
    // Without an answer the disk is taken as write-protected: the safe side.
    s->read_only = !sense || (sense->device_specific_parameter & 0x80) != 0;
    if (task)
        scsi_free_scsi_task(task);
    return 0;
}

int iscsi_connect(InitiatorSession *s, const SessionLogin &login, const char **message) {
    s->iscsi = iscsi_create_context(kInitiatorName.c_str());
    if (!s->iscsi) {
        *message = kTextInitiatorLoginFailed;
        return -ENOMEM;
    }
    std::string secret(reinterpret_cast<const char *>(login.chap_secret.data()),
                       login.chap_secret.size());
    int rc = 0;
    if (iscsi_set_targetname(s->iscsi, login.iqn.c_str()) != 0 ||
        iscsi_set_session_type(s->iscsi, ISCSI_SESSION_NORMAL) != 0 ||
        iscsi_set_header_digest(s->iscsi, ISCSI_HEADER_DIGEST_NONE) != 0 ||
        iscsi_set_initiator_username_pwd(s->iscsi, login.chap_name.c_str(), secret.c_str()) != 0)
        rc = -EINVAL;
    secure_wipe(secret.data(), secret.size());
    if (rc != 0) {
        *message = kTextInitiatorLoginFailed;
        return rc;
    }
    // A lost connection means the worker ended: its target takes one
    // connection and lives on the loopback interface. libiscsi would
    // otherwise reconnect forever, and the disk's I/O and the logout would
    // wait on a target that is gone; without reconnecting they fail at once.
    iscsi_set_noautoreconnect(s->iscsi, 1);
    std::string portal = "127.0.0.1:" + std::to_string(login.port);
    // libiscsi's time-out does not cover the TCP connect, so both steps run
    // on its event interface under deadlines of their own.
    rc = run_step(s, kConnectDeadlineMs, [&](void *step) {
        return iscsi_connect_async(s->iscsi, portal.c_str(), step_done, step);
    });
    const bool connected = rc == 0;
    if (connected)
        rc = run_step(s, kLoginDeadlineMs,
                      [&](void *step) { return iscsi_login_async(s->iscsi, step_done, step); });
    // The secret is not needed again (the session never reconnects): the
    // context's copy goes now, logged in or not.
    forget_secret(s, login);
    if (rc == -ETIMEDOUT) {
        *message = connected ? kTextInitiatorLoginLate : kTextInitiatorConnectLate;
        return rc;
    }
    if (rc != 0) {
        const char *error =
            s->step.error.empty() ? iscsi_get_error(s->iscsi) : s->step.error.c_str();
        // A refused CHAP answer and a closed door (admission) both end here
        // as a failed login; the target's status tells them from a lost line.
        bool refused = error && (strstr(error, "uthenticat") || strstr(error, "uthoriz") ||
                                 strstr(error, "CHAP") || strstr(error, "Status"));
        *message = refused ? kTextInitiatorLoginRefused : kTextInitiatorLoginFailed;
        return refused ? -EACCES : -EIO;
    }
    return probe_disk(s, message);
}

int start_io(InitiatorSession *s) {
    s->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->wake_fd < 0)
        return -errno;
    for (CommandSlot &slot : s->slots)
        slot.session = s;
    s->io_thread = std::thread(io_loop, s);
    s->waiting_thread = std::thread(waiting_loop, s);
    return 0;
}

// Ends the I/O thread; whatever is still queued or running fails. The
// context is the caller's again afterwards.
void stop_io(InitiatorSession *s) {
    if (s->io_thread.joinable()) {
        {
            std::lock_guard guard(s->lock);
            s->stopping = true;
        }
        io_wake(s);
        s->io_thread.join();
    }
    // Its requests' commands now fail at once: what is left is replied to.
    if (s->waiting_thread.joinable()) {
        {
            std::lock_guard guard(s->lock);
            s->waiting_stopping = true;
        }
        s->waiting_work.notify_one();
        s->waiting_thread.join();
    }
    if (s->wake_fd >= 0) {
        close(s->wake_fd);
        s->wake_fd = -1;
    }
    for (SpareBuffer &spare : s->spares)
        free(spare.data); // wiped when it was given back
    s->spares.clear();
}

int fuse_present(InitiatorSession *s) {
    s->mount_point = lun_mount_point(s->id);
    if (mkdir(kLunFolder, 0700) != 0 && errno != EEXIST)
        return -errno;
    if (mkdir(s->mount_point.c_str(), 0700) != 0)
        return -errno;
    const char *argv[] = {"tarnwick-initiator", "-o", "fsname=tarnwick,subtype=lun"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
    s->fuse = fuse_session_new(&args, &kLunOperations, sizeof kLunOperations, s);
    fuse_opt_free_args(&args); // the session keeps its own copy of what it parsed
    if (!s->fuse)
        return -EIO;
    if (fuse_session_mount(s->fuse, s->mount_point.c_str()) != 0)
        return -EIO;
    s->mounted = true;
    // The I/O thread reads the connection between its other work, so it
    // must never block there.
    int fd = fuse_session_fd(s->fuse);
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return -errno;
    {
        std::lock_guard guard(s->lock);
        s->fuse_fd = fd;
    }
    io_wake(s);
    return 0;
}

int loop_present(InitiatorSession *s) {
    std::string file = s->mount_point + "/" + kDiskName;
    s->file_writable = !s->read_only;
    FileHandle fd(open(file.c_str(), (s->file_writable ? O_RDWR : O_RDONLY) | O_CLOEXEC));
    if (!fd.valid())
        return -errno;
    LoopAttach attach;
    attach.backing_fd = fd.get();
    attach.block_size = s->block_size;
    attach.read_only = s->read_only;
    return loop_attach(attach, &s->device, &s->disk);
}

// Forgets the loop device when it no longer serves this session's file: a
// device that let go of it on its own may since serve someone else.
void forget_foreign_device(InitiatorSession *s) {
    if (!s->device.empty() && loop_backing_file(s->disk) != s->mount_point + "/" + kDiskName) {
        s->device.clear();
        s->disk = -1;
    }
}

// Removes what exists of the session, last piece first. 0 or -EIO when
// something stayed.
int teardown(InitiatorSession *s) {
    int rc = 0;
    forget_foreign_device(s);
    if (!s->device.empty()) {
        if (loop_detach(s->device, 5000) != 0)
            rc = -EIO;
        s->device.clear();
        s->disk = -1;
    }
    if (s->mounted) {
        // Unmounting ends the FUSE connection. A loop device that still
        // holds the file keeps the mount busy: its connection is then
        // aborted (its I/O fails) rather than left to block this service.
        if (umount2(s->mount_point.c_str(), 0) != 0) {
            rc = -EIO;
            fuse_connection_abort(s->mount_point);
            umount2(s->mount_point.c_str(), MNT_DETACH);
        }
        s->mounted = false;
    }
    // Requests still in flight are replied to (failed) before their FUSE
    // session goes.
    stop_io(s);
    if (s->fuse) {
        fuse_session_unmount(s->fuse);
        fuse_session_destroy(s->fuse);
        s->fuse = nullptr;
    }
    free(s->request.mem); // wiped after every request
    s->request.mem = nullptr;
    if (!s->mount_point.empty()) {
        if (rmdir(s->mount_point.c_str()) != 0 && errno != ENOENT)
            rc = -EIO;
        s->mount_point.clear();
    }
    stop_io(s);
    if (s->iscsi) {
        if (iscsi_is_logged_in(s->iscsi)) {
            iscsi_set_timeout(s->iscsi, kLogoutTimeoutSeconds);
            iscsi_logout_sync(s->iscsi);
        }
        iscsi_destroy_context(s->iscsi);
        s->iscsi = nullptr;
    }
    return rc;
}

} // namespace

int session_login(const std::string &id, const SessionLogin &login, InitiatorSession **out,
                  const char **message) {
    *out = nullptr;
    auto *s = new InitiatorSession;
    s->id = id;
    int rc = iscsi_connect(s, login, message);
    if (rc == 0 && (rc = start_io(s)) != 0)
        *message = kTextInitiatorPresentFailed;
    if (rc == 0 && (rc = fuse_present(s)) != 0)
        *message = kTextInitiatorPresentFailed;
    if (rc == 0 && (rc = loop_present(s)) != 0)
        *message = kTextInitiatorLoopFailed;
    if (rc != 0) {
        teardown(s);
        delete s;
        return rc;
    }
    *out = s;
    return 0;
}

const std::string &session_id(const InitiatorSession *s) {
    return s->id;
}
const std::string &session_device(const InitiatorSession *s) {
    return s->device;
}
int session_disk(const InitiatorSession *s) {
    return s->disk;
}
bool session_read_only(const InitiatorSession *s) {
    return s->read_only;
}

int session_logout(InitiatorSession *s) {
    forget_foreign_device(s);
    if (!s->device.empty()) {
        bool busy = false;
        if (loop_in_use(s->device, &busy) != 0)
            return -EIO;
        if (busy)
            return -EBUSY;
        // A user who opened the device since the check keeps it until they
        // close it; the device then lets go of its file on its own.
        int detached = loop_detach(s->device, 2000);
        if (detached == -EBUSY)
            return -EBUSY;
        if (detached != 0)
            return -EIO;
        s->device.clear();
        s->disk = -1;
    }
    int rc = teardown(s);
    delete s;
    return rc;
}

void session_sweep_leftovers() {
    DIR *dir = opendir(kLunFolder);
    if (!dir)
        return;
    std::vector<std::string> names;
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            names.push_back(entry->d_name);
    closedir(dir);
    for (const std::string &name : names)
        lun_remove_leftovers(lun_mount_point(name));
}

void session_destroy(InitiatorSession *s) {
    teardown(s);
    delete s;
}

int session_set_write_protect(InitiatorSession *s, bool enable) {
    Command c;
    c.kind = Command::kVendor;
    c.cdb[0] = 0xC0;
    c.cdb[1] = static_cast<uint8_t>(enable ? 0 : 1);
    int rc = run_command(s, &c);
    if (rc != 0)
        return rc == -EPERM ? -EPERM : -EIO;
    s->read_only = enable;
    // A file opened read-only keeps the loop device read-only whatever the
    // target says; one opened for writing follows the switch.
    if (s->file_writable && loop_set_read_only(s->device, enable) != 0)
        return -EIO;
    return 0;
}

} // namespace tw
