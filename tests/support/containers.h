// Salted containers made at test time from plain images, for every folder's
// tests: the same bytes the product's own writer would leave, built here
// with the container library's parts so that a test needs no engine run.
#pragma once

#include "container/cipher/cipher.h"
#include "container/keys/system_key.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tw::test {

using Bytes = std::vector<uint8_t>;

// Turns a plain image (whole sectors) into a salted container: sector 0
// protected with SSE2 under `system_key`, the other sectors encrypted under
// `cipher` with the data key of a new trailer for `password`, the trailer
// appended. A step that fails is a test failure.
Bytes make_salted_container(Bytes image, std::string_view password, uint32_t cipher = kCipherAesXts,
                            const uint8_t *system_key = kDefaultSystemKey);

// The same from the image file at `image_path`, written to `path`.
void make_salted_container_file(const std::string &image_path, const std::string &path,
                                std::string_view password, uint32_t cipher = kCipherAesXts);

} // namespace tw::test
