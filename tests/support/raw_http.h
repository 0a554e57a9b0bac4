// A TCP client for tests of HTTP listeners under misbehaving clients: it
// connects from a chosen loopback source address, sends any bytes (half a
// header, a body that never ends) and reads what comes back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace agent::testing_ {

class RawConnection {
 public:
  // Connects from `source` (any local address when empty) to host:port.
  RawConnection(const std::string& source, const std::string& host, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // No connect or send waits longer than this for a peer that stopped
    // reading, so that no test can hang on one.
    timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (!source.empty()) {
      ::inet_pton(AF_INET, source.c_str(), &address.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    }
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(RawConnection&& other) noexcept : fd_(other.fd_), connected_(other.connected_) { other.fd_ = -1; }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }

  // Whether all of `bytes` went out (false once the peer has closed, or has
  // read nothing for the send time-out).
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One whole response (head and Content-Length bytes of body), or what came
  // of it until the peer closed or nothing came for `quiet`.
  std::string ReadResponse(std::chrono::milliseconds quiet) {
    return Read(quiet, nullptr, [](const std::string& got) {
      const size_t head = got.find("\r\n\r\n");
      if (head == std::string::npos) return false;
      std::string lower = got.substr(0, head);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const size_t length = lower.find("\r\ncontent-length:");
      if (length == std::string::npos) return true;
      return got.size() >= head + 4 + std::stoul(lower.substr(length + 17));
    });
  }

  // What arrives until the peer closes, nothing comes for `quiet` or `enough`
  // holds; `closed` tells whether the peer closed.
  std::string Read(std::chrono::milliseconds quiet, bool* closed = nullptr,
                   const std::function<bool(const std::string&)>& enough = nullptr) {
    std::string got;
    bool ended = false;
    pollfd wait{fd_, POLLIN, 0};
    while (!(enough && enough(got)) && ::poll(&wait, 1, static_cast<int>(quiet.count())) > 0) {
      char buffer[65536];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ended = true;
        break;
      }
      got.append(buffer, static_cast<size_t>(n));
    }
    if (closed) *closed = ended;
    return got;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace agent::testing_
