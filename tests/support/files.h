// Small file and shell helpers the tests of every folder use: whole files
// read and written in one call, shell lines run for their status or output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tw::test {

// The whole file as text, or `missing` when it cannot be opened.
std::string read_text(const std::string &path, std::string_view missing = "");

// The whole file as bytes; empty when it cannot be opened.
std::vector<uint8_t> read_bytes(const std::string &path);

// Creates or replaces the file with exactly these contents and gives it
// exactly the mode (where the filesystem keeps modes); the test fails when
// the contents cannot be written.
void write_text(const std::string &path, std::string_view text, mode_t mode = 0644);
void write_bytes(const std::string &path, const std::vector<uint8_t> &bytes, mode_t mode = 0644);

// What the descriptor gives until its end (or a failed read).
std::string read_all(int fd);

// Whether anything (a dangling link too) has this name.
bool exists(const std::string &path);

// Runs a line of /bin/sh; true when it exits with 0. shell lets its output
// through to the test's log; shell_quiet discards it; shell_in runs the
// line in the folder, quietly.
bool shell(const std::string &command);
bool shell_quiet(const std::string &command);
bool shell_in(const std::string &dir, const std::string &command);

// Runs a line of /bin/sh and gives its standard output and error together;
// *status (when given) is its wait status.
std::string shell_output(const std::string &command, int *status = nullptr);

} // namespace tw::test
