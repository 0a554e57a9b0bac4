// Every native collector over the fixture host tests/fixtures/host, compared
// with tests/fixtures/host/golden.txt: one line per value ("<collector>
// <metric>{<tags>} <value>"), sorted. A change of any name, tag or value
// shows as a line of the diff.
//
// The counter collectors (cpu, net, diskio) report the change between two
// samples: their second sample reads tests/fixtures/host-later/proc, and the
// samples' clocks are fixed ten seconds apart. Collectors that run commands
// (top, ss) answer from canned outputs; statfs answers from a table. The
// process memory and age values assume 4 KiB pages and 100 clock ticks a
// second, as on x86-64 Linux.
//
// To regenerate the golden file after an intended change:
//   AGENT_UPDATE_GOLDEN=1 build/tests/funcs/host_golden_test
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/file.h"
#include "config/config.h"
#include "cron/collector.h"
#include "funcs/cpuhistory.h"
#include "funcs/cpustat.h"
#include "funcs/dfstat.h"
#include "funcs/ifstat.h"
#include "funcs/iostat.h"
#include "funcs/loadavg.h"
#include "funcs/meminfo.h"
#include "funcs/openfile.h"
#include "funcs/portstat.h"
#include "funcs/procstat.h"
#include "funcs/sockstat.h"
#include "funcs/threadstat.h"
#include "funcs/top.h"
#include "toolkits/fake_commands.h"
#include "toolkits/sys/diskstats.h"
#include "toolkits/sys/kernel_release.h"
#include "toolkits/sys/net_dev.h"
#include "watched/lists.h"

namespace agent::funcs {
namespace {

const std::string kGoldenPath = AGENT_FIXTURES "/host/golden.txt";
const sys::HostRoots kHost = sys::HostRoots::Under(AGENT_FIXTURES "/host");

// The fixture host ten seconds later: only its counters moved.
sys::HostRoots Later() {
  sys::HostRoots later = kHost;
  later.proc = AGENT_FIXTURES "/host-later/proc";
  return later;
}

const auto kFirstSample = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'003'600));
const auto kSecondSample = kFirstSample + std::chrono::seconds(10);

// What the collectors read from the configuration: the lists of the example
// configuration, so that every kind of line is kept or dropped somewhere.
void Configure() {
  config::GlobalConfig record;
  record.collector.ifaceprefix = {"eth", "lo", "vent"};
  record.collector.diskstats.deviceName.whitelist = {"^(sd[a-z]+[0-9]*|sr[0-9]+)$"};
  record.collector.filesys.fileSystem.whitelist = {"^(ext[234]|xfs|btrfs|vfat)$"};
  record.collector.filesys.mountDevice.whitelist = {"^/dev/"};
  record.collector.filesys.mountPoint.blacklist = {"^/media/"};
  config::SetConfig(std::move(record));
}

// statfs of the fixture host's mounts; any other path fails as a stale mount does.
Result<sys::FsStats> FixtureStatfs(const std::string& path) {
  static const std::map<std::string, sys::FsStats> kTable = {
      {"/",
       {.Blocks = 25000000,
        .BlocksFree = 15000000,
        .BlocksAvailable = 13700000,
        .FragmentSize = 4096,
        .Inodes = 6400000,
        .InodesFree = 5900000}},
      {"/data",
       {.Blocks = 50000000,
        .BlocksFree = 10000000,
        .BlocksAvailable = 7500000,
        .FragmentSize = 4096,
        .Inodes = 3200000,
        .InodesFree = 3000000}},
      {"/boot",
       {.Blocks = 240000,
        .BlocksFree = 180000,
        .BlocksAvailable = 167000,
        .FragmentSize = 4096,
        .Inodes = 65536,
        .InodesFree = 65200}},
      {"/boot/efi", {.Blocks = 130000, .BlocksFree = 128000, .BlocksAvailable = 128000, .FragmentSize = 4096}},
  };
  auto it = kTable.find(path);
  if (it == kTable.end()) return std::unexpected(ErrnoError("statfs " + path, ESTALE));
  return it->second;
}

// The commands of the top, socket and port collectors, answered from the
// loose command fixtures.
testing_::FakeCommands FixtureCommands() {
  auto fixture = [](const std::string& name) {
    return testing_::Printed(common::file::ToString(AGENT_FIXTURES "/" + name).value());
  };
  std::map<std::string, sys::CommandOutput> answers = {
      {sys::kTopCommand, fixture("top/top.txt")},
      {"ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'", fixture("ss/states.txt")},
      {"ss -tlnua 2>/dev/null|awk '$(NF-1)~/:22$/'|wc -l", testing_::Printed("2\n")},
      {"ss -tlnua 2>/dev/null|awk '$(NF-1)~/:8080$/'|wc -l", testing_::Printed("0\n")},
  };
  const std::map<int, std::string> openFiles = {
      {100234, "812"}, {3021, "64"}, {131072, "1290"}, {1, "131"}, {2201, "97"}};
  for (const auto& [pid, count] : openFiles) {
    answers[fmt::format("ls -f /proc/{}/fd/|wc -l", pid)] = testing_::Printed(count + "\n");
  }
  answers["grep 'Name:' /proc/131072/status |awk '{print $2}'"] = testing_::Printed("java_elastic\n");
  answers["grep 'Name:' /proc/2201/status |awk '{print $2}'"] = testing_::Printed("containerd\n");
  return testing_::FakeCommands(std::move(answers));
}

