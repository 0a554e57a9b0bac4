/*
 * Finds an address by which this host can be named and stores it with SetResolvedIp. InitLocalIp
 * drives it in two steps: getSSHAddr reads the file and parseSSHAddr filters its lines through
 * checkAddr, parseIP and isPriviteIP; when that gives nothing, dialLocalAddr opens a TCP
 * connection to each configured entry in turn and reads the local end of the socket with
 * localHost. The first address found ends the search. The parsing helpers pass views around, so
 * the text they cut up has to outlive the parts.
 */
#include "config/ipcheck.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "common/console.h"
#include "common/file.h"
#include "common/net.h"
#include "common/task.h"
#include "config/config.h"
#include "talvern/log/log.h"

namespace agent::config {
namespace {

using Clock = std::chrono::steady_clock;

// Empty parts are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty part. The
// parts point into `text`.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::string_view trimSpaces(std::string_view text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  // For "  ab " the first kept index is 2 and the last is 3, so the length is 3 - 2 + 1 = 2. The
  // early return above ensures that find_last_not_of finds something.
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The host part of a socket's local address.
Result<std::string> localHost(int fd) {
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    return std::unexpected(ErrnoError("getsockname", errno));
  }
  // INET6_ADDRSTRLEN holds the longest text of either family.
  char text[INET6_ADDRSTRLEN] = {};
  const void* address = local.ss_family == AF_INET6
                            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr)
                            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&local)->sin_addr);
  if (::inet_ntop(local.ss_family, address, text, sizeof text) == nullptr) {
    return std::unexpected(ErrnoError("inet_ntop", errno));
  }
  return std::string(text);
}

// Connects to one resolved address before the deadline; the connected socket.
Result<int> connectBefore(const addrinfo& target, Clock::time_point deadline) {
  const int fd = ::socket(target.ai_family, target.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, target.ai_protocol);
  if (fd < 0) return std::unexpected(ErrnoError("socket", errno));
  if (::connect(fd, target.ai_addr, target.ai_addrlen) == 0) return fd;
  int err = errno;
  if (err == EINPROGRESS) {
    // Stands unless poll or the socket itself reports something else, so running out of time is
    // returned as a timeout.
    err = ETIMEDOUT;
    for (;;) {
      // Rounded up, so that a remainder of 0.4 ms waits 1 ms rather than spinning on a zero
      // timeout. It is computed anew on each pass, so an interrupted poll doesn't extend the
      // deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd wait{fd, POLLOUT, 0};
      const int ready = ::poll(&wait, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        err = errno;
        break;
      }
      if (ready == 0) continue;  // the loop ends on the deadline
      socklen_t size = sizeof err;
      // Writability only says that the attempt has finished; SO_ERROR tells how, with 0 for a
      // connection.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) err = errno;
      if (err == 0) return fd;
      break;
    }
  }
  ::close(fd);
  return std::unexpected(ErrnoError("connect", err));
}

// Opens a TCP connection to `entry` (host:port) and returns the host part of
// its local address; the connection is closed again.
Result<std::string> dialLocalAddr(std::string_view entry, std::chrono::milliseconds timeout) {
  // One deadline covers all addresses of the entry: time spent on the first is taken from the
  // next.
  const auto deadline = Clock::now() + timeout;
  auto fail = [&](const std::string& why) { return Fail(fmt::format("dial tcp {}: {}", entry, why)); };
  auto hostPort = common::net::SplitHostPort(entry);
  if (!hostPort) return fail(hostPort.error().text());
  const auto& [host, port] = *hostPort;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // An empty host is the local system, as getaddrinfo gives it without AI_PASSIVE.
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return fail(fmt::format("lookup {}: {}", host, ::gai_strerror(rc)));

  // Only the error of the last address tried is reported.
  Error last;
  for (const addrinfo* target = found; target != nullptr; target = target->ai_next) {
    auto fd = connectBefore(*target, deadline);
    if (!fd) {
      last = fd.error();
      continue;
    }
    // The local address is read before the close, as it belongs to the open socket. A failure here
    // ends the dial without trying further addresses.
    auto local = localHost(*fd);
    ::close(*fd);
    ::freeaddrinfo(found);
    if (!local) return fail(local.error().text());
    return local;
  }
  ::freeaddrinfo(found);
  return fail(last.text());
}

// The IPv4 form of an address: 4 bytes as they are, or the last four of an
// IPv4-mapped IPv6 address.
std::optional<std::span<const uint8_t>> to4(std::span<const uint8_t> ip) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 4) return ip;
  if (ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, std::begin(kMappedPrefix))) return ip.subspan(12);
  return std::nullopt;
}

