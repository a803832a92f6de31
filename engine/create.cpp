// "create": a new container holding a freshly formatted FAT32, exFAT or NTFS
// filesystem. The engine formats an empty raw image (an unnamed file next to
// the destination, so it never outlives the process) with the system's mkfs,
// as the calling user, checks the result with libblkid, and encrypts the
// formatted image into the new container. Nothing here needs root.
#include "container/container.h"
#include "container/files/file_access.h"
#include "container/files/raw_image.h"
#include "engine/arguments.h"
#include "engine/engine.h"
#include "engine/failures.h"
#include "engine/operations.h"
#include "engine/source.h"
#include "opening/events.h"
#include "opening/summary.h"
#include "platform/files.h"
#include "platform/filesystem_tools.h"
#include "platform/io.h"
#include "platform/volumes.h"
#include "runtime/cipher_id.h"
#include "runtime/creation_rules.h"
#include "runtime/text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace tw {

namespace {

constexpr uint64_t kMiB = kCreationMiB;
// mkfs gets as long as the system's formatter did; what it printed is kept
// for the message of a failure, as a filesystem check keeps its output.
constexpr int kFormatTimeoutMs = 600000;
constexpr size_t kFormatOutputLimit = 16 * 1024;

constexpr const char *kCancelled = "Container creation cancelled. No existing file was replaced.";
constexpr const char *kNotReopened = "The saved container could not be reopened. Verify it before "
                                     "use.";
constexpr const char *kCannotFormat = "Linux could not format the new container.";
// The tool, the filesystem ("FAT32", "exFAT", "NTFS"), the Debian package.
constexpr const char *kToolMissing = "%s is not installed, so %s containers cannot be created. "
                                     "Install the package %s and try again.";

constexpr EngineFailure kFailures[] = {
    {-ENOTSUP, "creation", kTextStorageNotDurable},
    {-ECANCELED, "cancelled", kCancelled},
    {-ENOSPC, "creation",
     "Creation needs space for both an empty filesystem image and the encrypted container. Free "
     "more space or choose a smaller size."},
    {-EFBIG, "fileSize", kTextCreationFileSize},
    {-EINVAL, "creation", kTextCreationInvalid},
    {-EEXIST, "destinationExists", kTextDestinationExists},
    {-EBUSY, "destinationExists", kTextDestinationExists},
    {-EACCES, "creation", kTextPrivateDestination},
    {-ECHILD, "creation",
     "The formatter could not prepare the empty image. No container was published."},
    {-E2BIG, "creation",
     "Enter and confirm the same nonempty new password, up to 4096 UTF-8 bytes."},
};
constexpr const char *kFailed = "Container creation failed. No existing file was replaced. If a "
                                "final file exists, verify it before use.";

// The error event of a result; a message of the checks or of the broker
// wins (never over cancellation).
int creation_failure(int rc, const std::string &message) {
    if (rc == -ECANCELED)
        return engine_fail("cancelled", kCancelled);
    if (!message.empty())
        return engine_fail("creation", message.c_str());
    if (const EngineFailure *f = engine_failure_for(kFailures, rc))
        return engine_fail(f->code, f->message);
    return engine_fail("creation", kFailed);
}

// Checks 2 to 8, in order, before anything is written. 0 with the opened
// destination folder, or a negative errno (with *message for a message of
// its own).
int creation_checks(EngineContext *ctx, uint64_t bytes, FileHandle *folder, std::string *message) {
    const EngineArgs &args = ctx->args;
    const CredentialRecord *cred = ctx->credentials;
    const std::string filesystem = args.fs;
    const char *size_message = nullptr;
    if (int rc = creation_size_check(bytes, filesystem, &size_message)) {
        if (size_message != nullptr)
            *message = size_message;
        return rc;
    }
    if (!cipher_is_offered(cred->cipher))
        return -EINVAL;
    if (cred->new_password_length == 0 ||
        cred->new_password_length > new_password_limit(cred->cipher))
        return -E2BIG;
    if (!creation_label_valid(filesystem, args.label))
        return -EINVAL;
    const uint64_t need =
        args.pair_given ? bytes / 1024 + 256ull * args.chunk_size + 64 * kMiB + 4096 : bytes + 4096;
    if (int rc = destination_check(args.output, need, folder))
        return rc;
    if (engine_cancel_requested(ctx))
        return -ECANCELED;
    return 0;
}

// Formats the raw image with mkfs as the calling user and checks with
// libblkid that it now holds exactly the filesystem asked for, with its
// label, over the whole image. 0, or -ECHILD with *message (the tool's
// output included when it ran).
int format_image(EngineContext *ctx, const RawImage &image, uint64_t bytes, std::string *message) {
    const MkfsTool *tool = mkfs_tool(ctx->args.fs);
    if (tool == nullptr)
        return -EINVAL;
    // No tool reports how far it is, so the phase stands at its start.
    engine_progress(ctx, "formatting", 0, bytes);
    int code = -1;
    std::string output;
    int rc = mkfs_image(*tool, image.write.get(), ctx->args.label, kFormatTimeoutMs,
                        kFormatOutputLimit, &code, &output);
    if (rc == -ENOENT) {
        char *text = format_alloc(kToolMissing, tool->program, tool->volume, tool->package);
        *message = text != nullptr ? text : kCannotFormat;
        free(text);
        return -ECHILD;
    }
    std::vector<VolumeEntry> volumes;
    struct stat st {};
    char path[40];
    snprintf(path, sizeof path, "/proc/self/fd/%d", image.read.get());
    const bool formatted = rc == 0 && code == 0 && fstat(image.read.get(), &st) == 0 &&
                           static_cast<uint64_t>(st.st_size) == bytes &&
                           volumes_read(path, kVolumeCapacity, &volumes) == 0 &&
                           volumes.size() == 1 && volumes[0].partition_number == 0 &&
                           volumes[0].filesystem == tool->volume &&
                           volumes[0].label == ctx->args.label && volumes[0].size == bytes;
    if (formatted)
        return 0;
    *message = kCannotFormat;
    output = utf8_readable(text_tail(output, kFormatOutputLimit));
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    if (!output.empty())
        *message += std::string("\n") + tool->program + ":\n" + output;
    return -ECHILD;
}

int create_container(EngineContext *ctx, uint64_t bytes, std::string *message) {
    FileHandle folder;
    if (int rc = creation_checks(ctx, bytes, &folder, message))
        return rc;
    RawImage image;
    if (int rc = raw_image_create(folder.get(), "create", bytes, false, &image))
        return rc;
    if (int rc = format_image(ctx, image, bytes, message))
        return rc;
    if (engine_cancel_requested(ctx))
        return -ECANCELED;

    // The formatter must have left a boot sector.
    uint8_t sector[512];
    if (pread_full(image.read.get(), sector, sizeof sector, 0) != 0 || sector[510] != 0x55 ||
        sector[511] != 0xAA)
        return -ECHILD;
    if (file_flush_data(image.write.get()) != 0)
        return -EIO;
    image.write.reset();

    ReencodeOptions options;
    options.password = reinterpret_cast<const uint8_t *>(ctx->credentials->new_password);
    options.password_length = ctx->credentials->new_password_length;
    options.cipher = ctx->credentials->cipher;
    options.creation = true;
    options.chunk_size = ctx->args.pair_given ? ctx->args.chunk_size : 0;
    options.compress = ctx->args.pair_given && ctx->args.compression == CompressionChoice::Fast;
    options.output_path = ctx->args.output;
    options.progress = [](const char *phase, uint64_t done, uint64_t total, void *data) {
        engine_progress(data, phase, done, total);
    };
    options.progress_data = ctx;
    // The raw image goes with its last descriptor, when `image` is released.
    return container_create_from_image(image.read.get(), options);
}

} // namespace

int run_create(EngineContext *ctx) {
    engine_set_cancelled_message(kCancelled);
    const CredentialRecord *cred = ctx->credentials;
    uint64_t bytes = 0;
    if (!parse_unsigned(ctx->args.bytes, &bytes) || cred->password_length != 0 ||
        !cipher_is_offered(cred->cipher))
        return engine_fail("usage", "Invalid creation request.");

    std::string message;
    int rc = create_container(ctx, bytes, &message);
    if (rc != 0)
        return creation_failure(rc, message);

    PreparedSource written;
    written.path = ctx->args.output;
    rc = container_open(ctx->args.output, kContainerOpenRead, &written.container);
    if (rc == 0)
        rc = container_unlock(written.container,
                              reinterpret_cast<const uint8_t *>(cred->new_password),
                              cred->new_password_length, cred->cipher);
    if (rc == 0 && container_verify_filesystem(written.container, written.probe_text,
                                               sizeof written.probe_text) != kVerifyRecognised)
        rc = -EILSEQ;
    if (rc != 0) {
        source_release(&written);
        return engine_fail("verification", kNotReopened);
    }
    int code = write_summary(ctx, written, true, nullptr);
    source_release(&written);
    return code;
}

} // namespace tw
