// Any request the broker's side can send reaches a reply through the
// initiator's real dispatch without a crash: every reply carries an integer
// "result", a failure carries a text for people, and no session comes into
// being. Logins go to a loopback port that is held but never listened on, so
// each one is refused at once and nothing but this process is contacted.
#include "initiator/service.h"
#include "runtime/json.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Fixture {
    tw::InitiatorService *service = nullptr;
    int64_t closed_port = 0;
};

Fixture *fixture() {
    static Fixture *f = [] {
        auto *made = new Fixture;
        made->service = tw::initiator_service_create();
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (made->service == nullptr || fd < 0 ||
            bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            abort();
        made->closed_port = ntohs(address.sin_port); // the socket stays open, unlistened
        return made;
    }();
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536)
        return 0;
    Fixture *f = fixture();
    tw::JsonValue *request = tw::json_parse(data, size);
    if (request == nullptr || request->kind != tw::JsonKind::Object) {
        tw::json_free(request);
        return 0;
    }
    // Whatever port the request names, a login can only reach the held one.
    if (const tw::JsonValue *port = tw::json_get(request, "port");
        port && port->kind == tw::JsonKind::Number)
        tw::json_set_int(request, "port", f->closed_port);
    tw::JsonValue *reply = tw::initiator_handle_request(f->service, request);
    const tw::JsonValue *result = tw::json_get(reply, "result");
    if (reply == nullptr || result == nullptr || result->kind != tw::JsonKind::Number ||
        !result->is_integer || result->int_value > 0 ||
        (result->int_value != 0 &&
         (tw::json_get_string(tw::json_get(reply, "error"), "code", nullptr) == nullptr ||
          tw::json_get_string(tw::json_get(reply, "error"), "message", nullptr) == nullptr)))
        abort();
    // No login can succeed, so no session is ever listed.
    const char *action = tw::json_get_string(request, "action", "");
    if (result->int_value == 0 && strcmp(action, "sessions") != 0)
        abort();
    tw::json_free(reply);
    tw::json_free(request);
    return 0;
}
