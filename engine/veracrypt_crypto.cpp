#include "engine/veracrypt_crypto.h"

#include "platform/crypto_init.h"
#include "platform/secure_memory.h"

#include <cerrno>
#include <cstring>
#include <gcrypt.h>
#include <mutex>
#include <new>
#include <openssl/evp.h>

namespace tw {

namespace {

// PBKDF2 counts at the default PIM (VeraCrypt 485: 15000 + 1000 * 485) and
// TrueCrypt's fixed counts; Argon2id at VeraCrypt's default PIM 12.
// TrueCrypt's cheap derivations come first: they cost little on a volume of
// VeraCrypt and make TrueCrypt volumes open at once.
constexpr VeraCryptKdf kKdfs[] = {
    {"TrueCrypt HMAC-RIPEMD-160", VeraCryptPrf::Ripemd160, true, 2000, 0},
    {"TrueCrypt HMAC-SHA-512", VeraCryptPrf::Sha512, true, 1000, 0},
    {"TrueCrypt HMAC-Whirlpool", VeraCryptPrf::Whirlpool, true, 1000, 0},
    {"TrueCrypt HMAC-SHA-1", VeraCryptPrf::Sha1, true, 2000, 0},
    {"HMAC-SHA-512", VeraCryptPrf::Sha512, false, 500000, 0},
    {"HMAC-Whirlpool", VeraCryptPrf::Whirlpool, false, 500000, 0},
    {"HMAC-SHA-256", VeraCryptPrf::Sha256, false, 500000, 0},
    {"HMAC-BLAKE2s-256", VeraCryptPrf::Blake2s, false, 500000, 0},
    {"HMAC-Streebog", VeraCryptPrf::Streebog, false, 500000, 0},
    {"Argon2id", VeraCryptPrf::Argon2id, false, 6, 416 * 1024},
    // Volumes of VeraCrypt before BLAKE2s replaced RIPEMD-160.
    {"HMAC-RIPEMD-160", VeraCryptPrf::Ripemd160, false, 655331, 0},
};

using C = VeraCryptBlockCipher;
constexpr VeraCryptCascade kCascades[] = {
    {"AES", 1, {C::Aes}},
    {"Serpent", 1, {C::Serpent}},
    {"Twofish", 1, {C::Twofish}},
    {"Camellia", 1, {C::Camellia}},
    {"AES-Twofish", 2, {C::Twofish, C::Aes}},
    {"AES-Twofish-Serpent", 3, {C::Serpent, C::Twofish, C::Aes}},
    {"Serpent-AES", 2, {C::Aes, C::Serpent}},
    {"Serpent-Twofish-AES", 3, {C::Aes, C::Twofish, C::Serpent}},
    {"Twofish-Serpent", 2, {C::Serpent, C::Twofish}},
    {"Camellia-Serpent", 2, {C::Serpent, C::Camellia}},
};

constexpr uint32_t kArgonPimThreshold = 31;

int gcrypt_md(VeraCryptPrf prf) {
    switch (prf) {
    case VeraCryptPrf::Whirlpool:
        return GCRY_MD_WHIRLPOOL;
    case VeraCryptPrf::Blake2s:
        return GCRY_MD_BLAKE2S_256;
    case VeraCryptPrf::Streebog:
        return GCRY_MD_STRIBOG512;
    case VeraCryptPrf::Ripemd160:
        return GCRY_MD_RMD160;
    default:
        return 0;
    }
}

const EVP_MD *openssl_md(VeraCryptPrf prf) {
    switch (prf) {
    case VeraCryptPrf::Sha512:
        return EVP_sha512();
    case VeraCryptPrf::Sha256:
        return EVP_sha256();
    case VeraCryptPrf::Sha1:
        return EVP_sha1();
    default:
        return nullptr;
    }
}

int argon2id(const uint8_t *password, size_t length, const uint8_t *salt, uint32_t passes,
             uint32_t memory_kib, uint8_t *key) {
    const unsigned long params[4] = {kVeraCryptDerivedKeySize, passes, memory_kib, 1};
    gcry_kdf_hd_t h = nullptr;
    if (gcry_kdf_open(&h, GCRY_KDF_ARGON2, GCRY_KDF_ARGON2ID, params, 4, password, length, salt,
                      kVeraCryptSaltBytes, nullptr, 0, nullptr, 0) != 0)
        return -ENOMEM;
    int error =
        gcry_kdf_compute(h, nullptr) == 0 && gcry_kdf_final(h, kVeraCryptDerivedKeySize, key) == 0
            ? 0
            : -EIO;
    gcry_kdf_close(h);
    return error;
}

} // namespace

const VeraCryptKdf *veracrypt_kdfs(size_t *count) {
    *count = sizeof kKdfs / sizeof kKdfs[0];
    return kKdfs;
}

const VeraCryptCascade *veracrypt_cascades(size_t *count) {
    *count = sizeof kCascades / sizeof kCascades[0];
    return kCascades;
}

bool veracrypt_kdf_cost(const VeraCryptKdf &kdf, uint32_t pim, uint32_t *iterations,
                        uint32_t *memory_kib) {
    *iterations = kdf.iterations;
    *memory_kib = kdf.memory_kib;
    if (pim == 0)
        return true;
    if (kdf.truecrypt)
        return false;
    if (kdf.prf != VeraCryptPrf::Argon2id) {
        if (pim > (UINT32_MAX - 15000) / 1000)
            return false;
        *iterations = 15000 + 1000 * pim;
        return true;
    }
    if (pim <= kArgonPimThreshold) {
        *iterations = (pim - 1) / 3 + 3;
        *memory_kib = 1024 * (64 + (pim - 1) * 32);
    } else {
        *iterations = pim - 18;
        *memory_kib = 1024 * 1024;
    }
    return true;
}

int veracrypt_derive(const VeraCryptKdf &kdf, uint32_t pim, const uint8_t *password,
                     size_t password_length, const uint8_t salt[kVeraCryptSaltBytes],
                     uint8_t key[kVeraCryptDerivedKeySize]) {
    uint32_t iterations = 0, memory_kib = 0;
    if (!veracrypt_kdf_cost(kdf, pim, &iterations, &memory_kib) || iterations == 0)
        return -EINVAL;
    int error = 0;
    if (kdf.prf == VeraCryptPrf::Argon2id) {
        error = argon2id(password, password_length, salt, iterations, memory_kib, key);
    } else if (const EVP_MD *md = openssl_md(kdf.prf)) {
        // OpenSSL takes a null password only with length 0 as the empty one.
        static const char kEmpty[1] = {0};
        const char *pw = password_length ? reinterpret_cast<const char *>(password) : kEmpty;
        error = PKCS5_PBKDF2_HMAC(pw, int(password_length), salt, int(kVeraCryptSaltBytes),
                                  int(iterations), md, int(kVeraCryptDerivedKeySize), key) == 1
                    ? 0
                    : -EIO;
    } else {
        error =
            gcry_kdf_derive(password, password_length, GCRY_KDF_PBKDF2, gcrypt_md(kdf.prf), salt,
                            kVeraCryptSaltBytes, iterations, kVeraCryptDerivedKeySize, key) == 0
                ? 0
                : -EIO;
    }
    if (error != 0)
        secure_wipe(key, kVeraCryptDerivedKeySize);
    return error;
}

// ---- Cipher chains

namespace {

struct Stage {
    VeraCryptBlockCipher cipher;
    gcry_cipher_hd_t handle = nullptr;
};

int gcrypt_algorithm(VeraCryptBlockCipher c) {
    switch (c) {
    case C::Aes:
        return GCRY_CIPHER_AES256;
    case C::Serpent:
        return GCRY_CIPHER_SERPENT256;
    case C::Twofish:
        return GCRY_CIPHER_TWOFISH;
    case C::Camellia:
        return GCRY_CIPHER_CAMELLIA256;
    default:
        return 0;
    }
}

void tweak_of(uint64_t unit, uint8_t tweak[16]) {
    std::memset(tweak, 0, 16);
    for (int i = 0; i < 8; ++i)
        tweak[i] = uint8_t(unit >> (8 * i));
}

int stage_setup(Stage *s, const uint8_t key[64]) {
    if (std::memcmp(key, key + 32, 32) == 0)
        return -EPROTONOSUPPORT;
    if (gcry_cipher_open(&s->handle, gcrypt_algorithm(s->cipher), GCRY_CIPHER_MODE_XTS,
                         GCRY_CIPHER_SECURE) != 0)
        return -ENOMEM;
    return gcry_cipher_setkey(s->handle, key, 64) == 0 ? 0 : -EIO;
}

int stage_run(Stage *s, bool encrypt, uint64_t unit, uint8_t *data, size_t length) {
    uint8_t tweak[16];
    tweak_of(unit, tweak);
    if (gcry_cipher_setiv(s->handle, tweak, 16) != 0)
        return -EIO;
    gcry_error_t e = encrypt ? gcry_cipher_encrypt(s->handle, data, length, nullptr, 0)
                             : gcry_cipher_decrypt(s->handle, data, length, nullptr, 0);
    return e == 0 ? 0 : -EIO;
}

void stage_release(Stage *s) {
    if (s->handle != nullptr)
        gcry_cipher_close(s->handle); // libgcrypt wipes a secure handle's key schedule
    *s = Stage{s->cipher};
}

} // namespace

struct VeraCryptChain {
    uint8_t count;
    Stage stages[3];
};

int veracrypt_chain_create(const VeraCryptCascade &cascade, const uint8_t *keys,
                           VeraCryptChain **out) {
    *out = nullptr;
    void *memory = secure_alloc(sizeof(VeraCryptChain));
    if (memory == nullptr)
        return -ENOMEM;
    auto *chain = new (memory) VeraCryptChain{};
    chain->count = cascade.count;
    uint8_t key[64];
    int error = 0;
    for (uint8_t i = 0; i < cascade.count && error == 0; ++i) {
        chain->stages[i].cipher = cascade.order[i];
        std::memcpy(key, keys + 32 * i, 32);
        std::memcpy(key + 32, keys + 32 * (cascade.count + i), 32);
        error = stage_setup(&chain->stages[i], key);
    }
    secure_wipe(key, sizeof key);
    if (error != 0) {
        veracrypt_chain_destroy(chain);
        return error;
    }
    *out = chain;
    return 0;
}

int veracrypt_chain_decrypt(VeraCryptChain *chain, uint64_t unit, uint8_t *data, size_t length) {
    int error = 0;
    for (int i = chain->count - 1; i >= 0 && error == 0; --i)
        error = stage_run(&chain->stages[i], false, unit, data, length);
    if (error != 0)
        secure_wipe(data, length);
    return error;
}

int veracrypt_chain_encrypt(VeraCryptChain *chain, uint64_t unit, uint8_t *data, size_t length) {
    int error = 0;
    for (int i = 0; i < chain->count && error == 0; ++i)
        error = stage_run(&chain->stages[i], true, unit, data, length);
    if (error != 0)
        secure_wipe(data, length);
    return error;
}

void veracrypt_chain_destroy(VeraCryptChain *chain) {
    if (chain == nullptr)
        return;
    for (Stage &s : chain->stages)
        stage_release(&s);
    secure_free(chain, sizeof *chain);
}

// ---- Library start-up

namespace {

// Every algorithm once, so that whatever libgcrypt sets up on first use
// (self-tests, tables) happens now.
int warm_up() {
    uint8_t salt[kVeraCryptSaltBytes] = {1};
    uint8_t key[kVeraCryptDerivedKeySize];
    for (const VeraCryptKdf &kdf : kKdfs) {
        int error = kdf.prf == VeraCryptPrf::Argon2id ? argon2id(salt, 8, salt, 1, 8, key)
                    : gcrypt_md(kdf.prf) != 0
                        ? (gcry_kdf_derive(salt, 8, GCRY_KDF_PBKDF2, gcrypt_md(kdf.prf), salt,
                                           sizeof salt, 1, sizeof key, key) == 0
                               ? 0
                               : -EIO)
                        : 0;
        if (error != 0)
            return error;
    }
    for (int i = 0; i < 64; ++i)
        key[i] = uint8_t(i);
    for (const VeraCryptCascade &c : kCascades) {
        VeraCryptChain *chain = nullptr;
        if (int error = veracrypt_chain_create(c, key, &chain))
            return error;
        uint8_t block[32] = {};
        int error = veracrypt_chain_decrypt(chain, 1, block, sizeof block);
        veracrypt_chain_destroy(chain);
        if (error != 0)
            return error;
    }
    secure_wipe(key, sizeof key);
    return 0;
}

} // namespace

int veracrypt_crypto_init() {
    static std::once_flag once;
    static int result = -EIO;
    std::call_once(once, [] {
        if (gcrypt_init() != 0)
            return;
        result = warm_up();
    });
    return result;
}

} // namespace tw
