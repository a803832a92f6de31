// The commands the mount service runs: mount, unmount, repair, sessions and
// the service's own status, restart and stop.
#include "cli/cli.h"
#include "cli/texts.h"

#include "platform/mounts.h"
#include "protocol/cli.h"
#include "protocol/session.h"
#include "runtime/text.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <utility>

namespace tw {

namespace wire = session_wire;

namespace {

// Reads the one password of mount and repair.
int read_mount_password(const CliArgs &args, SecureBuffer *password, ClientOutcome *out) {
    if (args.password_stdin)
        return read_password_stdin(password, out);
    return read_password_console(kTextPasswordPrompt, password, out);
}

int password_failure(const EngineRunContext *ctx, const ClientOutcome &outcome) {
    if (ctx->cancel_requested.load())
        return cli_fail("cancelled", kTextCancelled);
    return cli_fail(outcome);
}

// A message of the service in the command line's words (see kCliWords).
std::string command_line_words(std::string message, const std::string &id,
                               const std::string &file) {
    auto fill = [&](std::string text) {
        for (const auto &[name, value] :
             {std::pair<const char *, const std::string &>{"{id}", id}, {"{file}", file}})
            for (size_t at = text.find(name); at != std::string::npos;
                 at = text.find(name, at + value.size()))
                text.replace(at, strlen(name), value);
        return text;
    };
    for (const CliWords &words : kCliWords) {
        const size_t at = message.find(words.window);
        if (at != std::string::npos)
            message.replace(at, strlen(words.window), fill(words.command_line));
    }
    return message;
}

// A session's message as the command line says it.
std::string session_message(const JsonValue *session) {
    const char *message = json_get_string(session, wire::kMessage, nullptr);
    if (message == nullptr)
        return {};
    std::string file = json_get_string(session, wire::kPath, "");
    return command_line_words(message, json_get_string(session, wire::kId, ""),
                              file.empty() ? "FILE" : file);
}

// The session of the service's list that holds this container (the same
// file, under any of its names), or null. *list keeps the listing.
const JsonValue *session_holding(const std::string &path, ClientOutcome *list) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || service_list(false, list) != 0)
        return nullptr;
    for (const JsonValue *s = json_first(list->result); s != nullptr; s = json_next(s))
        if (static_cast<uint64_t>(json_get_int(s, wire::kSourceVolume, -1)) == st.st_dev &&
            static_cast<uint64_t>(json_get_int(s, wire::kSourceFile, -1)) == st.st_ino)
            return s;
    return nullptr;
}

// A failed mount or repair of `path`. A container that already has a session
// says which one, and every message names commands, not window actions.
int mount_failure(const std::string &path, const ClientOutcome &outcome) {
    ClientOutcome list;
    const JsonValue *holder = session_holding(path, &list);
    const std::string id = holder != nullptr ? json_get_string(holder, wire::kId, "") : "ID";
    std::string message = command_line_words(outcome.message, id, path);
    if (outcome.code == "busy" && holder != nullptr) {
        char *line = format_alloc(kTextHeldBySession, id.c_str(),
                                  json_get_string(holder, wire::kPhase, ""), id.c_str());
        if (line != nullptr)
            message += std::string("\n") + line;
        std::free(line);
    }
    return cli_fail(outcome.code, message);
}

// The sessions as the service lists them: each on a line of its own, with
// where it is mounted and what it says underneath.
void print_sessions_lines(const JsonValue *sessions) {
    if (json_first(sessions) == nullptr) {
        cli_print(kTextNoSessions);
        return;
    }
    for (const JsonValue *s = json_first(sessions); s != nullptr; s = json_next(s)) {
        const std::string phase = json_get_string(s, wire::kPhase, "");
        // The same columns as the table: a user's own mount or the broker's.
        cli_print(std::string(json_get_string(s, wire::kId, "")) + "  " + phase + "  " +
                  json_get_string(s, wire::kMountKind, wire::kMountKindBroker) + "  " +
                  json_get_string(s, wire::kPath, ""));
        const char *mount_point = json_get_string(s, wire::kMountPoint, "");
        if (phase == "mounted" && *mount_point != '\0')
            cli_print(std::string(kTextMountPointLine) + mount_point);
        const std::string message = session_message(s);
        if (!message.empty())
            cli_print("  " + message);
    }
}

// Characters of a UTF-8 text (its continuation bytes do not count), so
// columns line up for paths with accented letters.
size_t utf8_display_length(const std::string &text) {
    size_t n = 0;
    for (unsigned char c : text)
        n += (c & 0xC0) != 0x80;
    return n;
}

