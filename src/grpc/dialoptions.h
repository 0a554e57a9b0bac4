// How the agent dials its servers: a channel that connects at its first call
// and reconnects by itself, in plain text or, with the configuration's "tls"
// section enabled, over TLS.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "grpc/channel.h"

namespace agent::grpc {

enum class ProxyUse {
  kOff,              // pooled connections: the environment's proxy settings are ignored
  kFromEnvironment,  // fresh connections: http_proxy/grpc_proxy apply, except to loopback
};

// Dials `address` ("host:port") with CurrentTls(): no connection is made yet.
// Fails when the text is not host:port with a port of 1 to 65535, or when the
// TLS files can no longer be used.
Result<std::shared_ptr<Channel>> Dial(const std::string& address, ProxyUse proxy);

// The TLS client of new connections: that of the configuration's "tls"
// section while it is enabled (made again only when the section changes), null
// while it is off.
Result<std::shared_ptr<const common::tls::Client>> CurrentTls();

// The HTTP proxy that gRPC clients take from the environment for `host`:
// grpc_proxy, else https_proxy, else http_proxy, as an "http://" URL, unless
// no_grpc_proxy (else no_proxy) names the host or a domain it ends with.
// Returns "[credentials@]host:port", or "" for a direct connection.
std::string EnvironmentProxy(std::string_view host);

}  // namespace agent::grpc
