/*
 * Checks how the agent settles its own address. The parsing and range helpers run on tables of
 * text, while InitLocalIp runs against loopback ports, a temporary sshd config and real log
 * output. A fixture test stores a configuration whose ip is "unset", may write an sshd config,
 * calls InitLocalIp, then reads the outcome from Config() and the logs. A private ListenAddress
 * settles the matter without a connection; otherwise the zk entries are dialled in order until one
 * answers.
 */
#include "config/ipcheck.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "support/loopback_port.h"
#include "talvern/log/log.h"

namespace agent::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ParseSSHAddr, TakesTheFirstUsableListenAddress) {
  struct Case {
    const char* text;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"Port 22\nListenAddress 10.1.2.3\n", "10.1.2.3"},
      {"ListenAddress 0.0.0.0\nListenAddress 172.20.0.9\n", "172.20.0.9"},
      {"ListenAddress 172.32.0.1\nListenAddress 8.8.8.8\nListenAddress 10.0.0.5:22\n", std::nullopt},
      {"ListenAddress\t10.1.2.3\n", std::nullopt},   // a tab does not separate
      {"ListenAddress  10.1.2.3\n", std::nullopt},   // two spaces make three parts
      {"\tListenAddress 10.1.2.3\n", std::nullopt},  // only spaces are trimmed
      {"   ListenAddress 192.168.7.1   \r\n", "192.168.7.1"},
      {"#ListenAddress 10.1.2.3\nlistenaddress 10.1.2.3\n", std::nullopt},
      {"ListenAddress ::\nListenAddress ::ffff:10.9.9.9", "::ffff:10.9.9.9"},  // last line without line end
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseSSHAddr(c.text), c.found) << c.text;
  }
}

TEST(CheckAddr, AcceptsOnlyPrivateAddressesWithoutPort) {
  const std::pair<const char*, bool> cases[] = {
      {"10.1.2.3", true},      {"::ffff:192.168.0.1", true}, {"", false},           {"0.0.0.0", false},
      {"::", false},           {"10.0.0.5:22", false},       {"10.0.0.256", false}, {"010.0.0.1", false},
      {"host.example", false}, {"[10.0.0.1]", false},
  };
  for (const auto& [address, usable] : cases) {
    EXPECT_EQ(checkAddr(address), usable) << address;
  }
}

TEST(IpConfigured, ADottedAddressAnywhereInTheSetting) {
  const std::pair<const char*, bool> cases[] = {
      {"10.1.2.3", true}, {"host-10.1.2.3-a", true}, {"999.1.2.3", true}, {"", false},
      {"unset", false},   {"10.1.2", false},         {"::1", false},      {"10.1.2.x", false},
  };
  for (const auto& [ip, configured] : cases) {
    EXPECT_EQ(IpConfigured(ip), configured) << ip;
  }
}

TEST(IsPriviteIP, PrivateIPv4RangesOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"10.0.0.0", true},          {"10.255.255.255", true},  {"172.16.0.0", true},
      {"172.31.255.255", true},    {"172.15.255.255", false}, {"172.32.0.1", false},
      {"192.168.0.1", true},       {"192.169.0.1", false},    {"8.8.8.8", false},
      {"11.0.0.1", false},         {"127.0.0.1", false},      {"169.254.1.1", false},
      {"224.0.0.1", false},        {"::ffff:10.0.0.1", true}, {"::ffff:172.20.1.1", true},
      {"::ffff:127.0.0.1", false}, {"::10.0.0.1", false},     {"::1", false},
      {"fe80::1", false},          {"ff02::1", false},        {"fd00::1", false},
  };
  for (const auto& [text, isPrivate] : cases) {
    auto ip = parseIP(text);
    // Stops here on a failed parse, because the next line dereferences the optional.
    ASSERT_TRUE(ip) << text;
    EXPECT_EQ(isPriviteIP(*ip), isPrivate) << text;
  }

  const uint8_t fourBytes[] = {192, 168, 1, 1};
  EXPECT_TRUE(isPriviteIP(fourBytes));
  // Starts like a 10.x address but has five bytes, so the length has to be checked as well as the
  // leading bytes.
  const uint8_t fiveBytes[] = {10, 0, 0, 1, 0};
  EXPECT_FALSE(isPriviteIP(fiveBytes));
}

class InitLocalIpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart. Tests within one process share the path, so
    // TearDown has to empty it for the next one.
    dir_ = std::filesystem::temp_directory_path() / ("ipcheck_test." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    log::InitLogger((dir_ / "log").string(), "talvern_", ".log", 50, "DEBUG");
    // Names a file that does not exist, so the ssh step finds no address unless a test calls
    // WriteSshConfig.
    settings_.sshConfigPath = (dir_ / "no_sshd_config").string();
    // Ten attempts per unreachable entry would otherwise add their pauses to the test's run time.
    settings_.pause = std::chrono::milliseconds(1);
    settings_.connectTimeout = std::chrono::seconds(2);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Replaces the whole shared configuration. With ip set to "unset" first, a real address seen
  // later must come from InitLocalIp.
  void UseZk(const std::string& zk) {
    GlobalConfig record;
    record.ip = "unset";
    record.zk = zk;
    SetConfig(record);
  }

  void WriteSshConfig(const std::string& text) {
    settings_.sshConfigPath = (dir_ / "sshd_config").string();
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // InitLocalIp reads it.
    std::ofstream(settings_.sshConfigPath) << text;
  }

  std::string FileLog() {
    log::Flush();
    std::string all;
    // Files come in no fixed order, so callers search the joined text for single lines and not for
    // an order across files.
    for (const auto& file : std::filesystem::directory_iterator(dir_ / "log")) {
      std::stringstream text;
      text << std::ifstream(file.path()).rdbuf();
      all += text.str();
    }
    return all;
  }

  std::filesystem::path dir_;
  LocalIpSettings settings_;
};

TEST_F(InitLocalIpTest, PrivateSshListenAddressIsTakenWithoutConnecting) {
  testing_::LoopbackPort zk(true);
  UseZk(zk.address());
  WriteSshConfig("Port 22\nListenAddress 10.1.2.3\n");

  InitLocalIp(true, settings_);

  EXPECT_EQ(Config()->ip, "10.1.2.3");
  // The port is open and would have answered, so zero accepted connections shows that dialling was
  // skipped.
  EXPECT_EQ(zk.Accepted(), 0);
  EXPECT_THAT(FileLog(), HasSubstr("[INFO][config][InitLocalIp] Get ssh Addr:10.1.2.3\n"));
}

TEST_F(InitLocalIpTest, UnreachableFirstEntryIsTriedTenTimesThenTheSecondAnswers) {
  testing_::LoopbackPort refusing;
  testing_::LoopbackPort listening(true);
  UseZk(refusing.address() + "," + listening.address());
  // One address is unspecified and the other public, so the ssh step yields nothing and the zk
  // entries are used.
  WriteSshConfig("ListenAddress 0.0.0.0\nListenAddress 8.8.8.8\n");

  ::testing::internal::CaptureStderr();
  InitLocalIp(true, settings_);
  const std::string console = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(Config()->ip, "127.0.0.1");
  EXPECT_EQ(listening.Accepted(), 1);
  for (int attempt = 0; attempt < 10; ++attempt) {
    EXPECT_THAT(console, HasSubstr(fmt::format("[ERROR][config][InitLocalIp] get local addr failed dial tcp {}: "
                                               "connect: Connection refused dial count: {}\n",
                                               refusing.address(), attempt)));
  }
  // Attempts count from 0, so the tenth and last one logs 9.
  EXPECT_THAT(console, Not(HasSubstr("dial count: 10")));
  EXPECT_THAT(
      console,
      HasSubstr("[ERROR][config][InitLocalIp] get local addr failed after 60s,zk= " + refusing.address() + "\n"));
  EXPECT_THAT(console, HasSubstr("[INFO][config][InitLocalIp] get local ip success: 127.0.0.1\n"));
}

TEST_F(InitLocalIpTest, BackgroundRunReportsSuccessOnTheFileLog) {
  testing_::LoopbackPort listening(true);
  UseZk(listening.address());

  ::testing::internal::CaptureStderr();
  InitLocalIp(false, settings_);
  const std::string console = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(Config()->ip, "127.0.0.1");
  EXPECT_EQ(console, "");
  const std::string fileLog = FileLog();
  EXPECT_THAT(fileLog, HasSubstr("[INFO][INFO][config][InitLocalIp] get local ip success: 127.0.0.1\n"));
  // A missing sshd config is only logged; the run goes on to the zk entry.
  EXPECT_THAT(fileLog, HasSubstr("[config][getSSHAddr] read " + settings_.sshConfigPath + " failed:"));
}

TEST_F(InitLocalIpTest, NoReachableEntryEndsTheProcess) {
  // The child starts the binary afresh and runs up to the death test, instead of going on from a
  // fork that keeps only the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  UseZk("");  // one empty entry
  // The pattern is matched against the child's stderr: the last attempt is 9, then the entry is
  // given up, and the message about all entries must end the output.
  EXPECT_EXIT(InitLocalIp(true, settings_), ::testing::ExitedWithCode(1),
              "dial count: 9\n(.|\n)*get local addr failed after 60s,zk= \n"
              "(.|\n)*\\[ERROR\\]\\[config\\]\\[InitLocalIp\\] get local addr failed from all zk in ZkList\n$");
}

}  // namespace
}  // namespace agent::config
