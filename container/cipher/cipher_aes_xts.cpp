// AES-256-XTS (IEEE 1619) with one 512-byte sector as the data unit.
//
// The tweak is the sector number as a 64-bit little-endian value followed by
// eight zero bytes. Each direction has its own libgcrypt handle keyed once at
// set-up; a sector then costs one tweak copy and one call, which keeps runs
// of sectors at the speed of the processor's AES instructions.
#include "container/cipher/cipher_parts.h"
#include "platform/crypto_init.h"
#include "platform/secure_memory.h"

#include <cerrno>
#include <cstring>
#include <gcrypt.h>
#include <openssl/crypto.h>

namespace tw::cipher_parts {

namespace {

constexpr size_t kXtsKeySize = 64;

void tweak_for(uint64_t unit, uint8_t iv[16]) {
    for (int i = 0; i < 8; ++i)
        iv[i] = uint8_t(unit >> (8 * i));
    for (int i = 8; i < 16; ++i)
        iv[i] = 0;
}

bool transform(gcry_cipher_hd_t handle, const uint8_t *in, uint8_t *out, size_t length,
               uint64_t unit, bool encrypt) {
    uint8_t iv[16];
    tweak_for(unit, iv);
    if (gcry_cipher_setiv(handle, iv, sizeof iv) != 0)
        return false;
    // In-place runs pass a null input, which is how libgcrypt is asked for
    // one; it does not promise anything for equal input and output buffers.
    const uint8_t *from = in == out ? nullptr : in;
    const size_t from_length = in == out ? 0 : length;
    gcry_error_t error = encrypt ? gcry_cipher_encrypt(handle, out, length, from, from_length)
                                 : gcry_cipher_decrypt(handle, out, length, from, from_length);
    return error == 0;
}

// A handle keyed with the 64-byte XTS key, or null.
gcry_cipher_hd_t keyed_handle(const uint8_t key[kXtsKeySize]) {
    gcry_cipher_hd_t handle = nullptr;
    if (gcry_cipher_open(&handle, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_XTS, 0) != 0)
        return nullptr;
    if (gcry_cipher_setkey(handle, key, kXtsKeySize) != 0) {
        gcry_cipher_close(handle);
        return nullptr;
    }
    return handle;
}

int open_both(CipherContext *ctx) {
    ctx->xts_encrypt = keyed_handle(ctx->xts_key);
    ctx->xts_decrypt = keyed_handle(ctx->xts_key);
    if (!ctx->xts_encrypt || !ctx->xts_decrypt) {
        aes_xts_free(ctx);
        return -EIO;
    }
    return 0;
}

} // namespace

int aes_xts_setup(CipherContext *ctx, const uint8_t key[64]) {
    // XTS with equal key halves is not XTS (IEEE 1619 requires them to
    // differ); such a key is refused as it always was.
    if (CRYPTO_memcmp(key, key + kXtsKeySize / 2, kXtsKeySize / 2) == 0)
        return -EIO;
    if (gcrypt_init() != 0)
        return -EIO;
    std::memcpy(ctx->xts_key, key, kXtsKeySize);
    return open_both(ctx);
}

int aes_xts_run(CipherContext *ctx, uint64_t first_sector, size_t count, const uint8_t *in,
                uint8_t *out, bool encrypt) {
    gcry_cipher_hd_t handle = encrypt ? ctx->xts_encrypt : ctx->xts_decrypt;
    for (size_t i = 0; i < count; ++i) {
        size_t offset = i * kSectorSize;
        // Sector numbers wrap like the 64-bit tweak field they fill.
        if (!transform(handle, in + offset, out + offset, kSectorSize, first_sector + i, encrypt))
            return -EIO;
    }
    return 0;
}

int aes_xts_unit(CipherContext *ctx, uint8_t *data, size_t length, uint64_t unit, bool encrypt) {
    if (length < 16 || length > kSectorSize || length % 16 != 0)
        return -EINVAL;
    return transform(encrypt ? ctx->xts_encrypt : ctx->xts_decrypt, data, data, length, unit,
                     encrypt)
               ? 0
               : -EIO;
}

int aes_xts_clone(const CipherContext *from, CipherContext *to) {
    if (!from->xts_encrypt || !from->xts_decrypt)
        return -EIO;
    std::memcpy(to->xts_key, from->xts_key, kXtsKeySize);
    return open_both(to);
}

void aes_xts_free(CipherContext *ctx) {
    // gcry_cipher_close wipes the handle's key schedule before freeing it.
    gcry_cipher_close(ctx->xts_encrypt);
    gcry_cipher_close(ctx->xts_decrypt);
    ctx->xts_encrypt = nullptr;
    ctx->xts_decrypt = nullptr;
    secure_wipe(ctx->xts_key, kXtsKeySize);
}

} // namespace tw::cipher_parts
