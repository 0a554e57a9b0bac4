// How the agent dials its servers: a non-blocking, plain-text dial whose
// channel connects in the background and reconnects by itself.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/channel.h>

#include "common/error.h"

namespace agent::grpc {

enum class ProxyUse {
  kOff,              // pooled connections: the environment's proxy settings are ignored
  kFromEnvironment,  // fresh connections: http_proxy/grpc_proxy apply, except to loopback
};

// Dials `address` ("host:port"). Fails only when the text is not host:port
// with a port of 1 to 65535: the gRPC client itself accepts any text and
// would fail each call on it.
Result<std::shared_ptr<::grpc::Channel>> Dial(const std::string& address, ProxyUse proxy);

// Whether a host (without port, brackets allowed) is a loopback address.
bool IsLoopbackHost(std::string_view host);

}  // namespace agent::grpc
