// Reader slots of the v3 store: what lets several threads read one store at
// once. A read changes only its read state (node cache, HMAC context,
// scratch), the damage record and, with a pool, the pool's staging area;
// each concurrent reader holds a slot with its own read state, the damage
// record and the sector-0 key have their own locks, and the pool serves one
// reader's run at a time.
//
// Memory per slot: two locked scratch buffers of chunk size + 1024 bytes, a
// copy of the HMAC context and one cached node per chunk-map level (4 KiB
// each, authenticated metadata, not secret).
#include "container/v3/v3_internal.h"
#include "platform/secure_memory.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <new>
#include <openssl/evp.h>

namespace tw::v3 {

struct ReaderSlot {
    NodeCache map_cache[kV3MaxDepth];
    EVP_MAC_CTX *mac = nullptr;
    uint8_t *plain = nullptr; // locked: a chunk's plaintext
    uint8_t *block = nullptr; // locked: a stored chunk
};

struct Readers {
    std::mutex mutex;
    std::condition_variable returned;
    unsigned count = 0;
    uint32_t free = 0; // a set bit marks a slot no reader holds
    unsigned held = 0; // slots readers hold
    size_t scratch_size = 0;
    ReaderSlot slots[kV3MaxReaders];
};

namespace {

void slot_release(ReaderSlot &slot, size_t scratch_size) {
    if (slot.mac)
        EVP_MAC_CTX_free(slot.mac);
    secure_free(slot.plain, scratch_size);
    secure_free(slot.block, scratch_size);
    slot.mac = nullptr;
    slot.plain = slot.block = nullptr;
}

int slot_prepare(ReaderSlot &slot, const V3Store *s) {
    slot.mac = EVP_MAC_CTX_dup(s->mac);
    if (!slot.mac)
        return -EIO;
    slot.plain = static_cast<uint8_t *>(secure_alloc(s->scratch_size));
    slot.block = static_cast<uint8_t *>(secure_alloc(s->scratch_size));
    return slot.plain && slot.block ? 0 : -ENOMEM;
}

} // namespace

unsigned reader_take(Readers *r, bool *alone) {
    std::unique_lock lock(r->mutex);
    r->returned.wait(lock, [r] { return r->free != 0; });
    const unsigned slot = unsigned(__builtin_ctz(r->free));
    r->free &= ~(1u << slot);
    *alone = ++r->held == 1;
    return slot;
}

ReadState reader_state(Readers *r, unsigned slot) {
    ReaderSlot &k = r->slots[slot];
    return ReadState{k.map_cache, nullptr, k.mac, k.plain, k.block};
}

void reader_return(Readers *r, unsigned slot) {
    {
        std::lock_guard lock(r->mutex);
        r->free |= 1u << slot;
        --r->held;
    }
    r->returned.notify_one();
}

void readers_release(V3Store *s) {
    Readers *r = s->readers;
    if (!r)
        return;
    for (ReaderSlot &slot : r->slots)
        slot_release(slot, r->scratch_size);
    delete r;
    s->readers = nullptr;
}

} // namespace tw::v3

namespace tw {

using namespace v3;

int v3_allow_concurrent_reads(V3Store *s, unsigned readers) {
    if (!s)
        return -EINVAL;
    readers_release(s);
    if (readers == 0)
        return 0;
    if (!s->unlocked || !s->mac || !s->plain)
        return -EACCES;
    readers = std::min(readers, kV3MaxReaders);
    auto *r = new (std::nothrow) Readers();
    if (!r)
        return -ENOMEM;
    r->scratch_size = s->scratch_size;
    s->readers = r;
    for (unsigned i = 0; i < readers; ++i) {
        if (int rc = slot_prepare(r->slots[i], s)) {
            readers_release(s);
            return rc;
        }
    }
    r->count = readers;
    r->free = readers >= 32 ? ~0u : (1u << readers) - 1;
    return 0;
}

unsigned v3_concurrent_readers(const V3Store *s) {
    return s && s->readers ? s->readers->count : 0;
}

} // namespace tw
