#include "tests/support/containers.h"

#include "container/formats/kdf_trailer.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

namespace tw::test {

namespace {
constexpr size_t kSector = 512;
}

Bytes make_salted_container(Bytes image, std::string_view password, uint32_t cipher,
                            const uint8_t *system_key) {
    EXPECT_EQ(image.size() % kSector, 0u);
    if (image.size() < kSector || image.size() % kSector != 0)
        return image;
    uint8_t trailer[kKdfTrailerSize];
    uint8_t data_key[kDataKeySize];
    EXPECT_EQ(kdf_trailer_create(trailer, image.size(), cipher,
                                 reinterpret_cast<const uint8_t *>(password.data()),
                                 password.size(), data_key),
              0);
    const size_t sectors = image.size() / kSector;
    if (sectors > 1) {
        CipherContext *ctx = cipher_context_create();
        EXPECT_NE(ctx, nullptr);
        EXPECT_EQ(cipher_setup(ctx, cipher, data_key, cipher_key_length(cipher)), 0);
        EXPECT_EQ(cipher_sectors(ctx, 1, sectors - 1, image.data() + kSector,
                                 image.data() + kSector, kEncrypt),
                  0);
        cipher_context_destroy(ctx);
    }
    uint8_t table[kSse2TableSize];
    sse2_schedule(system_key, table);
    sse2_encrypt_blocks(image.data(), kSector / kSse2BlockSize, table);
    image.insert(image.end(), trailer, trailer + sizeof trailer);
    return image;
}

void make_salted_container_file(const std::string &image_path, const std::string &path,
                                std::string_view password, uint32_t cipher) {
    std::ifstream in(image_path, std::ios::binary);
    Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(image.empty()) << image_path;
    Bytes file = make_salted_container(std::move(image), password, cipher);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(file.data()),
              static_cast<std::streamsize>(file.size()));
    ASSERT_TRUE(out.good()) << path;
}

} // namespace tw::test