// The same as an aligned table, for reading many sessions at a glance.
void print_sessions_table(const JsonValue *sessions) {
    if (json_first(sessions) == nullptr) {
        cli_print(kTextNoSessions);
        return;
    }
    struct Row {
        std::string cells[5];
        std::string message;
    };
    std::vector<Row> rows;
    rows.push_back({{"SESSION", "PHASE", "KIND", "MOUNT POINT", "CONTAINER"}, {}});
    for (const JsonValue *s = json_first(sessions); s != nullptr; s = json_next(s)) {
        const std::string phase = json_get_string(s, wire::kPhase, "");
        std::string mount_point = json_get_string(s, wire::kMountPoint, "");
        if (phase != "mounted" || mount_point.empty())
            mount_point.assign(1, '-'); // (GCC 12 -O3 misreads the assignment of a literal)
        // A user's own mount (in the home folder) or the broker's.
        std::string kind = json_get_string(s, wire::kMountKind, wire::kMountKindBroker);
        rows.push_back({{json_get_string(s, wire::kId, ""), phase, kind, mount_point,
                         json_get_string(s, wire::kPath, "")},
                        session_message(s)});
    }
    size_t width[4] = {0, 0, 0, 0};
    for (const Row &r : rows)
        for (size_t i = 0; i < 4; i++)
            width[i] = std::max(width[i], utf8_display_length(r.cells[i]));
    for (const Row &r : rows) {
        std::string line;
        for (size_t i = 0; i < 4; i++)
            line += r.cells[i] + std::string(width[i] - utf8_display_length(r.cells[i]) + 2, ' ');
        cli_print(line + r.cells[4]);
        if (!r.message.empty())
            cli_print("  " + r.message);
    }
}

const JsonValue *sessions_of(const ClientOutcome &outcome) {
    return outcome.result;
}

// Whether the mounted session's FAT volume went to the FUSE driver for FAT,
// which lacks some of what the kernel's driver does.
bool mounted_through_fusefat(const JsonValue *sessions) {
    for (const JsonValue *s = json_first(sessions); s != nullptr; s = json_next(s)) {
        const std::string filesystem = json_get_string(s, wire::kFilesystem, "");
        std::string driver;
        bool kernel = false;
        // A user's own mount always goes through the FUSE driver.
        const bool user =
            std::string(json_get_string(s, wire::kMountKind, "")) == wire::kMountKindUser;
        if ((filesystem == "FAT32" || filesystem == "FAT") &&
            (user || (volume_driver(filesystem, &driver, &kernel) == 0 && !kernel &&
                      driver == kFusefatDriver)))
            return true;
    }
    return false;
}

int run_mount(EngineRunContext *ctx, const CliArgs &args) {
    if (args.words.size() != 2)
        return cli_fail("usage", kTextIncorrectArguments);
    ClientOutcome outcome;
    SecureBuffer password;
    if (read_mount_password(args, &password, &outcome) != 0)
        return password_failure(ctx, outcome);
    JsonValue *preferences = json_new(JsonKind::Object);
    json_set_bool(preferences, wire::kReadOnly, !args.experimental_write);
    if (args.label_given)
        json_set_string(preferences, wire::kVolumeLabel, args.label.c_str());
    MountRequest request;
    request.path = args.words[1];
    request.password = password.span();
    request.partition = args.partition;
    request.preferences = preferences;
    request.user_mount = args.user_mount;
    int rc = service_mount(request, &outcome);
    password.wipe();
    json_free(preferences);
    if (rc != 0)
        return mount_failure(args.words[1], outcome);
    if (args.json) {
        cli_print_json(sessions_of(outcome));
    } else {
        print_sessions_lines(sessions_of(outcome));
        if (args.experimental_write && mounted_through_fusefat(sessions_of(outcome)))
            cli_print(kTextFusefatMount);
    }
    return 0;
}

