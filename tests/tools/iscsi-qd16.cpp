// Test helper: an independent initiator (libiscsi, asynchronous) that keeps
// 16 commands in flight against one target and checks every answer against
// a model of the disk.
//
//   iscsi-qd16 URL model REGION OPERATIONS SEED
//       Stamps every 512-byte sector of REGION bytes from 1 MiB on, then runs
//       OPERATIONS random reads and writes of 1..64 sectors over that region
//       at queue depth 16, with a READ beyond the end of the disk every so
//       often. Each sector written carries the number of its write and its
//       own sector number. A read must return, for every sector, a write
//       that covers it, no older than the last such write acknowledged
//       before the read was sent and not issued after the read was answered;
//       the READ beyond the end must fail alone with ILLEGAL REQUEST. At the
//       end every sector must hold the last write sent to it (writes to the
//       same sectors land in order). Prints "ok" or "error WHAT" (exit 1).
//   iscsi-qd16 URL burst-sync OFFSET SEED FILE
//       Sends 16 writes of 64 KiB from OFFSET and a SYNCHRONIZE CACHE in the
//       same window, writes the bytes sent to FILE, prints "synced" once the
//       SYNCHRONIZE CACHE is answered (and every write too) and waits to be
//       killed.
//   A last argument "unprotect" lifts the vendor write protection first.
//   Exit status 2 when the login fails.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
#include <poll.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" const char *__lsan_default_suppressions() {
    return "leak:libiscsi.so\n";
}

