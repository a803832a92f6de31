#include "engine/arguments.h"

#include <cerrno>
#include <cstring>

namespace tw {

namespace {

bool equals(const char *a, const char *b) {
    return std::strcmp(a, b) == 0;
}

// A general command: one of the table's engine commands that is not special.
const EngineCommandInfo *find_general(const char *name) {
    const EngineCommandInfo *c = engine_command_find(name);
    return c != nullptr && !c->special ? c : nullptr;
}

// Takes the command's positional arguments (argv[2] on) into their fields.
// ALGORITHM has no text field: the general parser reads it as a number, as it
// does IDENTITY besides keeping its text.
void take_positional(const EngineCommandInfo &cmd, char **argv, EngineArgs *args) {
    static constexpr struct {
        EngineArgument argument;
        const char *EngineArgs::*text;
    } kFields[] = {
        {EngineArgument::File, &EngineArgs::file},
        {EngineArgument::Output, &EngineArgs::output},
        {EngineArgument::Device, &EngineArgs::device},
        {EngineArgument::Bytes, &EngineArgs::bytes},
        {EngineArgument::Filesystem, &EngineArgs::fs},
        {EngineArgument::Label, &EngineArgs::label},
        {EngineArgument::User, &EngineArgs::user},
        {EngineArgument::Identity, &EngineArgs::identity_text},
    };
    for (int i = 0; i < cmd.engine_argument_count; ++i)
        for (const auto &f : kFields)
            if (f.argument == cmd.engine_arguments[i])
                args->*f.text = argv[i + 2];
}

} // namespace

bool parse_unsigned(const char *text, uint64_t *value) {
    if (text == nullptr || *text == '\0')
        return false;
    uint64_t v = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        unsigned digit = static_cast<unsigned>(*p - '0');
        if (v > (UINT64_MAX - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

bool engine_special_command(int argc, char **argv, EngineArgs *args) {
    if (argc < 2)
        return false;
    *args = EngineArgs{};
    const EngineCommandInfo *cmd = engine_command_find(argv[1]);
    if (cmd == nullptr || !cmd->special || argc != cmd->engine_argument_count + 2)
        return false;
    args->command = cmd->command;
    take_positional(*cmd, argv, args);
    return true;
}

namespace {

// "--pim N" and "--keyfile FILE" pairs after import-veracrypt's arguments.
int parse_import_options(int argc, char **argv, int first, EngineArgs *args, const char **message) {
    constexpr const char *kUsage = "Expected import-veracrypt SOURCE OUTPUT.";
    if ((argc - first) % 2 != 0) {
        *message = kUsage;
        return -EINVAL;
    }
    for (int i = first; i < argc; i += 2) {
        uint64_t pim = 0;
        if (equals(argv[i], "--pim") && args->pim == 0 && parse_unsigned(argv[i + 1], &pim) &&
            pim >= 1 && pim <= kEnginePimMax) {
            args->pim = uint32_t(pim);
        } else if (equals(argv[i], "--keyfile") && argv[i + 1][0] != 0 &&
                   args->keyfile_count < kEngineKeyfilesMax) {
            args->keyfiles[args->keyfile_count++] = argv[i + 1];
        } else {
            *message = equals(argv[i], "--pim")
                           ? "The PIM must be a whole number from 1 to 2147468, given once."
                           : kUsage;
            return -EINVAL;
        }
    }
    return 0;
}

// The general command argv names, with the right number of arguments.
// import-veracrypt's options are taken into args and off *argc.
int find_command(int *argc, char **argv, EngineArgs *args, const char **message,
                 const EngineCommandInfo **command) {
    const char *name = *argc >= 2 ? argv[1] : "";
    const EngineCommandInfo *found = find_general(name);
    const int min_argc = found != nullptr ? found->engine_argument_count + 2 : 0;
    if (found != nullptr && found->command == EngineCommand::ImportVeracrypt && *argc > min_argc) {
        if (int error = parse_import_options(*argc, argv, min_argc, args, message))
            return error;
        *argc = min_argc;
    }
    // A command with its own usage message takes exactly its arguments.
    if (found != nullptr && found->engine_usage != nullptr && *argc != min_argc) {
        *message = found->engine_usage;
        return -EINVAL;
    }
    if (*argc < 3 || found == nullptr) {
        *message = "Expected inspect FILE, verify FILE, export FILE OUTPUT, rekey FILE OUTPUT, "
                   "convert FILE OUTPUT ALGORITHM, or create OUTPUT BYTES FILESYSTEM LABEL.";
        return -EINVAL;
    }
    if (*argc < min_argc) {
        *message = "Missing arguments.";
        return -EINVAL;
    }
    *command = found;
    return 0;
}

// ALGORITHM, when the command takes one: an offered cipher, or for replace
// also the number that keeps the source's.
int parse_algorithm(const EngineCommandInfo &cmd, char **argv, uint64_t *algorithm,
                    const char **message) {
    const int index = engine_argument_index(cmd, EngineArgument::Algorithm);
    if (index < 0)
        return 0;
    bool ok = parse_unsigned(argv[index + 2], algorithm);
    if (ok && cmd.command == EngineCommand::Replace)
        ok = cipher_is_offered(*algorithm) || *algorithm == kCipherKeep;
    else if (ok)
        ok = cipher_is_offered(*algorithm);
    if (!ok) {
        *message = "Choose an available output algorithm.";
        return -EINVAL;
    }
    return 0;
}

// IDENTITY, when the command takes one: a non-zero number.
int parse_identity(const EngineCommandInfo &cmd, char **argv, EngineArgs *args,
                   const char **message) {
    const int index = engine_argument_index(cmd, EngineArgument::Identity);
    if (index < 0)
        return 0;
    uint64_t identity = 0;
    if (!parse_unsigned(argv[index + 2], &identity) || identity == 0) {
        *message = "Invalid device identity.";
        return -EINVAL;
    }
    args->identity = identity;
    return 0;
}

// COMPRESSION and CHUNK after the command's arguments, for the commands that
// take them; nothing else may follow.
int parse_compression_pair(const EngineCommandInfo &cmd, int argc, char **argv, EngineArgs *args,
                           const char **message) {
    const int min_argc = cmd.engine_argument_count + 2;
    if (argc != min_argc + 2 || !cmd.takes_compression) {
        if (argc == min_argc)
            return 0;
        *message = "Unexpected arguments.";
        return -EINVAL;
    }
    const char *compression = argv[min_argc];
    const char *chunk = argv[min_argc + 1];
    if (!equals(compression, "fast") && !equals(compression, "off")) {
        *message = "Compression must be fast or off.";
        return -EINVAL;
    }
    if (!equals(chunk, "4096") && !equals(chunk, "16384") && !equals(chunk, "65536")) {
        *message = "Compression chunk size must be 4096, 16384 or 65536.";
        return -EINVAL;
    }
    args->pair_given = true;
    args->compression =
        equals(compression, "fast") ? CompressionChoice::Fast : CompressionChoice::Off;
    uint64_t size = 0;
    parse_unsigned(chunk, &size);
    args->chunk_size = static_cast<uint32_t>(size);
    return 0;
}

// The defaults of each command for what was not given. Commands not listed
// keep EngineArgs' own.
struct CommandDefaults {
    EngineCommand command;
    bool cipher_from_algorithm; // else the source's (or, for create, the credential request's)
    uint32_t chunk_size;        // without COMPRESSION and CHUNK
    CompressionChoice compression;
};

constexpr CommandDefaults kDefaults[] = {
    {EngineCommand::Rekey, false, kChunkKeepLayout, CompressionChoice::AsSource},
    {EngineCommand::Convert, true, kDefaultChunk, CompressionChoice::Off},
    {EngineCommand::Image, true, kDefaultChunk, CompressionChoice::Off},
    {EngineCommand::Replace, true, kChunkFromSource, CompressionChoice::AsSource},
    // The new container's cipher comes from the credential request.
    {EngineCommand::Create, false, kChunkKeepLayout, CompressionChoice::Off},
};

void apply_defaults(EngineCommand command, uint64_t algorithm, EngineArgs *args) {
    for (const CommandDefaults &d : kDefaults) {
        if (d.command != command)
            continue;
        args->output_cipher =
            d.cipher_from_algorithm ? static_cast<uint32_t>(algorithm) : kCipherKeep;
        if (!args->pair_given) {
            args->chunk_size = d.chunk_size;
            args->compression = d.compression;
        }
        return;
    }
}

} // namespace

int engine_parse_general(int argc, char **argv, EngineArgs *args, const char **message) {
    *args = EngineArgs{};
    const EngineCommandInfo *cmd = nullptr;
    uint64_t algorithm = kCipherKeep;
    if (int error = find_command(&argc, argv, args, message, &cmd))
        return error;
    if (int error = parse_algorithm(*cmd, argv, &algorithm, message))
        return error;
    if (int error = parse_identity(*cmd, argv, args, message))
        return error;
    if (int error = parse_compression_pair(*cmd, argc, argv, args, message))
        return error;

    args->command = cmd->command;
    args->reads_credentials = cmd->credential != CredentialKind::None;
    args->credential_kind = static_cast<uint32_t>(cmd->credential);
    take_positional(*cmd, argv, args);
    apply_defaults(cmd->command, algorithm, args);
    return 0;
}

} // namespace tw
