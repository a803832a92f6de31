// Reads of one v3 store from several threads at once (reader slots): every
// byte as the image holds it, for compressed containers of each chunk size,
// with and without a chunk pool, with chunks of an open transaction among
// them; and a damaged chunk met by concurrent readers fails every read that
// covers it, while the others still read, and is recorded as on one thread.
#include "container/tests/support/v3_fixture.h"
#include "container/v3/v3_internal.h"
#include "container/v3/v3_pool.h"
#include "container/v3/v3_store.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tw {
namespace {

constexpr unsigned kThreads = 8;

struct ReadCase {
    uint32_t chunk_size;
    uint32_t cipher;
};

std::string case_name(const testing::TestParamInfo<ReadCase> &info) {
    return "chunk" + std::to_string(info.param.chunk_size) + "_cipher" +
           std::to_string(info.param.cipher);
}

// Random, compressible and zero pieces of a quarter chunk each, so that
// chunks are stored compressed, plain and as holes.
std::vector<uint8_t> make_image(uint64_t size, uint32_t chunk_size) {
    std::mt19937_64 rng(size ^ chunk_size);
    std::vector<uint8_t> image(size);
    const size_t piece = chunk_size / 4;
    for (size_t at = 0; at < size; at += piece) {
        const size_t n = std::min<size_t>(piece, size - at);
        const unsigned kind = unsigned(rng() % 4);
        for (size_t i = 0; i < n; ++i)
            image[at + i] = kind == 0 ? uint8_t(rng()) : kind == 1 ? uint8_t((at + i) / 61 % 7) : 0;
    }
    return image;
}

// A thread's own copy of the data cipher (an OpenSSL context serves one
// thread at a time), with the fixture's sector-0 schedule.
struct ThreadCipher {
    test::V3TestCipher cipher;
    explicit ThreadCipher(const test::V3TestCipher &from) {
        cipher.data = cipher_context_create();
        if (cipher.data && cipher_clone(from.data, cipher.data) != 0) {
            cipher_context_destroy(cipher.data);
            cipher.data = nullptr;
        }
        std::memcpy(cipher.sse2, from.sse2, sizeof cipher.sse2);
    }
};

// One read of a random place and length: small unaligned pieces, runs of
// whole chunks, pieces across several chunks, now and then up to 1 MiB and
// now and then sector 0.
void random_range(std::mt19937_64 &rng, uint64_t size, uint32_t chunk, uint64_t *offset,
                  size_t *length) {
    const unsigned kind = unsigned(rng() % 5);
    uint64_t n;
    if (kind == 0)
        n = 1 + rng() % 1500;
    else if (kind == 1)
        n = chunk * (1 + rng() % 4);
    else if (kind == 2)
        n = 1 + rng() % (3 * uint64_t(chunk));
    else if (kind == 3)
        n = 1 + rng() % (uint64_t(1) << 20);
    else
        n = 1 + rng() % 4096;
    n = std::min(n, size);
    uint64_t at = rng() % (size - n + 1);
    if (kind == 1)
        at -= at % chunk;
    if (kind == 4)
        at = rng() % 600; // sector 0 and the start of chunk 0
    *offset = std::min(at, size - n);
    *length = size_t(n);
}

// `reads` random reads on each of kThreads threads; every read must match
// the image. Returns the number of reads that did not.
unsigned read_concurrently(test::V3Open &o, const std::vector<uint8_t> &image, uint32_t chunk,
                           unsigned reads, uint64_t seed) {
    std::atomic<unsigned> wrong{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ThreadCipher own(o.cipher);
            std::mt19937_64 rng(seed + t);
            std::vector<uint8_t> back;
            for (unsigned i = 0; i < reads; ++i) {
                uint64_t offset;
                size_t length;
                random_range(rng, image.size(), chunk, &offset, &length);
                back.assign(length, 0xA5);
                const int rc = v3_read(o.store, test::V3TestCipher::run, &own.cipher, back.data(),
                                       length, offset);
                if (rc != 0 || std::memcmp(back.data(), image.data() + offset, length) != 0) {
                    ADD_FAILURE() << "read " << offset << " + " << length << ": " << rc;
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    return wrong.load();
}

// A new compressed container holding `image`, reopened: reads come from the
// file, through a cold node cache.
void make_container(const ReadCase &c, const std::string &path, const std::vector<uint8_t> &image,
                    test::V3Open *o) {
    {
        test::V3Open w;
        ASSERT_EQ(test::v3_test_create(path, image.size(), c.cipher, c.chunk_size, true, &w), 0);
        ASSERT_EQ(w.write(image.data(), image.size(), 0), 0);
        ASSERT_EQ(v3_end_writes(w.store), 0);
    }
    ASSERT_EQ(test::v3_test_open(path, o), 0);
}

uint64_t image_size(uint32_t chunk) {
    // A two-level chunk map for 4096-byte chunks, a short last chunk.
    return uint64_t(chunk == 4096 ? 300 : chunk == 16384 ? 90 : 40) * chunk + 1536;
}

class V3ConcurrentReads : public testing::TestWithParam<ReadCase> {};

TEST_P(V3ConcurrentReads, EveryReadMatchesTheImage) {
    const ReadCase c = GetParam();
    test::V3TempDir dir;
    const std::vector<uint8_t> image = make_image(image_size(c.chunk_size), c.chunk_size);
    test::V3Open o;
    ASSERT_NO_FATAL_FAILURE(make_container(c, dir.file("c.zcx"), image, &o));

    EXPECT_EQ(v3_concurrent_readers(o.store), 0u);
    ASSERT_EQ(v3_allow_concurrent_reads(o.store, kThreads), 0);
    EXPECT_EQ(v3_concurrent_readers(o.store), kThreads);
    EXPECT_EQ(read_concurrently(o, image, c.chunk_size, 60, 1), 0u);

    // Fewer slots than readers: the others wait their turn.
    ASSERT_EQ(v3_allow_concurrent_reads(o.store, 3), 0);
    EXPECT_EQ(read_concurrently(o, image, c.chunk_size, 20, 2), 0u);

    // With a pool: a reader that finds no other in the store gives its runs
    // of whole chunks to the pool's threads, readers that come while it
    // reads read theirs on their own.
    ASSERT_EQ(v3_allow_concurrent_reads(o.store, kThreads), 0);
    ASSERT_EQ(v3_pool_start(o.store, o.cipher.data, 3), 0);
    EXPECT_EQ(read_concurrently(o, image, c.chunk_size, 60, 3), 0u);

    // Chunks of an open transaction (deferred commit) read from it, beside
    // chunks on the file: written between the rounds of reads, as the
    // worker's writes come between its reads.
    std::vector<uint8_t> changed = image;
    v3_set_deferred_commit(o.store, true);
    ASSERT_EQ(v3_begin_writes(o.store), 0);
    std::mt19937_64 rng(99);
    for (int i = 0; i < 6; ++i) {
        const uint64_t at = rng() % (changed.size() - 3 * c.chunk_size);
        const size_t n = size_t(1 + rng() % (3 * c.chunk_size));
        for (size_t k = 0; k < n; ++k)
            changed[at + k] = uint8_t(k % 3 ? rng() : 0);
        ASSERT_EQ(o.write(changed.data() + at, n, at), 0);
    }
    ASSERT_NE(o.store->txn, nullptr) << "the writes stay in the open transaction";
    EXPECT_EQ(read_concurrently(o, changed, c.chunk_size, 40, 4), 0u);
    ASSERT_EQ(v3_end_writes(o.store), 0);
    EXPECT_EQ(read_concurrently(o, changed, c.chunk_size, 30, 5), 0u);

    // Back to one reader: the store's own state serves again.
    ASSERT_EQ(v3_allow_concurrent_reads(o.store, 0), 0);
    EXPECT_EQ(v3_concurrent_readers(o.store), 0u);
    int rc;
    EXPECT_EQ(o.read_all(changed.size(), &rc), changed);
    EXPECT_EQ(rc, 0);
}

// Concurrent readers over a chunk with one flipped bit: each read that
// covers it fails, each other read still matches, and the damage record
// names that chunk as a read on one thread does.
TEST_P(V3ConcurrentReads, ADamagedChunkFailsTheReadsThatCoverIt) {
    const ReadCase c = GetParam();
    test::V3TempDir dir;
    const std::vector<uint8_t> image = make_image(image_size(c.chunk_size), c.chunk_size);
    test::V3Open o;
    ASSERT_NO_FATAL_FAILURE(make_container(c, dir.file("d.zcx"), image, &o));
    const uint64_t chunk = c.chunk_size;
    uint64_t victim = 7;
    v3::BlockRef ref{};
    for (; victim < image.size() / chunk - 1; ++victim) {
        ASSERT_EQ(v3::chunk_ref_get(o.store, victim, &ref), 0);
        if (ref.offset != 0)
            break;
    }
    ASSERT_NE(ref.offset, 0u);
    uint8_t byte;
    ASSERT_EQ(pread(o.fd, &byte, 1, off_t(ref.offset + ref.length / 3)), 1);
    byte ^= 0x04;
    ASSERT_EQ(pwrite(o.fd, &byte, 1, off_t(ref.offset + ref.length / 3)), 1);

    // The record a single reader leaves.
    std::vector<uint8_t> one(chunk);
    ASSERT_EQ(o.read(one.data(), chunk, victim * chunk), -EILSEQ);
    const V3Damage alone = v3_damage(o.store);
    EXPECT_EQ(alone.part, V3DamagedPart::data_chunk);
    EXPECT_EQ(alone.index, victim);
    v3_damage_clear(o.store);

    for (bool pool : {false, true}) {
        SCOPED_TRACE(pool ? "with a pool" : "without a pool");
        if (pool) {
            ASSERT_EQ(v3_pool_start(o.store, o.cipher.data, 3), 0);
        }
        ASSERT_EQ(v3_allow_concurrent_reads(o.store, kThreads), 0);
        const uint64_t bad_first = victim * chunk, bad_end = bad_first + chunk;
        std::atomic<unsigned> failed{0}, wrong{0};
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                ThreadCipher own(o.cipher);
                std::mt19937_64 rng(40 + t);
                std::vector<uint8_t> back;
                for (unsigned i = 0; i < 50; ++i) {
                    uint64_t offset;
                    size_t length;
                    random_range(rng, image.size(), c.chunk_size, &offset, &length);
                    if (i % 4 == 0) { // every fourth read covers the damaged chunk
                        offset = bad_first - std::min<uint64_t>(bad_first, rng() % chunk);
                        length = std::max<size_t>(length, size_t(bad_first - offset + 1));
                    }
                    length = size_t(std::min<uint64_t>(length, image.size() - offset));
                    back.assign(length, 0xA5);
                    const int rc = v3_read(o.store, test::V3TestCipher::run, &own.cipher,
                                           back.data(), length, offset);
                    const bool covers = offset < bad_end && offset + length > bad_first;
                    if (covers) {
                        failed.fetch_add(rc == -EILSEQ);
                        wrong.fetch_add(rc != -EILSEQ);
                    } else if (rc != 0 ||
                               std::memcmp(back.data(), image.data() + offset, length) != 0) {
                        wrong.fetch_add(1);
                    }
                }
            });
        }
        for (std::thread &t : threads)
            t.join();
        EXPECT_EQ(wrong.load(), 0u);
        EXPECT_GE(failed.load(), kThreads * 50 / 4) << "every fourth read covers the chunk";
        const V3Damage d = v3_damage(o.store);
        EXPECT_EQ(d.part, alone.part);
        EXPECT_EQ(d.index, alone.index);
        EXPECT_EQ(d.first_byte, alone.first_byte);
        EXPECT_EQ(d.length, alone.length);
        v3_damage_clear(o.store);
    }
}

const ReadCase kCases[] = {
    {4096, kCipherAesXts},  {16384, kCipherAesXts},
    {65536, kCipherAesXts}, {16384, kCipherXChaCha20}, // nonce prefixes
    {4096, kCipherSse1},
};

INSTANTIATE_TEST_SUITE_P(CompressedLayouts, V3ConcurrentReads, testing::ValuesIn(kCases),
                         case_name);

} // namespace
} // namespace tw
