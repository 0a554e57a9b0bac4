/*
 * Covers the way of a configuration from JSON text to record and back, its loading from a file,
 * and the values laid over it at run time. The ParseConfig, ConfigJson and Overlay tests work on
 * records of their own. The tests around LoadConfig, SetConfig and UpdateConfig change one record
 * shared by the whole process, so what one test leaves there the next one finds. A failed load
 * ends the process, so failures run in a forked child whose exit status and standard error are
 * examined.
 */
#include "config/config.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace agent::config {
namespace {

// AGENT_FIXTURES is a string literal set by the build and is joined to "/config/" by the compiler.
// The final slash lets file names be appended directly.
const std::string kFixtures = AGENT_FIXTURES "/config/";

struct ChildResult {
  int status = -1;     // exit status, -1 when the child did not exit normally
  std::string output;  // everything the child wrote on standard error
};

// Runs `body` in a child process whose standard error is captured.
ChildResult RunInChild(const std::function<void()>& body) {
  // fds[0] is the end to read from, fds[1] the end to write to. When no pipe can be made, the
  // default result with status -1 meets none of the expectations here, which ask for 0 or 1.
  int fds[2];
  if (::pipe(fds) != 0) return {};
  // The child works on its own copy of memory, so a configuration it loads does not replace the
  // one in the test process.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    // A body that ends the process does not come back from this call. One that returns reaches
    // _exit(0), which runs no exit handlers and does not flush stdio buffers copied from the
    // parent, so test output is not printed twice.
    body();
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its own writing end by now. If it kept that open, the loop below would
  // never see the end of the output.
  ChildResult result;
  char buf[4096];
  // The pipe is emptied before waitpid. In the other order, a child with more output than the pipe
  // can hold would block on its write while the parent waits for it to exit.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    // A read interrupted by a signal is repeated; any other error ends the loop and keeps what has
    // arrived so far.
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

// The console-log line without its "2024/05/06 07:08:09 config.cc:123: " prefix.
std::string Message(const std::string& line) {
  // The search for ": " starts at the file name, so the colons in the time are passed over. In
  // "config.cc:123: " the first colon is followed by a digit and does not match, so the message
  // begins after the line number.
  auto at = line.find(" config.cc:");
  // The text returned here equals no expected message, so the comparison fails and shows the whole
  // line.
  if (at == std::string::npos) return "no console-log prefix in: " + line;
  return line.substr(line.find(": ", at) + 2);
}

TEST(ParseConfigTest, ReadsKeysWithoutRegardToCase) {
  // The unknown key "foo" is skipped without an error, and "devicename" fills the field
  // deviceName.
  auto record =
      ParseConfig(R"({"IP": "10.1.2.3", "foo": {"x": [1]}, "Http": {"LISTEN_PORT": 1988, "Max_Body_Bytes": 512},
                                "collector": {"diskstats": {"devicename": {"WhiteList": ["^sd"]}}}})");
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(record->ip, "10.1.2.3");
  EXPECT_EQ(record->http.listen_port, 1988);
  EXPECT_EQ(record->http.max_body_bytes, 512);
  EXPECT_EQ(record->collector.diskstats.deviceName.whitelist, std::vector<std::string>{"^sd"});
}

TEST(ParseConfigTest, AbsentSectionsAndNullsHoldZeroValues) {
  // A null behaves like an absent key at each level: for a string, a whole section, a list and a
  // number. The 5 next to the null shows that the rest of the section is still read.
  auto record = ParseConfig(R"({"ip": null, "http": null, "collector": {"ifaceprefix": null},
                                "limit": {"cpu": null, "memory": 5}})");
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(record->ip, "");
  EXPECT_FALSE(record->http.enabled);
  EXPECT_EQ(record->http.listen_port, 0);
  EXPECT_TRUE(record->collector.ifaceprefix.empty());
  EXPECT_EQ(record->limit.cpu, 0);
  EXPECT_EQ(record->limit.memory, 5);
  EXPECT_FALSE(record->resend.enabled);
  EXPECT_EQ(record->resend.datadir, "");
  EXPECT_EQ(record->resend.splittime, 0);
}

