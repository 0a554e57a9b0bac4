// The host's own address when the configuration gives none: the SSH server's
// private listen address, else the local address of a TCP connection to one of
// the ZooKeeper servers (the interface through which the host reaches its
// control plane).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace agent::config {

inline constexpr const char kSshConfigPath[] = "/etc/ssh/sshd_config";

// Timings of the ZooKeeper step; tests shorten them.
struct LocalIpSettings {
  std::string sshConfigPath = kSshConfigPath;
  int attempts = 10;  // per ZooKeeper entry
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds pause = std::chrono::seconds(6);  // after each failed attempt
};

// Sets the resolved address (SetResolvedIp in config.h), or ends the process
// with status 1 when no ZooKeeper entry can be reached. `startup` selects
// where the success line goes: the console at start-up, the file log in the
// later background run.
void InitLocalIp(bool startup, const LocalIpSettings& settings = {});

// Whether an ip setting names an address: a dotted IPv4 address anywhere in
// the text. Start-up resolves the address when it does not, and a resolved
// address gives way to a setting that does (config.h).
bool IpConfigured(std::string_view ip);

// The first usable ListenAddress of the SSH server configuration file, if any.
// A file that cannot be read is logged and gives none.
std::optional<std::string> getSSHAddr(const std::string& path = kSshConfigPath);

// The same over the file's text: a line (trimmed of spaces, not tabs) that
// starts with "ListenAddress" and splits at single spaces into exactly two
// parts, the second accepted by checkAddr.
std::optional<std::string> parseSSHAddr(std::string_view text);

// Whether an address from the SSH configuration is usable: a private IPv4
// address, written without a port.
bool checkAddr(std::string_view address);

// An IP address in its 16-byte form (IPv4 as IPv4-mapped IPv6), or none when
// the text is not an address.
using IpBytes = std::array<uint8_t, 16>;
std::optional<IpBytes> parseIP(std::string_view text);

// 10/8, 172.16/12 and 192.168/16, also written as IPv4-mapped IPv6. `ip` holds
// 4 or 16 bytes; any other length is not private.
bool isPriviteIP(std::span<const uint8_t> ip);

}  // namespace agent::config
