/*
 * Places each member at CRC-32 points of a sorted circle and finds a key's owner at the next point
 * up, wrapping at the end.
 */
#include "grpc/hash_ring.h"

#include <zlib.h>

namespace agent::grpc {

uint32_t Crc32(std::string_view text) {
  return static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

void HashRing::Add(const std::string& member) {
  // The member a:1 is hashed as 0a:1 up to 19a:1.
  for (int replica = 0; replica < kReplicas; ++replica) {
    circle_[Crc32(std::to_string(replica) + member)] = member;
  }
}

Result<std::string> HashRing::Get(std::string_view key) const {
  if (circle_.empty()) return Fail("empty circle");
  auto owner = circle_.upper_bound(Crc32(key));
  if (owner == circle_.end()) owner = circle_.begin();
  return owner->second;
}

}  // namespace agent::grpc
