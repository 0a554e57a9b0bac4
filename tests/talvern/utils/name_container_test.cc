// The name cache without ZooKeeper: decoding, lookups and list replacement.
#include "talvern/utils/nameservice/name_container.h"

#include <functional>
#include <iterator>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "support/error_text.h"
#include "support/log_capture.h"

namespace agent::nameservice {
namespace {

using Content = std::shared_ptr<const NameNodeContent>;
using testing_::ErrorText;

// Sets both required fields, so the record counts as complete; reserved stays unset.
Content Instance(const std::string& ip, uint32_t port) {
  auto content = std::make_shared<NameNodeContent>();
  content->set_ip(ip);
  content->set_port(port);
  return content;
}

// A failed lookup gives an empty list, which then differs from the addresses a test expects. The
// order is kept, as the tests compare it.
std::vector<std::string> Addresses(const Result<std::vector<NameNodeContent>>& contents) {
  std::vector<std::string> out;
  for (const auto& content : contents.value_or(std::vector<NameNodeContent>{})) {
    out.push_back(content.ip() + ":" + std::to_string(content.port()));
  }
  return out;
}

TEST(ParseNameNodeContent, FollowsProto2Rules) {
  using namespace std::string_literals;
  // The literal is split because a hex escape takes in all the hex digits after it: "\x09127"
  // would be read as one escape.
  const std::string ip = "\x0a\x09"s + "127.0.0.1";
  // After the field tag comes a varint with the low seven bits first: 0x11 + 0x46 * 128 = 17 +
  // 8960 = 8977.
  const std::string port = "\x50\x91\x46"s;  // 8977
  struct Case {
    std::string name;
    std::string data;
    std::string error;  // a part of the error text; "" for success
  } cases[] = {
      {"complete", ip + port, ""},
      {"port first", port + ip, ""},
      {"unknown fields skipped", "\x10\x05"s + ip + "\x1a\x01z"s + port, ""},
      {"with reserved", ip + port + "\xa2\x01\x02" + "ok", ""},
      {"no port", ip, "required field not set: port"},
      {"no ip", port, "required field not set: ip"},
      {"empty", "", "required field not set: ip, port"},
      {"garbage", "\xff\xff\xff\xff", "cannot parse"},
      {"truncated", ip.substr(0, 5), "cannot parse"},
  };
  for (const auto& c : cases) {
    auto content = ParseNameNodeContent(c.data);
    if (c.error.empty()) {
      ASSERT_TRUE(content.has_value()) << c.name << ": " << content.error().text();
      EXPECT_EQ((*content)->ip(), "127.0.0.1") << c.name;
      EXPECT_EQ((*content)->port(), 8977u) << c.name;
    } else {
      // For a successful parse ErrorText gives "<no error>", which contains none of the expected
      // parts, so a wrong success fails here too.
      EXPECT_NE(ErrorText(content).find(c.error), std::string::npos) << c.name << ": " << ErrorText(content);
    }
  }
  EXPECT_EQ(ParseNameNodeContent(ip + port + "\xa2\x01\x02" + "ok").value()->reserved(), "ok");
}

TEST(NameContainer, LookupErrors) {
  struct Case {
    std::string name;
    std::vector<std::string> paths;
    std::vector<Content> contents;
    // With a single path the random pick has no choice, so GetName must run into the bad entry.
    // GetNameBatch still succeeds for the same list, hence "<no error>" in the last two rows.
    std::string getNameError;
    std::string batchError;
    std::string logLine;
  } cases[] = {
      {"never filled", {}, {}, "shortname to zk node empty", "shortname to zk node empty", ""},
      {"no paths",
       {},
       {Instance("10.0.0.1", 1)},
       "shortname length to zk node empty",
       "shortname length to zk node empty",
       ""},
      {"no contents", {"/svc/a"}, {}, "shortname length to zk node empty", "shortname length to zk node empty", ""},
      {"empty path",
       {""},
       {Instance("10.0.0.1", 1)},
       "no full name",
       "<no error>",
       "[ERROR][name_container]no full name for short name empty path\n"},
      {"no record",
       {"/svc/none"},
       {nullptr},
       "no name node",
       "<no error>",
       "[ERROR][name_container]no name node content for full name /svc/none\n"},
  };
  testing_::LogCapture log;
  for (const auto& c : cases) {
    NameContainer container;
    // Skipping the fill leaves the name unknown, which has its own error. A fill in which either
    // list is empty makes the name known with an empty list. The case name doubles as the short
    // name and so appears in the log line.
    if (c.name != "never filled") container.SetNameBatch(c.name, c.paths, c.contents);
    EXPECT_EQ(ErrorText(container.GetName(c.name)), c.getNameError) << c.name;
    EXPECT_EQ(ErrorText(container.GetNameBatch(c.name)), c.batchError) << c.name;
    if (!c.logLine.empty()) {
      EXPECT_NE(log.Text().find(c.logLine), std::string::npos) << c.name;
    }
  }
}

TEST(NameContainer, SetNameBatchReplacesTheList) {
  NameContainer container;
  container.SetNameBatch("svc", {"/svc/a", "/svc/b"}, {Instance("10.0.0.1", 1), Instance("10.0.0.2", 2)});
  EXPECT_EQ(Addresses(container.GetNameBatch("svc")), (std::vector<std::string>{"10.0.0.1:1", "10.0.0.2:2"}));

  container.SetNameBatch("svc", {"/svc/c"}, {Instance("10.0.0.3", 3)});
  EXPECT_EQ(Addresses(container.GetNameBatch("svc")), (std::vector<std::string>{"10.0.0.3:3"}));

  // An empty fill empties the list; the records read before stay.
  container.SetNameBatch("svc", {}, {});
  EXPECT_EQ(ErrorText(container.GetName("svc")), "shortname length to zk node empty");
  container.SetNameBatch("other", {"/svc/a"}, {nullptr});
  auto address = container.GetName("other");
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(address->ip, "10.0.0.1");

  // Lists of different lengths: a path without a content is listed without a
  // record, and a batch gives a complete empty record for it.
  container.SetNameBatch("svc", {"/svc/c", "/svc/new"}, {Instance("10.0.0.4", 4)});
  auto batch = container.GetNameBatch("svc");
  // The ":0" is the record without content: an empty ip and port 0.
  EXPECT_EQ(Addresses(batch), (std::vector<std::string>{"10.0.0.4:4", ":0"}));
  // Holds only if the required fields were really set, even to empty values; a default-made record
  // would fail.
  EXPECT_TRUE(batch->at(1).IsInitialized());

  // Copies: changing them does not touch the container.
  batch->at(0).set_port(99);
  EXPECT_EQ(Addresses(container.GetNameBatch("svc")).front(), "10.0.0.4:4");
}

TEST(NameContainer, EveryListWriteEndsAWaitForChange) {
  NameContainer container;
  const std::function<void()> writes[] = {
      [&] { container.SetNameBatch("svc", {"/svc/a"}, {Instance("10.0.0.1", 1)}); },
      [&] { container.SetName("svc", "/svc/b", Instance("10.0.0.2", 2)); },
      [&] { container.ClearNameValues("svc"); },
      [&] { container.SetNameBatch("svc", {}, {}); },
  };
  for (size_t k = 0; k < std::size(writes); ++k) {
    // Has to be read before the write. The waiter may start before or after the write, and in the
    // second case the count has already passed this value, so it must return at once.
    const uint64_t seen = container.Changes();
    std::thread waiter([&] { container.WaitForChange(seen); });
    writes[k]();
    waiter.join();  // a write that wakes no waiter leaves it waiting here
    // Each write counts exactly once, including the clear and the fill with empty lists.
    EXPECT_EQ(container.Changes(), seen + 1) << k;
  }
}

TEST(NameContainer, GetNamePicksUniformly) {
  NameContainer container;
  container.SetNameBatch("one", {"/one/a"}, {Instance("10.0.0.1", 1)});
  // With one entry each pick must land on it, so a pick past the end of the list would show here.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(container.GetName("one")->port, 1);

  container.SetNameBatch("three", {"/three/a", "/three/b", "/three/c"},
                         {Instance("10.0.0.1", 1), Instance("10.0.0.2", 2), Instance("10.0.0.3", 3)});
  // With this many picks the tolerance of 150 below is more than five standard deviations, so a
  // uniform pick practically never fails by chance.
  constexpr int kPicks = 3000;
  std::map<int64_t, int> counts;
  for (int i = 0; i < kPicks; ++i) ++counts[container.GetName("three")->port];
  // Checked first because a port that was never picked has no entry, and the loop over the counts
  // would not notice it.
  ASSERT_EQ(counts.size(), 3u);
  // Each count is binomial (3000, 1/3): mean 1000, standard deviation about 26.
  for (const auto& [port, count] : counts) EXPECT_NEAR(count, kPicks / 3, 150) << "port " << port;
}

// The container lives as long as the process and is shared by the tests in it, so these short
// names must not be filled elsewhere.
TEST(ProcessWideContainer, Lookups) {
  testing_::LogCapture log;
  EXPECT_FALSE(GetInstance("unfilled").has_value());
  // The free function logs the failed lookup itself, here without the name_container tag seen in
  // the lines above.
  EXPECT_NE(log.Text().find("[ERROR]shortname to zk node empty\n"), std::string::npos);
  EXPECT_EQ(ErrorText(GetAllInstance("unfilled")), "shortname to zk node empty");

  // Filling the container directly shows that GetInstance and GetAllInstance read from this same
  // object.
  nameContainer().SetNameBatch("filled", {"/filled/a"}, {Instance("10.0.0.7", 8433)});
  auto address = GetInstance("filled");
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(address->ip, "10.0.0.7");
  EXPECT_EQ(address->port, 8433);
  EXPECT_EQ(Addresses(GetAllInstance("filled")), std::vector<std::string>{"10.0.0.7:8433"});
}

}  // namespace
}  // namespace agent::nameservice
