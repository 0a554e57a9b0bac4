/*
 * Checks process matching, state counts, per-process metrics and CPU figures, first on a fixed
 * fixture tree, then on trees changed between collections, and finally on real child processes.
 * Collected values are reduced to metric, tags and number so that whole lists can be compared in
 * order. Three things outlive a single call and link the steps: the CPU table, the record of ids
 * seen for each program, and the process_alive gauge series. Tests therefore choose their own
 * names or ids, pass the time in where it matters, and make their calls in a set order.
 */
#include "funcs/procstat.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "define/host_gauges.h"
#include "funcs/child_process.h"
#include "funcs/common.h"
#include "support/error_text.h"
#include "support/log_capture.h"
#include "toolkits/sys/process.h"

namespace agent::funcs {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing_::ErrorText;
using testing_::LogCapture;

const std::string kRoot = AGENT_FIXTURES "/host/proc";

// The host whose /proc is `proc`.
sys::HostRoots At(const std::string& proc) { return {.proc = proc}; }
constexpr int64_t kBoot = 1700000000;  // btime of the fixture trees

// Type 1 compares the name with the program's base name and type 2 looks for it in the arguments.
// Any other type matches nothing.
quorvex3::MonitorProcess Watch(const std::string& name, int32_t type) {
  quorvex3::MonitorProcess entry;
  entry.set_processname(name);
  entry.set_processtype(type);
  return entry;
}

// A value as the collectors build it: metric, tags and value rounded to one decimal.
struct Value {
  std::string metric;
  std::string tags;
  double value;
  bool operator==(const Value&) const = default;
};
// GoogleTest finds this by argument-dependent lookup and uses it to print a readable value when a
// comparison fails.
void PrintTo(const Value& v, std::ostream* os) { *os << v.metric << "{" << v.tags << "}=" << v.value; }

// The metric type is checked here because Value does not carry it, so each test that simplifies a
// list also checks for gauges.
std::vector<Value> Simplify(const std::vector<MetricValue>& values) {
  std::vector<Value> out;
  for (const auto& v : values) {
    EXPECT_EQ(v.metrictype(), "gauge");
    out.push_back({v.metric(), v.tags(), v.value()});
  }
  return out;
}

// Sends the number through the collectors' own constructor, so expected values get exactly the
// rounding that actual ones do.
double Rounded(double value) { return NewMetricValue("x", "gauge", {}, value).value(); }

// The exposition's process_alive series of one program: pid -> value.
std::map<std::string, double> AliveSeries(const std::string& name) {
  std::vector<common::metrics::Family> families;
  define::Host().process_alive->Collect(families);
  std::map<std::string, double> series;
  for (const auto& family : families) {
    for (const auto& sample : family.samples) {
      std::map<std::string, std::string> labels(sample.labels.begin(), sample.labels.end());
      // Indexing the map yields an empty string for a label that is not there, so the key ""
      // stands for a series without a pid.
      if (labels["process"] == name) series[labels["pid"]] = sample.value;
    }
  }
  return series;
}

TEST(GetInfoByProcNameTest, MatchingRulesForCommandAndArguments) {
  struct Case {
    std::string name;
    int32_t type;
    std::vector<int32_t> pids;
  };
  const Case cases[] = {
      // 100 by its program's base name, 101 after its one-text command line
      // is split at spaces; nginx-debug (102) is another program.
      {"nginx", 1, {100, 101}},
      {"/usr/sbin/nginx", 1, {}},  // the base name is compared, not the path
      {"init", 1, {1}},
      // 200 is "java -jar /opt/app.jar"; 201 has only its program path.
      {"app.jar", 2, {200}},
      {"daemon off", 2, {100}},  // the arguments are joined with single spaces
      {"-c /etc/nginx.conf", 2, {101}},
      {"nginx", 3, {}},  // unknown type
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} type {}", c.name, c.type));
    // The snapshot is built anew for each case, so nothing read for one case can influence the
    // next.
    ProcessSnapshot processes(At(kRoot), sys::Pids(At(kRoot)).value());
    auto matches = getInfoByProcName(Watch(c.name, c.type), processes);
    ASSERT_TRUE(matches) << ErrorText(matches);
    EXPECT_EQ(*matches, c.pids);
  }
}

