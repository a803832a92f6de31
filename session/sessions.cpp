// Mount sessions: records, workers, the broker exchanges, refresh and
// unmount.
#include "session/sessions.h"

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/io.h"
#include "platform/mount_probe.h"
#include "platform/mounts.h"
#include "platform/named_event.h"
#include "platform/process.h"
#include "platform/secure_memory.h"
#include "platform/user_mounts.h"
#include "protocol/broker.h"
#include "protocol/worker.h"
#include "runtime/errors.h"
#include "runtime/fields.h"
#include "runtime/mount_preferences.h"
#include "runtime/records.h"
#include "runtime/text.h"
#include "session/preferences.h"
#include "session/texts.h"
#include "session/user_sessions.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tw {

namespace wire = session_wire;
namespace text = session_text;

namespace {

constexpr int kLinePollMs = 50;
constexpr int kReadyTimeoutMs = 180000;
constexpr size_t kReadyLineMax = 65536;
constexpr int kStopWaitMs = 10000;
constexpr int kKillWaitMs = 5000;
constexpr int kUnmountWaitMs = 60000;
constexpr int kEndWaitMs = 5000;
constexpr size_t kLabelMax = 127;
constexpr size_t kLabelBaseMax = 90;
constexpr int kLabelNumberMax = 999;
constexpr int kWireTimedOut = 138;
// How long a refresh waits for a mounted filesystem to answer.
constexpr int kMountProbeMs = 200;

BrokerCallFn g_broker_call = nullptr;

// One request on a new connection to the broker, checked as the installed
// broker before anything is sent.
int broker_call(JsonValue *request, JsonValue **reply, std::string *message) {
    *reply = nullptr;
    if (g_broker_call != nullptr)
        return g_broker_call(request, reply, message);
    FileHandle fd;
    const char *refusal = nullptr;
    int rc = broker_connect(&fd, &refusal);
    if (rc != 0) {
        json_free(request);
        *message = refusal != nullptr ? refusal : "";
        return rc;
    }
    return broker_exchange(fd.get(), request, reply, message);
}

// Whether the broker answers, before anything is started that only it can
// take away again: a worker that no broker attaches would otherwise stay
// with a record nobody can clean up. 0, or the broker client's error with
// *message.
int broker_reachable(std::string *message) {
    if (g_broker_call != nullptr)
        return 0; // a stand-in broker in tests always answers
    FileHandle fd;
    const char *refusal = nullptr;
    int rc = broker_connect(&fd, &refusal);
    if (rc != 0)
        *message = refusal != nullptr ? refusal : "";
    return rc;
}

JsonValue *broker_request_for(const char *action, const char *id) {
    JsonValue *request = json_new(JsonKind::Object);
    json_set_string(request, broker_wire::kAction, action);
    if (id != nullptr)
        json_set_string(request, broker_wire::kId, id);
    return request;
}

const char *record_id(const JsonValue *record) {
    return json_get_string(record, wire::kId, "");
}
const char *record_phase(const JsonValue *record) {
    return json_get_string(record, wire::kPhase, "");
}
bool phase_is(const JsonValue *record, const char *phase) {
    return strcmp(record_phase(record), phase) == 0;
}

std::string session_folder(const Service *s, const char *id) {
    return s->run_folder + "/" + id;
}
std::string record_path(const Service *s, const char *id) {
    return session_folder(s, id) + "/session.json";
}

int record_save(Service *s, size_t slot) {
    const JsonValue *record = s->slots[slot].record;
    return json_write_file(record_path(s, record_id(record)).c_str(), record) == 0 ? 0 : -EIO;
}

// Sets the phase and the message (null removes it) and saves the record.
int set_phase(Service *s, size_t slot, const char *phase, const char *message) {
    JsonValue *record = s->slots[slot].record;
    json_set_string(record, wire::kPhase, phase);
    if (message != nullptr)
        json_set_string(record, wire::kMessage, message);
    else
        json_remove(record, wire::kMessage);
    return record_save(s, slot);
}

// The same, only when phase or message differ from what the record holds.
void change_phase(Service *s, size_t slot, const char *phase, const char *message) {
    const JsonValue *record = s->slots[slot].record;
    const char *old_message = json_get_string(record, wire::kMessage, nullptr);
    bool same_message = message == nullptr
                            ? old_message == nullptr
                            : old_message != nullptr && strcmp(old_message, message) == 0;
    if (phase_is(record, phase) && same_message)
        return;
    set_phase(s, slot, phase, message);
}

// ---- The worker's status file

int status_map(SessionSlot *slot, const std::string &path) {
    FileHandle fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return -errno;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0)
        return -errno;
    if (!S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(worker_wire::kStatusRecordSize))
        return -EINVAL;
    void *view = mmap(nullptr, worker_wire::kStatusRecordSize, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (view == MAP_FAILED)
        return -errno;
    slot->status = static_cast<const uint8_t *>(view);
    slot->status_file = std::move(fd);
    return 0;
}

// Whether the slot's status record is mapped and laid out by a worker.
bool status_valid(const SessionSlot &sl) {
    return sl.status != nullptr &&
           worker_wire::status_load32(sl.status, worker_wire::kStatusLayout) ==
               worker_wire::kStatusLayoutVersion;
}

// Whether the worker has marked its end in its status record.
bool status_exited(const SessionSlot &sl) {
    return status_valid(sl) &&
           worker_wire::status_load32(sl.status, worker_wire::kStatusExited) != 0;
}

void status_unmap(SessionSlot *slot) {
    if (slot->status != nullptr)
        munmap(const_cast<uint8_t *>(slot->status), worker_wire::kStatusRecordSize);
    slot->status = nullptr;
    slot->status_file.reset();
}

// ---- Named events of the worker

bool set_worker_event(const char *event, const char *id) {
    NamedEvent *handle = nullptr;
    if (named_event_open(worker_wire::named_event_name(event, id), &handle) != 0)
        return false;
    named_event_set(handle);
    named_event_close(handle);
    return true;
}

// ---- The worker process

// Reaps the worker once it has ended, so that no zombie stays behind.
void reap_worker(SessionSlot *slot) {
    if (slot->worker_pid > 0 && process_wait(slot->worker_pid, nullptr, WNOHANG) != 0)
        slot->worker_pid = 0;
}

bool pidfd_ended(int pidfd, int timeout_ms) {
    pollfd p{pidfd, POLLIN, 0};
    return poll_some(&p, 1, timeout_ms) != 0;
}

// Waits for the slot's worker to end, up to timeout_ms. True when it has.
bool wait_worker_end(Service *s, size_t slot, int timeout_ms) {
    SessionSlot &sl = s->slots[slot];
    if (sl.worker.valid()) {
        bool ended = pidfd_ended(sl.worker.get(), timeout_ms);
        if (ended)
            reap_worker(&sl);
        return ended;
    }
    // A worker of an earlier service instance is looked at every 50 ms.
    return poll_until(deadline_after_ms(timeout_ms), kLinePollMs,
                      [&] { return !session_worker_alive(s, slot); });
}

void remove_session_files(const std::string &folder) {
    DIR *dir = opendir(folder.c_str());
    if (dir != nullptr) {
        std::vector<std::string> names;
        while (dirent *e = readdir(dir)) {
            std::string name = e->d_name;
            if (name == worker_wire::kStatusFile || name == "worker.log" ||
                (name.starts_with("session.json.") && name.ends_with(".tmp")))
                names.push_back(name);
        }
        closedir(dir);
        for (const std::string &name : names)
            unlink((folder + "/" + name).c_str());
    }
    rmdir(folder.c_str());
}

// True when every entry of the folder is one an interrupted start leaves:
// the status file, the worker's log and temporaries of the record.
bool holds_only_start_leftovers(const std::string &folder) {
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr)
        return false;
    bool only = true;
    while (dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        if (name == worker_wire::kStatusFile || name == "worker.log")
            continue;
        if (name.starts_with("session.json.") && name.ends_with(".tmp") &&
            name.size() == strlen("session.json.") + 36 + 4 &&
            uuid_is_valid(name.substr(strlen("session.json."), 36).c_str()))
            continue;
        only = false;
    }
    closedir(dir);
    return only;
}

