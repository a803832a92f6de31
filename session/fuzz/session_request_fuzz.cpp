// Any request a client of the user's session can send reaches a reply through
// the service's real dispatch without a crash, and every reply is an object.
// The broker is a stand-in that knows no sessions and refuses every attach,
// the worker program does not exist, and the user's folders are a scratch
// home; run as root, every request is served with nobody's effective ids, so
// a request naming a path elsewhere on the machine can change nothing there
// (the fuzzer itself writes its findings as root).
#include "protocol/broker.h"
#include "session/service.h"
#include "session/sessions.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <grp.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int stand_in_broker(tw::JsonValue *request, tw::JsonValue **reply, std::string *message) {
    const std::string action = tw::json_get_string(request, tw::broker_wire::kAction, "");
    tw::json_free(request);
    if (action == tw::broker_wire::kActionList) {
        *reply = tw::json_parse_text(R"({"sessions":[]})");
        return 0;
    }
    if (action == "unmount" || action == "finalize" || action == "abandon") {
        *reply = tw::json_parse_text(R"({"phase":"disconnected"})");
        return 0;
    }
    *message = "refused by the stand-in";
    return -EREMOTEIO;
}

// The scratch folder goes when the fuzzer exits.
std::string g_scratch;

void remove_scratch() {
    nftw(
        g_scratch.c_str(),
        [](const char *path, const struct stat *, int, FTW *) {
            remove(path);
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
}

constexpr uid_t kNobody = 65534;
const bool g_root = geteuid() == 0;

void become_nobody() {
    if (g_root && (setegid(kNobody) != 0 || seteuid(kNobody) != 0))
        abort();
}

void become_root() {
    if (g_root && (seteuid(0) != 0 || setegid(0) != 0))
        abort();
}

tw::Service *fixture() {
    static tw::Service *s = [] {
        char pattern[] = "/tmp/tw-session-fuzz-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            abort();
        const std::string home = pattern;
        g_scratch = pattern;
        atexit(remove_scratch);
        if (g_root && (chown(pattern, kNobody, kNobody) != 0 || setgroups(0, nullptr) != 0))
            abort();
        become_nobody();
        if (mkdir((home + "/runtime").c_str(), 0700) != 0)
            abort();
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (home + "/runtime").c_str(), 1);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + home + "/no-system-bus").c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + home + "/no-bus").c_str(), 1);
        auto *made = new tw::Service;
        if (tw::service_init(made) != 0)
            abort();
        made->worker_program = home + "/no-such-worker";
        tw::sessions_set_broker_for_testing(stand_in_broker);
        become_root();
        return made;
    }();
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536)
        return 0;
    tw::Service *s = fixture();
    tw::JsonValue *request = tw::json_parse(data, size);
    if (request == nullptr || request->kind != tw::JsonKind::Object) {
        tw::json_free(request);
        return 0;
    }
    become_nobody();
    std::unique_lock<std::mutex> held(s->lock);
    s->last_refresh = 0;
    tw::JsonValue *reply = tw::service_dispatch(s, request, held);
    become_root();
    if (reply == nullptr || reply->kind != tw::JsonKind::Object)
        abort();
    // A "shutdown" only marks the service as stopping; the next input meets
    // a running one again.
    s->stopping = false;
    tw::json_free(reply);
    tw::json_free(request);
    return 0;
}