TEST(ParseConfigTest, NumbersAtTheEdgesOfTheirFields) {
  // These are the last values that fit; the next test refuses 2147483648 and 9223372036854775808,
  // one more than each maximum. Reading logsize by way of a double would not do, since INT64_MAX
  // has no exact double and would round up out of range.
  auto record = ParseConfig(R"({"limit": {"memory": -2147483648, "cpu": 1e308},
                                "log": {"logsize": 9223372036854775807}})");
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(record->limit.memory, INT32_MIN);
  EXPECT_EQ(record->limit.cpu, 1e308);
  EXPECT_EQ(record->log.logsize, INT64_MAX);
}

TEST(ParseConfigTest, RejectsWrongValuesNamingTheKey) {
  struct Case {
    std::string text;
    std::string error;  // exact error text
  };
  // Numbers are quoted in the error, other values are named by kind. An integer too long for 64
  // bits is quoted as the nearest double, hence 1.2345678901234568e+29, while 9223372036854775808
  // is still exact. List positions count from zero, so the 7 after "^/proc" is blacklist[1].
  const Case cases[] = {
      {R"({"http": {"listen_port": "80"}})", "json: cannot unmarshal string into http.listen_port of type int64"},
      {R"({"http": 5})", "json: cannot unmarshal number 5 into http of type object"},
      {R"({"log": []})", "json: cannot unmarshal array into log of type object"},
      {R"({"limit": {"memory": 1.5}})", "json: cannot unmarshal number 1.5 into limit.memory of type int32"},
      {R"({"limit": {"memory": 2147483648}})",
       "json: cannot unmarshal number 2147483648 into limit.memory of type int32"},
      {R"({"log": {"logsize": 9223372036854775808}})",
       "json: cannot unmarshal number 9223372036854775808 into log.logsize of type int64"},
      {R"({"log": {"logsize": 123456789012345678901234567890}})",
       "json: cannot unmarshal number 1.2345678901234568e+29 into log.logsize of type int64"},
      {R"({"http": {"enabled": 1}})", "json: cannot unmarshal number 1 into http.enabled of type bool"},
      {R"({"limit": {"cpu": "20"}})", "json: cannot unmarshal string into limit.cpu of type double"},
      {R"({"collector": {"ifaceprefix": {"eth": 1}}})",
       "json: cannot unmarshal object into collector.ifaceprefix of type array"},
      {R"({"collector": {"filesys": {"mountPoint": {"blacklist": ["^/proc", 7]}}}})",
       "json: cannot unmarshal number 7 into collector.filesys.mountPoint.blacklist[1] of type string"},
      {R"(["ip"])", "json: cannot unmarshal array into top-level value of type object"},
      // The first error in document order wins, not the first in record order.
      {R"({"http": {"listen_port": "80"}, "log": {"logsize": "x"}, "ip": 1})",
       "json: cannot unmarshal string into http.listen_port of type int64"},
  };
  for (const auto& c : cases) {
    auto record = ParseConfig(c.text);
    // The error can be read only from a failed result, so a case that parses has to stop the test
    // here.
    ASSERT_FALSE(record) << c.text;
    EXPECT_EQ(record.error().text(), c.error) << c.text;
  }
}