quorvex3::MonitorProcess Watch(const std::string& name, int32_t type) {
  quorvex3::MonitorProcess entry;
  entry.set_processname(name);
  entry.set_processtype(type);
  return entry;
}

// Two samples of each counter file, the first from the host and the second
// from the host ten seconds later, each stamped with its fixed time.
void TakeCounterSamples() {
  const auto prefixes = config::Config()->collector.ifaceprefix;
  for (const auto& [roots, at] : {std::pair{kHost, kFirstSample}, std::pair{Later(), kSecondSample}}) {
    const std::chrono::steady_clock::time_point taken(at.time_since_epoch());
    ASSERT_TRUE(UpdateCpuStat(roots));
    auto disks = sys::ListDiskStats(roots, taken);
    ASSERT_TRUE(disks) << disks.error().text();
    for (auto& disk : *disks) disk.TS = at;
    updateDiskStats(std::move(*disks));
    auto ifaces = sys::NetIfs(prefixes, roots, taken);
    ASSERT_TRUE(ifaces) << ifaces.error().text();
    StoreIfStats(std::move(*ifaces));
  }
}

using Collected = std::map<std::string, std::optional<std::vector<MetricValue>>>;

// Every native collector that reads the host, by its name in the collector table.
Collected CollectAll() {
  Collected out;
  const auto commands = FixtureCommands();
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(kSecondSample.time_since_epoch()).count();
  // The per-process CPU table is filled by its own history task from ps; here with fixed figures.
  addProcessStat(100, 12.5);
  addProcessStat(101, 0.5);
  out["PortMetrics"] = PortMetrics({22, 8080}, commands.Runner());
  out["ProcessMetricsSafe"] = ProcessMetricsSafe({Watch("nginx", 1), Watch("app.jar", 2)}, kHost, now);
  out["ProcessStatus"] = ProcessStatus(kHost);
  out["IOStatsMetrics"] = IOStatsMetrics();
  out["Top"] = funcs::Top(commands.Runner());
  out["SocketStatSummaryMetrics"] = SocketStatSummaryMetrics(commands.Runner());
  out["LoadAvgMetrics"] = LoadAvgMetrics(kHost);
  out["MemMetrics"] = MemMetrics(kHost);
  out["CpuMetrics"] = CpuMetrics();
  out["NetMetrics"] = NetMetrics();
  out["DfMetrics"] = DfMetrics(kHost, LimitedStatfs(FixtureStatfs));
  out["ProcessPercent"] = ProcessPercent(kHost);
  out["OpenFileNum"] = OpenFileNum(kHost);
  return out;
}

// The stable text form: one sorted line per value; a collector that failed
// is one line saying so.
std::string GoldenText(const Collected& collected) {
  std::vector<std::string> lines;
  for (const auto& [collector, values] : collected) {
    if (!values) {
      lines.push_back(collector + " <failed>");
      continue;
    }
    for (const auto& v : *values) {
      lines.push_back(fmt::format("{} {}{{{}}} {} {}", collector, v.metric(), v.tags(), v.metrictype(), v.value()));
    }
  }
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

class HostGolden : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sys::SetReleaseVersion("5.10.0-136.el8.x86_64");  // the fixture's diskstats lines have 20 fields
    Configure();
    TakeCounterSamples();
    collected_ = new Collected(CollectAll());
  }
  static void TearDownTestSuite() {
    delete collected_;
    config::SetConfig({});
  }
  static Collected* collected_;
};
Collected* HostGolden::collected_ = nullptr;

TEST_F(HostGolden, EveryCollectorGivesTheGoldenValues) {
  const std::string got = GoldenText(*collected_);
  if (const char* update = std::getenv("AGENT_UPDATE_GOLDEN"); update != nullptr && *update != '\0') {
    std::ofstream(kGoldenPath) << got;
    GTEST_SKIP() << "wrote " << kGoldenPath;
  }
  auto want = common::file::ToString(kGoldenPath);
  ASSERT_TRUE(want) << want.error().text();
  EXPECT_EQ(got, *want) << "regenerate with AGENT_UPDATE_GOLDEN=1 after an intended change";
}

TEST_F(HostGolden, EveryCollectorOfTheFixtureGivesValues) {
  for (const auto& [collector, values] : *collected_) {
    ASSERT_TRUE(values) << collector;
    EXPECT_FALSE(values->empty()) << collector;
  }
}

// A collector added to the table must join the golden run, or be named here
// as one that does not read the host.
TEST_F(HostGolden, CoversEveryHostCollectorOfTheTable) {
  const std::set<std::string> notHost = {
      "AgentMetrics",         // the agent's own process and its updater
      "AgentAddrResolution",  // a download address over the network
      "AgentRetry",           // the transfer client's counters
      "FilledDataMetrics",    // the spool directory
      "KernelLog",            // the follower of the system log, tested with its own files
  };
  cron::BuildMappers();
  std::set<std::string> missing;
  for (const auto& group : cron::Mappers) {
    for (const auto& fn : group.Fs) {
      const std::string name = fn.name.substr(fn.name.rfind('.') + 1);
      if (!notHost.contains(name) && !collected_->contains(name)) missing.insert(name);
    }
  }
  EXPECT_THAT(missing, ::testing::IsEmpty());
}

}  // namespace
}  // namespace agent::funcs
