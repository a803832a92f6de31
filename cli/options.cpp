// Options of the command line, taken out in a fixed order so that the first
// problem found is always the same one.
#include "cli/cli.h"
#include "cli/texts.h"

#include "protocol/engine.h"
#include "runtime/cipher_id.h"
#include "runtime/engine_commands.h"
#include "runtime/mount_preferences.h"

#include <algorithm>
#include <cstdio>
#include <strings.h>

namespace tw {

namespace {

// Removes the first occurrence of option after the command; true when found.
bool take_flag(std::vector<std::string> *words, std::string_view option) {
    for (size_t i = 1; i < words->size(); ++i) {
        if ((*words)[i] == option) {
            words->erase(words->begin() + static_cast<long>(i));
            return true;
        }
    }
    return false;
}

// Removes the first occurrence of option and up to `count` values after it.
// Returns false when the option is absent; *values holds the values found.
bool take_option(std::vector<std::string> *words, std::string_view option, size_t count,
                 std::vector<std::string> *values) {
    for (size_t i = 1; i < words->size(); ++i) {
        if ((*words)[i] != option)
            continue;
        size_t available = std::min(count, words->size() - i - 1);
        values->assign(words->begin() + static_cast<long>(i) + 1,
                       words->begin() + static_cast<long>(i + 1 + available));
        words->erase(words->begin() + static_cast<long>(i),
                     words->begin() + static_cast<long>(i + 1 + available));
        return true;
    }
    return false;
}

int usage(ClientOutcome *out, const char *message) {
    return client_fail(out, "usage", message);
}

// Matches the name case-insensitively against the engine's offered ciphers.
int choose_algorithm(EngineRunContext *ctx, const std::string &name, CliArgs *parsed,
                     ClientOutcome *out) {
    ClientOutcome options;
    int rc = engine_creation_options(ctx, &options);
    if (rc != 0) {
        client_fail(out, options.code, options.message);
        return rc;
    }
    for (const JsonValue *c = json_first(json_get(options.result, engine_wire::kCiphers));
         c != nullptr; c = json_next(c)) {
        const char *cipher = json_get_string(c, engine_wire::kCipher, nullptr);
        int64_t number = json_get_int(c, engine_wire::kAlgorithm, -1);
        if (cipher != nullptr && number >= 0 && number <= 255 &&
            strcasecmp(cipher, name.c_str()) == 0) {
            parsed->algorithm_given = true;
            parsed->algorithm = static_cast<uint32_t>(number);
            return 0;
        }
    }
    return usage(out, kTextUnknownAlgorithm);
}

// One parse: the words not yet taken, the command they start with, and
// where the options' values and a failure go.
struct OptionParse {
    EngineRunContext *ctx;
    std::vector<std::string> words;
    std::string command;
    const EngineCommandInfo *info;
    CredentialKind credential;
    CliArgs *parsed;
    ClientOutcome *out;
};

// --password-stdin gives the current password, --credentials-stdin also a
// new one; each only to the commands that read exactly that.
int take_stdin_options(OptionParse *p) {
    bool password_stdin = take_flag(&p->words, "--password-stdin");
    if (password_stdin && p->credential != CredentialKind::Current)
        return usage(p->out, kTextStdinOption);
    bool credentials_stdin = take_flag(&p->words, "--credentials-stdin");
    if (credentials_stdin && (password_stdin || p->credential != CredentialKind::CurrentAndNew))
        return usage(p->out, kTextStdinOption);
    p->parsed->password_stdin = password_stdin;
    p->parsed->credentials_stdin = credentials_stdin;
    return 0;
}

int take_compression(OptionParse *p) {
    std::vector<std::string> values;
    if (!take_option(&p->words, "--experimental-compression", 2, &values))
        return 0;
    // Meant for every command that writes a new container (the ones that
    // take a new password); the one that writes only uncompressed ones
    // says so.
    uint64_t chunk = 0;
    if (values.size() != 2 || !cli_parse_decimal(values[1], &chunk) ||
        p->credential != CredentialKind::CurrentAndNew)
        return usage(p->out, kTextCompressionUsage);
    if (!p->info->takes_compression)
        return usage(p->out, kTextImportUncompressed);
    if ((values[0] != "off" && values[0] != "fast") ||
        (chunk != 4096 && chunk != 16384 && chunk != 65536))
        return usage(p->out, kTextCompressionValues);
    p->parsed->compression = {true, values[0], chunk};
    return 0;
}

int take_algorithm(OptionParse *p) {
    std::vector<std::string> values;
    if (!take_option(&p->words, "--algorithm", 1, &values))
        return 0;
    if (values.size() != 1 || p->info == nullptr || !p->info->takes_algorithm)
        return usage(p->out, kTextAlgorithmUsage);
    int rc = choose_algorithm(p->ctx, values[0], p->parsed, p->out);
    if (rc != 0)
        return rc;
    if (p->parsed->algorithm != kCipherAesXts)
        cli_print_error(kTextCipherWarning);
    return 0;
}

// Flags that only one command takes.
struct CommandFlag {
    const char *flag;
    const char *command;
    const char *usage;
    bool CliArgs::*value;
};

constexpr CommandFlag kCommandFlags[] = {
    {"--full", "verify", kTextFullUsage, &CliArgs::full},
    {"--experimental-write", "mount", kTextWriteOptionUsage, &CliArgs::experimental_write},
    {"--user", "mount", kTextUserOptionUsage, &CliArgs::user_mount},
};

int take_command_flags(OptionParse *p) {
    for (const CommandFlag &f : kCommandFlags) {
        if (!take_flag(&p->words, f.flag))
            continue;
        if (p->command != f.command)
            return usage(p->out, f.usage);
        p->parsed->*f.value = true;
    }
    return 0;
}

int take_label(OptionParse *p) {
    std::vector<std::string> values;
    if (!take_option(&p->words, "--label", 1, &values))
        return 0;
    if (values.size() != 1 || p->command != "mount")
        return usage(p->out, kTextLabelUsage);
    std::string code, message;
    if (mount_label_check(values[0], &code, &message) != 0)
        return client_fail(p->out, code, message);
    p->parsed->label_given = true;
    p->parsed->label = values[0];
    return 0;
}

int take_partition(OptionParse *p) {
    std::vector<std::string> values;
    if (!take_option(&p->words, "--partition", 1, &values))
        return 0;
    uint64_t n = 0;
    if (values.size() != 1 || p->command != "mount" || !cli_parse_decimal(values[0], &n) || n < 1 ||
        n > 128)
        return usage(p->out, kTextPartitionUsage);
    p->parsed->partition = static_cast<int>(n);
    return 0;
}

bool imports(const OptionParse &p) {
    return p.info != nullptr && p.info->command == EngineCommand::ImportVeracrypt;
}

int take_pim(OptionParse *p) {
    std::vector<std::string> values;
    if (!take_option(&p->words, "--pim", 1, &values))
        return 0;
    uint64_t pim = 0;
    if (values.size() != 1 || !imports(*p) || !cli_parse_decimal(values[0], &pim) || pim < 1 ||
        pim > 2147468 || std::find(p->words.begin(), p->words.end(), "--pim") != p->words.end())
        return usage(p->out, kTextPimUsage);
    p->parsed->pim = static_cast<uint32_t>(pim);
    return 0;
}

int take_keyfiles(OptionParse *p) {
    std::vector<std::string> values;
    while (take_option(&p->words, "--keyfile", 1, &values)) {
        if (values.size() != 1 || values[0].empty() || !imports(*p))
            return usage(p->out, kTextKeyfileUsage);
        p->parsed->keyfiles.push_back(values[0]);
    }
    return 0;
}

// The options in the order they are taken out.
constexpr int (*kOptionSteps[])(OptionParse *) = {
    take_stdin_options, take_compression, take_algorithm, take_command_flags,
    take_label,         take_partition,   take_pim,       take_keyfiles,
};

} // namespace

bool cli_parse_decimal(const std::string &text, uint64_t *value) {
    if (text.empty() || text.size() > 19)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *value = v;
    return true;
}

int cli_parse_options(EngineRunContext *ctx, std::vector<std::string> words, CliArgs *parsed,
                      ClientOutcome *out) {
    // The first --json anywhere; a second one is an unknown option.
    auto json = std::find(words.begin(), words.end(), "--json");
    if (json != words.end()) {
        words.erase(json);
        parsed->json = true;
    }
    if (words.empty())
        return usage(out, kTextUnknownCommand);
    const std::string command = words[0];
    const EngineCommandInfo *info = cli_command_find(command);
    const CredentialKind credential = info != nullptr ? info->credential : CredentialKind::None;
    OptionParse p{ctx, std::move(words), command, info, credential, parsed, out};
    for (auto step : kOptionSteps)
        if (int rc = step(&p))
            return rc;

    for (size_t i = 1; i < p.words.size(); ++i)
        if (p.words[i].starts_with("--"))
            return usage(out, kTextUnknownOption);
    parsed->words = std::move(p.words);
    return 0;
}

} // namespace tw
