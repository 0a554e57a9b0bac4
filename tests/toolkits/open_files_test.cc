/*
 * Checks getSysOpenFileStat, whose mode decides how the file is read. Mode 0 splits the first line
 * into fields, and mode 1 looks for a hard nofile entry in a limits file. Small inputs are written
 * into a temporary tree, the others are fixtures.
 */
#include "toolkits/sys/open_files.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_text.h"
#include "support/host_tree.h"

namespace agent::sys {
namespace {

std::string limits(const std::string& name) { return AGENT_FIXTURES "/limits/" + name; }
const std::string kHostLimits = AGENT_FIXTURES "/host/etc/security/limits.conf";

TEST(GetSysOpenFileStat, ModesAndLimitFiles) {
  testing_::HostTree files;  // small files written by the test
  const std::string fileNr = files.Write("file-nr", "3000\t0\t9223372036854775807\n");
  struct Case {
    std::string path;
    int mode;
    std::vector<std::string> fields;
    std::string error;
  };
  // "bad mode" also stands for a first line without fields, even if a later line has some. The "is
  // commented" text names the system's limits file whatever path was given, and covers an empty
  // file too.
  const Case cases[] = {
      {fileNr, 0, {"3000", "0", "9223372036854775807"}, "<no error>"},
      {files.Write("empty", ""), 0, {}, "bad mode"},
      {files.Write("blank-first-line", "\n42\n"), 0, {}, "bad mode"},
      {fileNr, 2, {}, "bad mode"},
      {fileNr, -1, {}, "bad mode"},
      {kHostLimits, 1, {"*", "hard", "nofile", "65535"}, "<no error>"},  // the first such line
      {limits("trailing_comment.conf"), 1, {"*", "hard", "nofile", "4096"}, "<no error>"},
      {limits("commented.conf"), 1, {}, "/etc/security/limits.conf is commented, limit unable"},
      {limits("empty.conf"), 1, {}, "/etc/security/limits.conf is commented, limit unable"},
      {files.Missing(), 1, {}, "open " + files.Missing() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto fields = getSysOpenFileStat(c.path, c.mode);
    EXPECT_EQ(testing_::ErrorText(fields), c.error) << c.path << " mode " << c.mode;
    if (fields) {
      EXPECT_EQ(*fields, c.fields) << c.path;
    }
  }
  // This error can be told from others without comparing its text.
  EXPECT_TRUE(IsLimitUnable(getSysOpenFileStat(limits("commented.conf"), 1).error()));
}

}  // namespace
}  // namespace agent::sys
