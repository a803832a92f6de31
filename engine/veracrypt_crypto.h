// The key derivations and XTS cipher chains that VeraCrypt and TrueCrypt
// volumes use, over OpenSSL (SHA-2, SHA-1) and libgcrypt (Whirlpool,
// Streebog, BLAKE2s, RIPEMD-160, Argon2id, and the XTS of AES, Serpent,
// Twofish and Camellia, as the container's own sector cipher).
//
// A header key is 192 bytes: enough for a cascade of three ciphers with two
// 32-byte XTS keys each. Within a key of a chain of n ciphers, the cipher
// applied first when encrypting takes bytes 0..31 and 32n..32n+31, the next
// 32..63 and 32n+32..32n+63, and so on. Decryption runs the chain backwards.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tw {

inline constexpr size_t kVeraCryptDerivedKeySize = 192;
inline constexpr size_t kVeraCryptSaltBytes = 64;

enum class VeraCryptPrf : uint8_t {
    Sha512,
    Whirlpool,
    Sha256,
    Blake2s,
    Streebog,
    Argon2id,
    Ripemd160,
    Sha1,
};

// One header key derivation that VeraCrypt or TrueCrypt writes.
struct VeraCryptKdf {
    const char *name;
    VeraCryptPrf prf;
    bool truecrypt;      // a TrueCrypt derivation ("TRUE" volumes; never with a PIM)
    uint32_t iterations; // PBKDF2 iterations, or Argon2id passes, at the default PIM
    uint32_t memory_kib; // Argon2id only
};

// The derivations in the order they are tried: TrueCrypt's (cheap), then
// VeraCrypt's.
const VeraCryptKdf *veracrypt_kdfs(size_t *count);

// The cost of `kdf` for `pim` (0: the default): PBKDF2 iterations 15000 +
// 1000 * pim; Argon2id passes and memory by VeraCrypt's mapping (PIM 1..31:
// (pim - 1) / 3 + 3 passes over 64 + 32 * (pim - 1) MiB, above: pim - 18
// passes over 1 GiB). False when the derivation is not tried with that PIM
// (TrueCrypt's, with any PIM) or the PIM is out of range.
bool veracrypt_kdf_cost(const VeraCryptKdf &kdf, uint32_t pim, uint32_t *iterations,
                        uint32_t *memory_kib);

// Derives the 192-byte header key. 0, -EINVAL for a cost that cannot be
// used, -ENOMEM, or -EIO when the library fails.
int veracrypt_derive(const VeraCryptKdf &kdf, uint32_t pim, const uint8_t *password,
                     size_t password_length, const uint8_t salt[kVeraCryptSaltBytes],
                     uint8_t key[kVeraCryptDerivedKeySize]);

enum class VeraCryptBlockCipher : uint8_t { Aes, Serpent, Twofish, Camellia };

// A cipher or cascade in XTS mode; `order` in the order of encryption.
struct VeraCryptCascade {
    const char *name; // as VeraCrypt names it
    uint8_t count;
    VeraCryptBlockCipher order[3];
};

const VeraCryptCascade *veracrypt_cascades(size_t *count);

struct VeraCryptChain;

// Keys a chain with `keys` (64 bytes per cipher, laid out as above). 0,
// -EPROTONOSUPPORT when a cipher's two XTS keys are equal, -ENOMEM, -EIO.
int veracrypt_chain_create(const VeraCryptCascade &cascade, const uint8_t *keys,
                           VeraCryptChain **out);

// Decrypts or encrypts `length` bytes (a multiple of 16) in place as XTS data
// unit `unit`. 0 or -EIO (the data is then wiped).
int veracrypt_chain_decrypt(VeraCryptChain *chain, uint64_t unit, uint8_t *data, size_t length);
int veracrypt_chain_encrypt(VeraCryptChain *chain, uint64_t unit, uint8_t *data, size_t length);

// Frees the chain and wipes its keys (null accepted).
void veracrypt_chain_destroy(VeraCryptChain *chain);

// Makes libgcrypt ready: version check, its secure memory, and the tables it
// builds on first use. Idempotent; 0 or -EIO. Called before a sandbox that
// forbids opening files.
int veracrypt_crypto_init();

} // namespace tw