TEST(ParseConfigTest, RejectsTextThatIsNotOneJsonValue) {
  // With 100000 open brackets, a parser that calls itself for each level could run out of stack,
  // so the depth has to end in an ordinary error.
  const std::string deep = std::string(100000, '[');
  const std::string bytes = [] {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    return all;
  }();
  // The length of 20 covers the 11 characters of the object, the zero byte and the 8 of
  // "trailing". Without it the string would stop at the zero byte and be valid JSON.
  const std::string cases[] = {
      "",
      R"({"ip": "a"} trailing)",
      R"({"ip": "a"}{"ip": "b"})",
      std::string("{\"ip\": \"a\"}\0trailing", 20),
      // A syntax error outranks the type error before it.
      R"({"http": {"listen_port": "80"}, "ip": })",
      R"({"log": {"logsize": 1e999}})",
      "{\"ip\": \"\xff\xfe\"}",
      deep,
      bytes,
  };
  for (const auto& text : cases) {
    auto record = ParseConfig(text);
    ASSERT_FALSE(record) << text.substr(0, 40);
    // "cannot unmarshal" marks an error of type. Its absence shows that the text was refused as
    // JSON before its values were matched with the record.
    EXPECT_FALSE(record.error().text().contains("cannot unmarshal")) << record.error().text();
  }
  // Closed deep nesting parses, and is the wrong kind for the record.
  auto closed = ParseConfig(deep + std::string(100000, ']'));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "json: cannot unmarshal array into top-level value of type object");
  // White space after the object is not trailing text.
  EXPECT_TRUE(ParseConfig("{\"ip\": \"a\"} \n\t"));
}

TEST(ConfigJsonTest, WritesTheKeysOfTheFileInRecordOrderAndRoundTrips) {
  GlobalConfig record;
  // A few fields at different depths are set and the rest stay at zero. The zero ones are written
  // too, as "" or 0 or [], and not left out.
  record.ip = "10.0.0.1";
  record.limit.cpu = 0.5;
  record.collector.filesys.mountPoint.blacklist = {"^/proc", "^/sys"};
  record.resend.datadirgray = "data/resend_gray";
  std::string json = ConfigJson(record);
  EXPECT_TRUE(json.starts_with(R"({"ip":"10.0.0.1","zk":"","plugin":{"dir":"","wget":""},"heartbeat":{"addr":)"))
      << json;
  EXPECT_TRUE(json.contains(R"("limit":{"cpu_disable":false,"memory_disable":false,"cpu":0.5,"memory":0})")) << json;
  EXPECT_TRUE(json.contains(R"("mountPoint":{"whitelist":[],"blacklist":["^/proc","^/sys"]})")) << json;
  EXPECT_TRUE(json.ends_with(R"("datadir":"","datadirgray":"data/resend_gray","max_bytes":0,"sync":0},)"
                             R"("tls":{"enabled":false,"ca_file":"","cert_file":"","key_file":"","server_name":""}})"))
      << json;

  auto again = ParseConfig(json);
  ASSERT_TRUE(again) << again.error().text();
  // The texts are compared instead of the records: a field lost in reading would come back as its
  // zero value and change the second text.
  EXPECT_EQ(ConfigJson(*again), json);
}

TEST(ConfigJsonTest, LeavesTheTransferTokenOut) {
  auto record = ParseConfig(R"({"transfer": {"addr": "127.0.0.1:8433", "TOKEN": "2718281828", "timeout": 5}})");
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(record->transfer.token, "2718281828");
  std::string json = ConfigJson(*record);
  // The value is searched for as well as the key, so a token written under another name would also
  // fail. The check after these shows that the neighbouring keys are still written.
  EXPECT_EQ(json.find("2718281828"), std::string::npos) << json;
  EXPECT_EQ(json.find("token"), std::string::npos) << json;
  EXPECT_TRUE(json.contains(
      R"("transfer":{"addr":"127.0.0.1:8433","ns":"","gray":"","enabled":false,"interval":0,"timeout":5})"))
      << json;
}

