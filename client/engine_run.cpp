// Running tarnwick-engine: one child process per operation, a credential
// request on its standard input, JSON event lines on its standard output.
#include "client/client.h"

#include "platform/descriptor.h"
#include "platform/folders.h"
#include "platform/io.h"
#include "platform/named_event.h"
#include "platform/process.h"
#include "platform/secure_memory.h"
#include "protocol/engine.h"
#include "runtime/wire_error.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

namespace tw {

namespace {

constexpr size_t kReadChunk = 4096;
constexpr size_t kStderrTail = 16383;
// How often the reader looks at the cancel flag while the engine is quiet:
// a signal handler can only set the flag, and the reader turns it into the
// engine's cancellation event.
constexpr int kPollMilliseconds = 100;

constexpr const char *kEngineStopped = "The engine stopped before completing the operation.";
constexpr const char *kEngineUnreadable = "The engine's output could not be read.";

bool make_pipe(FileHandle *read_end, FileHandle *write_end) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    read_end->reset(fds[0]);
    write_end->reset(fds[1]);
    return true;
}

// Sets the engine's cancellation event. False when it cannot be opened yet
// (the engine creates it at start) or any more (it has ended).
bool set_cancel_event(pid_t pid) {
    char name[48];
    std::snprintf(name, sizeof name, "Cancel.%lu", static_cast<unsigned long>(pid));
    NamedEvent *event = nullptr;
    if (named_event_open(name, &event) != 0)
        return false;
    named_event_set(event);
    named_event_close(event);
    return true;
}

// What one run has seen so far, and what the reader keeps between reads:
// the start of a line not yet complete and the tail of standard error.
struct RunState {
    EngineRunContext *ctx = nullptr;
    pid_t pid = 0;
    JsonValue *result = nullptr;
    bool have_error = false;
    WireError error; // the engine's error line carries no number

