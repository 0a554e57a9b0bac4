// Host addresses as settings, name-service nodes and peers write them: one
// splitter of "host:port" and one loopback test for every module.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace agent::common::net {

struct HostPort {
  std::string host;  // without brackets; may be empty (":80")
  std::string port;  // as written, not checked
};

// "host:port" or "[IPv6 host]:port", as URLs write them. An IPv6 host needs
// its brackets: an unbracketed host with a colon is refused. Without a port
// the address takes `defaultPort`, or is refused when none is given.
Result<HostPort> SplitHostPort(std::string_view address, std::string_view defaultPort = {});

// Whether an IP address of 4 or 16 bytes is a loopback address: 127.0.0.0/8,
// ::1, or an address of 127.0.0.0/8 mapped into IPv6.
bool IsLoopback(std::span<const uint8_t> ip);

// Whether a host is loopback: an address text of the kind above (brackets
// allowed) or the name "localhost". Any other name is not.
bool IsLoopbackHost(std::string_view host);

}  // namespace agent::common::net
