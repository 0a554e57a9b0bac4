/*
 * Tests how the output of top becomes three metrics per process: CPU, memory and open files. A
 * fake runner answers top itself and then the commands issued for each process id, which count
 * descriptors and look up a shortened name. The last test runs the real commands and checks just
 * the shape of the result.
 */
#include "funcs/top.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/file.h"
#include "support/log_capture.h"
#include "toolkits/fake_commands.h"

namespace agent::funcs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_::FakeCommands;
using testing_::Printed;

std::string fixture(const std::string& name) { return common::file::ToString(AGENT_FIXTURES "/top/" + name).value(); }

TEST(TopCollector, ThreeValuesPerProcessTaggedWithItsIdNameAndUser) {
  const std::string text =
      "  PID USER      PR  NI    VIRT    RES    SHR S  %CPU  %MEM     TIME+ COMMAND\n"
      "131072 elastic+  20   0   31.2g  12.9g  30720 S  25.04  20.16  99:12.40 java_elast+\n"
      "    1 root      20   0  168364  13080   8392 S   6.2   0.0   2:01.19 systemd\n";
  // top cut the first name to "java_elast+", so a reply with the full name is prepared. There is
  // none for systemd, whose name is complete and needs no lookup.
  FakeCommands commands({
      {sys::kTopCommand, Printed(text)},
      {"ls -f /proc/131072/fd/|wc -l", Printed("514\n")},
      {"grep 'Name:' /proc/131072/status |awk '{print $2}'", Printed("java_elasticsearch\n")},
      {"ls -f /proc/1/fd/|wc -l", Printed("121\n")},
  });
  auto values = funcs::Top(commands.Runner());
  ASSERT_TRUE(values);
  std::vector<std::string> got;
  for (const auto& v : *values)
    got.push_back(fmt::format("{} {} [{}] {}", v.metric(), v.metrictype(), v.tags(), v.value()));
  // The process name is completed, while the user keeps the shortened form top printed.
  const std::string java = "pid=131072,process=java_elasticsearch,user=elastic+";
  // Percentages are rounded to one decimal: 25.04 becomes 25 and 20.16 becomes 20.2. Processes
  // keep the order of top's lines.
  EXPECT_THAT(got, ElementsAre("sys.host.topprocess.cpu.usage gauge [" + java + "] 25",
                               "sys.host.topprocess.memory.usage gauge [" + java + "] 20.2",
                               "sys.host.topprocess.open.file gauge [" + java + "] 514",
                               "sys.host.topprocess.cpu.usage gauge [pid=1,process=systemd,user=root] 6.2",
                               "sys.host.topprocess.memory.usage gauge [pid=1,process=systemd,user=root] 0",
                               "sys.host.topprocess.open.file gauge [pid=1,process=systemd,user=root] 121"));
}

TEST(TopCollector, NoValuesWhenTopFailsOrShowsOnlyItself) {
  testing_::LogCapture capture;
  FakeCommands failing({{sys::kTopCommand, testing_::Failed("exit status 127")}});
  EXPECT_FALSE(funcs::Top(failing.Runner()).has_value());
  EXPECT_THAT(capture.Text(), HasSubstr("[ERROR][funcs][Top] get top5 info failed: exit status 127\n"));

  FakeCommands ownLines({{sys::kTopCommand, Printed(fixture("own_lines_only.txt"))}});
  // With its own lines dropped nothing remains, and that gives no result instead of an empty list.
  EXPECT_FALSE(funcs::Top(ownLines.Runner()).has_value());
  // No descriptor or name lookup may run for a dropped line.
  EXPECT_THAT(ownLines.Ran(), ElementsAre(sys::kTopCommand));
}

TEST(TopCollector, ReadsThisHost) {
  auto values = Top();
  ASSERT_TRUE(values);  // top lists every process, so there are always lines besides its own
  ASSERT_FALSE(values->empty());
  EXPECT_EQ(values->size() % 3, 0u);
  // At most five processes with three values each.
  EXPECT_LE(values->size(), 15u);
  EXPECT_THAT((*values)[0].tags(), StartsWith("pid="));
}

}  // namespace
}  // namespace agent::funcs