TEST(GetInfoByProcNameTest, EndedProcessIsSkippedOtherReadErrorsEndTheMatching) {
  LogCapture log;
  // The fixture lists 400 as a process but has no cmdline for it, which is how a process looks
  // that ended after the listing.
  ProcessSnapshot processes(At(kRoot), sys::Pids(At(kRoot)).value());
  ASSERT_TRUE(getInfoByProcName(Watch("nginx", 1), processes));
  EXPECT_THAT(log.Text(), HasSubstr("[funcs][getInfoByProcName] failed: open " + kRoot +
                                    "/400/cmdline: No such file or directory\n"));

  // A command line that cannot be read for another reason (here a directory).
  const auto root = std::filesystem::path(::testing::TempDir()) / "unreadable_cmdline";
  // Opening a directory for reading succeeds and only the read fails, so this reaches an error
  // other than "no such file", which must end the matching.
  std::filesystem::create_directories(root / "5" / "cmdline");
  ProcessSnapshot broken(At(root.string()), {5});
  EXPECT_THAT(ErrorText(getInfoByProcName(Watch("x", 1), broken)), HasSubstr("Is a directory"));
}

TEST(ProcessStatusTest, CountsUserProcessesByState) {
  LogCapture log;
  auto values = ProcessStatus(At(kRoot));
  ASSERT_TRUE(values);
  // Kernel threads (parent 2: pids 3 and 4) count nowhere, the zombie 300
  // does, the stopped 301 is counted but not reported, 400 has ended.
  EXPECT_THAT(
      Simplify(*values),
      ElementsAre(Value{"sys.host.process.count.status.d", "", 1}, Value{"sys.host.process.count.status.r", "", 1},
                  Value{"sys.host.process.count.status.s", "", 5}, Value{"sys.host.process.count.status.z", "", 1}));
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("[processStatus] kernel process {\"pid\":3}"));
  EXPECT_THAT(text, HasSubstr("[processStatus] kernel process {\"pid\":4}"));
  EXPECT_THAT(text, HasSubstr("[processStatus] get process status failed, err: open " + kRoot + "/400/stat"));

  // An unreadable process list gives no result at all, unlike a single unreadable process, which
  // is logged and left out of the counts.
  EXPECT_FALSE(ProcessStatus(At(kRoot + "/missing")));
  EXPECT_THAT(log.Text(), HasSubstr("[ProcessStatus] get all process info failed, err: open " + kRoot + "/missing"));
}