int run_unmount(const CliArgs &args) {
    std::string id = args.words.size() == 2 ? args.words[1] : std::string();
    std::transform(id.begin(), id.end(), id.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (args.words.size() != 2 || !uuid_is_valid(id.c_str()))
        return cli_fail("usage", kTextUnmountUsage);
    ClientOutcome outcome;
    if (service_unmount(id, &outcome) != 0) {
        // The session's container, for the advice in the message.
        std::string file = "FILE";
        ClientOutcome list;
        if (service_list(false, &list) == 0)
            for (const JsonValue *s = json_first(list.result); s != nullptr; s = json_next(s))
                if (id == json_get_string(s, wire::kId, ""))
                    file = json_get_string(s, wire::kPath, "FILE");
        return cli_fail(outcome.code, command_line_words(outcome.message, id, file));
    }
    if (args.json)
        cli_print_json(outcome.result);
    else
        cli_print(kTextUnmounted);
    return 0;
}

int run_repair(EngineRunContext *ctx, const CliArgs &args) {
    if (args.words.size() != 2)
        return cli_fail("usage", kTextRepairUsage);
    ClientOutcome outcome;
    SecureBuffer password;
    if (read_mount_password(args, &password, &outcome) != 0)
        return password_failure(ctx, outcome);
    int rc = service_repair(args.words[1], password.span(), &outcome);
    password.wipe();
    if (rc != 0)
        return mount_failure(args.words[1], outcome);
    const JsonValue *report = outcome.result;
    const bool clean = json_get_bool(report, wire::kRepairClean, false);
    const char *marker_error = json_get_string(report, wire::kMarkerError, "");
    if (args.json) {
        cli_print_json(report);
    } else {
        const char *output = json_get_string(report, wire::kRepairOutput, "");
        if (*output != '\0')
            cli_print(output);
        char *line = format_alloc(
            kTextRepairResult, json_get_string(report, wire::kFilesystem, "Filesystem"),
            clean ? "clean" : "problems remain",
            static_cast<long long>(json_get_int(report, wire::kRepairStatus, -1)));
        cli_print(line != nullptr ? line : "");
        std::free(line);
        const char *repair_error = json_get_string(report, wire::kRepairError, "");
        if (*repair_error != '\0')
            cli_print(repair_error);
        if (*marker_error != '\0')
            cli_print(marker_error);
        else if (clean)
            cli_print(kTextWriteAccessAgain);
    }
    return clean && *marker_error == '\0' ? 0 : 1;
}

int run_sessions(const CliArgs &args) {
    if (args.words.size() != 1)
        return cli_fail("usage", kTextIncorrectArguments);
    ClientOutcome outcome;
    if (service_list(true, &outcome) != 0)
        return cli_fail(outcome);
    if (args.json)
        cli_print_json(outcome.result);
    else
        print_sessions_table(outcome.result);
    return 0;
}

void print_status(const CliArgs &args, const JsonValue *status) {
    if (args.json) {
        cli_print_json(status);
        return;
    }
    cli_print(std::string("Mount service: ") + (json_get_bool(status, kStatusUpdateAvailable, true)
                                                    ? "update available"
                                                    : "current"));
    cli_print(json_get_bool(status, kStatusCanRestartService, false) ? kTextServiceCanRestart
                                                                     : kTextServiceCannotRestart);
    for (const JsonValue *w = json_first(json_get(status, wire::kWarnings)); w != nullptr;
         w = json_next(w))
        if (w->kind == JsonKind::String)
            cli_print(w->string_bytes);
}

int run_service_status(const CliArgs &args) {
    if (args.words.size() != 1)
        return cli_fail("usage", kTextIncorrectArguments);
    ClientOutcome outcome;
    if (service_status(true, &outcome) != 0)
        return cli_fail(outcome);
    print_status(args, outcome.result);
    return 0;
}

int run_restart_service(const CliArgs &args) {
    if (args.words.size() != 1)
        return cli_fail("usage", kTextIncorrectArguments);
    ClientOutcome outcome;
    if (service_restart(&outcome) != 0)
        return cli_fail(outcome);
    print_status(args, outcome.result);
    return 0;
}

int run_stop_service(const CliArgs &args) {
    if (args.words.size() != 1)
        return cli_fail("usage", kTextIncorrectArguments);
    ClientOutcome outcome;
    if (service_stop(&outcome) != 0)
        return cli_fail(outcome);
    if (args.json) {
        JsonValue *stopped = json_new(JsonKind::Object);
        json_set_bool(stopped, cli_wire::kStopped, true);
        cli_print_json(stopped);
        json_free(stopped);
    } else {
        cli_print(kTextServiceStopped);
    }
    return 0;
}

} // namespace

int cli_service_command(EngineRunContext *ctx, const CliArgs &args) {
    const std::string &command = args.words[0];
    if (command == "mount")
        return run_mount(ctx, args);
    if (command == "unmount")
        return run_unmount(args);
    if (command == "repair")
        return run_repair(ctx, args);
    if (command == "sessions")
        return run_sessions(args);
    if (command == "service-status")
        return run_service_status(args);
    if (command == "restart-service")
        return run_restart_service(args);
    if (command == "stop-service")
        return run_stop_service(args);
    return -1;
}

} // namespace tw
