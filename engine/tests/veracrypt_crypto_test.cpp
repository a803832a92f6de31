// The libraries under the VeraCrypt import, checked once against published
// test vectors: the hashes and ciphers that come from libgcrypt, and its
// Argon2id. (SHA-2, SHA-1 and AES come from OpenSSL, tested elsewhere.)
#include "engine/veracrypt_crypto.h"

#include <gcrypt.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tw {
namespace {

std::vector<uint8_t> hex(const std::string &text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(VeraCryptLibraries, HashesMatchPublishedVectors) {
    ASSERT_EQ(veracrypt_crypto_init(), 0);
    struct Case {
        const char *name;
        int algorithm;
        std::string message;
        const char *digest;
    };
    const Case cases[] = {
        // RFC 7693, appendix B.
        {"BLAKE2s-256", GCRY_MD_BLAKE2S_256, "abc",
         "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
        // The Whirlpool authors' (ISO/IEC 10118-3) empty message.
        {"Whirlpool", GCRY_MD_WHIRLPOOL, "",
         "19fa61d75522a4669b44e39c1d2e1726c530232130d407f89afee0964997f7a7"
         "3e83be698b288febcf88e3e03c4f0757ea8964e59b63d93708b138cc42a66eb3"},
        // GOST R 34.11-2012 (RFC 6986), example 1 as its ASCII text.
        {"Streebog-512", GCRY_MD_STRIBOG512,
         "012345678901234567890123456789012345678901234567890123456789012",
         "1b54d01a4af5b9d5cc3d86d68d285462b19abc2475222f35c085122be4ba1ffa"
         "00ad30f8767b3a82384c6574f024c311e2a481332b08ef7f41797891c1646f48"},
        // The RIPEMD-160 authors' "abc".
        {"RIPEMD-160", GCRY_MD_RMD160, "abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
    };
    for (const Case &c : cases) {
        const std::vector<uint8_t> expected = hex(c.digest);
        std::vector<uint8_t> digest(gcry_md_get_algo_dlen(c.algorithm));
        gcry_md_hash_buffer(c.algorithm, digest.data(), c.message.data(), c.message.size());
        EXPECT_EQ(digest, expected) << c.name;
    }
}

TEST(VeraCryptLibraries, CiphersMatchPublishedVectors) {
    ASSERT_EQ(veracrypt_crypto_init(), 0);
    struct Case {
        const char *name;
        int algorithm;
        const char *key, *plain, *cipher;
    };
    const Case cases[] = {
        // RFC 3713, appendix A, 256-bit key.
        {"Camellia-256", GCRY_CIPHER_CAMELLIA256,
         "0123456789abcdeffedcba987654321000112233445566778899aabbccddeeff",
         "0123456789abcdeffedcba9876543210", "9acc237dff16d76c20ef7c919e3a7509"},
        // NESSIE's Serpent vector for the zero 256-bit key and block,
        // 8910494504181950f98dd998a82b6749, in reverse byte order: libgcrypt
        // keeps Serpent's blocks in the order of the Linux kernel's
        // "serpent" (NESSIE's order is the kernel's "tnepres"), which is
        // the one cryptsetup opens VeraCrypt's Serpent volumes with.
        {"Serpent-256", GCRY_CIPHER_SERPENT256,
         "0000000000000000000000000000000000000000000000000000000000000000",
         "00000000000000000000000000000000", "49672ba898d98df95019180445491089"},
        // The Twofish paper's 256-bit known answer for the zero key and block.
        {"Twofish-256", GCRY_CIPHER_TWOFISH,
         "0000000000000000000000000000000000000000000000000000000000000000",
         "00000000000000000000000000000000", "57ff739d4dc92c1bd7fc01700cc8216f"},
    };
    for (const Case &c : cases) {
        const std::vector<uint8_t> key = hex(c.key), plain = hex(c.plain);
        std::vector<uint8_t> out(16);
        gcry_cipher_hd_t h = nullptr;
        ASSERT_EQ(gcry_cipher_open(&h, c.algorithm, GCRY_CIPHER_MODE_ECB, 0), 0u) << c.name;
        ASSERT_EQ(gcry_cipher_setkey(h, key.data(), key.size()), 0u) << c.name;
        ASSERT_EQ(gcry_cipher_encrypt(h, out.data(), 16, plain.data(), 16), 0u) << c.name;
        gcry_cipher_close(h);
        EXPECT_EQ(out, hex(c.cipher)) << c.name;
    }
}

// RFC 9106, section 5.3: Argon2id with a secret and associated data.
TEST(VeraCryptLibraries, Argon2idMatchesRfc9106) {
    ASSERT_EQ(veracrypt_crypto_init(), 0);
    const std::vector<uint8_t> password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
    const unsigned long params[4] = {32, 3, 32, 4};
    gcry_kdf_hd_t h = nullptr;
    ASSERT_EQ(gcry_kdf_open(&h, GCRY_KDF_ARGON2, GCRY_KDF_ARGON2ID, params, 4, password.data(),
                            password.size(), salt.data(), salt.size(), secret.data(), secret.size(),
                            ad.data(), ad.size()),
              0u);
    std::vector<uint8_t> tag(32);
    ASSERT_EQ(gcry_kdf_compute(h, nullptr), 0u);
    ASSERT_EQ(gcry_kdf_final(h, tag.size(), tag.data()), 0u);
    gcry_kdf_close(h);
    EXPECT_EQ(tag, hex("0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659"));
}

// VeraCrypt's published mapping from a PIM to the derivation's cost:
// PBKDF2 counts 15000 + 1000 * PIM iterations; Argon2id takes
// min(64 + (PIM - 1) * 32, 1024) MiB and 3 + (PIM - 1) / 3 passes up to PIM
// 31, one pass more for every PIM above. PIM 0 is each one's default.
TEST(VeraCryptLibraries, PimSetsTheDerivationCost) {
    size_t count = 0;
    const VeraCryptKdf *kdfs = veracrypt_kdfs(&count);
    const VeraCryptKdf *sha512 = nullptr, *argon = nullptr, *truecrypt = nullptr;
    for (size_t i = 0; i < count; i++) {
        if (kdfs[i].prf == VeraCryptPrf::Sha512 && !kdfs[i].truecrypt)
            sha512 = &kdfs[i];
        if (kdfs[i].prf == VeraCryptPrf::Argon2id)
            argon = &kdfs[i];
        if (kdfs[i].truecrypt)
            truecrypt = &kdfs[i];
    }
    ASSERT_TRUE(sha512 && argon && truecrypt);
    const struct {
        const VeraCryptKdf *kdf;
        uint32_t pim;
        uint32_t iterations, memory_mib;
    } cases[] = {
        {sha512, 0, 500000, 0}, {sha512, 1, 16000, 0}, {sha512, 485, 500000, 0},
        {argon, 0, 6, 416},     {argon, 1, 3, 64},     {argon, 12, 6, 416},
        {argon, 30, 12, 992},   {argon, 31, 13, 1024}, {argon, 32, 14, 1024},
        {argon, 100, 82, 1024},
    };
    for (const auto &c : cases) {
        uint32_t iterations = 0, memory_kib = 0;
        ASSERT_TRUE(veracrypt_kdf_cost(*c.kdf, c.pim, &iterations, &memory_kib)) << c.pim;
        EXPECT_EQ(c.iterations, iterations) << c.kdf->name << " PIM " << c.pim;
        EXPECT_EQ(c.memory_mib * 1024, memory_kib) << c.kdf->name << " PIM " << c.pim;
    }
    // TrueCrypt volumes have fixed counts: a PIM cannot apply to them.
    uint32_t iterations = 0, memory_kib = 0;
    EXPECT_TRUE(veracrypt_kdf_cost(*truecrypt, 0, &iterations, &memory_kib));
    EXPECT_FALSE(veracrypt_kdf_cost(*truecrypt, 5, &iterations, &memory_kib));
}

} // namespace
} // namespace tw