TEST(ConfigTest, ExampleConfigurationLoadsAndRoundTrips) {
  // Goes through the real load, including its checks, so an example file that has become invalid
  // ends the test process here.
  LoadConfig(AGENT_EXAMPLE_CONFIG, false);
  auto current = Config();
  EXPECT_EQ(current->zk, "127.0.0.1:2181");
  EXPECT_EQ(current->http.listen_port, 1988);
  EXPECT_EQ(current->package.queuelen, 100000);
  EXPECT_EQ(current->resend.datadirgray, "data/resend_gray");
  EXPECT_FALSE(current->collector.filesys.mountPoint.blacklist.empty());

  auto again = ParseConfig(ConfigJson(*current));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(ConfigJson(*again), ConfigJson(*current));
}

TEST(ConfigTest, LoadReplacesTheWholeRecordAndKeepsThePath) {
  const std::string path = kFixtures + "mixed_case.json";
  LoadConfig(path, false);
  EXPECT_EQ(ConfigFile(), path);
  EXPECT_EQ(Config()->ip, "10.1.2.3");

  // A change through UpdateConfig lasts until the next load. The address in
  // use stays while the new file names none: no value leaves without one.
  UpdateConfig([](GlobalConfig& c) { c.zk = "127.0.0.1:1"; });
  // Unlike values set with SetZk, which the reload test below covers, the zk from UpdateConfig is
  // gone after this load, because the new file's record takes its place.
  LoadConfig(kFixtures + "minimal.json", false);
  EXPECT_EQ(ConfigFile(), kFixtures + "minimal.json");
  EXPECT_EQ(Config()->ip, "10.1.2.3");
  EXPECT_EQ(Config()->zk, "");
  EXPECT_EQ(Config()->package.frequency, 10);
}

// The fields that run-time values lay over, in a record or a case.
struct Laid {
  std::string ip;
  std::string zk;
  std::string ns;
  int64_t retention = 0;
  // Compares the four fields in one step, so a single expectation covers a whole record.
  bool operator==(const Laid&) const = default;
};

// Lets a failed expectation print the four values by name of place instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Laid& f) {
  return out << "{" << f.ip << ", " << f.zk << ", " << f.ns << ", " << f.retention << "}";
}

Laid LaidOf(const GlobalConfig& record) { return {record.ip, record.zk, record.transfer.ns, record.log.logretention}; }

