#include "platform/filesystem_tools.h"

#include "platform/clock.h"
#include "platform/descriptor.h"
#include "platform/io.h"
#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tw {

namespace {

constexpr size_t kReadPiece = 4096;

void finish_line(TerminalText *t) {
    size_t end = t->line.size();
    while (end > 0 && (t->line[end - 1] == ' ' || t->line[end - 1] == '\t'))
        end--;
    t->finished.append(t->line, 0, end);
    t->finished.push_back('\n');
    t->line.clear();
    // Trimmed in steps, not on every line: the tail is cut once it is twice
    // the limit.
    if (t->finished.size() > 2 * t->limit)
        t->finished = text_tail(t->finished, t->limit);
}

} // namespace

std::string text_tail(const std::string &text, size_t limit) {
    if (text.size() <= limit)
        return text;
    size_t start = text.size() - limit;
    size_t cut = text.find('\n', start);
    // A tail without a line break is kept as it is.
    if (cut == std::string::npos || cut + 1 >= text.size())
        return text.substr(start);
    return text.substr(cut + 1);
}

void terminal_feed(TerminalText *t, std::span<const char> bytes) {
    for (char c : bytes) {
        if (t->carriage_return) {
            t->carriage_return = false;
            if (c == '\n') {
                finish_line(t);
                continue;
            }
            t->line.clear();
        }
        if (c == '\r')
            t->carriage_return = true;
        else if (c == '\n')
            finish_line(t);
        else if (c == '\b') {
            if (!t->line.empty())
                t->line.pop_back();
        } else if (c == '\t' || static_cast<unsigned char>(c) >= 0x20) {
            if (c != 0x7f && t->line.size() < kTerminalLineLimit)
                t->line.push_back(c);
        }
    }
}

std::string terminal_finish(TerminalText *t) {
    t->carriage_return = false;
    if (!t->line.empty())
        finish_line(t);
    std::string out = text_tail(t->finished, t->limit);
    t->finished.clear();
    return out;
}

std::string system_program(const char *name) {
    for (const char *folder : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        std::string path = std::string(folder) + "/" + name;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return {};
}

const FsckTool *fsck_tool(const std::string &filesystem) {
    static constexpr FsckTool kTools[] = {
        {"FAT32", "fsck.vfat", "-a"},
        {"FAT", "fsck.vfat", "-a"},
        {"exFAT", "fsck.exfat", "-y"},
        {"NTFS", "ntfsfix", nullptr},
    };
    for (const FsckTool &t : kTools)
        if (filesystem == t.filesystem)
            return &t;
    return nullptr;
}

std::vector<std::string> fsck_arguments(const FsckTool &tool, bool repair,
                                        const std::string &target) {
    std::vector<std::string> argv = {tool.program};
    if (!repair)
        argv.push_back("-n");
    else if (tool.repair_option)
        argv.push_back(tool.repair_option);
    argv.push_back(target);
    return argv;
}

int tool_run(std::span<const std::string> argv, int timeout_ms, size_t output_limit, int *exit_code,
             std::string *output, std::span<const int> inherit, const Confinement *confinement) {
    if (argv.empty())
        return -EINVAL;
    std::vector<std::string> args(argv.begin(), argv.end());
    args[0] = system_program(argv[0].c_str());
    if (args[0].empty())
        return -ENOENT;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -errno;
    FileHandle read_end(fds[0]), write_end(fds[1]);
    LaunchOptions options;
    options.stdout_fd = write_end.get();
    options.stderr_fd = write_end.get();
    options.kill_with_parent = true;
    options.inherit = inherit;
    options.confinement = confinement;
    LaunchedProcess child;
    int rc = launch_process(args, options, &child);
    write_end.reset();
    if (rc != 0)
        return rc;
    FileHandle pidfd(child.pidfd);

    TerminalText text;
    text.limit = output_limit;
    const uint64_t deadline =
        timeout_ms > 0 ? monotonic_ms() + static_cast<uint64_t>(timeout_ms) : 0;
    bool killed = false;
    char piece[kReadPiece];
    for (;;) {
        int wait_ms = -1;
        if (deadline != 0) {
            uint64_t now = monotonic_ms();
            if (now >= deadline) {
                kill(child.pid, SIGKILL);
                killed = true;
                break;
            }
            wait_ms = static_cast<int>(deadline - now);
        }
        pollfd p{read_end.get(), POLLIN, 0};
        int n = poll(&p, 1, wait_ms);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        if (n == 0)
            continue;
        ssize_t got = read_some(read_end.get(), piece, sizeof piece);
        if (got <= 0)
            break; // the child and whatever it started closed the pipe
        terminal_feed(&text, std::span<const char>(piece, static_cast<size_t>(got)));
    }
    int status = 0;
    pid_t waited = process_wait(child.pid, &status, 0);
    output->append(terminal_finish(&text));
    if (waited < 0)
        return static_cast<int>(waited);
    if (killed)
        *exit_code = 1;
    else if (WIFEXITED(status))
        *exit_code = WEXITSTATUS(status);
    else
        *exit_code = 128 + WTERMSIG(status);
    return 0;
}

namespace {

constexpr MkfsTool kMkfsTools[] = {
    {"fat32", "FAT32", "mkfs.vfat", "dosfstools", {"-F", "32", nullptr}, "-n"},
    {"exfat", "exFAT", "mkfs.exfat", "exfatprogs", {nullptr, nullptr, nullptr}, "-L"},
    // -F: mkntfs formats a regular file only when told to.
    {"ntfs", "NTFS", "mkntfs", "ntfs-3g", {"-Q", "-F", nullptr}, "-L"},
};

} // namespace

const MkfsTool *mkfs_tool(const std::string &filesystem) {
    for (const MkfsTool &t : kMkfsTools)
        if (filesystem == t.filesystem)
            return &t;
    return nullptr;
}

int mkfs_image(const MkfsTool &tool, int image_fd, const std::string &label, int timeout_ms,
               size_t output_limit, int *exit_code, std::string *output) {
    // A set-user-id start would hand the tool the rights of the program's
    // owner, not of the user who asked.
    if (geteuid() != getuid() || getegid() != getgid())
        return -EPERM;
    std::vector<std::string> argv = {tool.program};
    for (const char *option : tool.options)
        if (option)
            argv.push_back(option);
    argv.push_back(tool.label_option);
    argv.push_back(label);
    argv.push_back("/proc/self/fd/3");
    const int inherit[] = {image_fd};
    return tool_run(argv, timeout_ms, output_limit, exit_code, output, inherit);
}

} // namespace tw
