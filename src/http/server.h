// The local HTTP interface: the host listener (ip:listen_port) and the
// loopback listener (127.0.0.1:listen_port) serving the same routes — the
// admin routes, the profiling routes, the push routes, the statistics page
// and the exposition.
//
// Routes that change the running agent or show its internals ("/debug/...",
// "/api/reload") answer only requests from a loopback address; operators on
// the host reach them through the loopback listener.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "http/listener.h"

namespace agent::http {

// The task of the HTTP interface. Returns at once when http.enabled is false;
// otherwise serves until the process ends, and ends the process (status 1)
// when a listener cannot bind or fails. Starts the bare-metal listener too.
void StartHttp();

// Registers the application routes on `server`.
void router(Listener& server);

// Registers the profiling routes under "/debug/pprof/".
void registerProfiling(Listener& server);

// A listener with the limits of the interface (http.max_body_bytes as the
// current configuration has it at each request, the default connection
// bounds and time-outs) and no routes yet.
std::unique_ptr<Listener> newServer();

// A listener with every route: newServer, the profiling routes and `router`.
std::unique_ptr<Listener> newAgentServer();

// Binds `server` to host:port and serves until it is stopped; the error says
// why the address could not be bound or why serving ended.
Result<> serve(Listener& server, const std::string& host, int port);

// `handler` for loopback peers; any other peer gets status 403 with a JSON
// message and the handler is not called.
Handler LoopbackOnly(Handler handler);

}  // namespace agent::http
