/*
 * Checks the JSON text that describes the metrics by group, first as raw bytes and then as a
 * parsed document. The raw checks cover what parsing would hide, namely member order and unescaped
 * Chinese text. The parsed checks cover the group names, the group sizes and the first and last
 * metric of each group.
 */
#include "define/metrics.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace agent::define {
namespace {

TEST(MetricOverviewTest, CollectViewJSON) {
  // The prefix below is 100 bytes, not 100 characters: 使用率 alone takes nine bytes in UTF-8.
  std::string text = MetricOverviewJSON();

  // Records keep the key order Name, NameCHN, Annotation; Chinese text is not escaped.
  EXPECT_EQ(text.substr(0, 100),
            R"({"cpu":[{"Name":"sys.host.cpu.usage","NameCHN":"cpu使用率","Annotation":"cpu usage percent"},{"Na)");
  EXPECT_NE(
      text.find(
          R"({"Name":"sys.host.disk.io.await","NameCHN":"磁盘平均IO延迟","Annotation":"disk io average wait time"})"),
      std::string::npos);

  // ordered_json keeps the order of the text. The plain json type sorts its keys, so the order
  // check below could not fail on it.
  auto json = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu", "disk", "io", "kernel_log", "load", "memory", "net", "process",
                                            "self_monitor", "socket"}));

  struct Case {
    const char* type;
    size_t count;  // 0: null
    const char* first;
    const char* last;
  };
  const Case cases[] = {
      {"cpu", 14, "sys.host.cpu.usage", "sys.host.cpu.softirq.higher90"},
      {"disk", 9, "sys.host.disk.df.used", "sys.host.disk.inodes.used.percent"},
      {"io", 8, "sys.host.disk.io.read.bytes", "sys.host.disk.io.wrqm.requests"},
      {"load", 3, "sys.host.loadavg1min", "sys.host.loadavg15min"},
      {"process", 10, "sys.host.process.etime", "sys.host.process.count.status.z"},
      {"net", 0, "", ""},
      {"memory", 0, "", ""},
      {"socket", 0, "", ""},
      {"kernel_log", 0, "", ""},
      {"self_monitor", 0, "", ""},
  };
  for (const auto& c : cases) {
    const auto& list = json[c.type];
    // A group without metrics has to be null rather than []. Indexing would also give null for an
    // absent key, which is why the key list is checked first.
    if (c.count == 0) {
      EXPECT_TRUE(list.is_null()) << c.type;
      continue;
    }
    // Fatal on a mismatch, because front() and back() need a list that is not empty.
    ASSERT_EQ(list.size(), c.count) << c.type;
    EXPECT_EQ(list.front()["Name"], c.first);
    EXPECT_EQ(list.back()["Name"], c.last);
  }
}

}  // namespace
}  // namespace agent::define
