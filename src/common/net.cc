/*
 * Splits address text at its delimiters and tells loopback addresses by their bytes. The splitter
 * returns copies, so a result outlives the text passed in, and it does not check that the host is
 * a valid address. The text test parses the host with inet_pton and leaves the verdict to the byte
 * test, so no name is ever looked up.
 */
#include "common/net.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

namespace agent::common::net {

Result<HostPort> SplitHostPort(std::string_view address, std::string_view defaultPort) {
  if (address.empty()) return Fail("missing address");
  std::string_view host = address;
  std::string_view rest;
  if (address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in address");
    // For "[::1]:80" close is 4, so the host is the three characters from index 1, "::1", and rest
    // is ":80".
    host = address.substr(1, close - 1);
    rest = address.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return Fail("missing port in address");
  } else if (const size_t colon = address.find(':'); colon != std::string_view::npos) {
    if (address.find(':', colon + 1) != std::string_view::npos) return Fail("too many colons in address");
    host = address.substr(0, colon);
    rest = address.substr(colon);
  }
  if (rest.empty()) {
    if (defaultPort.empty()) return Fail("missing port in address");
    return HostPort{std::string(host), std::string(defaultPort)};
  }
  // rest still starts with its colon here, so "host:" yields an empty port and not the default
  // one.
  return HostPort{std::string(host), std::string(rest.substr(1))};
}

bool IsLoopback(std::span<const uint8_t> ip) {
  static constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr std::array<uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (ip.size() == 4) return ip[0] == 127;
  if (ip.size() != 16) return false;
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), ip.begin())) return ip[12] == 127;
  return std::equal(kLoopback6.begin(), kLoopback6.end(), ip.begin());
}

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  const std::string text(host);
  std::array<uint8_t, 16> ip{};
  if (::inet_pton(AF_INET, text.c_str(), ip.data()) == 1) return IsLoopback(std::span(ip).first(4));
  return ::inet_pton(AF_INET6, text.c_str(), ip.data()) == 1 && IsLoopback(ip);
}

}  // namespace agent::common::net
