/*
 * Checks the counting of TCP socket states at three depths. The parser gets recorded text
 * directly, the metric function gets a fake command runner holding the same kind of text, and the
 * last test runs the real command while a loopback connection is open. Recorded text allows exact
 * counts; on a live host a lower bound is all that can hold.
 */
#include "funcs/sockstat.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/file.h"
#include "support/log_capture.h"
#include "support/loopback_port.h"
#include "toolkits/fake_commands.h"

namespace agent::funcs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_::FakeCommands;

// The fakes hold their replies under this text and the log checks embed it, so it must match the
// collector's command exactly. NR>1 skips the header of ss, and awk prints one "state count" line
// per state it met, so a state without sockets has no line.
const std::string kStateCommand = "ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'";

std::string fixture(const std::string& name) { return common::file::ToString(AGENT_FIXTURES "/ss/" + name).value(); }

// Flattens each value into one line, so a single ElementsAre checks name, type, tags, value and
// order together.
std::vector<std::string> describe(const std::vector<MetricValue>& values) {
  std::vector<std::string> out;
  for (const auto& v : values)
    out.push_back(fmt::format("{} {} [{}] {}", v.metric(), v.metrictype(), v.tags(), v.value()));
  return out;
}

TEST(ParseSocketStates, CountsTheThreeStatesOnly) {
  struct Case {
    std::string name;
    std::string text;
    double estab, timeWait, closeWait;
  };
  const Case cases[] = {
      {"all states", fixture("states.txt"), 153, 41, 2},
      {"no TIME-WAIT socket", fixture("no_timewait.txt"), 4, 0, 0},
      // A line is taken by its beginning; lines without a number are ignored.
      {"garbage", fixture("garbage.txt"), 9, 0, 7},
      {"nothing printed", "", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SocketStates states = ParseSocketStates(c.text);
    // Checked before the lookups: a map's operator[] would add a missing state and hide its
    // absence.
    EXPECT_EQ(states.size(), 3u) << c.name;
    EXPECT_EQ(states["ESTAB"], c.estab) << c.name;
    EXPECT_EQ(states["TIME-WAIT"], c.timeWait) << c.name;
    EXPECT_EQ(states["CLOSE-WAIT"], c.closeWait) << c.name;
  }
}

TEST(SocketStatSummaryMetrics, ValuesFailuresAndTimeOuts) {
  testing_::LogCapture capture;
  FakeCommands ok({{kStateCommand, testing_::Printed(fixture("states.txt"))}});
  auto values = SocketStatSummaryMetrics(ok.Runner());
  ASSERT_TRUE(values);
  EXPECT_THAT(describe(*values),
              ElementsAre("sys.host.tcp.establish.count gauge [] 153", "sys.host.tcp.timewait.count gauge [] 41",
                          "sys.host.tcp.closewait.count gauge [] 2"));

  FakeCommands failing({{kStateCommand, testing_::Failed("exit status 127")}});
  EXPECT_FALSE(SocketStatSummaryMetrics(failing.Runner()).has_value());
  // The failure is logged twice: the sys layer names the command, the funcs layer repeats the
  // error passed up to it.
  EXPECT_THAT(capture.Text(), HasSubstr("[ERROR][sys][SocketStatSummary] exec cmd:" + kStateCommand +
                                        " failed, error:exit status 127\n"));
  EXPECT_THAT(capture.Text(),
              HasSubstr("[ERROR][funcs][SocketStatSummaryMetrics] get ss info failed: exit status 127\n"));

  // Killed at its limit with nothing printed: the counts read 0.
  FakeCommands slow({{kStateCommand, testing_::TimedOut("")}});
  values = SocketStatSummaryMetrics(slow.Runner());
  // A time-out is logged, yet unlike a failed command it still yields values.
  ASSERT_TRUE(values);
  EXPECT_EQ((*values)[0].value(), 0);
  EXPECT_THAT(capture.Text(),
              HasSubstr("[ERROR][sys][SocketStatSummary] exec cmd:" + kStateCommand + " timeout, killed\n"));
}

TEST(SocketStatSummary, SeesAnEstablishedLoopbackConnection) {
  // Listening is enough for connect() to complete, since the kernel finishes the handshake before
  // any accept().
  testing_::LoopbackPort server(/*listening=*/true);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(server.port()));
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  // Taken while the client is open; it is closed before the checks, so a failing one leaves no
  // descriptor behind.
  auto states = SocketStatSummary();
  ::close(client);
  ASSERT_TRUE(states) << states.error().text();
  EXPECT_GE((*states)["ESTAB"], 2);  // both ends of the connection
}

}  // namespace
}  // namespace agent::funcs
