#include "engine/veracrypt.h"

#include "container/cipher/cipher.h"
#include "container/probe/probe.h"
#include "engine/veracrypt_crypto.h"
#include "platform/files.h"
#include "platform/io.h"
#include "platform/secure_memory.h"
#include "runtime/text.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace tw {

namespace {

constexpr size_t kEncryptedOffset = 64;
constexpr size_t kEncryptedSize = kVeraCryptHeaderSize - kEncryptedOffset;
constexpr size_t kKeysOffset = 256;
constexpr uint16_t kHeaderVersion = 5;
constexpr uint16_t kNewestProgramVersion = 0x0129;
constexpr uint16_t kNewestTrueCryptVersion = 0x071a;
constexpr uint32_t kFlagSystemEncryption = 1;
constexpr size_t kProbeTextSize = 128;

uint16_t be16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint64_t be64(const uint8_t *p) {
    return uint64_t(be32(p)) << 32 | be32(p + 4);
}

} // namespace

struct VeraCryptVolume {
    int fd;
    uint64_t data_offset;
    uint64_t data_size;
    VeraCryptChain *chain;
    char probe_text[kProbeTextSize];
    char unlocked_with[kProbeTextSize];
};

int veracrypt_header_decrypt(const uint8_t header[kVeraCryptHeaderSize],
                             const uint8_t header_key[kVeraCryptKeySize],
                             uint8_t decrypted[kVeraCryptHeaderSize]) {
    CipherContext *ctx = cipher_context_create();
    if (ctx == nullptr)
        return -ENOMEM;
    int error = cipher_setup(ctx, kCipherAesXts, header_key, kVeraCryptKeySize);
    std::memcpy(decrypted, header, kVeraCryptHeaderSize);
    if (error == 0)
        error = cipher_xts_unit(ctx, decrypted + kEncryptedOffset, kEncryptedSize, 0, kDecrypt);
    cipher_context_destroy(ctx);
    if (error != 0)
        secure_wipe(decrypted, kVeraCryptHeaderSize);
    return error;
}

bool veracrypt_header_unlocked(const uint8_t h[kVeraCryptHeaderSize], bool truecrypt) {
    return std::memcmp(h + 64, truecrypt ? "TRUE" : "VERA", 4) == 0 &&
           crc32_ieee(h + 64, 188) == be32(h + 252) &&
           crc32_ieee(h + kKeysOffset, 256) == be32(h + 72);
}

int veracrypt_header_check(const uint8_t h[kVeraCryptHeaderSize], uint64_t file_size,
                           uint8_t master_keys[kVeraCryptMasterKeysSize], VeraCryptArea *area) {
    // What a wrong password (or a file that is no VeraCrypt volume) gives:
    // checked first, so that nothing else is read from random bytes.
    const bool truecrypt = std::memcmp(h + 64, "TRUE", 4) == 0;
    if (!veracrypt_header_unlocked(h, truecrypt))
        return -EACCES;
    const uint32_t flags = be32(h + 124);
    if (flags & kFlagSystemEncryption)
        return kVeraCryptSystemEncryption;
    // TrueCrypt 6 wrote version 4, without the sector size (512 then).
    const uint16_t version = be16(h + 68);
    const uint32_t sector_size = be32(h + 128);
    if (truecrypt ? (version != 4 && version != kHeaderVersion) ||
                        be16(h + 70) > kNewestTrueCryptVersion ||
                        (sector_size != kSectorSize && !(version == 4 && sector_size == 0))
                  : version != kHeaderVersion || be16(h + 70) > kNewestProgramVersion ||
                        sector_size != kSectorSize)
        return -EPROTONOSUPPORT;
    if (flags != 0)
        return -EPROTONOSUPPORT;
    if (file_size < kVeraCryptReservedSize) // unreachable through veracrypt_open
        return -EINVAL;
    const uint64_t room = file_size - kVeraCryptReservedSize;
    const uint64_t hidden_size = be64(h + 92), start = be64(h + 108), length = be64(h + 116);
    VeraCryptArea found;
    if (hidden_size == 0) {
        if (be64(h + 100) != room || length != room || start != kVeraCryptDataOffset)
            return -EINVAL;
        found = {kVeraCryptDataOffset, room, false};
    } else {
        // A hidden volume lies inside its outer volume's data area.
        if (length != hidden_size || start % kSectorSize != 0 || length % kSectorSize != 0 ||
            start < kVeraCryptDataOffset || length > room ||
            start - kVeraCryptDataOffset > room - length)
            return -EINVAL;
        found = {start, length, true};
    }
    std::memcpy(master_keys, h + kKeysOffset, kVeraCryptMasterKeysSize);
    if (area != nullptr)
        *area = found;
    return 0;
}

