// Builds credential requests as the programs read them on standard input,
// including malformed ones (lengths that do not match, trailing bytes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tw::test {

struct Request {
    uint32_t kind = 1;
    uint32_t cipher = 255;
    std::string password;
    std::string system_key;
    std::string new_password;
    // Override the encoded lengths (to describe fields that do not match).
    int64_t password_length = -1;
    int64_t system_key_length = -1;
    int64_t new_password_length = -1;
    std::string trailing; // bytes after the last field
};

std::vector<uint8_t> encode(const Request &r);

} // namespace tw::test