TEST(ProcessMetricsTest, ValuesOfMatchingProcessesFromFixtures) {
  LogCapture log;
  // A fixed time makes the elapsed times predictable. At 100 ticks a second, a start at 100000
  // ticks is 1000 seconds after boot, so pid 100 has run for 2600 seconds.
  const int64_t now = kBoot + 3600;
  // This goes into the shared table that the collector reads; 12.34 comes out as 12.3 after
  // rounding.
  addProcessStat(100, 12.34);  // 101 has no CPU figure yet
  const std::vector<quorvex3::MonitorProcess> monitored = {Watch("nginx", 1), Watch("app.jar", 2), Watch("absent", 1)};
  const double ticks = static_cast<double>(sys::ClockTicks());
  const double page = static_cast<double>(sys::PageSize());
  // The fixture's total in bytes. With pages of 4096 bytes, 2000 resident pages are 8192000 bytes,
  // or 0.1 percent of 8192000000.
  const double memTotal = 8000000.0 * 1024;
  // Lists one process's values in the order the collector emits them, with alive last. In these
  // fixtures a pid below 200 is nginx and the rest are app.jar, which also decides the type tag.
  auto perProcess = [&](int32_t pid, double openFiles, double startTicks, std::optional<double> cpu, double rssPages) {
    const std::string tag =
        fmt::format("process={},pid={},type={}", pid < 200 ? "nginx" : "app.jar", pid, pid < 200 ? "cmd" : "arg");
    const std::string name = pid < 200 ? "nginx" : "app.jar";
    std::vector<Value> want = {
        {"sys.host.process.open.file", tag, openFiles},
        {"sys.host.process.etime", tag, static_cast<double>(3600 - static_cast<int64_t>(startTicks / ticks))},
    };
    // A missing CPU figure drops this one value and leaves the others, so such a process has five
    // values instead of six.
    if (cpu) want.push_back({"sys.host.process.cpu.usage", tag, *cpu});
    want.push_back({"sys.host.process.memory.usage", tag, Rounded(100 * rssPages * page / memTotal)});
    want.push_back({"sys.host.process.rss", tag, rssPages * page});
    want.push_back({"sys.host.process.alive", tag, 1});
    return want;
  };
  // Each watched program opens with a value that has no pid tag, followed by the values of its
  // processes. A program without a match has only that opening value, set to 0.
  std::vector<Value> want = {{"sys.host.process.alive", "process=nginx,type=cmd", 1}};
  for (auto part : {perProcess(100, 4, 100000, 12.3, 2000), perProcess(101, 1, 120000, std::nullopt, 1000)}) {
    want.insert(want.end(), part.begin(), part.end());
  }
  want.push_back({"sys.host.process.alive", "process=app.jar,type=arg", 1});
  for (auto part : {perProcess(200, 1, 200000, std::nullopt, 51200)}) want.insert(want.end(), part.begin(), part.end());
  want.push_back({"sys.host.process.alive", "process=absent,type=cmd", 0});

  EXPECT_THAT(Simplify(ProcessMetricsSafe(monitored, At(kRoot), now)), ElementsAreArray(want));
  EXPECT_EQ(AliveSeries("nginx"), (std::map<std::string, double>{{"100", 1}, {"101", 1}}));
  // A watched program with no process still has one series, with an empty pid and value 0.
  EXPECT_EQ(AliveSeries("absent"), (std::map<std::string, double>{{"", 0}}));

  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("[ProcessMetricsSafe] start\n"));
  EXPECT_THAT(text, HasSubstr("MonitorProcesses [ProcessName: \"nginx\" ProcessType: 1 ProcessName: \"app.jar\" "
                              "ProcessType: 2 ProcessName: \"absent\" ProcessType: 1]\n"));
  EXPECT_THAT(text, HasSubstr("monitorProcess ProcessName: \"app.jar\" ProcessType: 2\n"));
  EXPECT_THAT(text, HasSubstr("[funcs][getProcessStat] Pid is not existed.\n"));
  EXPECT_THAT(text, HasSubstr("[funcs][ProcessMetricsSafe] collect sys.host.process.cpu.usage failed, err: "
                              "[getProcessStat] GProcessCPUMap no this pid\n"));
  EXPECT_THAT(text, HasSubstr("[funcs][ProcessMetricsSafe] get process bytes empty: absent\n"));
  EXPECT_THAT(text, HasSubstr("[ProcessMetricsSafe] end\n"));

  // The list of processes cannot be read: no values at all.
  EXPECT_THAT(ProcessMetricsSafe(monitored, At(kRoot + "/missing"), now), IsEmpty());
  // The log is read again because the text copied above was taken before this second collection.
  EXPECT_THAT(log.Text(), HasSubstr("[ProcessMetricsSafe] get all process info failed, err: open " + kRoot));
}

// A /proc tree that a test changes between collections: processes of one
// program appear and disappear.
class FakeProc {
 public:
  // Leftovers of an interrupted run are removed first, as they would count as running processes.
  // The collector needs btime for elapsed times and MemTotal for the memory share.
  explicit FakeProc(const std::string& name) : root_(std::filesystem::path(::testing::TempDir()) / name) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    Write("stat", fmt::format("btime {}\n", kBoot));
    Write("meminfo", "MemTotal: 1000000 kB\n");
  }
  ~FakeProc() { std::filesystem::remove_all(root_); }

  std::string Root() const { return root_.string(); }

  void Start(int32_t pid, const std::string& program) {
    // The directories have to come first, because an output stream does not create them and the
    // writes below would fail without a sign. The empty fd directory makes the open file count 0.
    std::filesystem::create_directories(root_ / std::to_string(pid) / "fd");
    // Arguments in a cmdline file end in a NUL byte. Matching goes by this text, so the name x in
    // the stat line plays no part.
    Write(fmt::format("{}/cmdline", pid), program + '\0');
    Write(fmt::format("{}/stat", pid),
          fmt::format("{} (x) S 1 0 0 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 100 1000 10 0\n", pid));
  }
  void End(int32_t pid) { std::filesystem::remove_all(root_ / std::to_string(pid)); }

 private:
  // The temporary stream is closed at the end of the statement, so the text is on file before a
  // collection reads it.
  void Write(const std::string& file, const std::string& text) { std::ofstream(root_ / file) << text; }
  std::filesystem::path root_;
};

// The item-level alive value and the tag each process's values carry.
struct Collection {
  std::string itemTag;
  std::vector<std::string> processTags;
  bool operator==(const Collection&) const = default;
};
void PrintTo(const Collection& c, std::ostream* os) {
  *os << c.itemTag << " / " << ::testing::PrintToString(c.processTags);
}