void veracrypt_pool_keyfile(uint8_t *pool, size_t pool_size, const uint8_t *data, size_t length) {
    if (length > kVeraCryptKeyfileReadLimit)
        length = kVeraCryptKeyfileReadLimit;
    // The CRC register runs on without its final inversion.
    uint32_t crc = 0xFFFFFFFFu;
    size_t at = 0;
    for (size_t i = 0; i < length; ++i) {
        crc = ~crc32_ieee(data + i, 1, ~crc);
        for (int shift = 24; shift >= 0; shift -= 8) {
            pool[at] = uint8_t(pool[at] + uint8_t(crc >> shift));
            at = (at + 1) % pool_size;
        }
    }
    secure_wipe(&crc, sizeof crc);
}

uint64_t veracrypt_data_size(const VeraCryptVolume *volume) {
    return volume->data_size;
}

const char *veracrypt_probe_text(const VeraCryptVolume *volume) {
    return volume->probe_text;
}

const char *veracrypt_unlocked_with(const VeraCryptVolume *volume) {
    return volume->unlocked_with;
}

int veracrypt_read(void *opaque, void *buffer, size_t length, uint64_t offset) {
    auto *v = static_cast<VeraCryptVolume *>(opaque);
    if (length == 0 || length % kSectorSize != 0 || offset % kSectorSize != 0 ||
        offset > v->data_size || length > v->data_size - offset)
        return -EINVAL;
    const uint64_t at = offset + v->data_offset;
    auto *bytes = static_cast<uint8_t *>(buffer);
    int error = pread_full(v->fd, buffer, length, at);
    for (size_t done = 0; error == 0 && done < length; done += kSectorSize)
        error =
            veracrypt_chain_decrypt(v->chain, (at + done) / kSectorSize, bytes + done, kSectorSize);
    if (error != 0)
        secure_wipe(buffer, length);
    return error;
}

void veracrypt_close(VeraCryptVolume *volume) {
    if (volume == nullptr)
        return;
    veracrypt_chain_destroy(volume->chain);
    secure_free(volume, sizeof *volume);
}

