#include "grpc/dialoptions.h"

#include <charconv>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

namespace agent::grpc {
namespace {

struct HostPort {
  std::string_view host;
  int port = 0;
};

Result<HostPort> SplitAddress(std::string_view address) {
  const size_t colon = address.rfind(':');
  auto invalid = [&] { return Fail(fmt::format("dial {}: the address is not host:port", address)); };
  if (colon == std::string_view::npos || colon == 0) return invalid();
  HostPort parts{address.substr(0, colon)};
  std::string_view port = address.substr(colon + 1);
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), parts.port);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || parts.port < 1 ||
      parts.port > 65535) {
    return invalid();
  }
  return parts;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

Result<std::shared_ptr<::grpc::Channel>> Dial(const std::string& address, ProxyUse proxy) {
  auto parts = SplitAddress(address);
  if (!parts) return std::unexpected(parts.error());
  ::grpc::ChannelArguments args;
  // Every dial gets a connection of its own, as a pooled connection is lent to
  // one caller at a time; gRPC would otherwise share one between channels.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // The agent's requests are a few kilobytes: the bandwidth-delay probe would
  // only add a ping and a timer wake-up in gRPC's timer threads to every call.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  // No keepalive pings, as by default; but only INT_MAX given here reads as
  // "never". The default arms a timer for INT_MAX ms, and any armed far timer
  // wakes gRPC's timer thread every second.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, INT_MAX);
  if (proxy == ProxyUse::kOff || IsLoopbackHost(parts->host)) args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return ::grpc::CreateCustomChannel(address, ::grpc::InsecureChannelCredentials(), args);
}

}  // namespace agent::grpc
