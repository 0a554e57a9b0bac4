/*
 * Checks HashRing against owners worked out outside it, then checks that a change of members moves
 * only the keys it has to. Members go in with Add, and Get maps a key to one of them or returns an
 * error when the ring has none.
 */
#include "grpc/hash_ring.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent::grpc {
namespace {

// The keys are distinct and the same on every run; i = 300 gives 10.1.1.44.
std::vector<std::string> Keys(int count) {
  std::vector<std::string> keys;
  for (int i = 0; i < count; ++i) keys.push_back("10." + std::to_string(i / 256) + ".1." + std::to_string(i % 256));
  return keys;
}

std::map<std::string, std::string> Owners(const std::vector<std::string>& members,
                                          const std::vector<std::string>& keys) {
  HashRing ring;
  for (const auto& member : members) ring.Add(member);
  std::map<std::string, std::string> owners;
  for (const auto& key : keys) owners[key] = ring.Get(key).value();
  return owners;
}

TEST(HashRingTest, ChoosesTheOwnerOfTheNextPoint) {
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);  // the IEEE 802.3 check value

  // Owners computed independently (zlib.crc32 in Python, 20 points per member).
  HashRing ring;
  for (const char* member : {"10.0.0.1:6030", "10.0.0.2:6030", "10.0.0.3:6030"}) ring.Add(member);
  // These owners pin the hash and the placing of the points: changing either moves keys between
  // servers.
  const std::pair<const char*, const char*> cases[] = {
      {"10.1.2.3", "10.0.0.3:6030"},    {"10.1.2.4", "10.0.0.1:6030"}, {"192.168.0.10", "10.0.0.3:6030"},
      {"172.16.5.77", "10.0.0.2:6030"}, {"10.9.8.7", "10.0.0.1:6030"}, {"", "10.0.0.2:6030"},
  };
  for (const auto& [key, owner] : cases) EXPECT_EQ(ring.Get(key).value(), owner) << key;

  HashRing single;
  single.Add("10.0.0.9:6030");
  for (const auto& key : Keys(50)) EXPECT_EQ(single.Get(key).value(), "10.0.0.9:6030");

  auto empty = HashRing().Get("10.1.2.3");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "empty circle");
}

TEST(HashRingTest, AMemberChangeMovesOnlyTheKeysOfItsSegments) {
  const std::vector<std::string> members = {"10.0.0.1:6030", "10.0.0.2:6030", "10.0.0.3:6030", "10.0.0.4:6030"};
  const auto keys = Keys(2000);
  const auto before = Owners(members, keys);
  EXPECT_EQ(Owners({members.rbegin(), members.rend()}, keys), before) << "the order of adding does not matter";

  auto grown = members;
  grown.push_back("10.0.0.5:6030");
  int moved = 0;
  for (const auto& [key, owner] : Owners(grown, keys)) {
    if (owner == before.at(key)) continue;
    ++moved;
    EXPECT_EQ(owner, "10.0.0.5:6030") << key << " may only move to the new member";
  }
  EXPECT_GT(moved, 0);
  // With five even shares the new member would take about 400 of the 2000 keys; the bound of 1000
  // leaves room for uneven segments.
  EXPECT_LT(moved, 1000);

  const std::vector<std::string> shrunk = {"10.0.0.1:6030", "10.0.0.2:6030", "10.0.0.4:6030"};
  for (const auto& [key, owner] : Owners(shrunk, keys)) {
    if (before.at(key) != "10.0.0.3:6030") {
      EXPECT_EQ(owner, before.at(key)) << key << " kept its member";
    }
  }
}

}  // namespace
}  // namespace agent::grpc