namespace {

std::atomic<unsigned> g_threads{0};

// The header places in the order of the trial, as offsets from the start
// (positive) or from the end (negative) of the file.
constexpr int64_t kHeaderPlaces[] = {0, 65536, -131072, -65536};
constexpr const char *kHeaderPlaceNames[] = {"normal header", "hidden volume header",
                                             "backup header", "hidden volume backup header"};
constexpr size_t kPlaceCount = sizeof kHeaderPlaces / sizeof kHeaderPlaces[0];

// One header key derivation on one header place is a job. A job's number
// (place-major, derivations in table order) ranks it: the lowest number that
// unlocks wins. Jobs run place by place, so that the normal header is done
// first, but the last place runs its derivations dearest first, so that no
// processor waits long for another at the end of a trial that finds
// nothing.
struct Trial {
    const VeraCryptKey *key = nullptr;
    const uint8_t *headers = nullptr; // kPlaceCount encrypted headers
    const VeraCryptKdf *kdfs = nullptr;
    size_t kdf_count = 0;
    std::vector<size_t> order;          // job numbers in the order they run
    std::atomic<size_t> next{0};        // the next index into `order`
    std::atomic<size_t> best{SIZE_MAX}; // the lowest job that unlocked
    std::mutex lock;
    int error = 0;                // a library failure, when no job unlocked
    uint8_t *decrypted = nullptr; // the best job's header (locked memory)
    size_t cascade = 0;           // the best job's cipher
    uint64_t done = 0;
    unsigned running = 0; // trial threads still at work
    std::condition_variable changed;
    VeraCryptTrialProgress progress = nullptr;
    void *progress_data = nullptr;
};

// A rough cost of a derivation, for ordering only: PBKDF2 iterations times
// the relative cost of the hash here, or Argon2id passes times memory.
double job_cost(const VeraCryptKdf &kdf, uint32_t pim) {
    uint32_t iterations = 0, memory = 0;
    if (!veracrypt_kdf_cost(kdf, pim, &iterations, &memory))
        return 0;
    switch (kdf.prf) {
    case VeraCryptPrf::Argon2id:
        return double(iterations) * memory * 1.4e-3;
    case VeraCryptPrf::Streebog:
        return iterations * 15.0;
    case VeraCryptPrf::Ripemd160:
        return iterations * 5.8;
    case VeraCryptPrf::Whirlpool:
        return iterations * 5.0;
    case VeraCryptPrf::Blake2s:
        return iterations * 4.6;
    case VeraCryptPrf::Sha512:
        return iterations * 3.5;
    default:
        return iterations * 2.0;
    }
}

void plan_jobs(Trial *t) {
    const size_t last = (kPlaceCount - 1) * t->kdf_count;
    for (size_t job = 0; job < kPlaceCount * t->kdf_count; ++job)
        t->order.push_back(job);
    std::stable_sort(t->order.begin() + long(last), t->order.end(), [t](size_t a, size_t b) {
        return job_cost(t->kdfs[a % t->kdf_count], t->key->pim) >
               job_cost(t->kdfs[b % t->kdf_count], t->key->pim);
    });
}

// Tries every cipher and cascade with the header key of one job. True when
// one of them unlocks the header, which then lands in `out`.
bool try_ciphers(const uint8_t *header, const uint8_t *key, bool truecrypt, uint8_t *out,
                 size_t *cascade, int *error) {
    size_t count = 0;
    const VeraCryptCascade *cascades = veracrypt_cascades(&count);
    for (size_t c = 0; c < count; ++c) {
        VeraCryptChain *chain = nullptr;
        int rc = veracrypt_chain_create(cascades[c], key, &chain);
        std::memcpy(out, header, kVeraCryptHeaderSize);
        if (rc == 0)
            rc = veracrypt_chain_decrypt(chain, 0, out + kEncryptedOffset, kEncryptedSize);
        veracrypt_chain_destroy(chain);
        if (rc == 0 && veracrypt_header_unlocked(out, truecrypt)) {
            *cascade = c;
            return true;
        }
        // Equal XTS key halves are only a key this cascade cannot use.
        if (rc != 0 && rc != -EPROTONOSUPPORT)
            *error = rc;
    }
    return false;
}

void run_job(Trial *t, size_t job, uint8_t *key, uint8_t *decrypted) {
    const size_t place = job / t->kdf_count;
    const VeraCryptKdf &kdf = t->kdfs[job % t->kdf_count];
    const uint8_t *header = t->headers + place * kVeraCryptHeaderSize;
    uint32_t iterations = 0, memory = 0;
    if (!veracrypt_kdf_cost(kdf, t->key->pim, &iterations, &memory)) {
        std::lock_guard<std::mutex> guard(t->lock);
        ++t->done; // not tried with a PIM
        t->changed.notify_all();
        return;
    }
    int error = veracrypt_derive(kdf, t->key->pim, t->key->bytes, t->key->length, header, key);
    size_t cascade = 0;
    bool found = error == 0 && try_ciphers(header, key, kdf.truecrypt, decrypted, &cascade, &error);
    std::lock_guard<std::mutex> guard(t->lock);
    ++t->done;
    t->changed.notify_all();
    if (found && job < t->best) {
        t->best = job;
        t->cascade = cascade;
        std::memcpy(t->decrypted, decrypted, kVeraCryptHeaderSize);
    } else if (error != 0 && t->error == 0) {
        t->error = error;
    }
}

void run_jobs(Trial *t, uint8_t *key, uint8_t *decrypted) {
    for (;;) {
        const size_t slot = t->next.fetch_add(1);
        if (slot >= t->order.size())
            break;
        // A job ranked after one that unlocked cannot win any more.
        const size_t job = t->order[slot];
        if (job > t->best.load()) {
            std::lock_guard<std::mutex> guard(t->lock);
            ++t->done;
            t->changed.notify_all();
            continue;
        }
        run_job(t, job, key, decrypted);
    }
}

void trial_thread(Trial *t) {
    SecureBuffer key(kVeraCryptDerivedKeySize), decrypted(kVeraCryptHeaderSize);
    if (key.valid() && decrypted.valid())
        run_jobs(t, key.data(), decrypted.data());
    std::lock_guard<std::mutex> guard(t->lock);
    if (!key.valid() || !decrypted.valid())
        t->error = -ENOMEM;
    --t->running;
    t->changed.notify_all();
}

// The calling thread reports progress while the others work: after every
// derivation and at least once a second, so that a long derivation does not
// look like a stalled import.
void watch_trial(Trial *t) {
    std::unique_lock<std::mutex> lock(t->lock);
    uint64_t reported = UINT64_MAX;
    while (t->running > 0) {
        if (t->progress != nullptr)
            t->progress(t->done, t->order.size(), t->progress_data);
        reported = t->done;
        t->changed.wait_for(lock, std::chrono::seconds(1),
                            [t, reported] { return t->running == 0 || t->done != reported; });
    }
    if (t->progress != nullptr)
        t->progress(t->order.size(), t->order.size(), t->progress_data);
}

unsigned trial_threads() {
    unsigned n = g_threads.load();
    if (n == 0)
        n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

// What the header trial found: the key area, the data area, the cipher
// (an index into veracrypt_cascades) and a line naming what unlocked.
struct UnlockOutput {
    uint8_t *master_keys;
    VeraCryptArea *area;
    size_t *cascade;
    char *with;
    size_t with_size;
};

// Reads the header places, runs the trial on all threads and validates the
// header that unlocked.
int unlock_header(int fd, uint64_t file_size, const VeraCryptKey &key, const UnlockOutput &out,
                  VeraCryptTrialProgress progress, void *progress_data) {
    SecureBuffer headers(kPlaceCount * kVeraCryptHeaderSize), decrypted(kVeraCryptHeaderSize);
    if (!headers.valid() || !decrypted.valid())
        return -ENOMEM;
    for (size_t p = 0; p < kPlaceCount; ++p) {
        const uint64_t at = kHeaderPlaces[p] >= 0 ? uint64_t(kHeaderPlaces[p])
                                                  : file_size - uint64_t(-kHeaderPlaces[p]);
        if (int error =
                pread_full(fd, headers.data() + p * kVeraCryptHeaderSize, kVeraCryptHeaderSize, at))
            return error;
    }
    Trial t;
    t.key = &key;
    t.headers = headers.data();
    t.kdfs = veracrypt_kdfs(&t.kdf_count);
    t.decrypted = decrypted.data();
    t.progress = progress;
    t.progress_data = progress_data;
    plan_jobs(&t);
    std::vector<std::thread> threads;
    const unsigned count = trial_threads();
    t.running = count;
    for (unsigned i = 0; i < count; ++i)
        threads.emplace_back(trial_thread, &t);
    watch_trial(&t);
    for (std::thread &thread : threads)
        thread.join();
    if (t.best.load() == SIZE_MAX)
        return t.error != 0 ? t.error : -EACCES;
    const size_t best = t.best.load();
    size_t cascade_count = 0;
    const VeraCryptCascade *cascades = veracrypt_cascades(&cascade_count);
    std::snprintf(out.with, out.with_size, "%s, %s, %s", t.kdfs[best % t.kdf_count].name,
                  cascades[t.cascade].name, kHeaderPlaceNames[best / t.kdf_count]);
    *out.cascade = t.cascade;
    return veracrypt_header_check(decrypted.data(), file_size, out.master_keys, out.area);
}

bool key_is_valid(const VeraCryptKey &key) {
    if (key.bytes == nullptr)
        return false;
    if (key.pooled)
        return key.length == kVeraCryptPoolSize || key.length == kVeraCryptLongPoolSize;
    return key.length >= 1 && key.length <= kVeraCryptMaxPasswordLength &&
           std::memchr(key.bytes, 0, key.length) == nullptr && utf8_is_valid(key.bytes, key.length);
}

int probe_volume(VeraCryptVolume *v) {
    SecureBuffer sector0(kSectorSize);
    int error = sector0.valid() ? veracrypt_read(v, sector0.data(), kSectorSize, 0) : -ENOMEM;
    if (error != 0)
        return error;
    ProbeContext probe;
    probe.sector0 = sector0.data();
    probe.sector_count = v->data_size / kSectorSize;
    probe.read = veracrypt_read;
    probe.read_user = v;
    probe.strict = true;
    if (filesystem_probe(&probe, v->probe_text, sizeof v->probe_text) != kProbeRecognised)
        return probe.first_error ? probe.first_error : -ENODEV;
    return 0;
}

} // namespace

void veracrypt_set_threads(unsigned threads) {
    g_threads.store(threads);
}

int veracrypt_open(int fd, const uint8_t *password, size_t password_length, VeraCryptVolume **out) {
    VeraCryptKey key;
    key.bytes = password;
    key.length = password_length;
    return veracrypt_open_key(fd, key, out);
}

int veracrypt_open_key(int fd, const VeraCryptKey &key, VeraCryptVolume **out,
                       VeraCryptTrialProgress progress, void *progress_data) {
    *out = nullptr;
    if (!key_is_valid(key))
        return -EINVAL;
    FileStatus status;
    if (int error = file_status(fd, &status))
        return error;
    if (status.type != FileType::regular || !handle_is_read_only(fd) ||
        status.size < kVeraCryptMinimumFileSize || status.size % kSectorSize != 0)
        return -EINVAL;
    if (int error = veracrypt_crypto_init())
        return error;

    void *memory = secure_alloc(sizeof(VeraCryptVolume));
    if (memory == nullptr)
        return -ENOMEM;
    auto *v = new (memory) VeraCryptVolume{};
    v->fd = fd;
    SecureBuffer master_keys(kVeraCryptMasterKeysSize);
    VeraCryptArea area;
    size_t cascade = 0;
    int error = master_keys.valid() ? 0 : -ENOMEM;
    if (error == 0)
        error = unlock_header(
            fd, status.size, key,
            {master_keys.data(), &area, &cascade, v->unlocked_with, sizeof v->unlocked_with},
            progress, progress_data);
    if (error == 0) {
        size_t count = 0;
        error = veracrypt_chain_create(veracrypt_cascades(&count)[cascade], master_keys.data(),
                                       &v->chain);
    }
    master_keys.wipe();
    v->data_offset = area.offset;
    v->data_size = area.size;
    if (error == 0)
        error = probe_volume(v);
    if (error != 0) {
        veracrypt_close(v);
        return error;
    }
    *out = v;
    return 0;
}

} // namespace tw