TEST(OverlayTest, RunTimeValuesGiveWayOnlyToWhatTheFileNowNames) {
  const Laid file{"", "zk-a", "/t", 60};
  // A pinned pair holds the value set at run time and then the file's value it replaced, as in
  // "zk-b" over "zk-a". The pair stays in force while the file still has that second value. The
  // address has no second value, because it gives way to any address the file names.
  const RuntimeSettings all{"10.0.0.7", Pinned<std::string>{"zk-b", "zk-a"}, Pinned<std::string>{"/t2", "/t"},
                            Pinned<int64_t>{3600, 60}};
  struct Case {
    std::string name;
    Laid file;
    RuntimeSettings runtime;
    // The record expected from Overlay, with run-time values in place.
    Laid merged;
    // What must be left of the run-time values afterwards: Overlay removes the pairs whose file
    // value has changed.
    RuntimeSettings kept;
  };
  // In the zk and ns case the file's "zk-c" differs from the pinned-over "zk-a", so the pair is
  // dropped. An emptied ns counts as a change just the same. In the last case the file goes from
  // 60 to 100: the larger pinned 3600 gives way too, because the comparison asks whether the file
  // changed and not which value is higher.
  const Case cases[] = {
      {"nothing set at run time", file, {}, file, {}},
      {"file unchanged since", file, all, {"10.0.0.7", "zk-b", "/t2", 3600}, all},
      {"file ip names no address", {"unset", "zk-a", "/t", 60}, all, {"10.0.0.7", "zk-b", "/t2", 3600}, all},
      // The resolved address is kept: a file ip emptied again falls back to it.
      {"file ip names an address", {"10.1.2.3", "zk-a", "/t", 60}, all, {"10.1.2.3", "zk-b", "/t2", 3600}, all},
      {"operator edited zk and ns",
       {"", "zk-c", "", 60},
       all,
       {"10.0.0.7", "zk-c", "", 3600},
       {"10.0.0.7", std::nullopt, std::nullopt, Pinned<int64_t>{3600, 60}}},
      {"operator edited the retention",
       {"", "zk-a", "/t", 7200},
       all,
       {"10.0.0.7", "zk-b", "/t2", 7200},
       {"10.0.0.7", Pinned<std::string>{"zk-b", "zk-a"}, Pinned<std::string>{"/t2", "/t"}, std::nullopt}},
      {"edited to a retention that cleanup raises again",
       {"", "zk-a", "/t", 100},
       {std::nullopt, std::nullopt, std::nullopt, Pinned<int64_t>{3600, 60}},
       {"", "zk-a", "/t", 100},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GlobalConfig record;
    record.ip = c.file.ip;
    record.zk = c.file.zk;
    record.transfer.ns = c.file.ns;
    record.log.logretention = c.file.retention;
    // This field is outside the four that can be laid over, so it shows that the remainder of the
    // record passes through.
    record.package.frequency = 10;
    // Overlay changes the settings it is given, so it gets a copy and the table stays constant.
    RuntimeSettings runtime = c.runtime;
    const GlobalConfig merged = Overlay(record, runtime);
    EXPECT_EQ(LaidOf(merged), c.merged);
    EXPECT_TRUE(runtime == c.kept);
    EXPECT_EQ(merged.package.frequency, 10);  // the rest is the file's
  }
}

// The writers pin their value over the file's record of the moment, a reload
// keeps what the file does not override, and the view shows the merged record.
TEST(ConfigTest, RunTimeValuesSurviveReloadsUntilTheFileNamesItsOwn) {
  const std::string path = "runtime.json";
  auto write = [&](const std::string& ip, const std::string& zk) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the next load reads it.
    std::ofstream(path) << R"({"ip": ")" << ip << R"(", "zk": ")" << zk
                        << R"(", "transfer": {"ns": "/t"}, "log": {"logretention": 60}, "package": {"frequency": 10}})";
  };
  write("", "zk-a");
  LoadConfig(path, false);
  SetResolvedIp("10.0.0.7");
  SetZk("zk-b");
  SetTransferNs("/t2");
  RaiseLogRetention(3600);
  RaiseLogRetention(1800);  // never lowers
  const Laid learned{"10.0.0.7", "zk-b", "/t2", 3600};
  EXPECT_EQ(LaidOf(*Config()), learned);

  // The file has not changed, so its values still match the ones that were pinned over, and the
  // reload keeps the four run-time values.
  ASSERT_TRUE(ReloadConfig(path, false));
  EXPECT_EQ(LaidOf(*Config()), learned);
  EXPECT_TRUE(ConfigJson(*Config()).starts_with(R"({"ip":"10.0.0.7","zk":"zk-b",)")) << ConfigJson(*Config());

  // The file now has its own ip and zk, and both win. Its ns and retention are still "/t" and 60,
  // so "/t2" and 3600 stay.
  write("10.1.2.3", "zk-c");
  ASSERT_TRUE(ReloadConfig(path, false));
  EXPECT_EQ(LaidOf(*Config()), (Laid{"10.1.2.3", "zk-c", "/t2", 3600}));

  write("", "zk-a");  // the file's zk back as it was: the value it replaced stays forgotten
  ASSERT_TRUE(ReloadConfig(path, false));
  // The resolved address returns because it was kept while the file named another one; the "zk-b"
  // pair was dropped by the reload before.
  EXPECT_EQ(LaidOf(*Config()), (Laid{"10.0.0.7", "zk-a", "/t2", 3600}));

  SetConfig(GlobalConfig{});  // a fixture forgets every run-time value
  EXPECT_EQ(LaidOf(*Config()), Laid{});
  std::filesystem::remove(path);
}

