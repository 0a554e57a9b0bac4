// The consistent-hash ring that picks the heartbeat server of this agent: as
// long as the set of servers stays the same every agent keeps its server, and
// when it changes only the keys of the moved ring segments change server.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/error.h"

namespace agent::grpc {

class HashRing {
 public:
  static constexpr int kReplicas = 20;

  // Adds kReplicas points for `member`: the CRC-32 of each replica number in
  // decimal followed by the member text. A point that another member already
  // holds goes to this (later added) member.
  void Add(const std::string& member);

  // The owner of the first point strictly greater than the CRC-32 of `key`,
  // or of the smallest point when there is none; "empty circle" without members.
  Result<std::string> Get(std::string_view key) const;

 private:
  std::map<uint32_t, std::string> circle_;
};

// The CRC-32 (IEEE 802.3 polynomial) of a text.
uint32_t Crc32(std::string_view text);

}  // namespace agent::grpc
