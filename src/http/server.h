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

#include <httplib.h>

#include "common/error.h"

namespace agent::http {

// The task of the HTTP interface. Returns at once when http.enabled is false;
// otherwise serves until the process ends, and ends the process (status 1)
// when a listener cannot bind or fails. Starts the bare-metal listener too.
void StartHttp();

// Registers the application routes on `server`.
void router(httplib::Server& server);

// Registers the profiling routes under "/debug/pprof/".
void registerProfiling(httplib::Server& server);

// A server with the listener settings of the interface (recovery layer,
// SO_REUSEADDR only, no read or write time-out, a pool that grows with the
// number of connections) and no routes yet. Request headers are limited only
// by the library, whose build caps one header line at 8192 bytes; an idle
// kept-alive connection is closed after the library's 5 seconds, since the
// library polls such connections while it waits.
std::unique_ptr<httplib::Server> newServer();

// A server with every route: newServer, the profiling routes and `router`.
std::unique_ptr<httplib::Server> newAgentServer();

// Binds `server` to host:port and serves until it is stopped; the error says
// why the address could not be bound or why serving ended.
Result<> serve(httplib::Server& server, const std::string& host, int port);

// `handler` for loopback peers; any other peer gets status 403 with a JSON
// message and the handler is not called.
httplib::Server::Handler LoopbackOnly(httplib::Server::Handler handler);

// Whether a peer address is on the loopback network (127.0.0.0/8, ::1, or
// an IPv4 loopback address mapped into IPv6).
bool IsLoopback(std::string_view remoteAddr);

}  // namespace agent::http
