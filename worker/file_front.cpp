#define FUSE_USE_VERSION 35

#include "worker/file_front.h"

#include "platform/clock.h"
#include "platform/secure_memory.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tw {

namespace {

constexpr fuse_ino_t kFirstFile = 2; // "disk"; partitions follow
constexpr size_t kReplyMax = size_t{1} << 20;
constexpr int kStopTries = 100;
constexpr int kStopPollMs = 20;

struct FileEntry {
    std::string name;
    uint64_t offset = 0;
    uint64_t size = 0;
};

} // namespace

struct FileFront {
    BlockDevice device{};
    std::string folder;
    fuse_session *session = nullptr;
    std::thread thread;
    pthread_t loop{};
    // Set by the loop as it ends, under the lock; the stop signal is sent
    // only under it while not set, so it never reaches a thread that has
    // gone.
    std::mutex ended_lock;
    bool ended = false;
    std::atomic<int> open_files{0};
    std::mutex entries_lock;
    std::vector<FileEntry> entries;
    // Decrypted data on its way to the kernel: locked and wiped; the loop
    // serves one request at a time.
    SecureBuffer reply{kReplyMax};
};

namespace {

FileFront *front_of(fuse_req_t req) {
    return static_cast<FileFront *>(fuse_req_userdata(req));
}

bool entry_of(FileFront *f, fuse_ino_t ino, FileEntry *out) {
    std::lock_guard guard(f->entries_lock);
    if (ino < kFirstFile || ino - kFirstFile >= f->entries.size())
        return false;
    *out = f->entries[ino - kFirstFile];
    return true;
}

struct stat attributes(FileFront *f, fuse_ino_t ino, const FileEntry *entry) {
    struct stat st {};
    st.st_ino = ino;
    st.st_uid = getuid();
    st.st_gid = getgid();
    const bool read_only = f->device.read_only != 0;
    if (entry == nullptr) {
        st.st_mode = S_IFDIR | (read_only ? 0500 : 0700);
        st.st_nlink = 2;
    } else {
        st.st_mode = S_IFREG | (read_only ? 0400 : 0600);
        st.st_nlink = 1;
        st.st_size = static_cast<off_t>(entry->size);
        st.st_blksize = 4096;
        st.st_blocks = static_cast<blkcnt_t>(entry->size / 512);
    }
    return st;
}

void front_lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
    FileFront *f = front_of(req);
    fuse_ino_t found = 0;
    FileEntry entry;
    {
        std::lock_guard guard(f->entries_lock);
        for (size_t i = 0; parent == FUSE_ROOT_ID && i < f->entries.size(); i++)
            if (f->entries[i].name == name) {
                found = kFirstFile + i;
                entry = f->entries[i];
            }
    }
    if (found == 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_entry_param e{};
    e.ino = found;
    e.attr = attributes(f, found, &entry);
    e.attr_timeout = 1;
    e.entry_timeout = 1;
    fuse_reply_entry(req, &e);
}

void front_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *) {
    FileFront *f = front_of(req);
    FileEntry entry;
    const bool file = entry_of(f, ino, &entry);
    if (!file && ino != FUSE_ROOT_ID) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st = attributes(f, ino, file ? &entry : nullptr);
    fuse_reply_attr(req, &st, 1);
}

void front_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    FileFront *f = front_of(req);
    FileEntry entry;
    if (!entry_of(f, ino, &entry)) {
        fuse_reply_err(req, ino == FUSE_ROOT_ID ? EISDIR : ENOENT);
        return;
    }
    if ((fi->flags & O_ACCMODE) != O_RDONLY && f->device.read_only) {
        fuse_reply_err(req, EROFS);
        return;
    }
    // The disk and its partitions show the same bytes through different
    // files: what one cached is dropped when another is opened.
    fi->keep_cache = 0;
    f->open_files++;
    fuse_reply_open(req, fi);
}

void front_release(fuse_req_t req, fuse_ino_t, fuse_file_info *) {
    front_of(req)->open_files--;
    fuse_reply_err(req, 0);
}

void front_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info *) {
    FileFront *f = front_of(req);
    FileEntry entry;
    if (!entry_of(f, ino, &entry) || offset < 0) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    const uint64_t start = static_cast<uint64_t>(offset);
    if (start >= entry.size) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    size = static_cast<size_t>(std::min<uint64_t>({size, entry.size - start, kReplyMax}));
    if (f->device.activity)
        f->device.activity(f->device.context, 1, 0);
    int rc = f->device.read(f->device.context, f->reply.data(), entry.offset + start, size);
    if (f->device.activity)
        f->device.activity(f->device.context, 0, rc == 0);
    if (rc != 0)
        fuse_reply_err(req, -rc);
    else
        fuse_reply_buf(req, reinterpret_cast<const char *>(f->reply.data()), size);
    secure_wipe(f->reply.data(), size);
}

void front_write(fuse_req_t req, fuse_ino_t ino, const char *buffer, size_t size, off_t offset,
                 fuse_file_info *) {
    FileFront *f = front_of(req);
    FileEntry entry;
    if (!entry_of(f, ino, &entry) || offset < 0) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    if (f->device.read_only) {
        fuse_reply_err(req, EROFS);
        return;
    }
    const uint64_t start = static_cast<uint64_t>(offset);
    if (start > entry.size || size > entry.size - start) {
        fuse_reply_err(req, ENOSPC);
        return;
    }
    if (f->device.activity)
        f->device.activity(f->device.context, 1, 0);
    int rc = f->device.write(f->device.context, buffer, entry.offset + start, size);
    if (f->device.activity)
        f->device.activity(f->device.context, 0, rc == 0);
    if (rc != 0)
        fuse_reply_err(req, -rc);
    else
        fuse_reply_write(req, size);
}

