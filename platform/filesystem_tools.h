// Running the system's filesystem tools (fsck, mkfs) on a volume or an image
// file and keeping what they print as a terminal would have shown it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tw {

struct Confinement;

// Lines keep at most this many characters; the rest of a line is dropped.
inline constexpr size_t kTerminalLineLimit = 1023;

// A program's output rebuilt as a terminal shows it: a carriage return that
// is not followed by a line feed starts the line again (progress lines
// overwrite themselves), a backspace removes the character before it, other
// control characters are dropped, trailing blanks are trimmed, and only the
// last `limit` bytes of finished lines are kept (cut after a line break).
struct TerminalText {
    size_t limit = 16384;
    std::string finished; // whole lines, each ending in '\n'
    std::string line;     // the line being written
    bool carriage_return = false;
};

// Adds bytes as they arrive; a carriage return may end one piece and its line
// feed start the next.
void terminal_feed(TerminalText *text, std::span<const char> bytes);

// Ends the output: a line still being written counts as finished (its last
// state, also when it ended in a carriage return). The finished text.
std::string terminal_finish(TerminalText *text);

// The last `limit` bytes of text, cut after the first line break inside them
// (the whole text when it is not longer).
std::string text_tail(const std::string &text, size_t limit);

// An installed program in the system's own folders (/usr/sbin, /usr/bin,
// /sbin, /bin), never through PATH; "" when there is none.
std::string system_program(const char *name);

// Runs argv (argv[0] a program name found by system_program) with standard
// input empty and standard output and error in one pipe, rebuilt into
// *output (appended). The child dies with the calling thread. With
// timeout_ms > 0 a child still running then is killed (exit code 1, as a
// terminated tool). 0 with *exit_code (128 + signal for a child that died of
// one); -ENOENT when the program is not installed; another negative errno
// when it could not run. The child also gets the descriptors of `inherit`
// as 3, 4, ... in this order. With a confinement (prepared by
// confinement_prepare) the tool runs confined (platform/confinement.h): a
// tool over a user's volume gets it as kConfinedVolume.
int tool_run(std::span<const std::string> argv, int timeout_ms, size_t output_limit, int *exit_code,
             std::string *output, std::span<const int> inherit = {},
             const Confinement *confinement = nullptr);

// The fsck tool that checks and repairs a filesystem ("FAT32", "FAT",
// "exFAT", "NTFS"): fsck.vfat -a, fsck.exfat -y, ntfsfix; each checks
// without changing anything with -n.
struct FsckTool {
    const char *filesystem;
    const char *program;
    const char *repair_option; // null: the program repairs without one
};

// The tool for the filesystem, or null.
const FsckTool *fsck_tool(const std::string &filesystem);

// The tool's argument vector for one run over target: a repair with its
// repair option, else a check that changes nothing (-n).
std::vector<std::string> fsck_arguments(const FsckTool &tool, bool repair,
                                        const std::string &target);

// The tool that gives a new container's image its filesystem, with the
// Debian package that installs it.
struct MkfsTool {
    const char *filesystem; // as creation names it: "fat32", "exfat", "ntfs"
    const char *volume;     // as volumes_read names the result: "FAT32", "exFAT", "NTFS"
    const char *program;
    const char *package;
    const char *options[3]; // before the label option; unused ones null
    const char *label_option;
};

// The tool for "fat32" (mkfs.vfat -F 32 -n LABEL), "exfat" (mkfs.exfat -L
// LABEL) or "ntfs" (mkntfs -Q -F -L LABEL); null for anything else.
const MkfsTool *mkfs_tool(const std::string &filesystem);

// Writes a new filesystem over the whole image file open read-write as
// image_fd. The tool runs as this process's user, with the launcher's
// minimal environment, and reaches the image as /proc/self/fd/3 (it
// inherits only that descriptor), so an unnamed file works as well as a
// named one. A tool still running after timeout_ms is killed. 0 with
// *exit_code and the tool's rebuilt output appended to *output; -ENOENT when
// the tool is not installed; -EPERM in a process whose effective user is not
// its real one (the tool is never given rights its caller does not have);
// another negative errno when it could not run.
int mkfs_image(const MkfsTool &tool, int image_fd, const std::string &label, int timeout_ms,
               size_t output_limit, int *exit_code, std::string *output);

} // namespace tw
