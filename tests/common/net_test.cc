/*
 * Runs tables of addresses through the host and port splitter and through the loopback checks. A
 * split must give either both parts or the exact error text. For loopback, the answer for the host
 * text and the answer for the address bytes are held against the same expected value, so the two
 * checks cannot drift apart.
 */
#include "common/net.h"

#include <arpa/inet.h>

#include <array>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace agent::common::net {
namespace {

TEST(SplitHostPortTest, SplitsAsUrlsWriteAddresses) {
  struct Case {
    const char* address;
    const char* defaultPort;
    // Empty when the split must fail, in which case the error text is compared instead.
    std::optional<HostPort> parts;
    const char* error;
  };
  // Brackets are removed from the host. A default port makes up for an absent one but does not
  // rescue a malformed address: "[::1]x" fails even with "80" at hand.
  const Case cases[] = {
      {"127.0.0.1:80", "", HostPort{"127.0.0.1", "80"}, ""},
      {"transfer.example:8433", "", HostPort{"transfer.example", "8433"}, ""},
      {"[::1]:65535", "", HostPort{"::1", "65535"}, ""},
      {":80", "", HostPort{"", "80"}, ""},
      {"host:", "", HostPort{"host", ""}, ""},
      {"proxy.example", "80", HostPort{"proxy.example", "80"}, ""},
      {"[fe80::1]", "80", HostPort{"fe80::1", "80"}, ""},
      {"", "", std::nullopt, "missing address"},
      {"127.0.0.1", "", std::nullopt, "missing port in address"},
      {"[::1]", "", std::nullopt, "missing port in address"},
      {"[::1]x", "80", std::nullopt, "missing port in address"},
      {"[::1:80", "", std::nullopt, "missing ']' in address"},
      // An IPv6 host needs its brackets.
      {"::1:80", "80", std::nullopt, "too many colons in address"},
      {"fe80::1", "", std::nullopt, "too many colons in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto parts = SplitHostPort(c.address, c.defaultPort);
    if (c.parts) {
      ASSERT_TRUE(parts) << parts.error().text();
      EXPECT_EQ(parts->host, c.parts->host);
      EXPECT_EQ(parts->port, c.parts->port);
    } else {
      ASSERT_FALSE(parts);
      EXPECT_EQ(parts.error().text(), c.error);
    }
  }
}

TEST(LoopbackTest, AddressesNamesAndBytesAgree) {
  const std::pair<const char*, bool> hosts[] = {
      {"127.0.0.1", true},
      {"127.1.2.3", true},
      {"localhost", true},
      {"::1", true},
      {"[::1]", true},
      {"::ffff:127.0.0.1", true},
      {"[::ffff:127.9.9.9]", true},
      {"10.0.0.1", false},
      {"192.168.101.2", false},
      {"::ffff:10.0.0.1", false},
      {"fe80::1", false},
      {"example.com", false},
      {"127.example.com", false},
      {"1127.0.0.1", false},
      {"", false},
  };
  for (const auto& [host, loopback] : hosts) {
    EXPECT_EQ(IsLoopbackHost(host), loopback) << host;
    std::array<uint8_t, 16> ip{};
    std::string bare(host);
    // inet_pton does not accept brackets, while IsLoopbackHost is given the host as written.
    if (bare.size() > 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
    // An IPv4 address fills the first four of the 16 bytes, so just those are passed on. Names
    // such as localhost parse as neither family and are checked as text alone.
    if (::inet_pton(AF_INET, bare.c_str(), ip.data()) == 1) {
      EXPECT_EQ(IsLoopback(std::span(ip).first(4)), loopback) << host;
    } else if (::inet_pton(AF_INET6, bare.c_str(), ip.data()) == 1) {
      EXPECT_EQ(IsLoopback(ip), loopback) << host;
    }
  }
}

}  // namespace
}  // namespace agent::common::net