namespace {

constexpr uint32_t kBlock = 512;
constexpr int kDepth = 16;
constexpr uint32_t kMaxBlocks = 64;
// The region starts 1 MiB in: the boot sector has rules of its own.
constexpr uint64_t kBase = 2048;

// The bytes of sector `sector` as written by write number `write`.
void stamp(uint8_t *sector, uint64_t write, uint64_t number) {
    std::memcpy(sector, &write, 8);
    std::memcpy(sector + 8, &number, 8);
    uint64_t x = write * 0x9E3779B97F4A7C15ull ^ number;
    for (uint32_t i = 16; i < kBlock; ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        sector[i] = uint8_t(x >> 56);
    }
}

// The write number a sector carries, or 0 when its bytes are not a stamp.
uint64_t stamp_of(const uint8_t *sector, uint64_t number) {
    uint64_t write = 0;
    std::memcpy(&write, sector, 8);
    uint8_t expected[kBlock];
    stamp(expected, write, number);
    return std::memcmp(expected, sector, kBlock) == 0 ? write : 0;
}

struct Model {
    uint64_t blocks = 0;                        // sectors in the region
    uint64_t disk_blocks = 0;                   // sectors of the disk
    uint64_t next_write = 1;                    // the number of the next write sent
    std::vector<uint64_t> acked;                // per sector: the last write acknowledged
    std::vector<uint64_t> last;                 // per sector: the last write sent
    std::vector<std::vector<uint64_t>> writers; // per sector: writes that covered it
    std::string failure;
};

struct Op {
    Model *model = nullptr;
    bool write = false;
    bool beyond = false; // a READ past the end: must fail
    uint64_t lba = 0;
    uint32_t count = 0;
    uint64_t number = 0;                // write number
    std::vector<uint64_t> acked_before; // reads: acked per sector when sent
    std::vector<uint8_t> data;
    bool done = false;
};

int in_flight = 0;

void fail(Model *m, const std::string &what) {
    if (m->failure.empty())
        m->failure = what;
}

void check_read(Op *op) {
    Model *m = op->model;
    for (uint32_t i = 0; i < op->count; ++i) {
        uint64_t sector = op->lba + i;
        uint64_t got = stamp_of(op->data.data() + i * kBlock, sector);
        const std::vector<uint64_t> &covering = m->writers[sector];
        bool covers = false;
        for (uint64_t w : covering)
            covers = covers || w == got;
        if (!covers)
            return fail(m, "sector " + std::to_string(sector) + " holds no write of it");
        if (got < op->acked_before[i])
            return fail(m,
                        "sector " + std::to_string(sector) + " older than an acknowledged write");
        if (got >= m->next_write)
            return fail(m, "sector " + std::to_string(sector) + " from a write not yet sent");
    }
}

void done(iscsi_context *, int status, void *data, void *private_data) {
    auto *op = static_cast<Op *>(private_data);
    auto *task = static_cast<scsi_task *>(data);
    Model *m = op->model;
    op->done = true;
    --in_flight;
    if (op->beyond) {
        if (status != SCSI_STATUS_CHECK_CONDITION || task->sense.key != SCSI_SENSE_ILLEGAL_REQUEST)
            fail(m, "a READ beyond the end did not fail with ILLEGAL REQUEST");
    } else if (status != SCSI_STATUS_GOOD) {
        fail(m, std::string("a command failed: ") + (op->write ? "write" : "read"));
    } else if (op->write) {
        for (uint32_t i = 0; i < op->count; ++i) {
            uint64_t &acked = m->acked[op->lba + i];
            if (op->number > acked)
                acked = op->number;
        }
    } else {
        check_read(op);
    }
    if (task)
        scsi_free_scsi_task(task);
}

bool service(iscsi_context *iscsi) {
    pollfd pfd{iscsi_get_fd(iscsi), short(iscsi_which_events(iscsi)), 0};
    if (poll(&pfd, 1, 1000) < 0)
        return false;
    return iscsi_service(iscsi, pfd.revents) == 0;
}

bool send(iscsi_context *iscsi, Op *op) {
    scsi_task *task;
    if (op->write)
        task = iscsi_write16_task(iscsi, 0, kBase + op->lba, op->data.data(), op->count * kBlock,
                                  kBlock, 0, 0, 0, 0, 0, done, op);
    else
        task = iscsi_read16_task(iscsi, 0, op->beyond ? op->lba : kBase + op->lba,
                                 op->count * kBlock, kBlock, 0, 0, 0, 0, 0, done, op);
    if (!task)
        return false;
    if (!op->write && !op->beyond)
        scsi_task_add_data_in_buffer(task, int(op->data.size()), op->data.data());
    ++in_flight;
    return true;
}

Op *make_write(Model *m, uint64_t lba, uint32_t count) {
    auto *op = new Op;
    op->model = m;
    op->write = true;
    op->lba = lba;
    op->count = count;
    op->number = m->next_write++;
    op->data.resize(size_t(count) * kBlock);
    for (uint32_t i = 0; i < count; ++i) {
        stamp(op->data.data() + i * kBlock, op->number, lba + i);
        m->last[lba + i] = op->number;
        m->writers[lba + i].push_back(op->number);
    }
    return op;
}

Op *make_read(Model *m, uint64_t lba, uint32_t count, bool beyond) {
    auto *op = new Op;
    op->model = m;
    op->lba = lba;
    op->count = count;
    op->beyond = beyond;
    op->data.resize(size_t(count) * kBlock);
    if (!beyond)
        op->acked_before.assign(m->acked.begin() + long(lba), m->acked.begin() + long(lba + count));
    return op;
}

bool drain(iscsi_context *iscsi, std::vector<Op *> *ops, int limit) {
    while (in_flight > limit)
        if (!service(iscsi))
            return false;
    for (auto it = ops->begin(); it != ops->end();) {
        if ((*it)->done) {
            delete *it;
            it = ops->erase(it);
        } else {
            ++it;
        }
    }
    return true;
}

int run_model(iscsi_context *iscsi, uint64_t region, uint64_t operations, uint32_t seed) {
    Model m;
    scsi_task *capacity = iscsi_readcapacity16_sync(iscsi, 0);
    auto *rc16 =
        capacity ? static_cast<scsi_readcapacity16 *>(scsi_datain_unmarshall(capacity)) : nullptr;
    if (!rc16) {
        std::printf("error capacity\n");
        return 1;
    }
    m.disk_blocks = rc16->returned_lba + 1;
    scsi_free_scsi_task(capacity);
    m.blocks = std::min<uint64_t>(region / kBlock, m.disk_blocks - kBase);
    m.acked.assign(m.blocks, 0);
    m.last.assign(m.blocks, 0);
    m.writers.assign(m.blocks, {});
    std::vector<Op *> ops;
    // Every sector stamped first, so that each read has a model to meet.
    for (uint64_t lba = 0; lba < m.blocks; lba += kMaxBlocks) {
        ops.push_back(
            make_write(&m, lba, uint32_t(std::min<uint64_t>(kMaxBlocks, m.blocks - lba))));
        if (!send(iscsi, ops.back()) || !drain(iscsi, &ops, kDepth - 1))
            return std::printf("error transport\n"), 1;
    }
    if (!drain(iscsi, &ops, 0))
        return std::printf("error transport\n"), 1;
    std::mt19937_64 random(seed);
    for (uint64_t n = 0; n < operations && m.failure.empty(); ++n) {
        uint32_t count = uint32_t(1 + random() % kMaxBlocks);
        uint64_t lba = random() % (m.blocks - std::min<uint64_t>(count, m.blocks) + 1);
        count = uint32_t(std::min<uint64_t>(count, m.blocks - lba));
        Op *op;
        if (n % 97 == 50)
            op = make_read(&m, m.disk_blocks, 1, true);
        else if (random() % 2)
            op = make_write(&m, lba, count);
        else
            op = make_read(&m, lba, count, false);
        ops.push_back(op);
        if (!send(iscsi, op) || !drain(iscsi, &ops, kDepth - 1))
            return std::printf("error transport\n"), 1;
    }
    if (!drain(iscsi, &ops, 0))
        return std::printf("error transport\n"), 1;
    // At rest every sector holds the last write sent to it.
    for (uint64_t lba = 0; lba < m.blocks && m.failure.empty(); lba += kMaxBlocks) {
        uint32_t count = uint32_t(std::min<uint64_t>(kMaxBlocks, m.blocks - lba));
        scsi_task *task =
            iscsi_read16_sync(iscsi, 0, kBase + lba, count * kBlock, kBlock, 0, 0, 0, 0, 0);
        if (!task || task->status != SCSI_STATUS_GOOD)
            fail(&m, "final read failed");
        for (uint32_t i = 0; task && m.failure.empty() && i < count; ++i)
            if (stamp_of(task->datain.data + i * kBlock, lba + i) != m.last[lba + i])
                fail(&m, "sector " + std::to_string(lba + i) + " does not hold its last write");
        if (task)
            scsi_free_scsi_task(task);
    }
    if (!m.failure.empty()) {
        std::printf("error %s\n", m.failure.c_str());
        return 1;
    }
    std::printf("ok\n");
    return 0;
}

void sync_done(iscsi_context *, int status, void *data, void *private_data) {
    *static_cast<int *>(private_data) = status == SCSI_STATUS_GOOD ? 1 : -1;
    --in_flight;
    scsi_free_scsi_task(static_cast<scsi_task *>(data));
}

int burst_sync(iscsi_context *iscsi, uint64_t offset, uint32_t seed, const char *file) {
    Model m;
    if (offset / kBlock < kBase)
        return std::printf("error offset below 1 MiB\n"), 1;
    const uint64_t first = offset / kBlock - kBase; // the model's sector numbers
    m.blocks = first + kDepth * 128;
    m.acked.assign(m.blocks, 0);
    m.last.assign(m.blocks, 0);
    m.writers.assign(m.blocks, {});
    m.next_write = seed;
    std::vector<Op *> ops;
    for (int i = 0; i < kDepth; ++i) {
        ops.push_back(make_write(&m, first + uint64_t(i) * 128, 128));
        if (!send(iscsi, ops.back()))
            return std::printf("error transport\n"), 1;
    }
    int synced = 0;
    if (!iscsi_synchronizecache10_task(iscsi, 0, 0, 0, 0, 0, sync_done, &synced))
        return std::printf("error transport\n"), 1;
    ++in_flight;
    while (synced == 0)
        if (!service(iscsi))
            return std::printf("error transport\n"), 1;
    if (synced < 0 || !drain(iscsi, &ops, 0) || !m.failure.empty())
        return std::printf("error sync\n"), 1;
    // What was written, for the caller to find in the container.
    FILE *out = std::fopen(file, "we");
    for (int i = 0; out && i < kDepth; ++i)
        for (int k = 0; k < 128; ++k) {
            uint8_t sector[kBlock];
            uint64_t number = first + uint64_t(i) * 128 + uint64_t(k);
            stamp(sector, seed + uint64_t(i), number);
            std::fwrite(sector, 1, kBlock, out);
        }
    if (!out || std::fclose(out) != 0)
        return std::printf("error output\n"), 1;
    std::printf("synced\n");
    std::fflush(stdout);
    for (;;)
        pause();
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: iscsi-qd16 URL model|burst-sync ...\n");
        return 64;
    }
    iscsi_context *iscsi = iscsi_create_context("iqn.2026-12.test.tarnwick:initiator");
    iscsi_url *url = iscsi ? iscsi_parse_full_url(iscsi, argv[1]) : nullptr;
    if (url == nullptr) {
        std::printf("error url\n");
        return 2;
    }
    iscsi_set_session_type(iscsi, ISCSI_SESSION_NORMAL);
    iscsi_set_header_digest(iscsi, ISCSI_HEADER_DIGEST_NONE);
    iscsi_set_targetname(iscsi, url->target);
    if (url->user[0] != '\0')
        iscsi_set_initiator_username_pwd(iscsi, url->user, url->passwd);
    if (iscsi_full_connect_sync(iscsi, url->portal, url->lun) != 0) {
        std::printf("error login %s\n", iscsi_get_error(iscsi));
        return 2;
    }
    std::fflush(stdout);
    std::string mode = argv[2];
    int status = 64;
    // "unprotect" last: lift the vendor write protection first (a read-only
    // mount's overlay then takes the writes).
    if (std::string(argv[argc - 1]) == "unprotect") {
        uint8_t cdb[6] = {0xC0, 1, 0, 0, 0, 0};
        scsi_task *task = scsi_create_task(6, cdb, SCSI_XFER_NONE, 0);
        scsi_task *answered = task ? iscsi_scsi_command_sync(iscsi, 0, task, nullptr) : nullptr;
        bool ok = answered && answered->status == SCSI_STATUS_GOOD;
        if (task)
            scsi_free_scsi_task(task);
        if (!ok) {
            std::printf("error unprotect\n");
            return 1;
        }
        --argc;
    }
    if (mode == "model" && argc == 6)
        status =
            run_model(iscsi, std::strtoull(argv[3], nullptr, 0), std::strtoull(argv[4], nullptr, 0),
                      uint32_t(std::strtoul(argv[5], nullptr, 0)));
    else if (mode == "burst-sync" && argc == 6)
        status = burst_sync(iscsi, std::strtoull(argv[3], nullptr, 0),
                            uint32_t(std::strtoul(argv[4], nullptr, 0)), argv[5]);
    iscsi_logout_sync(iscsi);
    iscsi_destroy_url(url);
    iscsi_destroy_context(iscsi);
    return status;
}
