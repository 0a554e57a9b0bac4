/*
 * Checks the agent's command line with tables of argument vectors: which spellings
 * ParseCommandLine takes, when it ends the program instead, and where DefaultConfigPath places the
 * configuration. A parse either leaves exitStatus unset and fills the options, or sets a status
 * together with the message to print. In each vector the program name comes first, so options
 * start at the second element. Messages are compared as whole strings, so any change of wording or
 * spacing shows up here.
 */
#include "main/command_line.h"

#include <gtest/gtest.h>

namespace agent::main_ {
namespace {

constexpr const char* kDefault = "/opt/x/etc/cfg.json";

// The default shown in this text must stay equal to kDefault, because Usage writes its second
// argument there.
constexpr const char* kUsage =
    "Usage of agent:\n"
    "  -c string\n"
    "    \tconfiguration file, json format (default \"/opt/x/etc/cfg.json\")\n"
    "  -d string\n"
    "    \tpost data\n"
    "  -u\tupload data\n"
    "  -v\tshow version\n";

TEST(CommandLineTest, Usage) { EXPECT_EQ(Usage("agent", kDefault), kUsage); }

// One dash or two, and a value after "=" or in the next argument, mean the same. Only the first
// "=" splits, so "--c=/a=b.json" gives "/a=b.json", and the last of a repeated option wins.
TEST(CommandLineTest, AcceptedSyntaxes) {
  struct Case {
    std::vector<std::string> args;
    std::string configPath;
    bool version;
    bool upload;
    std::string data;
  };
  const Case cases[] = {
      {{"agent"}, kDefault, false, false, ""},
      {{"agent", "-c", "/a.json"}, "/a.json", false, false, ""},
      {{"agent", "-c=/a.json"}, "/a.json", false, false, ""},
      {{"agent", "--c", "/a.json"}, "/a.json", false, false, ""},
      {{"agent", "--c=/a=b.json"}, "/a=b.json", false, false, ""},
      {{"agent", "-c", "/a.json", "-c", "/b.json"}, "/b.json", false, false, ""},
      {{"agent", "-c", "-v"}, "-v", false, false, ""},  // a text option takes the next argument as it is
      {{"agent", "-c="}, "", false, false, ""},
      {{"agent", "-v"}, kDefault, true, false, ""},
      {{"agent", "-v=true"}, kDefault, true, false, ""},
      {{"agent", "-v", "-v=false"}, kDefault, false, false, ""},
      {{"agent", "-u", "-d", "{\"a\": 1}"}, kDefault, false, true, "{\"a\": 1}"},
      {{"agent", "-u=T", "-d={}"}, kDefault, false, true, "{}"},
      // Parsing stops at the first operand; "-" is an operand, "--" ends the options.
      {{"agent", "run", "-v"}, kDefault, false, false, ""},
      {{"agent", "-", "-v"}, kDefault, false, false, ""},
      {{"agent", "--", "-v"}, kDefault, false, false, ""},
      {{"agent", "-u", "x", "-x"}, kDefault, false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto parsed = ParseCommandLine(c.args, kDefault);
    // This tests whether a status is present, not its value: help ends with status 0 and would
    // still fail here.
    ASSERT_FALSE(parsed.exitStatus) << parsed.message;
    EXPECT_EQ(parsed.options.configPath, c.configPath);
    EXPECT_EQ(parsed.options.version, c.version);
    EXPECT_EQ(parsed.options.upload, c.upload);
    EXPECT_EQ(parsed.options.data, c.data);
  }
}

TEST(CommandLineTest, BooleanWords) {
  for (const char* word : {"1", "t", "T", "true", "TRUE", "True"}) {
    EXPECT_TRUE(ParseCommandLine({"agent", std::string("-v=") + word}, kDefault).options.version) << word;
  }
  // The leading -v sets the flag first, so the word has to clear it; false is not just the
  // untouched default.
  for (const char* word : {"0", "f", "F", "false", "FALSE", "False"}) {
    EXPECT_FALSE(ParseCommandLine({"agent", "-v", std::string("-v=") + word}, kDefault).options.version) << word;
  }
}

// Parsing ends at the first help option or error. With "-v -h -x" the unknown -x is not reached,
// so the status is 0 rather than 2.
TEST(CommandLineTest, HelpAndErrorsEndTheProgram) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;  // the line before the usage, empty for help
  };
  const Case cases[] = {
      {{"agent", "-h"}, 0, ""},
      {{"agent", "-help"}, 0, ""},
      {{"agent", "--help"}, 0, ""},
      {{"agent", "-v", "-h", "-x"}, 0, ""},
      {{"agent", "-x"}, 2, "flag provided but not defined: -x"},
      {{"agent", "-v", "-x=1"}, 2, "flag provided but not defined: -x"},  // no version is printed
      {{"agent", "-c"}, 2, "flag needs an argument: -c"},
      {{"agent", "-u", "-d"}, 2, "flag needs an argument: -d"},
      {{"agent", "-v=yes"}, 2, "invalid boolean value \"yes\" for -v: parse error"},
      {{"agent", "-u=\"\t\x01"}, 2, "invalid boolean value \"\\\"\\t\\x01\" for -u: parse error"},
      {{"agent", "---v"}, 2, "bad flag syntax: ---v"},
      {{"agent", "-=v"}, 2, "bad flag syntax: -=v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto parsed = ParseCommandLine(c.args, kDefault);
    // Must be an ASSERT, since the next line dereferences the status.
    ASSERT_TRUE(parsed.exitStatus);
    EXPECT_EQ(*parsed.exitStatus, c.status);
    EXPECT_EQ(parsed.message, c.error.empty() ? std::string(kUsage) : c.error + "\n" + kUsage);
  }
}

// The last two names of the program path go before the working directory is put in front.
// "../x/bin/agent" becomes "../x", which from /home/u is /home/x. A bare "agent" has no directory
// to lose, so it gives /home/u/etc and not /home/etc. Surplus ".." stops at the root.
TEST(CommandLineTest, DefaultConfigPath) {
  struct Case {
    std::string program;
    std::string expected;
  };
  const Case cases[] = {
      {"/opt/x/bin/agent", "/opt/x/etc/cfg.json"}, {"/opt//x/./bin/agent", "/opt/x/etc/cfg.json"},
      {"agent", "/home/u/etc/cfg.json"},           {"./build/agent", "/home/u/etc/cfg.json"},
      {"x/bin/agent", "/home/u/x/etc/cfg.json"},   {"../x/bin/agent", "/home/x/etc/cfg.json"},
      {"../../x/bin/agent", "/x/etc/cfg.json"},    {"/bin/agent", "/etc/cfg.json"},
      {"../../../../bin/agent", "/etc/cfg.json"},  {"", "/home/u/etc/cfg.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DefaultConfigPath(c.program, std::string("/home/u")), c.expected) << c.program;
  }
  // Without a working directory a relative path cannot be made absolute.
  EXPECT_EQ(DefaultConfigPath("bin/agent", Fail("getwd: no such file")), "etc/cfg.json");
  // An absolute program path does not need the working directory, so the failed lookup makes no
  // difference.
  EXPECT_EQ(DefaultConfigPath("/opt/x/bin/agent", Fail("getwd: no such file")), "/opt/x/etc/cfg.json");
}

}  // namespace
}  // namespace agent::main_