// Folds the flat value list into one tag per process. It relies on alive being the last value of
// each process: with two processes of five values each, the alive values at 5 and 10 close the
// groups, and the second group starts at 6.
Collection Collect(const FakeProc& proc, const std::string& name, int64_t now) {
  auto values = Simplify(ProcessMetricsSafe({Watch(name, 1)}, At(proc.Root()), now));
  Collection c;
  // A collection that failed gives an empty list, and front() below needs at least one value.
  if (values.empty()) return c;
  c.itemTag = values.front().tags;
  size_t first = 1;  // of the current process's values, which all carry one tag
  for (size_t i = 1; i < values.size(); ++i) {
    EXPECT_EQ(values[i].tags, values[first].tags) << values[i].metric;
    if (values[i].metric != "sys.host.process.alive") continue;
    c.processTags.push_back(values[i].tags);
    first = i + 1;
  }
  return c;
}

TEST(ProcessHistoryTest, SleepsAfterSixNewIdsAndRecoversWithPidMinusOneFor180Seconds) {
  LogCapture log;
  FakeProc proc("history_sleep");
  const std::string name = "worker";
  auto tag = [&](int32_t pid) { return fmt::format("process=worker,pid={},type=cmd", pid); };
  // The two pid -1 tags differ in the order of their parts. This one marks the program's own value
  // while it sleeps; the other is the form that process values carry.
  const std::string sleeping = "pid=-1,process=worker,type=cmd";
  const std::string minusOne = "process=worker,pid=-1,type=cmd";
  int64_t now = kBoot + 100000;

  // First collection: a new record counts none of its processes as new.
  for (int32_t pid : {10, 11, 12}) proc.Start(pid, "/opt/bin/worker");
  EXPECT_EQ(Collect(proc, name, now), (Collection{"process=worker,type=cmd", {tag(10), tag(11), tag(12)}}));

  // Six ids unseen in the past hour, over two collections.
  for (int32_t pid : {10, 11, 12}) proc.End(pid);
  for (int32_t pid : {13, 14, 15}) proc.Start(pid, "/opt/bin/worker");
  // The program's own value carries the tag of the last process from the collection before, hence
  // 12 here although 12 has ended. Three new ids are counted so far.
  EXPECT_EQ(Collect(proc, name, now += 60), (Collection{tag(12), {tag(13), tag(14), tag(15)}}));
  for (int32_t pid : {13, 14, 15}) proc.End(pid);
  for (int32_t pid : {16, 17, 18}) proc.Start(pid, "/opt/bin/worker");
  // This brings the count to six, above the threshold of 5, yet the tags stay normal because the
  // excess takes effect only in the next collection.
  EXPECT_EQ(Collect(proc, name, now += 60), (Collection{tag(15), {tag(16), tag(17), tag(18)}}));
  EXPECT_THAT(log.Text(), Not(HasSubstr("thread num more than threshold")));

  // The next collection sleeps; a seventh new id keeps it from recovering.
  proc.Start(19, "/opt/bin/worker");
  // Four processes run now, 16 to 19, and all of them share the pid -1 tag, so restarts under new
  // ids no longer create new tags.
  EXPECT_EQ(Collect(proc, name, now += 60), (Collection{sleeping, {minusOne, minusOne, minusOne, minusOne}}));
  EXPECT_THAT(log.Text(), HasSubstr("[funcs][getProcRecordByName] thread num more than threshold: 5, process tag be "
                                    "set as -1, name: worker\n"));
  EXPECT_THAT(log.Text(), Not(HasSubstr("process recovery from sleep state")));

  // Every id known: it sleeps once more and recovers in the same collection.
  const int64_t recovered = now += 60;
  // The ids are the same four as before, so this collection counts as stable. It still reports
  // sleeping tags, and its time is the start of the 180 seconds.
  EXPECT_EQ(Collect(proc, name, recovered), (Collection{sleeping, {minusOne, minusOne, minusOne, minusOne}}));
  EXPECT_THAT(log.Text(), HasSubstr(fmt::format("[funcs][ProcessMetricsSafe] process recovery from sleep state, "
                                                "Name: worker, stable proc num 4, sleep {}\n",
                                                recovered)));

  // Normal again, but pid -1 until 180 seconds after the last sleep.
  proc.Start(20, "/opt/bin/worker");
  // At 179 seconds the processes still carry pid -1. The program's own tag is no longer the
  // sleeping one, although 20 is a new id.
  EXPECT_EQ(Collect(proc, name, recovered + 179),
            (Collection{minusOne, {minusOne, minusOne, minusOne, minusOne, minusOne}}));
  // At 180 seconds the processes get their ids back. The program's own value still shows pid -1,
  // since it repeats the last tag of the previous collection.
  EXPECT_EQ(Collect(proc, name, recovered + 180),
            (Collection{minusOne, {tag(16), tag(17), tag(18), tag(19), tag(20)}}));

  // Nothing matches: one value 0 with the tag of the last matching process.
  for (int32_t pid : {16, 17, 18, 19, 20}) proc.End(pid);
  auto values = Simplify(ProcessMetricsSafe({Watch(name, 1)}, At(proc.Root()), recovered + 240));
  EXPECT_THAT(values, ElementsAre(Value{"sys.host.process.alive", tag(20), 0}));
}

