// The kernel's own tcp_info: the C library's copy (which every translation
// unit that includes <netinet/tcp.h> sees) lacks the byte count.
#include "http/tcp_received.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace agent::http {

std::optional<TcpReceived> TcpReceivedOn(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  return TcpReceived{info.tcpi_bytes_received, info.tcpi_last_data_recv};
}

}  // namespace agent::http