void front_fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info *) {
    FileFront *f = front_of(req);
    fuse_reply_err(req, -f->device.flush(f->device.context));
}

void front_flush(fuse_req_t req, fuse_ino_t, fuse_file_info *fi) {
    // Every close flushes; a read-only open has nothing to flush.
    if ((fi->flags & O_ACCMODE) == O_RDONLY) {
        fuse_reply_err(req, 0);
        return;
    }
    front_fsync(req, 0, 0, fi);
}

void front_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info *) {
    FileFront *f = front_of(req);
    if (ino != FUSE_ROOT_ID) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    std::vector<std::pair<std::string, fuse_ino_t>> names = {{".", FUSE_ROOT_ID},
                                                             {"..", FUSE_ROOT_ID}};
    {
        std::lock_guard guard(f->entries_lock);
        for (size_t i = 0; i < f->entries.size(); i++)
            names.emplace_back(f->entries[i].name, kFirstFile + i);
    }
    char buffer[4096];
    const size_t limit = std::min(size, sizeof buffer);
    size_t used = 0;
    for (off_t i = offset; i >= 0 && static_cast<size_t>(i) < names.size(); ++i) {
        struct stat st {};
        st.st_ino = names[i].second;
        st.st_mode = names[i].second == FUSE_ROOT_ID ? S_IFDIR : S_IFREG;
        size_t need =
            fuse_add_direntry(req, buffer + used, limit - used, names[i].first.c_str(), &st, i + 1);
        if (used + need > limit)
            break;
        used += need;
    }
    fuse_reply_buf(req, buffer, used);
}

const fuse_lowlevel_ops kOperations = [] {
    fuse_lowlevel_ops ops{};
    ops.lookup = front_lookup;
    ops.getattr = front_getattr;
    ops.open = front_open;
    ops.release = front_release;
    ops.read = front_read;
    ops.write = front_write;
    ops.flush = front_flush;
    ops.fsync = front_fsync;
    ops.readdir = front_readdir;
    return ops;
}();

void wake_up(int) {}

} // namespace

int file_front_create(const std::string &folder, const BlockDevice &device, FileFront **out) {
    *out = nullptr;
    if (device.read == nullptr || device.write == nullptr || device.flush == nullptr ||
        device.size == 0)
        return -EINVAL;
    // The stop signal interrupts the loop's read of the FUSE device.
    struct sigaction action {};
    action.sa_handler = wake_up; // no SA_RESTART
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGUSR1, &action, nullptr) != 0)
        return -errno;
    auto *f = new FileFront;
    if (!f->reply.valid()) {
        delete f;
        return -ENOMEM;
    }
    f->device = device;
    f->folder = folder;
    f->entries.push_back({kFileFrontDisk, 0, device.size});
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        int err = -errno;
        delete f;
        return err;
    }
    // The user's own mount: no allow_other, so nobody else reaches the
    // decrypted disk; read-only in the kernel when the disk is.
    std::string options = "fsname=tarnwick,subtype=disk,default_permissions";
    if (device.read_only)
        options += ",ro";
    const char *argv[] = {"tarnwick-worker", "-o", options.c_str()};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
    f->session = fuse_session_new(&args, &kOperations, sizeof kOperations, f);
    fuse_opt_free_args(&args);
    if (f->session == nullptr || fuse_session_mount(f->session, folder.c_str()) != 0) {
        file_front_destroy(f);
        return -EIO;
    }
    f->thread = std::thread([f] {
        fuse_session_loop(f->session);
        std::lock_guard guard(f->ended_lock);
        f->ended = true;
    });
    f->loop = f->thread.native_handle();
    *out = f;
    return 0;
}

int file_front_add_partition(FileFront *f, uint32_t number, uint64_t offset, uint64_t size) {
    if (number == 0 || size == 0 || offset > f->device.size || size > f->device.size - offset)
        return -EINVAL;
    std::lock_guard guard(f->entries_lock);
    f->entries.push_back({"partition-" + std::to_string(number), offset, size});
    return 0;
}

bool file_front_in_use(FileFront *f) {
    return f->open_files.load() > 0;
}

int file_front_wait(FileFront *f) {
    if (f->thread.joinable())
        f->thread.join();
    return 0;
}

void file_front_stop(FileFront *f) {
    if (f == nullptr || f->session == nullptr)
        return;
    fuse_session_exit(f->session);
    // A signal that came before the loop blocked in its read is not seen:
    // it is sent again until the loop has ended.
    for (int i = 0; i < kStopTries; i++) {
        {
            std::lock_guard guard(f->ended_lock);
            if (f->ended || f->loop == pthread_t{})
                return;
            pthread_kill(f->loop, SIGUSR1);
        }
        sleep_ms(kStopPollMs);
    }
}

void file_front_destroy(FileFront *f) {
    if (f == nullptr)
        return;
    file_front_stop(f);
    if (f->thread.joinable())
        f->thread.join();
    if (f->session != nullptr) {
        fuse_session_unmount(f->session);
        fuse_session_destroy(f->session);
    }
    rmdir(f->folder.c_str());
    delete f;
}

} // namespace tw
