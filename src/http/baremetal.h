// The bare-metal relay: a third listener on the fixed private address
// 192.168.101.1 through which small machines behind this host reach the
// servers. Toward the servers the relayed requests carry identities derived
// from the agent's IP: "<ip>-minihost" for uploads, "<ip>-mini" for alive
// signals and monitor items, "minihost" for kernel-log rules.
#pragma once

#include <string>

#include "common/error.h"
#include "http/listener.h"
#include "http/message.h"

namespace agent::http {

inline constexpr const char kBareMetalHost[] = "192.168.101.1";

// Starts a task that serves the bare-metal router on 192.168.101.1 at
// http.listen_port and returns. When the listener fails (the address is not
// on this host, the port is taken) the failure is logged and the agent goes
// on without it.
void startHttp4BareMetal();

// Serves the bare-metal router on host:port until the listener fails.
Result<> serveBareMetal(const std::string& host, int port);

// Registers "/host", "/upload", "/heartbeat", "/process" and "/klog".
void router4BareMetal(Listener& server);

// The handlers of the POST routes.
void Upload4MiniHost(const Request& req, Response& res);
void Heartbeat4MiniHost(const Request& req, Response& res);
void ProcessCollectTask4MiniHost(const Request& req, Response& res);
void KLogConfMiniHost(const Request& req, Response& res);

}  // namespace agent::http
