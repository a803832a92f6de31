#include "veracrypt_writer.h"

#include <cstdio>
#include <cstring>
#include <gcrypt.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sstream>
#include <unistd.h>

namespace tw::test {

namespace {

constexpr size_t kDataOffset = 131072;
constexpr size_t kHiddenHeaderOffset = 65536;

uint32_t crc32_bitwise(const uint8_t *p, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put_be(uint8_t *p, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, v >>= 8)
        p[i] = uint8_t(v);
}

// One 16-byte block in ECB mode with a 32-byte key: OpenSSL for AES and
// Camellia, libgcrypt for Serpent and Twofish.
bool ecb(const std::string &cipher, const uint8_t *key, const uint8_t in[16], uint8_t out[16]) {
    if (cipher == "serpent" || cipher == "twofish") {
        gcry_check_version(nullptr);
        gcry_cipher_hd_t h = nullptr;
        int algo = cipher == "serpent" ? GCRY_CIPHER_SERPENT256 : GCRY_CIPHER_TWOFISH;
        bool ok = gcry_cipher_open(&h, algo, GCRY_CIPHER_MODE_ECB, 0) == 0 &&
                  gcry_cipher_setkey(h, key, 32) == 0 &&
                  gcry_cipher_encrypt(h, out, 16, in, 16) == 0;
        gcry_cipher_close(h);
        return ok;
    }
    const EVP_CIPHER *evp = cipher == "camellia" ? EVP_camellia_256_ecb() : EVP_aes_256_ecb();
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx, evp, nullptr, key, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_EncryptUpdate(ctx, out, &n, in, 16) == 1 && n == 16;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// XTS written out over a block cipher's ECB mode (for the ciphers OpenSSL
// has no XTS mode of): one data unit of `length` bytes.
bool xts_by_hand(const std::string &cipher, const uint8_t key[64], uint64_t unit, uint8_t *data,
                 size_t length) {
    uint8_t tweak[16] = {};
    for (int i = 0; i < 8; ++i)
        tweak[i] = uint8_t(unit >> (8 * i));
    if (!ecb(cipher, key + 32, tweak, tweak))
        return false;
    for (size_t off = 0; off < length; off += 16) {
        uint8_t block[16];
        for (int i = 0; i < 16; ++i)
            block[i] = data[off + i] ^ tweak[i];
        if (!ecb(cipher, key, block, block))
            return false;
        for (int i = 0; i < 16; ++i)
            data[off + i] = block[i] ^ tweak[i];
        int carry = 0;
        for (int i = 0; i < 16; ++i) {
            int next = tweak[i] >> 7;
            tweak[i] = uint8_t(tweak[i] << 1 | carry);
            carry = next;
        }
        if (carry)
            tweak[0] ^= 0x87;
    }
    return true;
}

bool xts_aes(bool encrypt, const uint8_t key[64], uint64_t unit, uint8_t *data, size_t length) {
    uint8_t iv[16] = {};
    for (int i = 0; i < 8; ++i)
        iv[i] = uint8_t(unit >> (8 * i));
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_256_xts(), nullptr, key, iv, encrypt) == 1 &&
              EVP_CipherUpdate(ctx, data, &n, data, int(length)) == 1 && size_t(n) == length;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

std::vector<std::string> cascade_of(const VeraCryptSettings &s) {
    if (!s.cascade.empty())
        return s.cascade;
    return {s.camellia ? "camellia" : "aes"};
}

// Encrypts one data unit with the cascade: the first cipher with key bytes
// 0..31 and 32n..32n+31, the next with the following 32 of each half.
bool encrypt_unit(const VeraCryptSettings &s, const uint8_t *keys, uint64_t unit, uint8_t *data,
                  size_t length) {
    const std::vector<std::string> ciphers = cascade_of(s);
    const size_t n = ciphers.size();
    for (size_t i = 0; i < n; ++i) {
        uint8_t key[64];
        std::memcpy(key, keys + 32 * i, 32);
        std::memcpy(key + 32, keys + 32 * (n + i), 32);
        bool ok = ciphers[i] == "aes" ? xts_aes(true, key, unit, data, length)
                                      : xts_by_hand(ciphers[i], key, unit, data, length);
        if (!ok)
            return false;
    }
    return true;
}

// The running CRC-32 register over keyfile bytes, its four bytes added to
// the pool in turn; the password's bytes are added last.
std::vector<uint8_t> pooled_password(const VeraCryptSettings &s) {
    if (s.keyfiles.empty())
        return {s.password.begin(), s.password.end()};
    std::vector<uint8_t> pool(s.password.size() > 64 ? 128 : 64, 0);
    for (const std::vector<uint8_t> &file : s.keyfiles) {
        uint32_t crc = 0xFFFFFFFFu;
        size_t at = 0;
        for (size_t i = 0; i < file.size() && i < (1u << 20); ++i) {
            crc ^= file[i];
            for (int b = 0; b < 8; ++b)
                crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
            for (int shift = 24; shift >= 0; shift -= 8) {
                pool[at] = uint8_t(pool[at] + uint8_t(crc >> shift));
                at = (at + 1) % pool.size();
            }
        }
    }
    for (size_t i = 0; i < s.password.size(); ++i)
        pool[i] = uint8_t(pool[i] + uint8_t(s.password[i]));
    return pool;
}

bool derive(const VeraCryptSettings &s, const uint8_t salt[64], uint8_t key[192]) {
    gcry_check_version(nullptr);
    const std::vector<uint8_t> pw = pooled_password(s);
    const std::string prf = s.prf.empty() ? (s.sha256 ? "sha256" : "sha512") : s.prf;
    const EVP_MD *md = prf == "sha512"   ? EVP_sha512()
                       : prf == "sha256" ? EVP_sha256()
                       : prf == "sha1"   ? EVP_sha1()
                                         : nullptr;
    if (md != nullptr)
        return PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(pw.data()), int(pw.size()), salt,
                                 64, int(s.iterations), md, 192, key) == 1;
    if (prf == "argon2id") {
        const unsigned long params[4] = {192, s.argon_passes, s.argon_memory_kib, 1};
        gcry_kdf_hd_t h = nullptr;
        bool ok = gcry_kdf_open(&h, GCRY_KDF_ARGON2, GCRY_KDF_ARGON2ID, params, 4, pw.data(),
                                pw.size(), salt, 64, nullptr, 0, nullptr, 0) == 0 &&
                  gcry_kdf_compute(h, nullptr) == 0 && gcry_kdf_final(h, 192, key) == 0;
        gcry_kdf_close(h);
        return ok;
    }
    const int algo = prf == "whirlpool"   ? GCRY_MD_WHIRLPOOL
                     : prf == "blake2s"   ? GCRY_MD_BLAKE2S_256
                     : prf == "streebog"  ? GCRY_MD_STRIBOG512
                     : prf == "ripemd160" ? GCRY_MD_RMD160
                                          : 0;
    return algo != 0 && gcry_kdf_derive(pw.data(), pw.size(), GCRY_KDF_PBKDF2, algo, salt, 64,
                                        s.iterations, 192, key) == 0;
}

// The decrypted header of a volume whose data is `size` bytes at `start`,
// with the 256-byte key area `keys`.
std::vector<uint8_t> plain_header(uint64_t size, uint64_t start, uint64_t hidden_size,
                                  const VeraCryptSettings &s, const uint8_t keys[256]) {
    std::vector<uint8_t> header(512, 0);
    uint8_t *h = header.data();
    std::memcpy(h + 64, s.truecrypt ? "TRUE" : "VERA", 4);
    put_be(h + 68, 5, 2);                             // header version
    put_be(h + 70, s.truecrypt ? 0x0700 : 0x010b, 2); // minimum program version
    std::memcpy(h + 256, keys, 256);
    put_be(h + 92, hidden_size, 8);
    put_be(h + 100, size, 8);
    put_be(h + 108, start, 8);
    put_be(h + 116, size, 8);
    put_be(h + 124, s.flags, 4);
    put_be(h + 128, s.sector_size, 4);
    veracrypt_seal_header(h);
    return header;
}

// Writes the encrypted header at `at` of `file`: a new random salt, the key
// derived from it, the header bytes 64..511 encrypted as data unit 0.
bool put_header(std::vector<uint8_t> &file, size_t at, const std::vector<uint8_t> &plain,
                const VeraCryptSettings &s) {
    uint8_t *h = file.data() + at;
    if (RAND_bytes(h, 64) != 1)
        return false;
    std::memcpy(h + 64, plain.data() + 64, 448);
    uint8_t header_key[192];
    return derive(s, h, header_key) && encrypt_unit(s, header_key, 0, h + 64, 448);
}

bool encrypt_area(std::vector<uint8_t> &file, uint64_t start, const std::vector<uint8_t> &image,
                  const VeraCryptSettings &s, const uint8_t *keys) {
    for (size_t off = 0; off < image.size(); off += 512) {
        uint8_t *sector = file.data() + start + off;
        std::memcpy(sector, image.data() + off, 512);
        if (!encrypt_unit(s, keys, (start + off) / 512, sector, 512))
            return false;
    }
    return true;
}

} // namespace

uint32_t veracrypt_pim_iterations(uint32_t pim) {
    return 15000 + 1000 * pim;
}

void veracrypt_seal_header(uint8_t *h) {
    put_be(h + 72, crc32_bitwise(h + 256, 256), 4);
    put_be(h + 252, crc32_bitwise(h + 64, 188), 4);
}

std::vector<uint8_t> veracrypt_plain_header(uint64_t data_size, const VeraCryptSettings &s,
                                            const uint8_t keys[64]) {
    uint8_t area[256] = {};
    std::memcpy(area, keys, 64);
    return plain_header(data_size, kDataOffset, s.hidden_size, s, area);
}

bool write_veracrypt_volume(const std::string &path, const std::vector<uint8_t> &image,
                            const VeraCryptSettings &s, std::vector<uint8_t> *master_keys,
                            const VeraCryptHidden *hidden) {
    if (image.empty() || image.size() % 512 != 0)
        return false;
    if (hidden != nullptr && (hidden->image.empty() || hidden->image.size() % 512 != 0 ||
                              hidden->image.size() >= image.size()))
        return false;
    std::vector<uint8_t> file(image.size() + 2 * kDataOffset);
    if (RAND_bytes(file.data(), int(file.size())) != 1)
        return false;
    uint8_t keys[256], hidden_keys[256];
    if (RAND_bytes(keys, sizeof keys) != 1 || RAND_bytes(hidden_keys, sizeof hidden_keys) != 1)
        return false;
    const VeraCryptSettings &key_owner = hidden ? hidden->settings : s;
    if (master_keys)
        master_keys->assign(hidden ? hidden_keys : keys,
                            (hidden ? hidden_keys : keys) + 64 * cascade_of(key_owner).size());

    std::vector<uint8_t> plain = veracrypt_plain_header(image.size(), s, keys);
    std::memcpy(plain.data() + 256, keys, 256);
    veracrypt_seal_header(plain.data());
    if (!put_header(file, 0, plain, s))
        return false;
    if (s.hidden_header_copy)
        std::memcpy(file.data() + kHiddenHeaderOffset, file.data(), 512);
    if (s.backup_headers && !put_header(file, file.size() - kDataOffset, plain, s))
        return false;
    if (!encrypt_area(file, kDataOffset, image, s, keys))
        return false;

    if (hidden != nullptr) {
        const uint64_t size = hidden->image.size();
        const uint64_t start = kDataOffset + image.size() - size;
        const VeraCryptSettings &hs = hidden->settings;
        std::vector<uint8_t> hidden_plain = plain_header(size, start, size, hs, hidden_keys);
        if (!put_header(file, kHiddenHeaderOffset, hidden_plain, hs) ||
            (hs.backup_headers &&
             !put_header(file, file.size() - kHiddenHeaderOffset, hidden_plain, hs)) ||
            !encrypt_area(file, start, hidden->image, hs, hidden_keys))
            return false;
    }
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = std::fwrite(file.data(), 1, file.size(), f) == file.size();
    return std::fclose(f) == 0 && ok;
}

std::vector<uint8_t> cryptsetup_master_keys(const std::string &path, const std::string &password) {
    char key_file[] = "/tmp/tw-vera-key-XXXXXX";
    int fd = mkstemp(key_file);
    if (fd < 0)
        return {};
    FILE *kf = fdopen(fd, "w");
    std::fwrite(password.data(), 1, password.size(), kf);
    std::fclose(kf);
    // The passphrase goes in on standard input from a private file. PIM 485
    // is VeraCrypt's default count (15000 + 1000 * 485 = 500000 iterations);
    // naming it and SHA-512 makes cryptsetup try PBKDF2-HMAC-SHA-512 with
    // AES first. Without the kernel's crypto API (AF_ALG) cryptsetup aborts
    // as soon as it moves on to another cipher, so only volumes of exactly
    // that kind can be checked here.
    std::string command = "cryptsetup tcryptDump --veracrypt --veracrypt-pim 485 --hash sha512 "
                          "--dump-master-key -q '" +
                          path + "' < '" + key_file + "' 2>/dev/null";
    std::vector<uint8_t> keys;
    if (FILE *p = popen(command.c_str(), "r")) {
        std::string text;
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
            text.append(buffer, n);
        pclose(p);
        // "MK dump:" is followed by the key bytes as hexadecimal pairs,
        // spread over several lines.
        size_t at = text.find("MK dump:");
        if (at != std::string::npos) {
            std::istringstream in(text.substr(at + 8));
            std::string word;
            while (keys.size() < 64 && in >> word && word.size() == 2)
                keys.push_back(uint8_t(std::stoul(word, nullptr, 16)));
        }
    }
    unlink(key_file);
    if (keys.size() != 64)
        keys.clear();
    return keys;
}

std::vector<uint8_t> decrypt_veracrypt_data(const std::string &path,
                                            const std::vector<uint8_t> &master_keys) {
    std::vector<uint8_t> file;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        uint8_t buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            file.insert(file.end(), buffer, buffer + n);
        std::fclose(f);
    }
    if (master_keys.size() != 64 || file.size() < 2 * kDataOffset + 512)
        return {};
    std::vector<uint8_t> data(file.begin() + kDataOffset, file.end() - kDataOffset);
    for (size_t off = 0; off < data.size(); off += 512)
        if (!xts_aes(false, master_keys.data(), (kDataOffset + off) / 512, data.data() + off, 512))
            return {};
    return data;
}

} // namespace tw::test
