#include "containers.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

namespace tw::test {

bool shell_in(const std::string &dir, const std::string &command) {
    std::string full = "cd '" + dir + "' && (" + command + ") >/dev/null 2>&1";
    return std::system(full.c_str()) == 0;
}

std::vector<uint8_t> read_bytes(const std::string &path) {
    std::vector<uint8_t> bytes;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        uint8_t buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            bytes.insert(bytes.end(), buffer, buffer + n);
        std::fclose(f);
    }
    return bytes;
}

void write_bytes(const std::string &path, const std::vector<uint8_t> &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
}

} // namespace tw::test
