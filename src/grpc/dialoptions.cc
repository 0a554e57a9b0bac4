/*
 * Turns an address and the configuration into a Channel. Dial checks the address, gets the TLS
 * client from CurrentTls and, if asked to, a proxy from EnvironmentProxy, and hands them to the
 * new channel. CurrentTls keeps one client for the whole process behind a lock, which lets the
 * connection pool recognise older connections by comparing clients.
 */
#include "grpc/dialoptions.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/net.h"
#include "config/config.h"

namespace agent::grpc {
namespace {

// The port of a dialled address: a number from 1 to 65535.
std::optional<int> PortNumber(std::string_view text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars stops at the first non-digit, so the check on end rejects 80x, and ec rejects a
  // number too large for an int.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

}  // namespace

std::string EnvironmentProxy(std::string_view host) {
  auto variable = [](std::initializer_list<const char*> names) -> std::string_view {
    for (const char* name : names) {
      if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
    }
    return {};
  };
  // The first non-empty variable decides alone: if grpc_proxy holds an https URL, http_proxy is
  // not tried and the connection is direct.
  std::string_view url = variable({"grpc_proxy", "https_proxy", "http_proxy"});
  if (!url.starts_with("http://")) return "";  // unset, or a scheme gRPC clients do not take
  url.remove_prefix(7);
  url = url.substr(0, url.find('/'));
  if (url.empty()) return "";
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string_view exceptions = variable({"no_grpc_proxy", "no_proxy"});
  while (!exceptions.empty()) {
    const size_t comma = exceptions.find(',');
    std::string_view entry = exceptions.substr(0, comma);
    exceptions = comma == std::string_view::npos ? std::string_view() : exceptions.substr(comma + 1);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (entry == "*") return "";
    // Compares from the end without regard to case, so the entry example.com covers
    // api.Example.com; the size check keeps the comparison inside host.
    if (!entry.empty() && host.size() >= entry.size() &&
        std::equal(entry.rbegin(), entry.rend(), host.rbegin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return "";
    }
  }
  return std::string(url);
}

Result<std::shared_ptr<const common::tls::Client>> CurrentTls() {
  const config::TlsConfig wanted = config::Config()->tls;
  if (!wanted.enabled) return nullptr;
  struct Made {
    std::mutex mu;
    config::TlsConfig settings;
    std::shared_ptr<const common::tls::Client> client;
  };
  static auto* made = new Made;  // never destroyed: detached tasks may dial while the process exits
  std::lock_guard lock(made->mu);
  // The lock is held while a client is made, so concurrent callers share one. A failure leaves the
  // old client and settings in place, and the next call with the new settings tries again.
  if (made->client == nullptr || made->settings != wanted) {
    auto fresh = config::TlsClientFor(wanted);
    if (!fresh) return std::unexpected(fresh.error());
    made->client = std::move(*fresh);
    made->settings = wanted;
  }
  return made->client;
}

Result<std::shared_ptr<Channel>> Dial(const std::string& address, ProxyUse proxy) {
  auto parts = common::net::SplitHostPort(address);
  const std::optional<int> port = parts ? PortNumber(parts->port) : std::nullopt;
  if (!port || parts->host.empty()) return Fail(fmt::format("dial {}: the address is not host:port", address));
  auto tls = CurrentTls();
  if (!tls) return std::unexpected(tls.error());
  const std::string& host = parts->host;
  const std::string proxyAddress =
      proxy == ProxyUse::kOff || common::net::IsLoopbackHost(host) ? std::string() : EnvironmentProxy(host);
  // The port is passed on as parsed, so 0080 becomes 80.
  return std::make_shared<Channel>(host, std::to_string(*port), proxyAddress, std::move(*tls));
}

}  // namespace agent::grpc
