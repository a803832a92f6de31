// The VeraCrypt header parser and data reader, on volumes of the test-only
// writer that cryptsetup opens independently.
#include "engine/veracrypt.h"
#include "engine/veracrypt_crypto.h"

#include "container/tests/support/tool_images.h"
#include "engine/tests/support/veracrypt_writer.h"
#include "platform/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tw {
namespace {

using test::ToolImages;

std::span<const uint8_t> bytes_of(const std::string &s) {
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

int open_volume(const std::string &path, const std::string &password, VeraCryptVolume **out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    int rc = veracrypt_open(fd, bytes_of(password).data(), password.size(), out);
    if (rc != 0)
        close(fd);
    return rc;
}

// One FAT32 volume for the cases that need a real one: the writer's and
// cryptsetup's derivations are paid once.
struct Fat32Volume {
    std::string path;
    std::vector<uint8_t> image;
    std::vector<uint8_t> keys;
    static const Fat32Volume &get() {
        static Fat32Volume v = [] {
            Fat32Volume made;
            made.image = ToolImages::get().image("fat32");
            made.path = ToolImages::get().dir() + "/fat32.hc";
            test::VeraCryptSettings settings;
            EXPECT_TRUE(test::write_veracrypt_volume(made.path, made.image, settings, &made.keys));
            return made;
        }();
        return v;
    }
};

// cryptsetup reads the writer's header in userspace and gives the same
// master keys, and OpenSSL decrypts the data area with them to the plain
// image. Checkable this way without the kernel's crypto API: volumes with
// AES-256-XTS and PBKDF2-HMAC-SHA-512 (see cryptsetup_master_keys).
TEST(VeraCryptWriter, CryptsetupOpensTheFixture) {
    const Fat32Volume &v = Fat32Volume::get();
    std::vector<uint8_t> keys = test::cryptsetup_master_keys(v.path, "vera password");
    ASSERT_EQ(keys, v.keys);
    EXPECT_EQ(test::decrypt_veracrypt_data(v.path, keys), v.image);
}

TEST(VeraCryptOpen, ReadsTheDecryptedVolume) {
    const Fat32Volume &v = Fat32Volume::get();
    VeraCryptVolume *volume = nullptr;
    FileHandle fd(open(v.path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(veracrypt_open(fd.get(), bytes_of("vera password").data(), 13, &volume), 0);
    ASSERT_EQ(veracrypt_data_size(volume), v.image.size());
    EXPECT_NE(veracrypt_probe_text(volume)[0], 0);
    std::vector<uint8_t> data(v.image.size());
    ASSERT_EQ(veracrypt_read(volume, data.data(), data.size(), 0), 0);
    EXPECT_EQ(data, v.image);

    // Requests that are empty, unaligned or beyond the data.
    uint8_t sector[1024];
    const uint64_t size = v.image.size();
    EXPECT_EQ(veracrypt_read(volume, sector, 0, 0), -EINVAL);
    EXPECT_EQ(veracrypt_read(volume, sector, 100, 0), -EINVAL);
    EXPECT_EQ(veracrypt_read(volume, sector, 512, 100), -EINVAL);
    EXPECT_EQ(veracrypt_read(volume, sector, 1024, size - 512), -EINVAL);
    EXPECT_EQ(veracrypt_read(volume, sector, 512, size), -EINVAL);
    EXPECT_EQ(veracrypt_read(volume, sector, 512, size - 512), 0);
    veracrypt_close(volume);
}

// Refused before any key is derived: the password and the file's shape.
TEST(VeraCryptOpen, RefusesBadPasswordsAndFilesCheaply) {
    const Fat32Volume &v = Fat32Volume::get();
    VeraCryptVolume *volume = nullptr;
    EXPECT_EQ(open_volume(v.path, "", &volume), -EINVAL);
    EXPECT_EQ(open_volume(v.path, std::string(129, 'a'), &volume), -EINVAL);
    EXPECT_EQ(open_volume(v.path, std::string("a\0b", 3), &volume), -EINVAL);
    EXPECT_EQ(open_volume(v.path, "\xff\xfe", &volume), -EINVAL);

    std::string small = ToolImages::get().write("small.hc", std::vector<uint8_t>(268288, 1));
    EXPECT_EQ(open_volume(small, "vera password", &volume), -EINVAL);
    std::string odd = ToolImages::get().write("odd.hc", std::vector<uint8_t>(268800 + 100, 1));
    EXPECT_EQ(open_volume(odd, "vera password", &volume), -EINVAL);

    // A descriptor that could write the file is refused.
    int fd = open(v.path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(veracrypt_open(fd, bytes_of("vera password").data(), 13, &volume), -EINVAL);
    close(fd);
    EXPECT_EQ(volume, nullptr);
}

// ---- Every kind of volume VeraCrypt and TrueCrypt write

std::vector<uint8_t> read_all(VeraCryptVolume *volume) {
    std::vector<uint8_t> data(veracrypt_data_size(volume));
    EXPECT_EQ(veracrypt_read(volume, data.data(), data.size(), 0), 0);
    return data;
}

// Each derivation and each cipher and cascade (paired up so that every one
// of both appears), then PIMs, keyfiles, hidden volumes and backup headers.
// VeraCrypt's derivations run at PIM 1 (16000 iterations; Argon2id 3
// passes over 64 MiB) to keep the fixture cheap; TrueCrypt's take no PIM.
TEST(VeraCryptOpen, OpensEveryKindOfVolume) {
    const std::vector<uint8_t> &image = ToolImages::get().image("fat12");
    const std::vector<uint8_t> &inner = ToolImages::get().image("fat32");
    std::vector<uint8_t> keyfile_a(3000), keyfile_b(70);
    for (size_t i = 0; i < keyfile_a.size(); ++i)
        keyfile_a[i] = uint8_t(i * 7 + 1);
    for (size_t i = 0; i < keyfile_b.size(); ++i)
        keyfile_b[i] = uint8_t(255 - i);
    const std::string long_password(100, 'L');

    struct Case {
        const char *name;
        std::string prf;
        std::vector<std::string> cascade; // in the order of encryption
        bool truecrypt = false;
        uint32_t pim = 1;
        std::string password = "vera password";
        std::vector<std::vector<uint8_t>> keyfiles = {};
        bool hidden = false;         // open the hidden volume (password "hidden password")
        bool damage_primary = false; // the primary header destroyed: the backup opens
        const char *unlocked;        // what the volume says unlocked it
    };
    const std::vector<Case> cases = {
        {"SHA-512 Serpent",
         "sha512",
         {"serpent"},
         false,
         1,
         "vera password",
         {},
         false,
         false,
         "HMAC-SHA-512, Serpent, normal header"},
        {"Whirlpool Twofish",
         "whirlpool",
         {"twofish"},
         false,
         1,
         "vera password",
         {},
         false,
         false,
         "HMAC-Whirlpool, Twofish, normal header"},
        {"SHA-256 Camellia",
         "sha256",
         {"camellia"},
         false,
         1,
         "vera password",
         {},
         false,
         false,
         "HMAC-SHA-256, Camellia, normal header"},
        {"BLAKE2s AES-Twofish",
         "blake2s",
         {"twofish", "aes"},
         false,
         1,
         "vera password",
         {},
         false,
         false,
         "HMAC-BLAKE2s-256, AES-Twofish, normal header"},
        {"Streebog AES-Twofish-Serpent",
         "streebog",
         {"serpent", "twofish", "aes"},
         false,
         1,
         "vera password",
         {},
         false,
         false,
         "HMAC-Streebog, AES-Twofish-Serpent, normal header"},
        {"Argon2id Serpent-AES",
         "argon2id",
         {"aes", "serpent"},
         false,
         1,
         "vera password",
         {},
         false,
         false,
         "Argon2id, Serpent-AES, normal header"},
        {"RIPEMD-160 Serpent-Twofish-AES",
         "ripemd160",
         {"aes", "twofish", "serpent"},
         false,
         1,
         "vera password",
         {},
         false,
         false,
         "HMAC-RIPEMD-160, Serpent-Twofish-AES, normal header"},
        {"TrueCrypt RIPEMD-160 Twofish-Serpent",
         "ripemd160",
         {"serpent", "twofish"},
         true,
         0,
         "vera password",
         {},
         false,
         false,
         "TrueCrypt HMAC-RIPEMD-160, Twofish-Serpent, normal header"},
        {"TrueCrypt SHA-512 AES",
         "sha512",
         {"aes"},
         true,
         0,
         "vera password",
         {},
         false,
         false,
         "TrueCrypt HMAC-SHA-512, AES, normal header"},
        {"TrueCrypt Whirlpool Camellia-Serpent",
         "whirlpool",
         {"serpent", "camellia"},
         true,
         0,
         "vera password",
         {},
         false,
         false,
         "TrueCrypt HMAC-Whirlpool, Camellia-Serpent, normal header"},
        {"TrueCrypt SHA-1 AES",
         "sha1",
         {"aes"},
         true,
         0,
         "vera password",
         {},
         false,
         false,
         "TrueCrypt HMAC-SHA-1, AES, normal header"},
        {"PIM 7",
         "sha512",
         {"aes"},
         false,
         7,
         "vera password",
         {},
         false,
         false,
         "HMAC-SHA-512, AES, normal header"},
        {"two keyfiles",
         "sha512",
         {"aes"},
         false,
         1,
         "vera password",
         {keyfile_a, keyfile_b},
         false,
         false,
         "HMAC-SHA-512, AES, normal header"},
        {"keyfile without a password",
         "sha512",
         {"aes"},
         false,
         1,
         "",
         {keyfile_b},
         false,
         false,
         "HMAC-SHA-512, AES, normal header"},
        {"keyfile with a 100-byte password",
         "sha512",
         {"aes"},
         false,
         1,
         long_password,
         {keyfile_a},
         false,
         false,
         "HMAC-SHA-512, AES, normal header"},
        {"hidden volume",
         "sha256",
         {"twofish"},
         false,
         1,
         "vera password",
         {},
         true,
         false,
         "HMAC-SHA-256, Twofish, hidden volume header"},
        {"backup header",
         "sha512",
         {"aes"},
         false,
         1,
         "vera password",
         {},
         false,
         true,
         "HMAC-SHA-512, AES, backup header"},
        {"hidden volume backup header",
         "sha512",
         {"serpent"},
         false,
         1,
         "vera password",
         {},
         true,
         true,
         "HMAC-SHA-512, Serpent, hidden volume backup header"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::VeraCryptSettings s;
        s.prf = c.prf;
        s.cascade = c.cascade;
        s.truecrypt = c.truecrypt;
        s.password = c.password;
        s.keyfiles = c.keyfiles;
        s.backup_headers = true;
        if (c.truecrypt)
            s.iterations = c.prf == "sha512" || c.prf == "whirlpool" ? 1000 : 2000;
        else
            s.iterations = test::veracrypt_pim_iterations(c.pim);
        s.argon_passes = 3;
        s.argon_memory_kib = 64 * 1024;
        test::VeraCryptHidden hidden;
        std::vector<uint8_t> outer = image;
        if (c.hidden) {
            hidden.settings = s;
            hidden.settings.password = "hidden password";
            hidden.image = inner;
            s.password = "outer password";
            s.cascade = {"aes"};
            outer.resize(image.size() + inner.size());
        }
        const std::string path = ToolImages::get().dir() + "/kind.hc";
        ASSERT_TRUE(
            test::write_veracrypt_volume(path, outer, s, nullptr, c.hidden ? &hidden : nullptr));
        if (c.damage_primary) {
            FileHandle fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
            const std::vector<uint8_t> zeros(512, 0);
            ASSERT_EQ(pwrite(fd.get(), zeros.data(), 512, c.hidden ? 65536 : 0), 512);
        }

        std::vector<uint8_t> pooled(c.password.begin(), c.password.end());
        if (c.hidden)
            pooled.assign(
                {'h', 'i', 'd', 'd', 'e', 'n', ' ', 'p', 'a', 's', 's', 'w', 'o', 'r', 'd'});
        VeraCryptKey key;
        key.pim = c.pim;
        if (!c.keyfiles.empty()) {
            std::vector<uint8_t> pool(c.password.size() > 64 ? 128 : 64, 0);
            for (const std::vector<uint8_t> &k : c.keyfiles)
                veracrypt_pool_keyfile(pool.data(), pool.size(), k.data(), k.size());
            for (size_t i = 0; i < c.password.size(); ++i)
                pool[i] = uint8_t(pool[i] + uint8_t(c.password[i]));
            pooled = pool;
            key.pooled = true;
        }
        key.bytes = pooled.data();
        key.length = pooled.size();

        FileHandle fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        VeraCryptVolume *volume = nullptr;
        ASSERT_EQ(veracrypt_open_key(fd.get(), key, &volume), 0);
        EXPECT_STREQ(veracrypt_unlocked_with(volume), c.unlocked);
        EXPECT_TRUE(read_all(volume) == (c.hidden ? hidden.image : image));
        veracrypt_close(volume);

        // Another PIM does not open it.
        if (c.pim == 7) {
            key.pim = 8;
            EXPECT_EQ(veracrypt_open_key(fd.get(), key, &volume), -EACCES);
        }
    }
}

// A cipher whose two XTS keys are equal is refused (as OpenSSL refuses
// them for AES): the key of a crafted header, never of a real one.
TEST(VeraCryptChain, RefusesEqualXtsKeys) {
    ASSERT_EQ(veracrypt_crypto_init(), 0);
    size_t count = 0;
    const VeraCryptCascade *cascades = veracrypt_cascades(&count);
    for (size_t i = 0; i < count; ++i) {
        uint8_t keys[192];
        for (int b = 0; b < 192; ++b)
            keys[b] = uint8_t(b);
        // The last cipher's two keys made equal.
        const size_t n = cascades[i].count;
        std::memcpy(keys + 32 * (2 * n - 1), keys + 32 * (n - 1), 32);
        VeraCryptChain *chain = nullptr;
        EXPECT_EQ(veracrypt_chain_create(cascades[i], keys, &chain), -EPROTONOSUPPORT)
            << cascades[i].name;
        EXPECT_EQ(chain, nullptr);
    }
}

// Every field of a decrypted header, changed one at a time (CRCs sealed
// again unless the case is about them).
TEST(VeraCryptHeaderCheck, RefusesEachField) {
    constexpr uint64_t kData = 1 << 20;
    constexpr uint64_t kFile = kData + 262144;
    uint8_t keys[64];
    for (int i = 0; i < 64; ++i)
        keys[i] = uint8_t(i + 1);
    struct Case {
        const char *name;
        size_t at;
        std::vector<uint8_t> bytes;
        bool seal;
        int expected;
    };
    const std::vector<Case> cases = {
        {"valid", 0, {}, true, 0},
        {"magic", 64, {'V', 'E', 'R', 'B'}, true, -EACCES},
        {"header CRC", 252, {0, 0, 0, 0}, false, -EACCES},
        {"key area CRC", 300, {0x55}, false, -EACCES},
        {"version 4", 68, {0, 4}, true, -EPROTONOSUPPORT},
        {"newer program version", 70, {0x01, 0x2a}, true, -EPROTONOSUPPORT},
        // A hidden volume's area must lie between the header areas and
        // match its size; this one is the whole data area sized 1 byte.
        {"hidden volume of 1 byte", 92 + 7, {1}, true, -EINVAL},
        {"system encryption", 124 + 3, {1}, true, kVeraCryptSystemEncryption},
        {"other flags", 124 + 3, {2}, true, -EPROTONOSUPPORT},
        {"TrueCrypt magic", 64, {'T', 'R', 'U', 'E'}, true, 0},
        {"TrueCrypt 6 header", 64, {'T', 'R', 'U', 'E', 0, 4, 0x06, 0}, true, 0},
        {"TrueCrypt 5 header", 64, {'T', 'R', 'U', 'E', 0, 3, 0x05, 0}, true, -EPROTONOSUPPORT},
        {"4096-byte sectors", 128, {0, 0, 0x10, 0}, true, -EPROTONOSUPPORT},
        {"volume size", 100 + 7, {1}, true, -EINVAL},
        {"encrypted area size", 116 + 6, {1}, true, -EINVAL},
        {"encrypted area start", 108 + 5, {1}, true, -EINVAL},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> h = test::veracrypt_plain_header(kData, {}, keys);
        std::copy(c.bytes.begin(), c.bytes.end(), h.begin() + long(c.at));
        if (c.seal)
            test::veracrypt_seal_header(h.data());
        uint8_t out[kVeraCryptMasterKeysSize] = {};
        EXPECT_EQ(veracrypt_header_check(h.data(), kFile, out), c.expected) << c.name;
        if (c.expected == 0) {
            EXPECT_EQ(std::memcmp(out, keys, 64), 0);
        }
    }
    // The same valid header for a file of another size.
    std::vector<uint8_t> h = test::veracrypt_plain_header(kData, {}, keys);
    uint8_t out[kVeraCryptMasterKeysSize];
    EXPECT_EQ(veracrypt_header_check(h.data(), kFile + 512, out), -EINVAL);

    // A hidden volume's header: its area from its own fields, inside the
    // outer volume's data area only.
    struct Hidden {
        uint64_t start, size;
        int expected;
    };
    const Hidden hidden[] = {
        {131072 + kData - 65536, 65536, 0}, {131072, kData, 0},
        {131072 - 512, 65536, -EINVAL},     {131072 + kData - 65536 + 512, 65536, -EINVAL},
        {131072 + 100, 65536, -EINVAL},
    };
    for (const Hidden &c : hidden) {
        test::VeraCryptSettings s;
        s.hidden_size = c.size;
        std::vector<uint8_t> hh = test::veracrypt_plain_header(c.size, s, keys);
        for (int i = 0; i < 8; ++i)
            hh[108 + i] = uint8_t(c.start >> (56 - 8 * i));
        test::veracrypt_seal_header(hh.data());
        VeraCryptArea area;
        EXPECT_EQ(veracrypt_header_check(hh.data(), kFile, out, &area), c.expected) << c.start;
        if (c.expected == 0) {
            EXPECT_TRUE(area.hidden);
            EXPECT_EQ(area.offset, c.start);
            EXPECT_EQ(area.size, c.size);
        }
    }
}

} // namespace
} // namespace tw