bool isLinkLocalMulticast(std::span<const uint8_t> ip) {
  if (auto v4 = to4(ip)) return (*v4)[0] == 224 && (*v4)[1] == 0 && (*v4)[2] == 0;
  // The low four bits of the second byte are the multicast scope, 2 being link-local; the flag
  // bits above are ignored, so ff02:: and ff12:: both match.
  return ip.size() == 16 && ip[0] == 0xff && (ip[1] & 0x0f) == 0x02;
}

bool isLinkLocalUnicast(std::span<const uint8_t> ip) {
  if (auto v4 = to4(ip)) return (*v4)[0] == 169 && (*v4)[1] == 254;
  // The mask keeps the top two bits, which makes this fe80::/10: febf:: passes (0xbf & 0xc0 =
  // 0x80), fec0:: does not.
  return ip.size() == 16 && ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80;
}

}  // namespace

void InitLocalIp(bool startup, const LocalIpSettings& settings) {
  if (auto ssh = getSSHAddr(settings.sshConfigPath)) {
    SetResolvedIp(*ssh);
    log::INFOF("[INFO][config][InitLocalIp] Get ssh Addr:{}\n", *ssh);
    return;
  }

  // A copy of its own, since the entries from split point into it throughout the retries.
  const std::string zk = Config()->zk;
  for (std::string_view entry : split(zk, ',')) {
    for (int attempt = 0; attempt < settings.attempts; ++attempt) {
      auto local = dialLocalAddr(entry, settings.connectTimeout);
      if (local) {
        if (startup) {
          console::Println("[INFO][config][InitLocalIp] get local ip success:", *local);
        } else {
          log::INFO("[INFO][config][InitLocalIp] get local ip success:", *local);
        }
        SetResolvedIp(*local);
        return;
      }
      console::Println("[ERROR][config][InitLocalIp] get local addr failed", local.error(), "dial count:", attempt);
      // Also follows the last attempt of an entry. With the default settings the pauses alone take
      // 10 x 6 s = 60 s before the next entry is tried; connection time comes on top.
      common::SteadyClock().SleepFor(settings.pause);
    }
    console::Println("[ERROR][config][InitLocalIp] get local addr failed after 60s,zk=", entry);
  }
  console::Fatalln("[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList");
}

bool IpConfigured(std::string_view ip) {
  // Unanchored: an address anywhere in the configured text counts.
  static const re2::RE2 kAddress(R"([0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3})");
  return re2::RE2::PartialMatch(ip, kAddress);
}

std::optional<std::string> getSSHAddr(const std::string& path) {
  auto text = common::file::ToString(path);
  if (!text) {
    log::ERRORF("[config][getSSHAddr] read {} failed:{}\n", path, text.error());
    return std::nullopt;
  }
  return parseSSHAddr(*text);
}

std::optional<std::string> parseSSHAddr(std::string_view text) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);  // a "\r\n" line end
    }
    line = trimSpaces(line);
    // A commented-out "#ListenAddress" line fails this test.
    if (!line.starts_with("ListenAddress")) continue;
    const auto parts = split(line, ' ');
    // Two spaces after the keyword give three parts, the middle one empty, and the line is
    // skipped. A rejected address doesn't stop the search; later lines are still tried.
    if (parts.size() == 2 && checkAddr(parts[1])) return std::string(parts[1]);
  }
  return std::nullopt;
}

bool checkAddr(std::string_view address) {
  if (address.empty() || address == "0.0.0.0" || address == "::") return false;
  auto ip = parseIP(address);
  return ip && isPriviteIP(*ip);
}

std::optional<IpBytes> parseIP(std::string_view text) {
  const std::string owned(text);  // inet_pton needs the terminating zero
  IpBytes ip{};
  in_addr v4{};
  if (::inet_pton(AF_INET, owned.c_str(), &v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  if (::inet_pton(AF_INET6, owned.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

bool isPriviteIP(std::span<const uint8_t> ip) {
  if (common::net::IsLoopback(ip) || isLinkLocalMulticast(ip) || isLinkLocalUnicast(ip)) return false;
  auto v4 = to4(ip);
  // An IPv6 address that isn't IPv4-mapped ends here, whatever its range.
  if (!v4) return false;
  const uint8_t a = (*v4)[0];
  const uint8_t b = (*v4)[1];
  return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

}  // namespace agent::config