// A watched program whose processes keep restarting under new ids, as a
// crashing service's do: the CPU table does not grow.
TEST(ProcessChurnTest, EndedProcessesLeaveTheCpuTable) {
  FakeProc proc("procstat_churn");
  std::vector<int32_t> running;
  for (int round = 0; round < 40; ++round) {
    for (int32_t pid : running) proc.End(pid);
    running.clear();
    for (int i = 0; i < 3; ++i) {
      // No id is used twice: round 0 takes 5000 to 5002, round 1 takes 5003 to 5005, and so on.
      const int32_t pid = 5000 + round * 3 + i;
      proc.Start(pid, "/usr/bin/churner");
      addProcessStat(pid, 1.5);
      running.push_back(pid);
    }
    // Runs after the new processes exist in the tree, because entries are kept or dropped
    // according to what the tree holds at this moment.
    ForgetEndedProcessStats(At(proc.Root()));
    for (int32_t pid : running) EXPECT_TRUE(getProcessStat(pid).has_value()) << "round " << round;
    if (round > 0) {
      // The first id of the round before: in round 2 the ids start at 5006, so this looks up 5003,
      // which has ended.
      EXPECT_FALSE(getProcessStat(running[0] - 3).has_value()) << "round " << round;
    }
  }
  // Ending the last round and clearing once more shows that the table can drop these entries
  // without successors, and leaves none of them to later tests.
  for (int32_t pid : running) proc.End(pid);
  ForgetEndedProcessStats(At(proc.Root()));
  for (int32_t pid : running) EXPECT_FALSE(getProcessStat(pid).has_value());
}

TEST(ProcessMetricsTest, WatchedProcessAliveWhileItRunsThenGone) {
  // Including this test's own pid keeps the name from matching any other process on the machine,
  // such as one from a parallel run.
  const std::string name = fmt::format("procstat-test-{}", ::getpid());
  const auto path = std::filesystem::path(::testing::TempDir()) / "procstat_bin" / name;
  testing_::ChildProcess child(path, "/bin/sleep", {"1000"});
  const std::string pid = std::to_string(child.Pid());
  watched::SetMonitorProcesses({Watch(name, 1)});

  // Has to come before the collection, which only reads the table. Without it the CPU value would
  // be missing and there would be six values instead of seven.
  UpdateCommonProcessStat();  // measures the child's CPU over one second
  ASSERT_TRUE(getProcessStat(child.Pid()));

  const std::string tag = fmt::format("process={},pid={},type=cmd", name, pid);
  auto values = Simplify(ProcessMetricsSafe());
  ASSERT_EQ(values.size(), 7u);
  EXPECT_EQ(values[0], (Value{"sys.host.process.alive", fmt::format("process={},type=cmd", name), 1}));
  const char* metrics[] = {"sys.host.process.open.file",    "sys.host.process.etime", "sys.host.process.cpu.usage",
                           "sys.host.process.memory.usage", "sys.host.process.rss",   "sys.host.process.alive"};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(values[i + 1].metric, metrics[i]);
    EXPECT_EQ(values[i + 1].tags, tag);
  }
  EXPECT_GE(values[1].value, 3);    // at least its standard streams
  EXPECT_LT(values[2].value, 600);  // started by this test
  EXPECT_LT(values[3].value, 5);    // sleep uses no CPU
  EXPECT_GT(values[5].value, 0);    // resident memory in bytes
  EXPECT_EQ(values[6].value, 1);
  EXPECT_EQ(AliveSeries(name), (std::map<std::string, double>{{pid, 1}}));

  child.Kill();
  // A single value remains, 0, tagged with the pid of the process that has just ended, as the
  // record remembers the last match.
  EXPECT_THAT(Simplify(ProcessMetricsSafe()), ElementsAre(Value{"sys.host.process.alive", tag, 0}));
  // The series of the ended process is gone, and all of them once the
  // program is no longer watched.
  EXPECT_EQ(AliveSeries(name), (std::map<std::string, double>{{"", 0}}));
  watched::SetMonitorProcesses({});
  // Called for its effect on the gauge: changing the watch list alone removes no series, the next
  // collection does.
  ProcessMetricsSafe();
  EXPECT_THAT(AliveSeries(name), IsEmpty());
}

