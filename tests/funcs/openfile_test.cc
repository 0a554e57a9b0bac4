/*
 * Checks how OpenFileNum combines three host files into the used count, the used share and the
 * maximum of open files. Tests write small input files or pick fixtures, assemble them into a host
 * tree, and compare the three values as text. A second table spoils one input at a time and
 * expects no values plus a matching log line. The last test reads the real host and accepts that
 * it may have no usable limit.
 */
#include "funcs/openfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/host_tree.h"
#include "support/log_capture.h"

namespace agent::funcs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string limits(const std::string& name) { return AGENT_FIXTURES "/limits/" + name; }
const std::string kHostLimits = AGENT_FIXTURES "/host/etc/security/limits.conf";

// OpenFileNum over a host made of the three files (each left out when it does not exist).
std::optional<std::vector<MetricValue>> OpenFileNumOver(const std::string& fileNr, const std::string& fileMax,
                                                        const std::string& limitsConf) {
  // The tree is a local that stays alive until OpenFileNum has returned, and the values come back
  // by value, so nothing in the result depends on it.
  testing_::HostTree host;
  host.With("proc/sys/fs/file-nr", fileNr);
  host.With("proc/sys/fs/file-max", fileMax);
  return OpenFileNum(host.With("etc/security/limits.conf", limitsConf));
}

TEST(OpenFileNum, MaxIsTheSmallerOfFileMaxAndTheNofileLimit) {
  testing_::HostTree files;  // small files written by the test
  // Only the first field, 3000, is the used count. The large third field is not taken as the
  // maximum, which comes from file-max and limits.conf.
  const std::string used3000 = files.Write("file-nr", "3000\t0\t9223372036854775807\n");
  struct Case {
    std::string name;
    std::string fileMax;
    std::string limitsConf;
    double percent;
    double max;
  };
  // The other shares are 3000 / 10000 = 0.3, 3000 / 6000 = 0.5 and 3000 / 4096 = 0.73, rounded to
  // 0.7. A limits file with only comments sets no limit, so file-max alone decides.
  const Case cases[] = {
      // 3000 / 65535 is 0.046: a fraction, rounded to one decimal.
      {"nofile below file-max", files.Write("max-big", "9223372036854775807\n"), kHostLimits, 0.0, 65535},
      {"file-max below nofile", files.Write("max-small", "10000\n"), kHostLimits, 0.3, 10000},
      {"only comments", files.Write("max-6000", "6000\n"), limits("commented.conf"), 0.5, 6000},
      {"nofile line with a comment", files.Write("max-8000", "8000\n"), limits("trailing_comment.conf"), 0.7, 4096},
  };
  for (const auto& c : cases) {
    auto values = OpenFileNumOver(used3000, c.fileMax, c.limitsConf);
    ASSERT_TRUE(values) << c.name;
    std::vector<std::string> got;
    for (const auto& v : *values)
      got.push_back(fmt::format("{} {} [{}] {}", v.metric(), v.metrictype(), v.tags(), v.value()));
    // Expected numbers go through the same formatter as the actual ones, so 0.0 and 65535.0 print
    // alike on both sides. ElementsAre also fixes the order of the three values.
    EXPECT_THAT(got, ElementsAre("sys.host.open.file.used gauge [] 3000",
                                 fmt::format("sys.host.open.file.used.percent gauge [] {}", c.percent),
                                 fmt::format("sys.host.open.file.max gauge [] {}", c.max)))
        << c.name;
  }
}

TEST(OpenFileNum, EachFailureGivesNoValuesAndOneErrorLine) {
  testing_::HostTree files;  // small files written by the test
  const std::string fileNr = files.Write("file-nr", "3000\t0\t9223372036854775807\n");
  const std::string fileMax = files.Write("file-max", "65536\n");
  const std::string ok = kHostLimits;
  struct Case {
    std::string fileNr, fileMax, limitsConf;
    std::string line;
  };
  // Each row has one bad input and two good ones. Lines for missing files stop after "open "
  // because the path that follows depends on the temporary directory. The word unlimited is not
  // read as a number, so it fails like any other text.
  const Case cases[] = {
      {files.Missing(), fileMax, ok, "[ERROR][funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: open "},
      {files.Write("nr-empty", ""), fileMax, ok,
       "[ERROR][funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: bad mode\n"},
      {files.Write("nr-text", "lots 0 1\n"), fileMax, ok,
       "[ERROR][funcs][OpenFileNum] open file used ParseFloat error: parsing \"lots\": invalid syntax\n"},
      {fileNr, files.Missing(), ok, "[ERROR][funcs][OpenFileNum] read /proc/sys/fs/file-max failed, err: open "},
      {fileNr, files.Write("max-text", "0x\n"), ok,
       "[ERROR][funcs][OpenFileNum] open file max global ParseFloat error: parsing \"0x\": invalid syntax\n"},
      {fileNr, fileMax, files.Missing(),
       "[ERROR][funcs][OpenFileNum] read /etc/security/limits.conf failed, err: open "},
      {fileNr, fileMax, limits("unlimited.conf"),
       "[ERROR][funcs][OpenFileNum] open file max local ParseFloat error: parsing \"unlimited\": invalid syntax\n"},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps a line logged by an earlier case from satisfying this one.
    testing_::LogCapture capture;
    EXPECT_FALSE(OpenFileNumOver(c.fileNr, c.fileMax, c.limitsConf).has_value()) << c.line;
    EXPECT_THAT(capture.Text(), HasSubstr(c.line));
  }
}

TEST(OpenFileNum, ReadsThisHost) {
  auto values = OpenFileNum();
  // Skipping also returns from the test, so the dereferences below run only when there are values.
  if (!values) GTEST_SKIP() << "this host's limits.conf has no numeric nofile limit";
  ASSERT_EQ(values->size(), 3u);
  // The share at index 1 is left unchecked, because on a host with a high maximum it can properly
  // round to 0.
  EXPECT_GT((*values)[0].value(), 0);
  EXPECT_GT((*values)[2].value(), 0);
}

}  // namespace
}  // namespace agent::funcs
