#include "main/service_manager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "common/task.h"
#include "talvern/log/log.h"

namespace agent::main_ {
namespace {

// The decimal number in environment variable `name`, or nothing when it is
// unset or not a whole number.
std::optional<uint64_t> EnvironmentNumber(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  const char* end = text + std::strlen(text);
  uint64_t value = 0;
  auto [stop, error] = std::from_chars(text, end, value);
  if (error != std::errc() || stop != end || stop == text) return std::nullopt;
  return value;
}

}  // namespace

int Notify(std::string_view state) {
  const char* socketName = std::getenv("NOTIFY_SOCKET");
  if (socketName == nullptr) return 0;
  const std::string_view name(socketName);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.empty() || (name.front() != '/' && name.front() != '@')) return -EAFNOSUPPORT;
  if (name.size() >= sizeof address.sun_path) return -EINVAL;
  name.copy(address.sun_path, name.size());
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (name.front() == '@') {
    address.sun_path[0] = '\0';  // an abstract name is exactly as long as given
  } else {
    ++length;  // a path counts its terminating NUL
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  const ssize_t sent =
      ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), length);
  const int error = errno;
  ::close(fd);
  return sent < 0 ? -error : 1;
}

std::chrono::microseconds WatchdogTimeout() {
  const auto usec = EnvironmentNumber("WATCHDOG_USEC");
  if (!usec || *usec == 0 || *usec > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return {};
  // A watchdog set for another process (the variables were inherited) is not ours.
  if (std::getenv("WATCHDOG_PID") != nullptr) {
    const auto pid = EnvironmentNumber("WATCHDOG_PID");
    if (!pid || *pid != static_cast<uint64_t>(::getpid())) return {};
  }
  return std::chrono::microseconds(static_cast<int64_t>(*usec));
}

void NotifyReady() {
  // Only the main process may notify (NotifyAccess=main), so the variables
  // that plugin scripts inherit give them no say.
  if (int sent = Notify("READY=1"); sent < 0) {
    log::ERRORF("[main][NotifyReady] {}", ErrnoError("notify the service manager failed", -sent));
  }
  const auto timeout = WatchdogTimeout();
  if (timeout.count() == 0) return;
  const auto usec = static_cast<uint64_t>(timeout.count());
  const auto period = timeout / 2;
  log::INFOF("[main][NotifyReady] watchdog period {} ms, fed every {} ms", usec / 1000, usec / 2000);
  common::StartTask("watchdog", [period] {
    common::Ticker ticker(period);
    while (ticker.Wait()) Notify("WATCHDOG=1");
  });
}

}  // namespace agent::main_