TEST(ConfigTest, LoadFailuresEndTheProcessWithTheirMessage) {
  // The process id in the name keeps test runs that overlap from sharing a directory.
  const std::string dir = std::filesystem::temp_directory_path() / ("config_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    std::string path;
    std::string message;
  };
  const std::string missing = kFixtures + "missing.json";
  // The cases follow the stages of a load: a path is given, the file exists, it can be read, it
  // parses, and its values pass the checks. Each stage has its own wording. A directory exists but
  // cannot be read as a file, which reaches the read error without depending on file permissions.
  const Case cases[] = {
      {"", "[ERROR][config][LoadConfig] use -c to specify configuration file"},
      {missing, "[ERROR][config][LoadConfig] config file: " + missing +
                    " is not existent. maybe you need `mv cfg.example.json cfg.json`"},
      {dir, "[ERROR][config][LoadConfig] read config file: " + dir + " fail: read " + dir + ": Is a directory"},
      {kFixtures + "wrong_type.json", "[ERROR][config][LoadConfig] parse config file: " + kFixtures +
                                          "wrong_type.json fail: json: cannot unmarshal string into "
                                          "http.listen_port of type int64"},
      {kFixtures + "zero_frequency.json", "[ERROR][config][LoadConfig] check config file: " + kFixtures +
                                              "zero_frequency.json fail: package.frequency must be positive, got 0"},
      {kFixtures + "negative_queuelen.json",
       "[ERROR][config][LoadConfig] check config file: " + kFixtures +
           "negative_queuelen.json fail: package.queuelen must not be negative, got -1"},
      {kFixtures + "negative_max_body.json",
       "[ERROR][config][LoadConfig] check config file: " + kFixtures +
           "negative_max_body.json fail: http.max_body_bytes must not be negative, got -1"},
      {kFixtures + "tls_unreadable_ca.json",
       "[ERROR][config][LoadConfig] check config file: " + kFixtures +
           "tls_unreadable_ca.json fail: tls.ca_file /nonexistent/agent-ca.pem: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto child = RunInChild([&] { LoadConfig(c.path, true); });
    EXPECT_EQ(child.status, 1) << c.path;
    // Message keeps the end of the line, so this also proves that nothing is printed after the one
    // message.
    EXPECT_EQ(Message(child.output), c.message + "\n") << c.path;
  }
  std::filesystem::remove_all(dir);
}

TEST(ConfigTest, AnnouncedLoadPrintsOneSuccessLine) {
  const std::string path = kFixtures + "minimal.json";
  auto announced = RunInChild([&] { LoadConfig(path, true); });
  // Status 0 means that LoadConfig returned, since the child then leaves through _exit(0).
  EXPECT_EQ(announced.status, 0);
  EXPECT_EQ(Message(announced.output), "[INFO][config][LoadConfig] read config file: " + path + " success\n");

  auto quiet = RunInChild([&] { LoadConfig(path, false); });
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.output, "");
}

TEST(ConfigTest, ConcurrentUpdatesAreNeverLost) {
  // Starts the counters at zero, whatever record earlier tests have left.
  SetConfig(GlobalConfig{});
  constexpr int kThreads = 8;
  constexpr int kUpdates = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied, because the loop goes on changing t while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < kUpdates; ++i) {
        UpdateConfig([t](GlobalConfig& c) {
          // Read, add and write back must happen as one step. Two threads starting from the same
          // record would count once instead of twice and leave less than 8 * 2000 = 16000.
          ++c.interval.cpu;
          // One thread alone changes this field, so its total of 2000 fails if another thread
          // writes back a whole record that it copied too early.
          if (t == 0) ++c.interval.net;
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(Config()->interval.cpu, kThreads * kUpdates);
  EXPECT_EQ(Config()->interval.net, kUpdates);
}

}  // namespace
}  // namespace agent::config