TEST(ProcessCpuTest, TableMeasurementAndMemory) {
  LogCapture log;
  EXPECT_EQ(ErrorText(getProcessStat(-7)), "[getProcessStat] GProcessCPUMap no this pid");
  // No real process has a negative id, so this entry cannot collide with a measured one.
  addProcessStat(-7, 1.5);
  addProcessStat(-7, 2.5);  // overwritten
  EXPECT_EQ(getProcessStat(-7).value_or(0), 2.5);

  // A busy child uses a good part of one processor; an ended process gives 0.
  const auto path = std::filesystem::path(::testing::TempDir()) / "procstat_bin" / "busy";
  testing_::ChildProcess busy(path, "/bin/sh", {"-c", "while :; do :; done"});
  // The bound is far below what a busy loop normally reaches, so that a loaded machine does not
  // fail the test.
  EXPECT_GT(GetPIDCPUPercent(busy.Pid(), std::chrono::milliseconds(300)), 5);
  busy.Kill();
  // The id lies above the highest pid Linux hands out, so no such process can exist. The failure
  // is logged and reported as 0 rather than as an error.
  EXPECT_EQ(GetPIDCPUPercent(999999999, std::chrono::milliseconds(10)), 0);
  EXPECT_THAT(log.Text(), HasSubstr("[funcs][GetPIDCPUPercent] Get process error: open /proc/999999999/stat: "
                                    "No such file or directory \n"));

  auto stat = sys::ReadProcessStat(::getpid());
  ASSERT_TRUE(stat);
  auto mem = GetMemUsage(::getpid());
  ASSERT_TRUE(mem) << ErrorText(mem);
  // Shifting by 20 turns bytes into whole mebibytes, the unit GetMemUsage returns. The tolerance
  // of 2 allows for memory growing between the two readings.
  EXPECT_NEAR(*mem, static_cast<double>(sys::RssBytes(*stat) >> 20), 2);
  EXPECT_FALSE(GetMemUsage(999999999));
}

TEST(ProcessCpuTest, SelectsProcessIdsFromPsOutput) {
  LogCapture log;
  // Makes one very long ps line, to show that a line of this length is still read whole and yields
  // its id once.
  const std::string longArgs(100000, 'a');
  const std::string ps =
      "USER         PID %CPU %MEM    VSZ   RSS TTY      STAT START   TIME COMMAND\n"
      "root           1  0.0  0.1 167744 11800 ?        Ss   Dec14   0:05 /sbin/init\n"
      "www          812  0.1  0.2  55000  9000 ?        S    Dec14   1:00 nginx: worker process\n"
      "www          813  0.1  0.2  55000  9000 ?        S    Dec14   1:00 nginx: worker process " +
      longArgs +
      "\n"
      "nginx\n"
      "bad          x12  0.0  0.0      0     0 ?        S    Dec14   0:00 nginx\n"
      "\x01\x02 nginx \xff\n"
      "root          99  0.0  0.0      0     0 ?        Z    Dec14   0:00 [defunct]";
  // Selected ids keep the order of the lines. The lone "nginx" and the line of raw bytes contain
  // the name but have no number in the second column, so they add nothing.
  EXPECT_THAT(selectProcessIds(ps, "nginx"), ElementsAre(812, 813));
  EXPECT_THAT(log.Text(), HasSubstr("[funcs][ProcessMetrics] integer conversion of the process id failed: parsing "
                                    "\"x12\": invalid syntax\n"));
  // An empty name selects every line; the header fails the number check.
  EXPECT_THAT(selectProcessIds(ps, ""), ElementsAre(1, 812, 813, 99));
  EXPECT_THAT(selectProcessIds("", "nginx"), IsEmpty());
}

}  // namespace
}  // namespace agent::funcs
