// Containers made at test time from filesystem images of the real tools
// (the salted-container maker itself is shared: tests/support/containers.h).
#pragma once

#include "tests/support/containers.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tw::test {

// Runs a shell command in `dir`; false when it fails.
bool shell_in(const std::string &dir, const std::string &command);

std::vector<uint8_t> read_bytes(const std::string &path);
void write_bytes(const std::string &path, const std::vector<uint8_t> &bytes);

} // namespace tw::test
