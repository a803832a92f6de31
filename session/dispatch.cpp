// The request protocol: validation, the mount tickets, the table of every
// action and the status that every reply carries.
#include "platform/clock.h"
#include "platform/secure_memory.h"
#include "runtime/text.h"
#include "session/library.h"
#include "session/preferences.h"
#include "session/service.h"
#include "session/sessions.h"
#include "session/texts.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <strings.h>
#include <unistd.h>

namespace tw {

namespace wire = session_wire;
namespace text = session_text;

namespace {

constexpr uint64_t kRefreshIntervalMs = 1000;

struct Reply {
    JsonValue *object = nullptr;
    WireError error;
};

// One request as its action sees it.
struct ActionCall {
    Service *s;
    const JsonValue *request;
    Reply *reply;
    // The service lock, owned; a repair gives it up while the broker checks.
    std::unique_lock<std::mutex> *held;
    pid_t client; // the requesting process, 0 when unknown
};

using ActionRun = int (*)(ActionCall *call);

struct ActionEntry {
    const char *name;
    ActionRun run;
    // The lowest request version the action accepts; an older request is
    // refused with this code and text before the action runs.
    int64_t min_version;
    const char *version_code;
    const char *version_text;
    // The sessions are refreshed first when the last refresh is a second
    // old (not for a shutdown, which must not wait for the broker).
    bool refreshes;
};

void wipe_string(std::string *s) {
    secure_wipe(s->data(), s->size());
    s->clear();
}

void ticket_free(MountTicket *t) {
    for (std::string *s : {&t->ticket, &t->operation_id, &t->request_text, &t->session_id,
                           &t->error.code, &t->error.message})
        wipe_string(s);
    t->error.rc = 0;
    t->outcome = 0;
    t->expiry = 0;
}

void tickets_expire(Service *s) {
    uint64_t now = monotonic_now();
    for (MountTicket &t : s->tickets)
        if (!t.request_text.empty() && t.expiry <= now)
            ticket_free(&t);
}

int run_prepare_mount(ActionCall *call) {
    Service *s = call->s;
    const JsonValue *request = call->request;
    Reply *reply = call->reply;
    if (!json_has(request, wire::kPath, JsonKind::String) || json_get(request, wire::kCredentials))
        return wire_fail(&reply->error, wire::kCodeProtocol, text::kPrepareMembers, -EINVAL);
    tickets_expire(s);
    std::string canonical = request_canonical_text(request);
    if (canonical.empty())
        return wire_fail(&reply->error, wire::kCodeMount, strerror(ENOMEM), -ENOMEM);
    const char *operation = json_get_string(request, wire::kOperationId, "");
    for (MountTicket &t : s->tickets) {
        if (t.request_text.empty() || strcasecmp(t.operation_id.c_str(), operation) != 0)
            continue;
        if (t.request_text != canonical)
            return wire_fail(&reply->error, wire::kCodeMountRequestChanged, text::kRequestChanged,
                             -EINVAL);
        json_set_string(reply->object, wire::kMountTicket, t.ticket.c_str());
        return 0;
    }
    for (MountTicket &t : s->tickets) {
        if (!t.request_text.empty())
            continue;
        char id[kUuidTextSize];
        if (!uuid_generate(id))
            return wire_fail(&reply->error, wire::kCodeMount, strerror(EIO), -EIO);
        t.ticket = id;
        t.operation_id = operation;
        t.request_text = canonical;
        t.outcome = 0;
        t.expiry = monotonic_now() + wire::kTicketLifetime;
        json_set_string(reply->object, wire::kMountTicket, id);
        return 0;
    }
    return wire_fail(&reply->error, wire::kCodeMountRequestsFull, text::kRequestsFull, -ENOSPC);
}

int mount_now(Service *s, const JsonValue *request, Reply *reply, std::string *session_id) {
    JsonValue *record = nullptr;
    int rc = session_mount(s, request, &record, session_id, &reply->error);
    // Saving the credentials may fail; the container stays mounted and the
    // reply says what was not saved.
    if (rc == 0)
        library_after_mount(s, request, record, &reply->error);
    json_free(record); // the reply's sessions show it
    return rc;
}

int run_mount(ActionCall *call) {
    Service *s = call->s;
    const JsonValue *request = call->request;
    Reply *reply = call->reply;
    std::string session_id;
    if (json_get_int(request, wire::kVersion, wire::kVersionMin) < wire::kVersionTickets)
        return mount_now(s, request, reply, &session_id);
    if (strcasecmp(json_get_string(request, wire::kServiceInstance, ""), s->instance.c_str()) != 0)
        return wire_fail(&reply->error, wire::kCodeMountRequestExpired, text::kInstanceChanged,
                         -ESTALE);
    tickets_expire(s);
    const char *ticket_id = json_get_string(request, wire::kMountTicket, "");
    MountTicket *ticket = nullptr;
    for (MountTicket &t : s->tickets)
        if (!t.request_text.empty() && strcasecmp(t.ticket.c_str(), ticket_id) == 0)
            ticket = &t;
    if (ticket == nullptr)
        return wire_fail(&reply->error, wire::kCodeMountRequestExpired, text::kTicketExpired,
                         -ESTALE);
    if (request_canonical_text(request) != ticket->request_text)
        return wire_fail(&reply->error, wire::kCodeMountRequestChanged, text::kRequestChanged,
                         -EINVAL);
    if (ticket->outcome == 1) {
        int slot = session_find(s, ticket->session_id.c_str());
        if (slot >= 0 && strcmp(json_get_string(s->slots[slot].record, wire::kPhase, ""),
                                wire::kPhaseMounted) == 0)
            return 0;
        return wire_fail(&reply->error, wire::kCodeMountEnded, text::kMountEnded, -ESTALE);
    }
    if (ticket->outcome == 2) {
        reply->error = ticket->error;
        return reply->error.rc;
    }
    int rc = mount_now(s, request, reply, &session_id);
    ticket->session_id = session_id;
    if (rc != 0 || reply->error.set()) {
        ticket->outcome = 2;
        ticket->error = reply->error;
        if (ticket->error.code.empty())
            ticket->error.code = wire::kCodeMount;
        if (ticket->error.rc == 0)
            ticket->error.rc = rc < 0 ? rc : -EIO;
    } else {
        ticket->outcome = 1;
    }
    return rc;
}

int run_unmount(ActionCall *call) {
    Service *s = call->s;
    Reply *reply = call->reply;
    const char *id = json_get_string(call->request, wire::kSessionId, nullptr);
    if (!uuid_is_valid(id))
        return wire_fail(&reply->error, wire::kCodeProtocol, text::kUnmountNeedsId, -EINVAL);
    int slot = session_find(s, id);
    if (slot < 0)
        return 0;
    int rc = session_unmount(s, static_cast<size_t>(slot), &reply->error);
    if (rc != 0) {
        if (reply->error.code.empty())
            reply->error.code = wire::kCodeUnmount;
        if (reply->error.message.empty())
            reply->error.message = text::kUnmountFailed;
    }
    return rc;
}

int run_repair(ActionCall *call) {
    JsonValue *report = nullptr;
    int rc = session_repair(call->s, call->request, *call->held, &report, &call->reply->error);
    if (report != nullptr)
        json_set(call->reply->object, wire::kRepairReport, report);
    return rc;
}

int run_shutdown(ActionCall *call) {
    Service *s = call->s;
    WireError *err = &call->reply->error;
    if (strcasecmp(json_get_string(call->request, wire::kServiceInstance, ""),
                   s->instance.c_str()) != 0)
        return wire_fail(err, wire::kCodeServiceChanged, text::kShutdownChanged, -ESTALE);
    if (!service_can_restart(s))
        return wire_fail(err, wire::kCodeServiceBusy, text::kServiceBusy, -EBUSY);
    s->stopping = true;
    return 0;
}

// "list": every reply carries the sessions.
int run_list(ActionCall *) {
    return 0;
}

int run_preferences(ActionCall *call) {
    WireError *err = &call->reply->error;
    int rc = session_change_preferences(call->s, call->request, err);
    if (rc != 0 && err->message.empty())
        return wire_fail(err, wire::kCodeRegistry, text::kPreferencesNotSaved, -EIO);
    return rc;
}

int run_login(ActionCall *call) {
    return library_login(call->s, call->client, &call->reply->error);
}

int run_forget(ActionCall *call) {
    return library_forget(call->s, call->request, &call->reply->error);
}

int run_saved(ActionCall *call) {
    return library_saved(call->s, call->request, call->reply->object, &call->reply->error);
}

// Every action of the protocol. Mount takes any version: a request older
// than the tickets mounts at once.
constexpr ActionEntry kActions[] = {
    {wire::kActionList, run_list, wire::kVersionMin, nullptr, nullptr, true},
    {wire::kActionPrepareMount, run_prepare_mount, wire::kVersionTickets, wire::kCodeProtocol,
     text::kPrepareVersion, true},
    {wire::kActionMount, run_mount, wire::kVersionMin, nullptr, nullptr, true},
    {wire::kActionUnmount, run_unmount, wire::kVersionMin, nullptr, nullptr, true},
    {wire::kActionRepair, run_repair, wire::kVersionRepair, wire::kCodeProtocol,
     text::kRepairVersion, true},
    {wire::kActionShutdown, run_shutdown, wire::kVersionShutdown, wire::kCodeServiceChanged,
     text::kShutdownChanged, false},
    {wire::kActionPreferences, run_preferences, wire::kVersionMin, nullptr, nullptr, true},
    {wire::kActionLogin, run_login, wire::kVersionMin, nullptr, nullptr, true},
    {wire::kActionForget, run_forget, wire::kVersionMin, nullptr, nullptr, true},
    {wire::kActionSaved, run_saved, wire::kVersionMin, nullptr, nullptr, true},
};

const ActionEntry *action_for(const char *name) {
    for (const ActionEntry &entry : kActions)
        if (strcmp(entry.name, name) == 0)
            return &entry;
    return nullptr;
}

// Runs the request's action: the refresh it asks for, its version check,
// the action itself. An unknown action is refused after the refresh.
void run_action(ActionCall *call) {
    Service *s = call->s;
    const JsonValue *request = call->request;
    const ActionEntry *entry = action_for(json_get_string(request, wire::kAction, ""));
    if ((entry == nullptr || entry->refreshes) &&
        monotonic_ms() - s->last_refresh >= kRefreshIntervalMs) {
        sessions_refresh(s);
        s->last_refresh = monotonic_ms();
    }
    WireError *err = &call->reply->error;
    if (entry == nullptr) {
        wire_fail(err, wire::kCodeProtocol, text::kUnknownOperation, -EINVAL);
    } else if (json_get_int(request, wire::kVersion, wire::kVersionMin) < entry->min_version) {
        wire_fail(err, entry->version_code, entry->version_text, -EINVAL);
    } else {
        const int rc = entry->run(call);
        // Some steps say what failed without a number: the action's own, or
        // the generic one.
        if (err->set() && err->rc == 0)
            err->rc = rc < 0 ? rc : -EIO;
    }
}

bool version_is_valid(const JsonValue *request) {
    const JsonValue *v = json_get(request, wire::kVersion);
    return v != nullptr && v->kind == JsonKind::Number && v->is_integer &&
           v->int_value >= wire::kVersionMin && v->int_value <= wire::kVersionMax;
}

JsonValue *service_status(Service *s) {
    JsonValue *service = json_new(JsonKind::Object);
    json_set_string(service, wire::kInstance, s->instance.c_str());
    json_set_int(service, wire::kPid, getpid());
    json_set_int(service, wire::kStart, static_cast<int64_t>(s->start));
    json_set_string(service, wire::kServicePath, s->own_path.c_str());
    json_set_string(service, wire::kBuild, s->build.c_str());
    json_set_bool(service, wire::kCanRestart, service_can_restart(s));
    return service;
}

} // namespace

bool service_can_restart(Service *s) {
    for (const SessionSlot &slot : s->slots)
        if (slot.record != nullptr)
            return false;
    if (!s->warnings.empty())
        return false;
    DIR *dir = opendir(s->run_folder.c_str());
    if (dir == nullptr)
        return errno == ENOENT;
    bool empty = true;
    while (dirent *e = readdir(dir))
        if (uuid_is_valid(e->d_name))
            empty = false;
    closedir(dir);
    return empty;
}

JsonValue *service_dispatch(Service *s, const JsonValue *request,
                            std::unique_lock<std::mutex> &held, pid_t client) {
    Reply reply;
    reply.object = json_new(JsonKind::Object);
    json_set_int(reply.object, wire::kVersion, wire::kReplyVersion);
    json_set_string(reply.object, wire::kOperationId,
                    json_get_string(request, wire::kOperationId, ""));
    if (!version_is_valid(request) ||
        !uuid_is_valid(json_get_string(request, wire::kOperationId, nullptr))) {
        wire_fail(&reply.error, wire::kCodeProtocol, text::kUnsupportedVersion, -EINVAL);
    } else if (s->stopping) {
        wire_fail(&reply.error, wire::kCodeServiceChanged, text::kRestarting, -ESTALE);
    } else {
        ActionCall call{s, request, &reply, &held, client};
        run_action(&call);
    }
    if (reply.error.set()) {
        if (reply.error.code.empty())
            reply.error.code = wire::kCodeMount;
        wire_result_write(reply.object, reply.error.rc < 0 ? reply.error.rc : -EIO,
                          WireNumbers::System);
        wire_error_write(reply.object, reply.error);
    }
    json_set(reply.object, wire::kSessions, sessions_list(s));
    JsonValue *warnings = json_new(JsonKind::Array);
    for (const std::string &w : s->warnings)
        json_append(warnings, json_new_string(w.c_str()));
    for (const auto &issue : s->sign_in_issues)
        json_append(warnings, json_new_string(issue.second.c_str()));
    json_set(reply.object, wire::kWarnings, warnings);
    json_set(reply.object, wire::kService, service_status(s));
    return reply.object;
}

} // namespace tw
