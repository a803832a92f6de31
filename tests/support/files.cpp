#include "tests/support/files.h"

#include "platform/io.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tw::test {

namespace {

void write_whole(const std::string &path, const void *data, size_t size, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    // open leaves an existing file's mode as it was and applies the umask
    // to a new one; the caller asked for exactly this mode. A filesystem
    // without modes (FAT) refuses, and its files keep the mount's mode.
    (void)!fchmod(fd, mode);
    const int write_rc = write_full(fd, data, size);
    close(fd);
    EXPECT_EQ(0, write_rc) << path;
}

} // namespace

std::string read_text(const std::string &path, std::string_view missing) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string(missing);
    std::string text = read_all(fd);
    close(fd);
    return text;
}

std::vector<uint8_t> read_bytes(const std::string &path) {
    const std::string text = read_text(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

void write_text(const std::string &path, std::string_view text, mode_t mode) {
    write_whole(path, text.data(), text.size(), mode);
}

void write_bytes(const std::string &path, const std::vector<uint8_t> &bytes, mode_t mode) {
    write_whole(path, bytes.data(), bytes.size(), mode);
}

std::string read_all(int fd) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read_some(fd, buffer, sizeof buffer);
        if (n <= 0)
            return text;
        text.append(buffer, static_cast<size_t>(n));
    }
}

bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

bool shell(const std::string &command) {
    return std::system(command.c_str()) == 0;
}

bool shell_quiet(const std::string &command) {
    return shell("{ " + command + "; } >/dev/null 2>&1");
}

bool shell_in(const std::string &dir, const std::string &command) {
    return shell("cd '" + dir + "' && (" + command + ") >/dev/null 2>&1");
}

std::string shell_output(const std::string &command, int *status) {
    std::string output;
    FILE *p = popen(("{ " + command + "; } 2>&1").c_str(), "r");
    if (p == nullptr) {
        if (status != nullptr)
            *status = -1;
        return output;
    }
    output = read_all(fileno(p));
    const int rc = pclose(p);
    if (status != nullptr)
        *status = rc;
    return output;
}

} // namespace tw::test