// Removes the record and the folder and frees the slot. 0, or -EIO when the
// record could not be deleted (the slot then stays).
int remove_record(Service *s, size_t slot) {
    SessionSlot &sl = s->slots[slot];
    std::string id = record_id(sl.record);
    std::string folder = session_folder(s, id.c_str());
    if (unlink((folder + "/session.json").c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
        return -EIO;
    reap_worker(&sl);
    session_slot_release(&sl);
    remove_session_files(folder);
    return 0;
}

void add_warning(Service *s, const std::string &warning) {
    if (s->warnings.size() < kRecordWarningsMax - 1)
        s->warnings.push_back(warning);
    else if (s->warnings.size() == kRecordWarningsMax - 1)
        s->warnings.push_back(text::kMoreDamagedRecords);
}

int free_slot(const Service *s) {
    for (size_t i = 0; i < wire::kSessionSlots; i++)
        if (s->slots[i].record == nullptr)
            return static_cast<int>(i);
    return -1;
}

// ---- Display label

std::string display_label(const Service *s, const JsonValue *preferences, const char *path) {
    std::string base;
    if (const char *label = json_get_string(preferences, wire::kVolumeLabel, nullptr)) {
        base.assign(label, utf8_prefix_length(label, kLabelMax));
    } else {
        const char *slash = strrchr(path, '/');
        const char *name = slash != nullptr ? slash + 1 : path;
        std::string cut(name, utf8_prefix_length(name, kLabelMax));
        size_t dot = cut.rfind('.');
        if (dot != std::string::npos && dot != 0)
            cut.resize(dot);
        for (char &c : cut)
            if (static_cast<unsigned char>(c) < 0x20 || c == '/' || c == '\\' || c == ':')
                c = '-';
        base = cut.empty() ? std::string("Tarnwick") : cut;
    }
    auto taken = [s](const std::string &label) {
        for (const SessionSlot &slot : s->slots)
            if (slot.record != nullptr &&
                strcasecmp(json_get_string(slot.record, wire::kExplorerName, ""), label.c_str()) ==
                    0)
                return true;
        return false;
    };
    if (!taken(base))
        return base;
    size_t short_length = utf8_prefix_length(base.c_str(), kLabelBaseMax);
    for (int n = 2; n <= kLabelNumberMax; n++) {
        std::string candidate = base.substr(0, short_length) + " (" + std::to_string(n) + ")";
        if (!taken(candidate))
            return candidate;
    }
    return base;
}

// ---- File checks

// Whether a file exists; a check that fails for any reason other than a
// missing file or folder counts as existing.
bool path_exists(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0)
        return true;
    return errno != ENOENT && errno != ENOTDIR;
}

int container_identity(const char *path, FileIdentity *identity, std::string *final_path) {
    // O_PATH opens without reading or waiting (a FIFO does not block).
    FileHandle fd(open(path, O_PATH | O_CLOEXEC));
    if (!fd.valid())
        return -errno;
    FileStatus st;
    if (int rc = file_status(fd.get(), &st); rc != 0)
        return rc;
    if (st.type != FileType::regular)
        return -EISDIR;
    *identity = st.identity;
    return final_path_of_handle(fd.get(), final_path);
}

// ---- Reading the worker's first line

int read_ready_line(SessionSlot *slot, int out_fd, std::string *line) {
    const uint64_t deadline = deadline_after_ms(kReadyTimeoutMs);
    line->clear();
    for (;;) {
        // Output, the worker's end, or the deadline wakes this.
        pollfd p[2] = {{out_fd, POLLIN, 0}, {slot->worker.get(), POLLIN, 0}};
        int n = poll_some(p, 2, ms_until(deadline));
        if (n < 0)
            return n;
        if (n > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char c;
            ssize_t got = read_some(out_fd, &c, 1);
            if (got < 0)
                return static_cast<int>(got);
            if (got == 0)
                return -EPIPE; // the worker closed its output
            if (c == '\n')
                return 0;
            if (line->size() >= kReadyLineMax)
                return -E2BIG;
            line->push_back(c);
            continue;
        }
        // The worker ended and nothing is left in its output.
        if (n > 0 && (p[1].revents & POLLIN) != 0 && (p[0].revents & POLLIN) == 0)
            return -EPIPE;
        if (ms_until(deadline) == 0)
            return -ETIMEDOUT;
    }
}

// ---- Failures around the mount

// A failure before the attach request: stop the worker, remove the record.
int fail_before_attach(Service *s, size_t slot, bool repair, bool worker_started, int code,
                       WireError *err) {
    SessionSlot &sl = s->slots[slot];
    const char *id = record_id(sl.record);
    if (worker_started) {
        if (repair)
            set_worker_event(worker_wire::kNamedUnchecked, id);
        set_worker_event(worker_wire::kNamedStop, id);
        if (!wait_worker_end(s, slot, kStopWaitMs)) {
            if (sl.worker_pid > 0)
                kill(sl.worker_pid, SIGKILL);
            wait_worker_end(s, slot, kKillWaitMs);
        }
        if (user_session(sl.record))
            user_disk_release(id);
    }
    if (remove_record(s, slot) != 0)
        set_phase(s, slot, wire::kPhaseRecoveryRequired, text::kStartRecordKept);
    if (!err->set())
        wire_fail(err, wire::kCodeMount, error_text(code), code);
    return code < 0 ? code : -EIO;
}

// A failure after the attach request: the session is unmounted again.
int fail_after_attach(Service *s, size_t slot, const std::string &message, WireError *err) {
    std::string attach_message = message.empty() ? std::string(text::kAttachFailed) : message;
    WireError cleanup;
    if (session_unmount(s, slot, &cleanup) == 0)
        return wire_fail(err, wire::kCodeMount, attach_message.c_str(), -EIO);
    char *combined =
        format_alloc(text::kAttachCleanup, attach_message.c_str(), cleanup.message.c_str());
    std::string joined = combined != nullptr ? combined : attach_message;
    free(combined);
    if (s->slots[slot].record != nullptr)
        set_phase(s, slot, wire::kPhaseRecoveryRequired, joined.c_str());
    return wire_fail(err, wire::kCodeRecovery, joined.c_str(), -EIO);
}

// Copies the member `from_name` of `from`, when present, as `to_name`.
void copy_member(JsonValue *to, const char *to_name, const JsonValue *from, const char *from_name) {
    if (const JsonValue *value = json_get(from, from_name); value != nullptr)
        json_set(to, to_name, json_clone(value));
}

// What the checks of a mount or repair request found, for the steps that
// open the session and start its worker.
struct StartPlan {
    bool repair = false;
    const JsonValue *preferences = nullptr; // the request's, or null
    int slot = -1;                          // the free slot the session takes
    bool read_only = true;
    std::string path; // the container's final path
    FileIdentity identity;
    SecureBuffer secret; // the credential request, passed to the worker unread
    bool user = false;   // a user's own mount instead of the broker's
};

// The members every mount and repair request needs. The others are read
// where they are used, and the preferences by their own rules.
constexpr Field kMountFields[] = {
    {wire::kPath, FieldKind::String, true},
    {wire::kCredentials, FieldKind::String, true, 0, wire::kCredentialsTextMax},
};

// 1-7: the request itself.
int check_request(Service *s, const JsonValue *request, StartPlan *plan, WireError *err) {
    const JsonValue *preferences = json_get(request, wire::kPreferences);
    plan->preferences = preferences;
    if (int rc = preferences_check(preferences, err); rc != 0)
        return rc;
    if (std::string problem; fields_check(request, kMountFields, &problem) != 0)
        return wire_fail(err, wire::kCodeProtocol,
                         field_refusal(text::kNeedsPathAndCredentials, problem).c_str(), -EINVAL);
    if (!s->warnings.empty())
        return wire_fail(err, wire::kCodeRegistry, text::kDamagedRecords, -EIO);
    plan->slot = free_slot(s);
    if (plan->slot < 0)
        return wire_fail(err, wire::kCodeLimit, text::kLimit, -ENOSPC);
    plan->read_only = plan->repair ? false : json_get_bool(preferences, wire::kReadOnly, true);
    if (!plan->read_only &&
        json_get_int(request, wire::kVersion, wire::kVersionMin) <= wire::kVersionWriteAbove)
        return wire_fail(err, wire::kCodeWriteUnsupported, text::kWriteUnsupported, -EINVAL);
    bool remember = json_get_bool(request, wire::kRemember, false);
    if (plan->repair && (remember || preferences != nullptr || json_get(request, wire::kPartition)))
        return wire_fail(err, wire::kCodeProtocol, text::kRepairMembers, -EINVAL);
    if (remember && !uuid_is_valid(json_get_string(request, wire::kEntryId, nullptr)))
        return wire_fail(err, wire::kCodeProtocol, text::kRememberNeedsEntry, -EINVAL);
    return 0;
}

// 8-10: the container file: a regular file that no session serves and no
// unfinished conversion holds.
int check_container(const Service *s, const char *path, StartPlan *plan, WireError *err) {
    if (container_identity(path, &plan->identity, &plan->path) != 0)
        return wire_fail(err, wire::kCodeSource, text::kSource, -ENOENT);
    for (const SessionSlot &other : s->slots)
        if (other.record != nullptr &&
            static_cast<uint64_t>(json_get_int(other.record, wire::kSourceVolume, -1)) ==
                plan->identity.volume &&
            static_cast<uint64_t>(json_get_int(other.record, wire::kSourceFile, -1)) ==
                plan->identity.file)
            return wire_fail(err, wire::kCodeBusy, text::kBusy, -EBUSY);
    if (path_exists(plan->path + ".idx") || path_exists(plan->path + ".openzcx-journal"))
        return wire_fail(err, wire::kCodeRecovery, text::kRecovery, -EBUSY);
    return 0;
}

// 11: the credential request, decoded into locked memory.
int take_credentials(const JsonValue *credentials, StartPlan *plan, WireError *err) {
    unsigned char *decoded = nullptr;
    size_t decoded_length = 0;
    if (base64_decode(credentials->string_bytes, credentials->string_length, &decoded,
                      &decoded_length) != 0)
        return wire_fail(err, wire::kCodeProtocol, text::kNeedsPathAndCredentials, -EINVAL);
    plan->secret = SecureBuffer::with_capacity(decoded_length);
    bool copied = decoded_length <= wire::kCredentialsMax && plan->secret.valid() &&
                  plan->secret.assign(decoded, decoded_length);
    wipe_and_free(decoded, decoded_length);
    if (!copied)
        return wire_fail(err, wire::kCodeProtocol, text::kNeedsPathAndCredentials, -EINVAL);
    return 0;
}

// Nothing starts while no broker could attach it, unless the user's own
// mount takes its place: when asked for, or when no broker answers.
int choose_mount_kind(const JsonValue *request, StartPlan *plan, WireError *err) {
    plan->user = strcmp(json_get_string(request, wire::kMountKind, ""), wire::kMountKindUser) == 0;
    if (std::string message; !plan->user && broker_reachable(&message) != 0)
        plan->user = true;
    if (std::string reason; plan->user && user_mounts_available(&reason) != 0) {
        char *m = format_alloc(text::kUserUnavailable, reason.c_str());
        wire_fail(err, wire::kCodeMount, m != nullptr ? m : reason.c_str(), -ENODEV);
        free(m);
        return -ENODEV;
    }
    return 0;
}

// Every check before anything is made. 0 with *plan filled; else *err is set.
int check_start(Service *s, const JsonValue *request, StartPlan *plan, WireError *err) {
    if (int rc = check_request(s, request, plan, err); rc != 0)
        return rc;
    if (int rc = check_container(s, json_get(request, wire::kPath)->string_bytes, plan, err);
        rc != 0)
        return rc;
    if (int rc = take_credentials(json_get(request, wire::kCredentials), plan, err); rc != 0)
        return rc;
    return choose_mount_kind(request, plan, err);
}

// The new session's record, in the "starting" phase.
JsonValue *new_record(const Service *s, const JsonValue *request, const StartPlan &plan,
                      const char *id) {
    JsonValue *record = json_new(JsonKind::Object);
    json_set_int(record, wire::kVersion, wire::kRecordVersion);
    json_set_string(record, wire::kId, id);
    const char *operation = json_get_string(request, wire::kOperationId, "");
    json_set_string(record, wire::kOperationId, operation[0] != '\0' ? operation : id);
    json_set_string(record, wire::kPath, plan.path.c_str());
    json_set_int(record, wire::kSourceVolume, static_cast<int64_t>(plan.identity.volume));
    json_set_int(record, wire::kSourceFile, static_cast<int64_t>(plan.identity.file));
    json_set_int(record, wire::kBoot, static_cast<int64_t>(boot_time()));
    json_set_bool(record, wire::kWritable, !plan.read_only);
    json_set_string(record, wire::kMountKind,
                    plan.user ? wire::kMountKindUser : wire::kMountKindBroker);
    if (plan.repair)
        json_set_bool(record, wire::kRepair, true);
    json_set_string(record, wire::kExplorerName,
                    display_label(s, plan.preferences, plan.path.c_str()).c_str());
    JsonValue *prefs =
        plan.preferences != nullptr ? json_clone(plan.preferences) : json_new(JsonKind::Object);
    json_set_bool(prefs, wire::kReadOnly, plan.read_only);
    json_set(record, wire::kPreferences, prefs);
    json_set_string(record, wire::kPhase, wire::kPhaseStarting);
    return record;
}

// 12-13: the folder, the status file and the record, in the plan's slot.
// 0 with *session_id; else *err is set and nothing is left behind.
int open_session(Service *s, const JsonValue *request, const StartPlan &plan,
                 std::string *session_id, WireError *err) {
    char id[kUuidTextSize];
    if (!uuid_generate(id))
        return wire_fail(err, wire::kCodeMount, error_text(EIO), -EIO);
    std::string folder = session_folder(s, id);
    std::string status_path = folder + "/" + worker_wire::kStatusFile;
    if (ensure_private_folder(folder) != 0) {
        remove_session_files(folder);
        return wire_fail(err, wire::kCodeMount, error_text(EIO), -EIO);
    }
    uint8_t zeros[worker_wire::kStatusRecordSize] = {};
    if (write_record_file(status_path.c_str(), zeros, sizeof zeros) != 0) {
        remove_session_files(folder);
        return wire_fail(err, wire::kCodeMount, error_text(EIO), -EIO);
    }
    SessionSlot &sl = s->slots[plan.slot];
    sl.record = new_record(s, request, plan, id);
    *session_id = id;
    if (record_save(s, plan.slot) != 0 || status_map(&sl, status_path) != 0)
        return fail_before_attach(s, plan.slot, plan.repair, false, -EIO, err);
    return 0;
}

// 14-16: the worker's log, its pipes, the worker. 0 with the parent's ends
// of the worker's input and output; else the session is removed again.
int launch_worker(Service *s, const StartPlan &plan, FileHandle *input, FileHandle *output,
                  WireError *err) {
    SessionSlot &sl = s->slots[plan.slot];
    const std::string id = record_id(sl.record);
    const std::string folder = session_folder(s, id.c_str());
    FileHandle log(open((folder + "/worker.log").c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    FileHandle input_child, output_child;
    if (make_child_pipe(ChildPipe::ChildReads, input, &input_child) != 0 ||
        make_child_pipe(ChildPipe::ChildWrites, output, &output_child) != 0)
        return fail_before_attach(s, plan.slot, plan.repair, false, -EIO, err);
    const char *mode = plan.repair      ? worker_wire::kModeRepair
                       : plan.read_only ? worker_wire::kModeReadOnly
                                        : worker_wire::kModeReadWrite;
    std::vector<std::string> argv = {s->worker_program,
                                     worker_wire::kCommandServe,
                                     id,
                                     plan.path,
                                     folder + "/" + worker_wire::kStatusFile,
                                     mode};
    // A user's own mount: the worker serves the disk as a file in its FUSE
    // folder.
    if (std::string disks; plan.user) {
        if (user_disk_folder(id.c_str(), &disks) != 0)
            return fail_before_attach(s, plan.slot, plan.repair, false, -EIO, err);
        argv.push_back(disks);
    }
    LaunchOptions options;
    options.stdin_fd = input_child.get();
    options.stdout_fd = output_child.get();
    options.stderr_fd = log.valid() ? log.get() : -1;
    options.new_process_group = true;
    LaunchedProcess child;
    if (s->worker_program.empty() || launch_process(argv, options, &child) != 0) {
        wire_fail(err, wire::kCodeInstallation, text::kInstallation, -ENOENT);
        return fail_before_attach(s, plan.slot, plan.repair, false, -ENOENT, err);
    }
    sl.worker.reset(child.pidfd);
    sl.worker_pid = child.pid;
    json_set_int(sl.record, wire::kWorkerPid, child.pid);
    json_set_int(sl.record, wire::kWorkerStart, static_cast<int64_t>(child.start_time));
    return 0;
}

// 18: the worker's ready line, a JSON object of version 1. 0 with
// *event; else *err is set (the session stays for the caller to remove).
int read_ready_event(SessionSlot *sl, int output, JsonValue **event_out, WireError *err) {
    std::string line;
    int read_rc = read_ready_line(sl, output, &line);
    JsonValue *event = read_rc == 0 ? json_parse(line.data(), line.size()) : nullptr;
    secure_wipe(line.data(), line.size());
    if (event == nullptr || event->kind != JsonKind::Object) {
        json_free(event);
        return wire_fail(err, wire::kCodeWorker, text::kWorkerNoLine, -EIO);
    }
    if (json_get_int(event, worker_wire::kVersion, 0) != worker_wire::kLineVersion ||
        !json_has(event, worker_wire::kVersion, JsonKind::Number)) {
        json_free(event);
        return wire_fail(err, wire::kCodeWorker, text::kWorkerVersion, -EPROTO);
    }
    if (strcmp(json_get_string(event, worker_wire::kEvent, ""), worker_wire::kEventReady) != 0) {
        // The worker's error line: its code and message, the worker's own.
        wire_fail(err, wire::kCodeWorker, text::kWorkerStopped, -EIO);
        wire_error_read_members(event, err);
        json_free(event);
        return -EIO;
    }
    *event_out = event;
    return 0;
}

// 14-19: the worker, its credentials, its ready line and the "attaching"
// record. 0 with *ready_out; else the session is removed again.
int start_worker(Service *s, StartPlan *plan, JsonValue **ready_out, WireError *err) {
    const size_t slot = static_cast<size_t>(plan->slot);
    FileHandle input, output;
    if (int rc = launch_worker(s, *plan, &input, &output, err); rc != 0)
        return rc;
    // 17: the credentials go to the worker's input, then are wiped.
    int saved = record_save(s, slot);
    int written = write_full(input.get(), plan->secret.data(), plan->secret.size());
    plan->secret.clear();
    input.reset();
    if (saved != 0)
        return fail_before_attach(s, slot, plan->repair, true, -EIO, err);
    if (written != 0)
        return fail_before_attach(s, slot, plan->repair, true, -EPIPE, err);
    JsonValue *event = nullptr;
    int rc = read_ready_event(&s->slots[slot], output.get(), &event, err);
    output.reset();
    if (rc != 0)
        return fail_before_attach(s, slot, plan->repair, true, rc, err);
    // 19: attaching.
    if (const JsonValue *info = json_get(event, worker_wire::kInfo); info != nullptr)
        json_set(s->slots[slot].record, wire::kInfo, json_clone(info));
    if (set_phase(s, slot, wire::kPhaseAttaching, nullptr) != 0) {
        json_free(event);
        wire_fail(err, wire::kCodeRegistry, text::kNotRecorded, -EIO);
        return fail_before_attach(s, slot, plan->repair, true, -EIO, err);
    }
    *ready_out = event;
    return 0;
}

// The checks and the start of a mount or repair, up to the worker's ready
// line and the "attaching" record. 0 with *slot_out; else *err is set.
int start_session(Service *s, const JsonValue *request, bool repair, size_t *slot_out,
                  JsonValue **ready_out, std::string *session_id, WireError *err) {
    StartPlan plan;
    plan.repair = repair;
    if (int rc = check_start(s, request, &plan, err); rc != 0)
        return rc;
    if (int rc = open_session(s, request, plan, session_id, err); rc != 0)
        return rc;
    if (int rc = start_worker(s, &plan, ready_out, err); rc != 0)
        return rc;
    *slot_out = static_cast<size_t>(plan.slot);
    return 0;
}

// The attach or repair request for the broker, from the ready event.
JsonValue *attach_request(const Service *s, size_t slot, const JsonValue *ready,
                          const JsonValue *request, bool repair) {
    const JsonValue *record = s->slots[slot].record;
    JsonValue *r = broker_request_for(
        repair ? broker_wire::kActionRepair : broker_wire::kActionAttach, record_id(record));
    json_set_int(r, broker_wire::kWorkerPid, json_get_int(record, wire::kWorkerPid, 0));
    json_set_int(r, broker_wire::kWorkerStart, json_get_int(record, wire::kWorkerStart, 0));
    // The worker's target, from its ready line.
    for (auto [name, ready_name] : {std::pair{broker_wire::kPort, worker_wire::kPort},
                                    {broker_wire::kTarget, worker_wire::kTarget},
                                    {broker_wire::kChapName, worker_wire::kChapName},
                                    {broker_wire::kChapSecret, worker_wire::kChapSecret}})
        copy_member(r, name, ready, ready_name);
    json_set_bool(r, broker_wire::kReadOnly, !json_get_bool(record, wire::kWritable, false));
    // The display label, the name people know the disk by, names its mount
    // point; a label the mount-point rules refuse (a file name with a
    // leading dot, say) leaves the naming to the volume's label.
    const char *label = json_get_string(record, wire::kExplorerName, "");
    std::string code, message;
    if (!repair && mount_label_check(label, &code, &message) == 0)
        json_set_string(r, broker_wire::kMountName, label);
    const JsonValue *partition = json_get(request, wire::kPartition);
    json_set_int(r, broker_wire::kPartition,
                 partition != nullptr && partition->kind == JsonKind::Number &&
                         partition->is_integer
                     ? partition->int_value
                     : 0);
    return r;
}

// Wipes the CHAP secret of a ready event before it is released.
void free_ready(JsonValue *ready) {
    if (JsonValue *secret = json_get(ready, worker_wire::kChapSecret);
        secret != nullptr && secret->kind == JsonKind::String)
        secure_wipe(secret->string_bytes, secret->string_length);
    json_free(ready);
}

// How a worker's serving ended, as its status record tells.
enum class WorkerEnd {
    confirmed, // exited without an error
    failed,    // exited with an error, or ended without saying so
    finishing, // timed out itself, or is still at it when the wait ends
};

// 4 of an unmount: waits up to kUnmountWaitMs for the worker to confirm its
// end in its status record, looking every 50 ms. A worker that ends without
// marking its exit (it marks it just before it ends) has failed.
WorkerEnd wait_worker_confirms(Service *s, size_t slot) {
    SessionSlot &sl = s->slots[slot];
    const uint64_t deadline = deadline_after_ms(kUnmountWaitMs);
    auto exited_or_gone = [&] { return status_exited(sl) || !session_worker_alive(s, slot); };
    bool ended = exited_or_gone();
    // The worker's end (it marks exited just before) wakes this at once
    // through its process descriptor; a worker of an earlier service
    // instance is looked at every 50 ms.
    if (sl.worker.valid()) {
        for (int left = ms_until(deadline); !ended && left > 0; left = ms_until(deadline)) {
            pidfd_ended(sl.worker.get(), std::min(left, kLinePollMs));
            ended = exited_or_gone();
        }
    } else if (!ended) {
        ended = poll_until(deadline, kLinePollMs, exited_or_gone);
    }
    // A worker may end between the two looks: its status decides.
    if (status_exited(sl)) {
        uint32_t code = worker_wire::status_load32(sl.status, worker_wire::kStatusError);
        if (code == ETIMEDOUT || code == kWireTimedOut)
            return WorkerEnd::finishing;
        return code != 0 ? WorkerEnd::failed : WorkerEnd::confirmed;
    }
    return ended ? WorkerEnd::failed : WorkerEnd::finishing;
}

// 6 of an unmount: the broker forgets its record, or abandons it when it
// cannot finalize it. 0, or -EIO with the record in "recoveryRequired" and
// *err set.
int broker_forget(Service *s, size_t slot, const char *id, WireError *err) {
    JsonValue *reply = nullptr;
    std::string message;
    int rc = broker_call(broker_request_for(broker_wire::kActionFinalize, id), &reply, &message);
    json_free(reply);
    if (rc == 0)
        return 0;
    std::string first = message;
    reply = nullptr;
    rc = broker_call(broker_request_for(broker_wire::kActionAbandon, id), &reply, &message);
    json_free(reply);
    if (rc == 0)
        return 0;
    const char *detail = !message.empty() ? message.c_str() : first.c_str();
    char *m = format_alloc(text::kCleanupNotConfirmed, detail[0] != '\0' ? "\n" : "", detail);
    std::string joined = m != nullptr ? m : "";
    free(m);
    set_phase(s, slot, wire::kPhaseRecoveryRequired, joined.c_str());
    return wire_fail(err, wire::kCodeCleanup, joined.c_str(), -EIO);
}

} // namespace

void sessions_set_broker_for_testing(BrokerCallFn call) {
    g_broker_call = call;
}

void session_slot_release(SessionSlot *slot) {
    status_unmap(slot);
    slot->worker.reset();
    slot->worker_pid = 0;
    json_free(slot->record);
    slot->record = nullptr;
    slot->last_activity = 0;
    slot->next_idle_attempt = 0;
    slot->checking = false;
}

int session_find(const Service *s, const char *id) {
    if (id == nullptr)
        return -1;
    for (size_t i = 0; i < wire::kSessionSlots; i++)
        if (s->slots[i].record != nullptr && strcasecmp(record_id(s->slots[i].record), id) == 0)
            return static_cast<int>(i);
    return -1;
}

bool session_worker_alive(Service *s, size_t slot) {
    SessionSlot &sl = s->slots[slot];
    if (sl.worker.valid() && pidfd_ended(sl.worker.get(), 0)) {
        reap_worker(&sl);
        return false;
    }
    if (static_cast<uint64_t>(json_get_int(sl.record, wire::kBoot, 0)) != boot_time())
        return false;
    return process_is_same(static_cast<pid_t>(json_get_int(sl.record, wire::kWorkerPid, 0)),
                           static_cast<uint64_t>(json_get_int(sl.record, wire::kWorkerStart, 0)));
}

void sessions_load(Service *s) {
    DIR *dir = opendir(s->run_folder.c_str());
    if (dir == nullptr) {
        if (errno != ENOENT)
            add_warning(s, text::kCannotList);
        return;
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent *e = readdir(dir)) {
        if (uuid_is_valid(e->d_name))
            names.push_back(e->d_name);
        errno = 0;
    }
    if (errno != 0)
        add_warning(s, text::kCannotList);
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        std::string folder = session_folder(s, name.c_str());
        struct stat st {};
        if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        JsonValue *record = nullptr;
        bool readable = false;
        char *bytes = nullptr;
        size_t length = 0;
        if (read_whole_file((folder + "/session.json").c_str(), kRecordLimit, &bytes, &length) ==
            0) {
            readable = true;
            record = json_parse(bytes, length);
            free_whole_file(bytes, length);
        }
        WireError ignored;
        bool valid = record != nullptr && record->kind == JsonKind::Object &&
                     json_has(record, wire::kVersion, JsonKind::Number) &&
                     json_get_int(record, wire::kVersion, 0) == wire::kRecordVersion &&
                     strcmp(record_id(record), name.c_str()) == 0 &&
                     preferences_check(json_get(record, wire::kPreferences), &ignored) == 0;
        int slot = valid ? free_slot(s) : -1;
        if (slot >= 0) {
            SessionSlot &sl = s->slots[slot];
            sl.record = record;
            status_map(&sl, folder + "/" + worker_wire::kStatusFile);
            sl.last_activity = monotonic_now();
            continue;
        }
        json_free(record);
        if (!readable && holds_only_start_leftovers(folder)) {
            remove_session_files(folder);
            continue;
        }
        char *warning = format_alloc(text::kDamagedRecord, name.c_str());
        if (warning != nullptr)
            add_warning(s, warning);
        free(warning);
    }
}

void sessions_refresh(Service *s) {
    bool any = false;
    for (const SessionSlot &slot : s->slots)
        any = any || slot.record != nullptr;
    if (!any)
        return;
    JsonValue *broker = nullptr;
    std::string ignored;
    broker_call(broker_request_for(broker_wire::kActionList, nullptr), &broker, &ignored);
    const JsonValue *entries = json_get(broker, broker_wire::kSessions);
    auto broker_entry = [&](const char *id) -> const JsonValue * {
        for (const JsonValue *e = json_first(entries); e != nullptr; e = json_next(e))
            if (strcasecmp(json_get_string(e, broker_wire::kId, ""), id) == 0)
                return e;
        return nullptr;
    };
    for (size_t i = 0; i < wire::kSessionSlots; i++) {
        SessionSlot &sl = s->slots[i];
        if (sl.record == nullptr || sl.checking || phase_is(sl.record, wire::kPhaseWriteFailed))
            continue;
        std::string id = record_id(sl.record);
        const JsonValue *entry = broker_entry(id.c_str());
        const char *broker_phase = json_get_string(entry, broker_wire::kPhase, "");
        bool status_ok = status_valid(sl);
        if (phase_is(sl.record, wire::kPhaseMounted)) {
            bool writable = json_get_bool(sl.record, wire::kWritable, false);
            if (status_ok &&
                worker_wire::status_load32(sl.status, worker_wire::kStatusError) != 0 && writable) {
                change_phase(s, i, wire::kPhaseRecoveryRequired, text::kWriteLost);
            } else if ((status_ok &&
                        worker_wire::status_load32(sl.status, worker_wire::kStatusEjected) != 0) ||
                       strcmp(broker_phase, broker_wire::kPhaseExternallyUnmounted) == 0 ||
                       (user_session(sl.record) &&
                        !mount_table_has(json_get_string(sl.record, wire::kMountPoint, "")))) {
                WireError err;
                if (session_unmount(s, i, &err) != 0 && sl.record != nullptr)
                    change_phase(s, i, wire::kPhaseRecoveryRequired, err.message.c_str());
            } else if (!session_worker_alive(s, i)) {
                change_phase(s, i, wire::kPhaseRecoveryRequired, text::kWorkerDied);
            } else if (strcmp(broker_phase, broker_wire::kPhaseRecoveryNeeded) == 0) {
                change_phase(s, i, wire::kPhaseRecoveryRequired, text::kConnectionLost);
            } else if (const char *mount_point = json_get_string(sl.record, wire::kMountPoint, "");
                       mount_point[0] != '\0' &&
                       mount_probe(mount_point, kMountProbeMs) == MountAnswer::disconnected) {
                // A FUSE driver that died leaves a mount that only fails.
                change_phase(s, i, wire::kPhaseRecoveryRequired, text::kDriverStopped);
            }
        } else if (phase_is(sl.record, wire::kPhaseStarting) ||
                   phase_is(sl.record, wire::kPhaseAttaching)) {
            if (!session_worker_alive(s, i))
                change_phase(s, i, wire::kPhaseRecoveryRequired, text::kMountInterrupted);
        } else if ((phase_is(sl.record, wire::kPhaseRepairing) ||
                    phase_is(sl.record, wire::kPhaseRepaired)) &&
                   broker != nullptr) {
            if (strcmp(broker_phase, broker_wire::kPhaseRepairing) == 0)
                continue;
            bool clean = session_worker_alive(s, i) &&
                         json_get_bool(entry, broker_wire::kRepairClean, false) &&
                         set_worker_event(worker_wire::kNamedRepaired, id.c_str());
            change_phase(s, i, wire::kPhaseRecoveryRequired,
                         clean ? text::kCheckFinishedClean : text::kCheckInterrupted);
        }
    }
    json_free(broker);
}

int session_mount(Service *s, const JsonValue *request, JsonValue **record_out,
                  std::string *session_id, WireError *err) {
    *record_out = nullptr;
    size_t slot = 0;
    JsonValue *ready = nullptr;
    if (int rc = start_session(s, request, false, &slot, &ready, session_id, err); rc != 0)
        return rc;
    // 20: the broker attaches the disk, or the user's driver mounts it.
    JsonValue *reply = nullptr;
    std::string message;
    int rc = 0;
    if (user_session(s->slots[slot].record)) {
        const JsonValue *record = s->slots[slot].record;
        const char *label = json_get_string(record, wire::kExplorerName, "");
        std::string code;
        if (mount_label_check(label, &code, &message) != 0)
            label = "";
        message.clear();
        const JsonValue *partition = json_get(request, wire::kPartition);
        rc = user_attach(ready, label,
                         partition != nullptr && partition->kind == JsonKind::Number &&
                                 partition->is_integer
                             ? partition->int_value
                             : 0,
                         !json_get_bool(record, wire::kWritable, false), &reply, &message);
    } else {
        rc = broker_call(attach_request(s, slot, ready, request, false), &reply, &message);
    }
    free_ready(ready);
    if (rc != 0)
        return fail_after_attach(s, slot, message, err);
    // 21-22: mounted.
    JsonValue *record = s->slots[slot].record;
    for (auto [name, broker_name] : {std::pair{wire::kMountPoint, broker_wire::kMountPoint},
                                     {wire::kVolume, broker_wire::kVolume},
                                     {wire::kFilesystem, broker_wire::kFilesystem},
                                     {wire::kVolumeLabel, broker_wire::kVolumeLabel}})
        copy_member(record, name, reply, broker_name);
    json_free(reply);
    if (set_phase(s, slot, wire::kPhaseMounted, nullptr) != 0)
        return fail_after_attach(s, slot, text::kMountNotRecorded, err);
    // The display label went to the broker with the attach request: it
    // names the mount point, so no label store of its own is written here.
    s->slots[slot].last_activity = monotonic_now();
    s->slots[slot].next_idle_attempt = 0;
    *record_out = json_clone(record);
    return 0;
}

int session_repair(Service *s, const JsonValue *request, std::unique_lock<std::mutex> &held,
                   JsonValue **report_out, WireError *err) {
    *report_out = nullptr;
    size_t slot = 0;
    JsonValue *ready = nullptr;
    std::string session_id;
    if (int rc = start_session(s, request, true, &slot, &ready, &session_id, err); rc != 0)
        return rc;
    // A user's own session is checked here, over the worker's file.
    const bool user = user_session(s->slots[slot].record);
    const std::string disk = json_get_string(ready, worker_wire::kDisk, "");
    JsonValue *broker_request = user ? nullptr : attach_request(s, slot, ready, request, true);
    free_ready(ready);
    if (set_phase(s, slot, wire::kPhaseRepairing, nullptr) != 0) {
        json_free(broker_request);
        set_worker_event(worker_wire::kNamedUnchecked, session_id.c_str());
        return fail_after_attach(s, slot, text::kRepairNotRecorded, err);
    }
    // The check may take long: other requests run meanwhile, and the mark
    // keeps them away from this session.
    s->slots[slot].checking = true;
    held.unlock();
    JsonValue *reply = nullptr;
    std::string message;
    int rc = user ? user_repair(disk, &reply) : broker_call(broker_request, &reply, &message);
    held.lock();
    s->slots[slot].checking = false;
    if (rc != 0) {
        set_worker_event(worker_wire::kNamedUnchecked, session_id.c_str());
        char *text = format_alloc(text::kRepairNotFinished, message.c_str());
        std::string failure = text != nullptr ? text : message;
        free(text);
        return fail_after_attach(s, slot, failure, err);
    }
    if (const char *refused = json_get_string(reply, broker_wire::kRefused, nullptr)) {
        std::string failure = refused;
        json_free(reply);
        set_worker_event(worker_wire::kNamedUnchecked, session_id.c_str());
        return fail_after_attach(s, slot, failure, err);
    }
    JsonValue *report = json_new(JsonKind::Object);
    JsonValue *record = s->slots[slot].record;
    for (auto [name, broker_name] : {std::pair{wire::kFilesystem, broker_wire::kFilesystem},
                                     {wire::kRepairTool, broker_wire::kRepairTool},
                                     {wire::kRepairStatus, broker_wire::kRepairStatus},
                                     {wire::kRepairOutput, broker_wire::kRepairOutput},
                                     {wire::kRepairClean, broker_wire::kRepairClean},
                                     {wire::kRepairError, broker_wire::kRepairError}}) {
        copy_member(report, name, reply, broker_name);
        copy_member(record, name, reply, broker_name);
    }
    bool clean = json_get_bool(reply, broker_wire::kRepairClean, false);
    json_free(reply);
    set_phase(s, slot, wire::kPhaseRepaired, nullptr);
    if (clean && !set_worker_event(worker_wire::kNamedRepaired, session_id.c_str()))
        json_set_string(report, wire::kMarkerError, text::kMarkerError);
    WireError unmount;
    if (session_unmount(s, slot, &unmount) != 0) {
        json_free(report);
        char *text = format_alloc(text::kRepairNotReleased, clean ? text::kFoundClean : "",
                                  unmount.message.c_str());
        wire_fail(err, unmount.code.empty() ? wire::kCodeCleanup : unmount.code.c_str(),
                  text != nullptr ? text : unmount.message.c_str(), -EIO);
        free(text);
        return -EIO;
    }
    *report_out = report;
    return 0;
}

int session_unmount(Service *s, size_t slot, WireError *err) {
    SessionSlot &sl = s->slots[slot];
    if (sl.checking)
        return wire_fail(err, wire::kCodeBusy, text::kCheckRunning, -EBUSY);
    std::string id = record_id(sl.record);
    // 2: the broker detaches the disk, or the user's own mount goes.
    JsonValue *reply = nullptr;
    std::string message;
    const bool user = user_session(sl.record);
    if (user ? user_detach(sl.record, &message) != 0
             : broker_call(broker_request_for(broker_wire::kActionUnmount, id.c_str()), &reply,
                           &message) != 0) {
        if (!phase_is(sl.record, wire::kPhaseMounted)) {
            change_phase(s, slot, wire::kPhaseRecoveryRequired, message.c_str());
            return wire_fail(err, wire::kCodeUnmount, message.c_str(), -EIO);
        }
        return wire_fail(err, wire::kCodeBusy, message.c_str(), -EBUSY);
    }
    json_free(reply);
    // 3: unmounting; the worker is told to stop.
    std::string before = record_phase(sl.record);
    set_phase(s, slot, wire::kPhaseUnmounting, nullptr);
    set_worker_event(worker_wire::kNamedStop, id.c_str());
    bool writable = json_get_bool(sl.record, wire::kWritable, false);
    bool repair = json_get_bool(sl.record, wire::kRepair, false);
    // 4: the worker confirms its end in its status.
    if (before != wire::kPhaseWriteFailed) {
        WorkerEnd end = wait_worker_confirms(s, slot);
        if (end == WorkerEnd::finishing) {
            set_phase(s, slot, wire::kPhaseRecoveryRequired, text::kWorkerFinishing);
            return wire_fail(err, wire::kCodeCleanup, text::kWorkerFinishing, -ETIMEDOUT);
        }
        // 5: a writable session that did not confirm its writes.
        if (end == WorkerEnd::failed && writable) {
            const char *m = repair ? text::kRepairWriteFailed : text::kWriteFailed;
            set_phase(s, slot, wire::kPhaseWriteFailed, m);
            return wire_fail(err, wire::kCodeWriteFailed, m, -EIO);
        }
    }
    // 6: the broker forgets its record.
    if (!user && broker_forget(s, slot, id.c_str(), err) != 0)
        return -EIO;
    // 7-8: the worker ends (and its FUSE folder with it).
    wait_worker_end(s, slot, kEndWaitMs);
    if (user)
        user_disk_release(id.c_str());
    // 9: the record goes.
    if (remove_record(s, slot) != 0) {
        set_phase(s, slot, wire::kPhaseRecoveryRequired, text::kRecordNotRemoved);
        return wire_fail(err, wire::kCodeCleanup, text::kRecordNotRemoved, -EIO);
    }
    return 0;
}

int session_record_save(Service *s, size_t slot) {
    return record_save(s, slot);
}

void sessions_unmount_all(Service *s) {
    for (size_t i = 0; i < wire::kSessionSlots; i++) {
        if (s->slots[i].record == nullptr || s->slots[i].checking)
            continue;
        WireError ignored;
        session_unmount(s, i, &ignored);
    }
}

JsonValue *sessions_list(const Service *s) {
    std::vector<const JsonValue *> records;
    for (const SessionSlot &slot : s->slots)
        if (slot.record != nullptr)
            records.push_back(slot.record);
    std::sort(records.begin(), records.end(), [](const JsonValue *a, const JsonValue *b) {
        return strcmp(json_get_string(a, wire::kPath, ""), json_get_string(b, wire::kPath, "")) < 0;
    });
    JsonValue *array = json_new(JsonKind::Array);
    for (const JsonValue *record : records)
        json_append(array, json_clone(record));
    return array;
}

} // namespace tw
