// The initiator service: the root daemon that holds every iSCSI session of
// this machine, so that restarting the broker never cuts a mounted disk off.
//
// It answers one framed JSON request per connection, each connection on a
// thread of its own, on the root-only socket initiator_wire::kSocketPath
// (runtime/pipes.h framing; clients other than uid 0 are closed unanswered)
// and publishes its process id in the root-owned initiator_wire::kPidFile,
// which the targets admit. The requests and replies: protocol/initiator.h.
#pragma once

#include "protocol/initiator.h"
#include "runtime/json.h"

namespace tw {

struct InitiatorService;

InitiatorService *initiator_service_create();
// Logs out every session, detaching their loop devices and FUSE mounts.
void initiator_service_destroy(InitiatorService *service);

// The reply to one request; the caller owns it. Safe to call from several
// threads at once. `client` is the connection the request came on, or -1:
// a login whose caller has gone by the time it succeeds is undone.
JsonValue *initiator_handle_request(InitiatorService *service, const JsonValue *request,
                                    int client = -1);

// The program: takes the socket (first instance only), publishes the pid,
// serves until SIGTERM or SIGINT, then ends every session. The exit status.
int initiator_main(int argc, char **argv);

} // namespace tw