    bool protocol_failed = false;
    std::vector<char> line = std::vector<char>(kEngineLineLimit + 1);
    size_t pending = 0;
    std::string stderr_tail;
    bool event_set = false;
    bool read_failed = false; // the wait for the engine's output failed
};

void record_protocol_error(RunState *st, const char *message) {
    st->have_error = true;
    st->protocol_failed = true;
    st->error.code = "protocol";
    st->error.message = message;
    st->ctx->cancel_requested.store(true);
}

// Handles one complete line (without its line feed). False after a
// protocol error: nothing more is read.
bool handle_line(RunState *st, const char *line, size_t length) {
    JsonValue *event = json_parse(line, length);
    if (event == nullptr || event->kind != JsonKind::Object) {
        json_free(event);
        record_protocol_error(st, "The engine response could not be read.");
        return false;
    }
    const JsonValue *version = json_get(event, engine_wire::kVersion);
    if (version == nullptr || version->kind != JsonKind::Number || !version->is_integer ||
        version->int_value != 1) {
        json_free(event);
        record_protocol_error(st, "The engine version is incompatible.");
        return false;
    }
    const char *kind = json_get_string(event, engine_wire::kEvent, "");
    if (std::strcmp(kind, engine_wire::kEventProgress) == 0) {
        // An absent or non-numeric fraction counts as -1, which is refused.
        double fraction = json_get_double(event, engine_wire::kFraction, -1.0);
        if (!std::isfinite(fraction) || fraction < 0.0 || fraction > 1.0) {
            json_free(event);
            record_protocol_error(st, "The engine returned invalid progress.");
            return false;
        }
        if (st->ctx->progress != nullptr)
            st->ctx->progress(st->ctx->progress_user,
                              json_get_string(event, engine_wire::kPhase, nullptr), fraction);
        json_free(event);
        return true;
    }
    if (std::strcmp(kind, engine_wire::kEventResult) == 0) {
        // A later result replaces an earlier one. The event and version
        // members are the envelope, not part of the result.
        json_remove(event, engine_wire::kEvent);
        json_remove(event, engine_wire::kVersion);
        json_free(st->result);
        st->result = event;
        return true;
    }
    if (std::strcmp(kind, engine_wire::kEventError) == 0) {
        st->have_error = true;
        st->error = WireError{0, "engine", "The engine failed."};
        wire_error_read_members(event, &st->error);
        json_free(event);
        return true;
    }
    json_free(event);
    record_protocol_error(st, "The engine returned an unknown response.");
    return false;
}

// Keeps line feeds and printable bytes (0x20 and above except 0x7F), then
// trims spaces and line feeds at both ends.
std::string clean_stderr(const std::string &raw) {
    std::string text;
    for (char c : raw) {
        auto b = static_cast<unsigned char>(c);
        if (b == '\n' || (b >= 0x20 && b != 0x7F))
            text.push_back(c);
    }
    size_t begin = text.find_first_not_of(" \n");
    if (begin == std::string::npos)
        return {};
    size_t end = text.find_last_not_of(" \n");
    return text.substr(begin, end - begin + 1);
}

void append_stderr(std::string *tail, const char *bytes, size_t length) {
    tail->append(bytes, length);
    if (tail->size() > kStderrTail)
        tail->erase(0, tail->size() - kStderrTail);
}

int wait_for_exit(pid_t pid) {
    int status = 0;
    if (process_wait(pid, &status, 0) < 0)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

int failure_number(std::string_view code) {
    if (code == "cancelled")
        return -ECANCELED;
    if (code == "protocol")
        return -EPROTO;
    if (code == engine_wire::kCodeCredentials || code == engine_wire::kNewPassword)
        return -EACCES;
    if (code == "usage" || code == "source")
        return -EINVAL;
    return -EIO;
}

// The engine's program file; false when it is not installed.
bool find_engine(std::string *engine) {
    struct stat st {};
    return program_file_path("tarnwick-engine", engine) == 0 && ::stat(engine->c_str(), &st) == 0 &&
           S_ISREG(st.st_mode);
}

// The engine's standard input, output and error. The child's ends are
// closed here as soon as it runs; the others belong to the run.
struct EnginePipes {
    FileHandle in_read, in_write, out_read, out_write, err_read, err_write;
};

bool make_pipes(EnginePipes *p) {
    return make_pipe(&p->in_read, &p->in_write) && make_pipe(&p->out_read, &p->out_write) &&
           make_pipe(&p->err_read, &p->err_write);
}

// Starts the engine on the pipes and publishes its id for engine_cancel.
bool start_engine(EngineRunContext *ctx, const std::string &engine,
                  std::span<const std::string> args, EnginePipes *pipes, pid_t *pid) {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(engine);
    argv.insert(argv.end(), args.begin(), args.end());
    LaunchOptions options;
    options.stdin_fd = pipes->in_read.get();
    options.stdout_fd = pipes->out_write.get();
    options.stderr_fd = pipes->err_write.get();
    // A Ctrl+C at the terminal reaches only the front-end, which cancels the
    // engine through its event so that it can clean up.
    options.new_process_group = true;
    // If this thread ends while the engine runs (the front-end was killed),
    // the engine gets SIGHUP and cancels as if asked to: it then removes its
    // partial output instead of running on for nobody.
    options.parent_death_signal = SIGHUP;
    LaunchedProcess child;
    if (launch_process(argv, options, &child) != 0)
        return false;
    if (child.pidfd >= 0)
        ::close(child.pidfd);
    ctx->engine_pid.store(child.pid);
    *pid = child.pid;
    pipes->in_read.reset();
    pipes->out_write.reset();
    pipes->err_write.reset();
    return true;
}

void read_stderr(RunState *st, FileHandle *err_read) {
    char chunk[kReadChunk];
    ssize_t n = read_some(err_read->get(), chunk, sizeof chunk);
    if (n > 0)
        append_stderr(&st->stderr_tail, chunk, static_cast<size_t>(n));
    else
        err_read->reset();
}

// Handles the complete lines among the pending bytes and keeps the rest for
// the next read. False when nothing more is to be read.
bool take_lines(RunState *st) {
    std::vector<char> &line = st->line;
    size_t start = 0;
    for (;;) {
        auto *feed =
            static_cast<char *>(std::memchr(line.data() + start, '\n', st->pending - start));
        if (feed == nullptr)
            break;
        size_t end = static_cast<size_t>(feed - line.data());
        bool keep_reading = handle_line(st, line.data() + start, end - start);
        start = end + 1;
        if (!keep_reading)
            return false;
    }
    std::memmove(line.data(), line.data() + start, st->pending - start);
    st->pending -= start;
    if (st->pending == line.size()) {
        record_protocol_error(st, "The engine returned an oversized response.");
        return false;
    }
    return true;
}

void read_stdout(RunState *st, FileHandle *out_read) {
    ssize_t n =
        read_some(out_read->get(), st->line.data() + st->pending, st->line.size() - st->pending);
    if (n <= 0) {
        out_read->reset();
        return;
    }
    st->pending += static_cast<size_t>(n);
    if (!take_lines(st)) {
        st->pending = 0;
        out_read->reset();
        if (!st->event_set)
            st->event_set = set_cancel_event(st->pid);
    }
}

// Reads the engine's output and error until both end, passing a
// cancellation on to the engine as soon as it is asked for.
void follow_engine(RunState *st, EnginePipes *pipes) {
    while (pipes->out_read.valid() || pipes->err_read.valid()) {
        if (st->ctx->cancel_requested.load() && !st->event_set)
            st->event_set = set_cancel_event(st->pid);
        pollfd fds[2] = {{pipes->out_read.get(), POLLIN, 0}, {pipes->err_read.get(), POLLIN, 0}};
        // Not poll_some: a signal that interrupts this wait (the command
        // line's Ctrl+C) has set the cancellation flag, which is looked at
        // at once.
        int ready = ::poll(fds, 2, kPollMilliseconds);
        if (ready < 0 && errno != EINTR) {
            // Nothing more can be read: the engine is told to cancel and
            // its pipes are closed, so that an engine blocked on a full pipe
            // ends (its next write fails) instead of holding up the wait for
            // it.
            st->read_failed = true;
            if (!st->event_set)
                st->event_set = set_cancel_event(st->pid);
            pipes->out_read.reset();
            pipes->err_read.reset();
            break;
        }
        if (ready <= 0)
            continue;
        if (fds[1].revents != 0)
            read_stderr(st, &pipes->err_read);
        if (fds[0].revents != 0)
            read_stdout(st, &pipes->out_read);
    }
    // Lines can hold results; nothing of them stays behind in memory.
    secure_wipe(st->line.data(), st->line.size());
}

// Reaps the engine and turns what it said into the outcome.
int finish_run(RunState *st, ClientOutcome *out) {
    EngineRunContext *ctx = st->ctx;
    if (ctx->cancel_requested.load())
        set_cancel_event(st->pid);
    // The id is cleared before the child is reaped: until then it cannot be
    // reused, so a concurrent engine_cancel never reaches another process.
    ctx->engine_pid.store(0);
    int exit_code = wait_for_exit(st->pid);
    std::string tail = clean_stderr(st->stderr_tail);

    int rc;
    if (st->have_error) {
        rc = client_fail(out, st->error.code, st->error.message);
    } else if (st->read_failed) {
        rc = client_fail(out, "engine", kEngineUnreadable);
    } else if (st->result == nullptr || st->pending != 0 || exit_code != 0) {
        rc = ctx->cancel_requested.load() ? client_fail(out, "cancelled", "Operation cancelled.")
                                          : client_fail(out, "engine", kEngineStopped);
    } else {
        out->result = st->result;
        st->result = nullptr;
        return 0;
    }
    json_free(st->result);
    if (!tail.empty())
        out->message += "\n" + tail;
    return rc;
}

} // namespace

void ClientOutcome::reset() {
    json_free(result);
    result = nullptr;
    code.clear();
    message.clear();
}

int client_fail(ClientOutcome *out, std::string_view code, std::string_view message) {
    out->reset();
    out->code = code;
    out->message = message;
    return failure_number(code);
}

int client_exit_code(std::string_view code) {
    return code == engine_wire::kCodeCredentials ? 2 : 1;
}

void engine_cancel(EngineRunContext *ctx) {
    ctx->cancel_requested.store(true);
    pid_t pid = ctx->engine_pid.load();
    if (pid != 0)
        set_cancel_event(pid);
}

int engine_run(EngineRunContext *ctx, std::span<const std::string> args,
               std::span<const uint8_t> credentials, ClientOutcome *out) {
    out->reset();
    std::string engine;
    if (!find_engine(&engine))
        return client_fail(out, "installation",
                           "The Tarnwick engine is missing. Rebuild or reinstall the application.");
    if (args.size() > kEngineArgumentLimit)
        return client_fail(out, "engine", "The Tarnwick engine could not start.");
    if (ctx->cancel_requested.load())
        return client_fail(out, "cancelled", "Operation cancelled.");

    EnginePipes pipes;
    pid_t pid = 0;
    if (!make_pipes(&pipes) || !start_engine(ctx, engine, args, &pipes, &pid))
        return client_fail(out, "engine", "The Tarnwick engine could not start.");

    // A failed write means the engine stopped reading; its events say why.
    write_full(pipes.in_write.get(), credentials.data(), credentials.size());
    pipes.in_write.reset();

    // Members set one by one: GCC 12 at -O3 took the aggregate form for one
    // that leaves the error's strings uninitialised (they are not).
    RunState state;
    state.ctx = ctx;
    state.pid = pid;
    follow_engine(&state, &pipes);
    return finish_run(&state, out);
}

} // namespace tw
