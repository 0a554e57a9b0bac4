/*
 * Checks how top's output becomes a list of process usages: parsing the text, asking for each
 * process's open descriptor count, and filling in names that top cut short. FakeCommands pairs
 * exact command lines with prepared results and keeps the order in which they ran, so the tests
 * compare both the outcome and the commands behind it. LogCapture holds the messages left by steps
 * that fail or time out.
 */
#include "toolkits/sys/top.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/file.h"
#include "support/error_text.h"
#include "support/log_capture.h"
#include "toolkits/fake_commands.h"

namespace agent::sys {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing_::Failed;
using testing_::FakeCommands;
using testing_::Printed;
using testing_::TimedOut;

// AGENT_FIXTURES has to be a macro for a string literal, because it is joined to "/top/" by
// literal concatenation.
std::string fixture(const std::string& name) { return common::file::ToString(AGENT_FIXTURES "/top/" + name).value(); }

// Has to match the command under test character by character, since it is the key of a prepared
// answer: process 10 gives "ls -f /proc/10/fd/|wc -l".
std::string lsCommand(int pid) { return "ls -f /proc/" + std::to_string(pid) + "/fd/|wc -l"; }
std::string nameCommand(int pid) { return "grep 'Name:' /proc/" + std::to_string(pid) + "/status |awk '{print $2}'"; }

// Turns each usage into one string, so a mismatch shows the whole entry. Cpu and Mem are numbers
// by now and lose a trailing zero: 40.0 in top's output reads cpu=40 here.
std::vector<std::string> describe(const std::vector<TopUsage>& usages) {
  std::vector<std::string> out;
  for (const auto& u : usages) {
    out.push_back(fmt::format("{} {} {} cpu={} mem={} file={}", u.Pid, u.Process, u.User, u.Cpu, u.Mem, u.File));
  }
  return out;
}

TEST(ParseTopLines, SkipsHeadersTopItselfAndShortLinesAndStopsAtFive) {
  std::vector<std::string> got;
  // The parser leaves cpu and mem as top printed them, hence "40.0" and "0.0" below; turning them
  // into numbers is left to Top().
  for (const auto& l : ParseTopLines(fixture("top.txt"))) {
    got.push_back(fmt::format("{} {} {} {} {}", l.pid, l.user, l.cpu, l.mem, l.command));
  }
  EXPECT_THAT(got, ElementsAre("100234 mysql 87.5 12.9 mysqld", "3021 www-data 40.0 1.2 nginx",
                               "131072 elastic+ 25.0 20.1 java_elast+", "1 root 6.2 0.0 systemd",
                               "2201 root 6.2 0.1 containe+"));  // dockerd is the sixth

  EXPECT_THAT(ParseTopLines(fixture("own_lines_only.txt")), IsEmpty());
  EXPECT_THAT(ParseTopLines(""), IsEmpty());
  // Without the column header every line is a header line.
  EXPECT_THAT(ParseTopLines(" 1 root 20 0 1 1 1 S 6.2 0.0 2:01.19 systemd\n"), IsEmpty());
  // The header may be the last line, and a process line may lack its line feed.
  EXPECT_THAT(ParseTopLines("PID USER\n"), IsEmpty());
  // The command "a b" gives this line thirteen fields instead of twelve, and it still counts as
  // one process.
  EXPECT_EQ(ParseTopLines("PID USER\n9 u 20 0 1 1 1 S 1 2 0:00 a b").size(), 1u);
}

TEST(Top, ReadsDescriptorCountsAndFullNamesOfTheFiveBusiest) {
  // Only names ending in "+" have a name answer prepared; the other three processes must be listed
  // without a lookup.
  FakeCommands commands({
      {kTopCommand, Printed(fixture("top.txt"))},
      {lsCommand(100234), Printed("1024\n")},
      {lsCommand(3021), Printed("  38\n")},
      {lsCommand(131072), Printed("512\n")},
      {lsCommand(1), Printed("121\n")},
      {lsCommand(2201), Printed("77\n")},
      // Looked up under the full id, above 65535.
      {nameCommand(131072), Printed("java_elasticsearch\n")},
      {nameCommand(2201), Printed("\n")},  // nothing usable: the cut name stays
  });
  auto usages = Top(commands.Runner());
  ASSERT_TRUE(usages) << usages.error().text();
  // The padded count "  38" is read as 38, so blanks around the number do no harm.
  EXPECT_THAT(
      describe(*usages),
      ElementsAre("100234 mysqld mysql cpu=87.5 mem=12.9 file=1024", "3021 nginx www-data cpu=40 mem=1.2 file=38",
                  "131072 java_elasticsearch elastic+ cpu=25 mem=20.1 file=512",
                  "1 systemd root cpu=6.2 mem=0 file=121", "2201 containe+ root cpu=6.2 mem=0.1 file=77"));
  // Work goes process by process: the descriptor count first, then the name if it was cut, and
  // only then the next process.
  EXPECT_THAT(commands.Ran(), ElementsAre(kTopCommand, lsCommand(100234), lsCommand(3021), lsCommand(131072),
                                          nameCommand(131072), lsCommand(1), lsCommand(2201), nameCommand(2201)));
}

// The limit of five applies to the lines taken from top, not to the usages that come out. Four of
// the first five lines drop out here, yet process 15 does not move up to replace them.
TEST(Top, ALineWhoseCountOrNumbersFailIsSkippedButCounted) {
  testing_::LogCapture capture;
  const std::string text =
      "  PID USER PR NI VIRT RES SHR S %CPU %MEM TIME+ COMMAND\n"
      "   10 a 20 0 1 1 1 S 1.0 1.0 0:01 fails\n"
      "   11 b 20 0 1 1 1 S 1.0 1.0 0:01 garbled\n"
      "   12 c 20 0 1 1 1 S n/a 1.0 0:01 badcpu\n"
      "   13 d 20 0 1 1 1 S 1.0 1.0 0:01 slow\n"
      " $(x) e 20 0 1 1 1 S 1.0 1.0 0:01 badpid\n"
      "   15 f 20 0 1 1 1 S 1.0 1.0 0:01 sixth\n";
  FakeCommands commands({
      {kTopCommand, Printed(text)},
      {lsCommand(10), Failed("exit status 2")},
      {lsCommand(11), Printed("no number\n")},
      {lsCommand(12), Printed("3\n")},
      {lsCommand(13), TimedOut("4\n")},  // killed at the limit: what it printed still counts
      {lsCommand(15), Printed("5\n")},
  });
  auto usages = Top(commands.Runner());
  ASSERT_TRUE(usages);
  // Process 12 has its count read before its cpu "n/a" is found unusable, while "$(x)" is rejected
  // as a process id before a command is built from it.
  EXPECT_THAT(describe(*usages), ElementsAre("13 slow d cpu=1 mem=1 file=4"));
  // A process id that is not a number never reaches the shell.
  EXPECT_THAT(commands.Ran(), ElementsAre(kTopCommand, lsCommand(10), lsCommand(11), lsCommand(12), lsCommand(13)));

  // Each of the four dropped lines leaves its reason in the log, and so does the timed-out count
  // that was kept.
  std::string log = capture.Text();
  EXPECT_THAT(log, HasSubstr("[ERROR][sys][Top] exec cmd:ls -f /proc/10/fd/|wc -l failed, error:exit status 2\n"));
  EXPECT_THAT(log, HasSubstr("[sys][top] parse number failed, err: parsing \"no number\": invalid syntax\n"));
  EXPECT_THAT(log, HasSubstr("[sys][top] parse number failed, err: parsing \"n/a\": invalid syntax\n"));
  EXPECT_THAT(log, HasSubstr("[sys][Top] exec cmd:ls -f /proc/13/fd/|wc -l timeout, killed\n"));
  EXPECT_THAT(log, HasSubstr("[sys][top] parse number failed, err: parsing \"$(x)\": invalid syntax\n"));
}

// The two outcomes differ for the caller: a failed top returns its error text unchanged, while a
// timed-out one still returns a list.
TEST(Top, TopItselfFailingOrTimingOut) {
  testing_::LogCapture capture;
  FakeCommands failing({{kTopCommand, Failed("signal: killed")}});
  EXPECT_EQ(testing_::ErrorText(Top(failing.Runner())), "signal: killed");
  EXPECT_THAT(capture.Text(), HasSubstr("[ERROR][sys][Top] exec cmd:top -bn1|head -20 failed, error:signal: killed\n"));

  // Killed at the limit after printing part of its output: that part is read.
  FakeCommands slow(
      {{kTopCommand, TimedOut("  PID USER\n 7 u 20 0 1 1 1 S 3.5 0.5 0:01 cron\n")}, {lsCommand(7), Printed("9\n")}});
  auto usages = Top(slow.Runner());
  ASSERT_TRUE(usages);
  // The header and one process line were printed before the kill, which is enough for one entry
  // with its own descriptor count.
  EXPECT_THAT(describe(*usages), ElementsAre("7 cron u cpu=3.5 mem=0.5 file=9"));
  EXPECT_THAT(capture.Text(), HasSubstr("[ERROR][sys][Top] exec cmd:top -bn1|head -20 timeout, killed\n"));
}

// A trailing "+" marks a cut name. If the lookup fails, times out or prints nothing, the cut name
// is returned; unlike a descriptor count, the partial output of a timed-out lookup is not used.
TEST(PostProcessName, OnlyCutNamesAreLookedUp) {
  struct Case {
    std::string name;
    // Also states how many commands are expected: none for a complete name, one for a cut name.
    std::map<std::string, CommandOutput> answers;
    std::string want;
  };
  const Case cases[] = {
      {"sshd", {}, "sshd"},
      {"kworker/u+", {{nameCommand(70000), Printed("kworker/u16:2-events_unbound\n")}}, "kworker/u16:2-events_unbound"},
      {"a+", {{nameCommand(70000), Printed("multi\nline\n")}}, "multiline"},  // every newline goes
      {"b+", {{nameCommand(70000), Printed("")}}, "b+"},
      {"c+", {{nameCommand(70000), Failed("exit status 1")}}, "c+"},
      {"d+", {{nameCommand(70000), TimedOut("partial")}}, "d+"},
  };
  // Lives across all cases, so the messages of the failed and the timed-out lookup can be checked
  // together after the loop.
  testing_::LogCapture capture;
  for (const auto& c : cases) {
    FakeCommands commands(c.answers);
    EXPECT_EQ(postProcessName(commands.Runner(), c.name, 70000), c.want) << c.name;
    EXPECT_EQ(commands.Ran().size(), c.answers.size()) << c.name;
  }
  std::string log = capture.Text();
  EXPECT_THAT(log,
              HasSubstr("[sys][postProcessName] exec cmd:" + nameCommand(70000) + " failed, error:exit status 1\n"));
  EXPECT_THAT(log, HasSubstr("[sys][postProcessName] exec cmd:" + nameCommand(70000) + " timeout, killed\n"));
}

}  // namespace
}  // namespace agent::sys
