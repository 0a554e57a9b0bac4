// What the kernel counts of the bytes received on a TCP socket: the listener
// tells from it whether a request has begun on a connection that the server
// library is reading.
#pragma once

#include <cstdint>
#include <optional>

namespace agent::http {

struct TcpReceived {
  uint64_t bytes = 0;    // received since the connection opened
  uint32_t quietMs = 0;  // since the last of them (since the opening when none)
};

// Nothing when `fd` is not a TCP socket.
std::optional<TcpReceived> TcpReceivedOn(int fd);

}  // namespace agent::http
