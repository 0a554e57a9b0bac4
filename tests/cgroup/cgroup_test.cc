/*
 * Checks how the agent parses kernel releases, picks between version-1 and unified control groups,
 * limits and joins its own groups, and sets its nice value. CGroupTest builds a temporary tree and
 * an Environment that points into it, so StartCGroup works on plain files that the tests read back
 * beside the captured log, stdout and stderr. UnifiedTest lays a version-2 tree on top of that,
 * while RealUnifiedTest runs a probe program in a private mount namespace. Configuration,
 * switches, group directories and the stored release are process-wide, so they are set before the
 * call under test, and captures must start before the output they observe.
 */
#include "cgroup/cgroup.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cgroup/cpu.h"
#include "cgroup/memory.h"
#include "cgroup/priority.h"
#include "cgroup/unified.h"
#include "common/file.h"
#include "config/config.h"
#include "support/error_text.h"
#include "support/log_capture.h"
#include "toolkits/sys/kernel_release.h"

namespace agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_::ErrorText;
using testing_::LogCapture;

// Ends in a slash, so fixture names such as "mounts_v1" are appended directly.
const std::string kFixtures = std::string(AGENT_FIXTURES) + "/proc/cgroup/";
// StartCGroup takes the memory total in KiB: 16 * kKiBPerGiB is 16777216, the number the expected
// log lines repeat.
constexpr uint64_t kKiBPerGiB = 1024 * 1024;

// --- kernel release -------------------------------------------------------

TEST(GeneKernelVersion, ParsesMajorAndMinorOrFailsWithItsText) {
  // An empty error means that parsing must succeed; only then are major and minor compared.
  struct Case {
    std::string release;
    int64_t major, minor;
    std::string error;
  };
  // Only the first two dot-separated parts count, so "6.1" is enough and "5" is not. Each part
  // must be a whole signed 64-bit number: "+3" and "-1" pass, "10-rc1" and an empty part are
  // syntax errors, and 9223372036854775808 is one past the maximum and out of range. The error
  // quotes the whole release first and then the part that failed.
  const std::vector<Case> cases = {
      {"5.10.0-136.el8.aarch64", 5, 10, ""},
      {"4.18.0-348.el8.x86_64", 4, 18, ""},
      {"2.6.32-754.el6.x86_64", 2, 6, ""},
      {"6.1", 6, 1, ""},
      {"+3.-1.0", 3, -1, ""},
      {"", 0, 0, "InValid kernel version: "},
      {"5", 0, 0, "InValid kernel version: 5"},
      {"v5.10.0", 0, 0, "parse major version: v5.10.0 failed, err: parsing \"v5\": invalid syntax"},
      {"5.10-rc1.x", 0, 0, "parse minor version: 5.10-rc1.x failed, err: parsing \"10-rc1\": invalid syntax"},
      {"5..1", 0, 0, "parse minor version: 5..1 failed, err: parsing \"\": invalid syntax"},
      {"-.1", 0, 0, "parse major version: -.1 failed, err: parsing \"-\": invalid syntax"},
      {"99999999999999999999.1", 0, 0,
       "parse major version: 99999999999999999999.1 failed, err: parsing \"99999999999999999999\": value out of "
       "range"},
      {"-9223372036854775808.9223372036854775807", std::numeric_limits<int64_t>::min(),
       std::numeric_limits<int64_t>::max(), ""},
      {"9223372036854775808.0", 0, 0,
       "parse major version: 9223372036854775808.0 failed, err: parsing \"9223372036854775808\": value out of "
       "range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    auto version = sys::GeneKernelVersion(c.release);
    EXPECT_EQ(ErrorText(version), c.error.empty() ? "<no error>" : c.error);
    // The zeros in the failing rows are fillers, so the numbers are read only when there is a
    // version.
    if (version) {
      EXPECT_EQ(version->Major, c.major);
      EXPECT_EQ(version->Minor, c.minor);
    }
  }
}

// The error returned to the caller and the line written to the log are separate outputs; this test
// covers the log line, including its trailing "Parse failed when split".
TEST(GeneKernelVersion, LogsAReleaseWithoutDot) {
  LogCapture log;
  EXPECT_FALSE(sys::GeneKernelVersion("5"));
  EXPECT_THAT(log.Text(),
              HasSubstr("[ERROR][sys][CheckKernelRelease] InValid kernel version: 5, Parse failed when split\n"));
}

// The rows pin both sides of each boundary: 14 fields fit up to 4.17, 18 fields fit from 4.18 to
// 5.4, and 20 fields fit from 5.5 on. So 4.18 with 14 fields and 5.4 with 20 are both refused, and
// 11 fields do not fit 5.10.
TEST(KernelVersion, CompareFitsTheDiskStatisticsLineOfEachKernel) {
  struct Case {
    int64_t major, minor;
    size_t fields;
    bool fits;
  };
  const std::vector<Case> cases = {
      {2, 6, 14, true},  {3, 10, 14, true},  {3, 10, 18, false}, {4, 17, 14, true}, {4, 17, 18, false},
      {4, 18, 18, true}, {4, 18, 14, false}, {5, 4, 18, true},   {5, 4, 20, false}, {5, 5, 20, true},
      {5, 5, 18, false}, {6, 1, 20, true},   {6, 1, 18, false},  {-1, 0, 14, true}, {5, 10, 11, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.major << "." << c.minor << " fields " << c.fields);
    EXPECT_EQ((sys::KernelVersion{c.major, c.minor}.Compare(c.fields)), c.fits);
  }
}

// The release is process-wide state that CheckKernelRelease reads instead of taking an argument,
// so each half of the test stores its own value first. For 4.18 the 18-field line fits, and the
// 14-field one is refused with a log line naming version and size.
TEST(CheckKernelRelease, UsesTheStoredReleaseAndLogsAMismatch) {
  LogCapture log;
  sys::SetReleaseVersion("4.18.0-348.el8.x86_64");
  EXPECT_TRUE(sys::CheckKernelRelease(18));
  EXPECT_FALSE(sys::CheckKernelRelease(14));
  EXPECT_THAT(log.Text(), HasSubstr("[ERROR][util][KernelVersion][Compare] compare kernel version got false, "
                                    "version: 4.18, size: 14\n"));

  sys::SetReleaseVersion("");  // uname failed
  // Each of these sizes fits some kernel in the table above, so the refusals come from the empty
  // release and not from the field count.
  for (size_t fields : {14u, 18u, 20u}) EXPECT_FALSE(sys::CheckKernelRelease(fields)) << fields;
}

// --- control groups --------------------------------------------------------

// A temporary tree standing for the host's root: the mount-table fixture's
// mount points are looked up below it. The priority call is recorded, never made.
class CGroupTest : public ::testing::Test {
 protected:
  // The order matters: root_ must be known before UseMounts copies a file below it. Tests that
  // need another mount table or other limits overwrite these defaults afterwards.
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "cgroup_test_XXXXXX").string();
    // mkdtemp replaces the six X characters inside the buffer it is given, so pattern holds the
    // real directory name only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    env_.roots = sys::HostRoots::Under(root_);
    UseMounts(kFixtures + "mounts_v1");
    env_.mountPrefix = root_;
    env_.settle = std::chrono::milliseconds(0);
    // Records the call instead of changing the nice value of the test process, which would last
    // for the tests that follow.
    env_.setPriority = [this](int pid, int nice) { priorityCalls_.emplace_back(pid, nice); };
    // These defaults give the numbers expected throughout: 20 percent is a quota of 20000 in a
    // period of 100000, and 200 MiB is 209715200 bytes.
    SetLimits(20, 200, false, false);
    // The directories are globals that outlive a fixture; without the reset a test could see paths
    // from the tree of the one before it.
    cgroup::CGroupDir = cgroup::CGroupDirCpu = cgroup::CGroupDirMem = "";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Sets the configuration and the two switches together, with each switch the inverse of its
  // disable flag. Tests can then call StartCGroup directly, without going through
  // SetCGroupSwitchFor first.
  void SetLimits(double cpu, int32_t memory, bool cpuDisable, bool memoryDisable) {
    config::GlobalConfig record;
    record.limit.cpu = cpu;
    record.limit.memory = memory;
    record.limit.cpu_disable = cpuDisable;
    record.limit.memory_disable = memoryDisable;
    config::SetConfig(record);
    cgroup::CGroupCpuSwitch = !cpuDisable;
    cgroup::CGroupMemSwitch = !memoryDisable;
  }

  // The mount table the operations read: a copy of `path`, or none.
  void UseMounts(const std::string& path) {
    std::filesystem::create_directories(root_ + "/proc/self");
    // Overwriting lets a test or a derived SetUp change the mount table after the base SetUp has
    // already put one there.
    std::filesystem::copy_file(path, MountsFile(), std::filesystem::copy_options::overwrite_existing);
  }
  void NoMounts() { std::filesystem::remove(MountsFile()); }
  std::string MountsFile() const { return root_ + "/proc/self/mounts"; }
  std::string OwnGroupFile() const { return root_ + "/proc/self/cgroup"; }

  std::string CpuDir() const { return root_ + "/sys/fs/cgroup/cpu/quorvex3_agent"; }
  std::string MemDir() const { return root_ + "/sys/fs/cgroup/memory/quorvex3_agent"; }
  // Turns an unreadable file into a visible marker, which also serves as the expected value where
  // a file must not have been written.
  static std::string Read(const std::string& path) { return common::file::ToString(path).value_or("<missing>"); }

  std::string root_;
  cgroup::Environment env_;
  std::vector<std::pair<int, int>> priorityCalls_;
};

// The plain version-1 path with both groups wanted: limits are written, the process joins each
// group, and the nice value -5 is requested exactly once.
TEST_F(CGroupTest, StartCGroupLimitsAndJoinsBothGroups) {
  LogCapture log;
  ::testing::internal::CaptureStdout();
  cgroup::StartCGroup(16 * kKiBPerGiB, env_);
  std::string out = ::testing::internal::GetCapturedStdout();

  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(priorityCalls_, (std::vector<std::pair<int, int>>{{::getpid(), -5}}));
  EXPECT_EQ(cgroup::CGroupDir, root_ + "/sys/fs/cgroup");
  EXPECT_EQ(Read(CpuDir() + "/cpu.cfs_period_us"), "100000");
  EXPECT_EQ(Read(CpuDir() + "/cpu.cfs_quota_us"), "20000");
  EXPECT_EQ(Read(MemDir() + "/memory.limit_in_bytes"), "209715200");
  EXPECT_EQ(Read(CpuDir() + "/cgroup.procs"), pid);
  EXPECT_EQ(Read(MemDir() + "/cgroup.procs"), pid);
  // One line on stdout covers both groups, although the pid is written to two cgroup.procs files.
  EXPECT_EQ(out, "add pid " + pid + "\n");
  EXPECT_THAT(log.Text(), HasSubstr("[INFO][cgroup][StartCGroup] Memory <= 1TB, 16777216, set cgroup limit memory "
                                    "as 209715200\n"));
  // The umask can be read only by replacing it, so it is set to 0 and put back at once.
  mode_t umask = ::umask(0);
  ::umask(umask);
  // The process umask applies to the created file: with 022 the mode stays 0644, with 077 it
  // becomes 0600.
  EXPECT_EQ(std::filesystem::status(CpuDir() + "/cpu.cfs_quota_us").permissions(),
            std::filesystem::perms(0644 & ~umask));
}

// Runs StartCGroup once for each row on the same tree, so from the second row on the groups
// already exist and their files must take the new values.
TEST_F(CGroupTest, QuotaAndMemoryLimitRules) {
  struct Case {
    double cpu;
    int32_t memory;
    uint64_t memTotal;
    std::string quota, limit, memoryLog;
  };
  // The percentage is cut to a whole number and raised to at least 1, then multiplied by 1000:
  // 20.9 gives 20000, while 0.5 and -30 give 1000. For 1e300 it stops at 92233720368547, the
  // largest whole number whose product with the period 100000 still fits in int64. Memory is at
  // least 1 MiB, so 0 and -7 give 1048576. A total of 133169152 KiB keeps the configured limit;
  // one KiB more replaces it with 1073741824.
  const std::vector<Case> cases = {
      {20.9, 1, 0, "20000", "1048576", ""},
      {0.5, 0, 0, "1000", "1048576", ""},
      {0, -7, 0, "1000", "1048576", ""},
      {-30, 512, 0, "1000", "536870912", ""},
      {150, 200, 256 * kKiBPerGiB, "150000", "1073741824",
       "[cgroup][StartCGroup] Memory > 1TB, 268435456, set cgroup limit memory as 1GB\n"},
      {1e300, 200, 133169153, "92233720368547000", "1073741824",
       "[cgroup][StartCGroup] Memory > 1TB, 133169153, set cgroup limit memory as 1GB\n"},
      {20, 200, 133169152, "20000", "209715200",
       "[cgroup][StartCGroup] Memory <= 1TB, 133169152, set cgroup limit memory as 209715200\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "cpu " << c.cpu << " memory " << c.memory << " memTotal " << c.memTotal);
    SetLimits(c.cpu, c.memory, false, false);
    LogCapture log;
    ::testing::internal::CaptureStdout();
    cgroup::StartCGroup(c.memTotal, env_);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(Read(CpuDir() + "/cpu.cfs_quota_us"), c.quota);
    EXPECT_EQ(Read(MemDir() + "/memory.limit_in_bytes"), c.limit);
    // Rows with a memory total of 0 expect no log line about memory at all, though the limit file
    // is still written.
    if (c.memoryLog.empty()) {
      EXPECT_THAT(log.Text(), Not(HasSubstr("Memory")));
    } else {
      EXPECT_THAT(log.Text(), HasSubstr(c.memoryLog));
    }
  }
}

// A disabled group must leave no directory behind, while the other one is still set up and joined.
TEST_F(CGroupTest, OnlyTheWantedGroupIsCreatedAndJoined) {
  SetLimits(20, 200, /*cpuDisable=*/true, /*memoryDisable=*/false);
  ::testing::internal::CaptureStdout();
  cgroup::StartCGroup(0, env_);
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(std::filesystem::exists(CpuDir()));
  EXPECT_EQ(Read(MemDir() + "/cgroup.procs"), std::to_string(::getpid()));
}

// Two different reasons to have no groups, configuration and a 2.6 kernel, must end the same way:
// the nice value is set and nothing else is printed, logged or created.
TEST_F(CGroupTest, WithoutGroupsOnlyThePriorityIsSet) {
  struct Case {
    std::string name;
    bool cpuDisable, memoryDisable;
    std::string release;
  };
  for (const Case& c : {Case{"both disabled", true, true, "5.10.0-136.el8.aarch64"},
                        Case{"kernel 2.6", false, false, "2.6.32-754.el6.x86_64"}}) {
    SCOPED_TRACE(c.name);
    SetLimits(20, 200, c.cpuDisable, c.memoryDisable);
    ::testing::internal::CaptureStderr();
    // SetLimits has just turned the switches on for the 2.6 row; this call turns them off again
    // because of the release.
    cgroup::SetCGroupSwitchFor(c.release);
    ::testing::internal::GetCapturedStderr();
    NoMounts();  // a read of the mount table would log an error
    // The record belongs to the fixture and would otherwise still hold the call of the first row.
    priorityCalls_.clear();
    // Started after the switches are set, so that only lines from StartCGroup can break the
    // expectation below.
    LogCapture log;
    ::testing::internal::CaptureStdout();
    cgroup::StartCGroup(16 * kKiBPerGiB, env_);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(priorityCalls_, (std::vector<std::pair<int, int>>{{::getpid(), -5}}));
    EXPECT_THAT(log.Text(), Not(HasSubstr("[cgroup]")));
    EXPECT_FALSE(std::filesystem::exists(root_ + "/sys"));
  }
}

// --- the unified hierarchy (cgroup version 2) --------------------------------

// A unified hierarchy below root_/sys/fs/cgroup whose groups have the given
// controller files; the agent was started in /system.slice/agent.service.
class UnifiedTest : public CGroupTest {
 protected:
  // The base SetUp must run first because it creates root_ and installs the version-1 table that
  // is replaced here.
  void SetUp() override {
    CGroupTest::SetUp();
    UseMounts(kFixtures + "mounts_v2");
    ASSERT_TRUE(cgroup::writeControlFile(OwnGroupFile(), "0::/system.slice/agent.service\n"));
  }
  // `group` relative to the hierarchy root ("" for the root itself).
  void Group(const std::string& group, const std::string& controllers, const std::string& subtree) {
    // The parent directories are created too, but only the named group gets controller files, so
    // each level of the path needs its own call.
    std::string dir = Root() + group;
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(cgroup::writeControlFile(dir + "/cgroup.controllers", controllers + "\n"));
    ASSERT_TRUE(cgroup::writeControlFile(dir + "/cgroup.subtree_control", subtree + "\n"));
  }
  std::string Root() const { return root_ + "/sys/fs/cgroup"; }
  std::string Service() const { return Root() + "/system.slice/agent.service"; }
  std::string Leaf() const { return Service() + "/quorvex3_agent"; }
};

// A controller works in the leaf only if every group above it passes it on through
// cgroup.subtree_control, so enabling may be needed at several levels. The rows cover nothing to
// enable, some levels to enable, and a controller that the service group does not have.
TEST_F(UnifiedTest, LeafGroupGetsTheLimitsWithControllersEnabledWhereNeeded) {
  struct Case {
    std::string name;
    std::string sliceSubtree, serviceControllers, serviceSubtree;
    std::string serviceSubtreeAfter;  // a write replaces this tree's file: the last one written stays
    std::vector<std::string> logged, notLogged;
    std::string cpuMax;
  };
  const std::string slice = Root() + "/system.slice/cgroup.subtree_control";
  const std::string service = Service() + "/cgroup.subtree_control";
  // In the second row the slice passes on memory but not cpu, so it needs only cpu, while the
  // service group needs both; its file ends as "+memory" because that is written last. In the
  // third row cpu is absent from the service group's controllers, so cpu.max is never written, yet
  // memory.max still is and the process still joins.
  const std::vector<Case> cases = {
      {"controllers already enabled",
       "cpu memory pids",
       "cpu memory pids",
       "cpu memory",
       "cpu memory\n",
       {},
       {"enabled", "[ERROR]"},
       "20000 100000"},
      {"controllers to enable",
       "memory pids",
       "cpu memory pids",
       "",
       "+memory",
       {"[INFO][cgroup][enableController] enabled cpu in " + slice + "\n",
        "[INFO][cgroup][enableController] enabled cpu in " + service + "\n",
        "[INFO][cgroup][enableController] enabled memory in " + service + "\n"},
       {"enabled memory in " + slice, "[ERROR]"},
       "20000 100000"},
      {"cpu not delegated",
       "cpu memory pids",
       "memory pids",
       "memory",
       "memory\n",
       {"[ERROR][cgroup][enableController] cpu controller is not available in " + Service() +
        "/cgroup.controllers: \"memory pids\"\n"},
       {"enabled"},
       "<missing>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The enabling writes of one row change the subtree files, so each row starts from a newly
    // built hierarchy.
    std::filesystem::remove_all(Root());
    Group("", "cpu memory pids hugetlb", "cpu memory pids");
    Group("/system.slice", "cpu memory pids", c.sliceSubtree);
    Group("/system.slice/agent.service", c.serviceControllers, c.serviceSubtree);
    LogCapture log;
    ::testing::internal::CaptureStdout();
    cgroup::StartCGroup(16 * kKiBPerGiB, env_);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "add pid " + std::to_string(::getpid()) + "\n");

    EXPECT_EQ(Read(Leaf() + "/cgroup.procs"), std::to_string(::getpid()));
    EXPECT_EQ(Read(Leaf() + "/cpu.max"), c.cpuMax);
    EXPECT_EQ(Read(Leaf() + "/memory.max"), "209715200");
    EXPECT_EQ(Read(service), c.serviceSubtreeAfter);
    EXPECT_THAT(log.Text(), HasSubstr("[INFO][cgroup][StartUnified] no version-1 hierarchy, agent group " + Leaf() +
                                      " on the unified hierarchy " + Root() + "\n"));
    EXPECT_THAT(log.Text(), HasSubstr("Memory <= 1TB, 16777216, set cgroup limit memory as 209715200"));
    for (const auto& line : c.logged) EXPECT_THAT(log.Text(), HasSubstr(line));
    for (const auto& text : c.notLogged) EXPECT_THAT(log.Text(), Not(HasSubstr(text)));
  }
}

// With the agent in the root group the leaf sits directly below the mount point. The
// "1:name=systemd:/" line must be passed over in favour of the one starting with "0::". Since
// memory is disabled, only "+cpu" is written, and 50 percent becomes "50000 100000".
TEST_F(UnifiedTest, TheRootGroupAndTheOneGroupWanted) {
  ASSERT_TRUE(cgroup::writeControlFile(OwnGroupFile(), "1:name=systemd:/\n0::/\n"));
  Group("", "cpu memory", "");
  SetLimits(50, 64, /*cpuDisable=*/false, /*memoryDisable=*/true);
  LogCapture log;
  ::testing::internal::CaptureStdout();
  cgroup::StartCGroup(0, env_);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(Read(Root() + "/quorvex3_agent/cgroup.procs"), std::to_string(::getpid()));
  EXPECT_EQ(Read(Root() + "/quorvex3_agent/cpu.max"), "50000 100000");
  EXPECT_FALSE(std::filesystem::exists(Root() + "/quorvex3_agent/memory.max"));
  EXPECT_EQ(Read(Root() + "/cgroup.subtree_control"), "+cpu");
}

// With both versions in the mount table, the delete and the start that follows must work below the
// version-1 mount point. Neither the service group nor the root of the unified hierarchy may get
// an agent group.
TEST_F(UnifiedTest, VersionOneWinsWhereBothExist) {
  UseMounts(kFixtures + "mounts_both");
  Group("", "cpu memory", "cpu memory");
  LogCapture log;
  ::testing::internal::CaptureStdout();
  cgroup::DeleteCGroupsMountPoint(env_);
  cgroup::StartCGroup(16 * kKiBPerGiB, env_);
  ::testing::internal::GetCapturedStdout();
  const std::string v1 = root_ + "/run/cgroup-v1";
  EXPECT_EQ(cgroup::CGroupDirCpu, v1 + "/cpu/quorvex3_agent");
  EXPECT_EQ(Read(v1 + "/cpu/quorvex3_agent/cpu.cfs_quota_us"), "20000");
  EXPECT_EQ(Read(v1 + "/memory/quorvex3_agent/memory.limit_in_bytes"), "209715200");
  EXPECT_FALSE(std::filesystem::exists(Leaf()));
  EXPECT_FALSE(std::filesystem::exists(Root() + "/quorvex3_agent"));
  EXPECT_THAT(log.Text(), Not(HasSubstr("StartUnified")));
}

TEST_F(UnifiedTest, FailuresAreLoggedWithTheFileAndEndOnlyTheirStep) {
  // Neither hierarchy: as on any host without version 1 and without cgroup2 on /sys/fs/cgroup.
  {
    const std::string noGroups = root_ + "/mounts_none";
    // A cgroup2 mount counts only at exactly /sys/fs/cgroup, so this table offers neither
    // hierarchy.
    ASSERT_TRUE(cgroup::writeControlFile(noGroups, "cgroup2 /sys/fs/cgroup/unified cgroup2 rw 0 0\n"));
    UseMounts(noGroups);
    LogCapture log;
    cgroup::DeleteCGroupsMountPoint(env_);
    cgroup::StartCGroup(16 * kKiBPerGiB, env_);
    EXPECT_THAT(log.Text(), HasSubstr("[ERROR][cgroup][StartCGroup] start cgroup failed, cgroup is not mount\n"));
    EXPECT_THAT(log.Text(),
                HasSubstr("[ERROR][cgroup][deleteCGroupsMountPoint] start cgroup failed, cgroup is not mount\n"));
    // The failure must come before any directory is made.
    EXPECT_FALSE(std::filesystem::exists(root_ + "/sys"));
    UseMounts(kFixtures + "mounts_v2");
  }
  // The hierarchy's files missing (the agent cannot know its controllers) and the own group unreadable.
  {
    // Only the root directory exists here, without controller files. The leaf is still created and
    // joined, but no limit is written because the controllers cannot be read.
    std::filesystem::create_directories(Root());
    LogCapture log;
    ::testing::internal::CaptureStdout();
    cgroup::StartCGroup(0, env_);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(Read(Leaf() + "/cgroup.procs"), std::to_string(::getpid()));
    EXPECT_THAT(log.Text(),
                HasSubstr("[ERROR][cgroup][enableController] read " + Root() + "/cgroup.controllers failed,open " +
                          Root() + "/cgroup.controllers: No such file or directory\n"));
    EXPECT_FALSE(std::filesystem::exists(Leaf() + "/cpu.max"));
    EXPECT_FALSE(std::filesystem::exists(Leaf() + "/memory.max"));

    // Without a line starting with "0::" the agent's place in the unified hierarchy is unknown, so
    // there is no path for a leaf.
    ASSERT_TRUE(cgroup::writeControlFile(OwnGroupFile(), "1:cpu:/\n"));
    cgroup::StartCGroup(0, env_);
    EXPECT_THAT(log.Text(), HasSubstr("[ERROR][cgroup][StartCGroup] no unified hierarchy group (\"0::\") in "
                                      "/proc/self/cgroup\n"));
  }
}

// Covers the two parsers without a tree: the mount point must match exactly, and the group is
// taken from the "0::" line wherever it stands, with or without a newline at the end.
TEST(ParseUnified, MountPointAndOwnGroup) {
  EXPECT_EQ(cgroup::ParseUnifiedMount(*common::file::ToString(kFixtures + "mounts_v2")).value_or(""), "/sys/fs/cgroup");
  EXPECT_EQ(ErrorText(cgroup::ParseUnifiedMount(*common::file::ToString(kFixtures + "mounts_v1"))),
            "cgroup2 is not mount on /sys/fs/cgroup");
  EXPECT_EQ(ErrorText(cgroup::ParseUnifiedMount("cgroup2 /sys/fs/cgroup/unified cgroup2 rw 0 0\n")),
            "cgroup2 is not mount on /sys/fs/cgroup");
  EXPECT_EQ(cgroup::ParseUnifiedGroup("12:cpu:/x\n0::/system.slice/agent.service\n").value_or(""),
            "/system.slice/agent.service");
  EXPECT_EQ(cgroup::ParseUnifiedGroup("0::/").value_or(""), "/");
  EXPECT_FALSE(cgroup::ParseUnifiedGroup("4:memory:/a\n"));
}

// The start-up against a real cgroup2 mount: the agent's start-up runs in a
// probe process inside a private mount namespace, where the machine's
// hierarchies are replaced by the unified one (or a fixture tree is made
// read-only). Skipped where the machine allows no such namespace.
struct ProbeRun {
  // Stays -1 when the command could not be started or did not exit normally, for example when a
  // signal ended it.
  int status = -1;
  // output mixes stdout and stderr of the whole script; log joins the contents of the files in the
  // log directory.
  std::string output, log;
};

ProbeRun RunProbe(const std::string& script, const std::string& logDir) {
  // The word after the script becomes $0, so the probe is $1 and the log directory $2. The script
  // stands between single quotes and therefore must not contain one itself.
  const std::string command = "unshare -m sh -c '" + script + "' probe " + AGENT_CGROUP_PROBE + " " + logDir + " 2>&1";
  ProbeRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) run.output.append(buffer, n);
  // pclose waits for the shell to end, so the log files are read only after the script has
  // finished.
  int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  for (const auto& entry : std::filesystem::directory_iterator(logDir)) {
    run.log += common::file::ToString(entry.path().string()).value_or("");
  }
  return run;
}

class RealUnifiedTest : public CGroupTest {
 protected:
  void SetUp() override {
    CGroupTest::SetUp();
    logDir_ = root_ + "/log";
    std::filesystem::create_directories(logDir_);
    // A skip in SetUp keeps the test body from running, so the tests below can rely on root and on
    // a working unshare.
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    if (std::system("unshare -m true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no private mount namespace here";
  }
  // Runs `script` (sh; $1 is the probe, $2 the log directory); 77 means the set-up was refused.
  ProbeRun Run(const std::string& script) { return RunProbe(script, logDir_); }
  std::string logDir_;
};

// Replaces the machine's hierarchies by the unified one, read-write or read-only.
const std::string kMountUnified =
    "umount -R /sys/fs/cgroup 2>/dev/null; mount -t cgroup2 $MODE none /sys/fs/cgroup || exit 77; ";

// The inner shell writes its own pid to the new group and then uses exec, so the probe keeps that
// pid and starts inside the group. The probe's exit code is saved in s because the later echo and
// rmdir commands would overwrite $?. The leaf is removed before its parent, since a group with
// children cannot be removed.
TEST_F(RealUnifiedTest, LeafGroupBelowTheStartingGroupAndClearLogLines) {
  // The probe starts in a group of its own (the outer shell stays where it is)
  // and is moved into the leaf below it; the groups are removed afterwards.
  ProbeRun run = Run("MODE=; " + kMountUnified +
                     "g=/sys/fs/cgroup/agent_probe_$$; mkdir $g || exit 77; "
                     "sh -c \"echo \\$\\$ > $g/cgroup.procs && exec \\\"\\$@\\\"\" start \"$@\"; s=$?; "
                     "echo controllers: $(cat /sys/fs/cgroup/cgroup.controllers); "
                     "echo cpu.max: $(cat $g/quorvex3_agent/cpu.max 2>/dev/null); "
                     "rmdir $g/quorvex3_agent $g; exit $s");
  // 77 comes only from the set-up steps of the script; any other non-zero code is a real failure.
  if (run.status == 77) GTEST_SKIP() << "cgroup2 cannot be mounted here: " << run.output;
  ASSERT_EQ(run.status, 0) << run.output;

  EXPECT_THAT(run.output, HasSubstr("add pid "));
  EXPECT_THAT(run.output, ::testing::ContainsRegex("\n0::/agent_probe_[0-9]+/quorvex3_agent\n"));
  EXPECT_THAT(run.log,
              ::testing::ContainsRegex(
                  "\\[INFO\\]\\[cgroup\\]\\[StartUnified\\] no version-1 hierarchy, agent group "
                  "/sys/fs/cgroup/agent_probe_[0-9]+/quorvex3_agent on the unified hierarchy /sys/fs/cgroup\n"));
  // Adding 13 steps over the text "controllers: " itself, which leaves the list up to the end of
  // the line.
  const std::string controllersLine = run.output.substr(run.output.find("controllers: ") + 13);
  const std::string controllers = controllersLine.substr(0, controllersLine.find('\n'));
  for (const std::string controller : {"cpu", "memory"}) {
    SCOPED_TRACE(controller);
    // What the unified hierarchy offers depends on the machine, so the expectation follows the
    // list that the script printed: either a clear error quoting that list, or the limit in
    // cpu.max.
    if (controllers.find(controller) == std::string::npos) {
      // As on these machines, where cpu and memory are bound to version 1.
      EXPECT_THAT(run.log, HasSubstr("[ERROR][cgroup][enableController] " + controller +
                                     " controller is not available in /sys/fs/cgroup/cgroup.controllers: \"" +
                                     controllers + "\"\n"));
    } else if (controller == "cpu") {
      EXPECT_THAT(run.output, HasSubstr("cpu.max: 20000 100000\n"));
    }
  }
}

// Checks that a refused write ends the unified start with a logged reason, while the probe itself
// still exits with 0.
TEST_F(RealUnifiedTest, ReadOnlyCgroupFileSystem) {
  struct Case {
    std::string name, script, logged;
  };
  // A fixture tree whose leaf exists from an earlier run, made read-only by a bind mount.
  const std::string tree = root_ + "/tree";
  // The leaf must exist beforehand; otherwise creating it would be the step that fails, and the
  // join error expected below would not be reached.
  std::filesystem::create_directories(tree + "/sys/fs/cgroup/quorvex3_agent");
  for (const char* file : {"/cgroup.controllers", "/cgroup.subtree_control"}) {
    ASSERT_TRUE(cgroup::writeControlFile(tree + "/sys/fs/cgroup" + file, "cpu memory\n"));
  }
  ASSERT_TRUE(cgroup::writeControlFile(tree + "/sys/fs/cgroup/quorvex3_agent/cgroup.procs", ""));
  std::filesystem::create_directories(tree + "/proc/self");
  // The tree acts as a host root of its own, separate from root_, so it needs its own mount table
  // and group file.
  std::filesystem::copy_file(kFixtures + "mounts_v2", tree + "/proc/self/mounts");
  ASSERT_TRUE(cgroup::writeControlFile(tree + "/proc/self/cgroup", "0::/\n"));
  // Binding the tree onto itself makes it a separate mount that can be turned read-only without
  // touching the file system around it, and the private namespace drops that mount when the script
  // ends. The tree is passed to the probe as an extra argument. In the other row MODE is expanded
  // without quotes, so "-o ro" reaches mount as two words.
  const std::vector<Case> cases = {
      {"fixture tree",
       "mount --bind " + tree + " " + tree + " && mount -o remount,bind,ro " + tree + " || exit 77; \"$1\" \"$2\" " +
           tree,
       "[ERROR][cgroup][StartUnified] failed to add the agent to " + tree +
           "/sys/fs/cgroup/quorvex3_agent/cgroup.procs,open " + tree +
           "/sys/fs/cgroup/quorvex3_agent/cgroup.procs: Read-only file system\n"},
      {"real cgroup2 mounted read-only", "MODE=\"-o ro\"; " + kMountUnified + "\"$@\"", ": Read-only file system\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // RunProbe joins every file in this directory, so lines left from the first row could satisfy
    // the checks of the second.
    std::filesystem::remove_all(logDir_);
    std::filesystem::create_directories(logDir_);
    ProbeRun run = Run(c.script);
    // The skip leaves the whole test, so a refused mount in the first row also drops the second.
    if (run.status == 77) GTEST_SKIP() << "the mount cannot be made here: " << run.output;
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_THAT(run.log, HasSubstr(c.logged));
    EXPECT_THAT(run.log, ::testing::ContainsRegex("\\[ERROR\\]\\[cgroup\\]\\[StartUnified\\] .*Read-only file system"));
    EXPECT_THAT(run.log, Not(HasSubstr("enableController")));  // nothing after the failed step
  }
}

TEST_F(CGroupTest, UnreadableMountTableIsLogged) {
  NoMounts();
  LogCapture log;
  EXPECT_FALSE(cgroup::findCGroupsMountPoint(env_));
  // The log prefix names the usual /proc/self/mounts, while the open error names the path that was
  // really tried below root_.
  EXPECT_THAT(log.Text(), HasSubstr("[ERROR][cgroup][findCGroupsMountPoint] read /proc/self/mounts failed: open " +
                                    MountsFile() + ": No such file or directory\n"));
}

// The first line whose third field is exactly "cgroup" decides, and the last part of its mount
// point is cut off: "/sys/fs/cgroup/memory" gives "/sys/fs/cgroup". Fields are split at single
// blanks, so a double blank moves the type out of third place and the line is passed over. "/cpu"
// leaves an empty directory, which is still a success and not an error.
TEST(ParseCGroupDir, TheFirstVersionOneMountDecides) {
  struct Case {
    std::string name, mounts, dir;
  };
  const std::vector<Case> cases = {
      {"memory first", "cgroup /sys/fs/cgroup/memory cgroup rw,memory 0 0\ncgroup /x/cpu cgroup rw,cpu 0 0\n",
       "/sys/fs/cgroup"},
      {"cgroup2 skipped", "cgroup2 /sys/fs/cgroup/unified cgroup2 rw 0 0\ncgroup /cg/systemd cgroup rw 0 0", "/cg"},
      {"short lines skipped", "\nnone\ncgroup /a\ncgroup /b/cpu cgroup", "/b"},
      {"type must be exact", "cgroup /a/cpu cgroupfs rw 0 0\ncgroup /b/cpu cgroup rw 0 0\n", "/b"},
      {"double blank shifts the fields", "cgroup  /a/cpu cgroup rw\ncgroup /c/cpu cgroup rw\n", "/c"},
      {"mount point without a slash", "cgroup cpu cgroup rw\ncgroup /d/cpu cgroup rw\n", "/d"},
      {"top-level mount", "cgroup /cpu cgroup rw 0 0\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = cgroup::ParseCGroupDir(c.mounts);
    ASSERT_TRUE(dir) << dir.error().text();
    EXPECT_EQ(*dir, c.dir);
  }
  EXPECT_EQ(ErrorText(cgroup::ParseCGroupDir("")), "cgroup is not mount");
  EXPECT_EQ(ErrorText(cgroup::ParseCGroupDir(*common::file::ToString(kFixtures + "mounts_v2"))), "cgroup is not mount");
}

// An empty group is removed with a message on stderr; one that cannot be removed is reported on
// stdout and in the log and is left in place.
TEST_F(CGroupTest, DeleteRemovesEmptyGroupsAndReusesBusyOnes) {
  std::filesystem::create_directories(CpuDir());
  std::filesystem::create_directories(MemDir());
  // A regular file inside makes the directory removal fail with "Directory not empty".
  ASSERT_TRUE(cgroup::writeControlFile(MemDir() + "/cgroup.procs", "1"));  // a busy group
  LogCapture log;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  cgroup::DeleteCGroupsMountPoint(env_);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_FALSE(std::filesystem::exists(CpuDir()));
  EXPECT_THAT(err, HasSubstr("[cgroup][removeFile] remove file: " + CpuDir() + "\n"));
  EXPECT_TRUE(std::filesystem::exists(MemDir()));
  const std::string removeError = "remove " + MemDir() + ": Directory not empty";
  EXPECT_EQ(out, "[cgroup] remove file err: " + removeError + "\n");
  EXPECT_THAT(log.Text(), HasSubstr("[ERROR][cgroup][removeFile]  remove file err: " + removeError + "\n"));

  // The busy group is reused by the next start.
  ::testing::internal::CaptureStdout();
  cgroup::StartCGroup(0, env_);
  ::testing::internal::GetCapturedStdout();
  // The "1" written above is replaced by the pid, which shows that the existing group was joined.
  EXPECT_EQ(Read(MemDir() + "/cgroup.procs"), std::to_string(::getpid()));

  // Nothing to remove: nothing said.
  std::filesystem::remove_all(root_ + "/sys");
  ::testing::internal::CaptureStderr();
  cgroup::DeleteCGroupsMountPoint(env_);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), Not(HasSubstr("remove")));
}

// Each limit step fails and is logged on its own, so a failing CPU group does not keep the memory
// limit from being tried. Joining differs, since it stops at the first group that fails.
TEST_F(CGroupTest, FailuresEndOnlyTheirStep) {
  // A regular file where the hierarchy should be: no directory can be made.
  std::filesystem::create_directories(root_ + "/sys/fs");
  ASSERT_TRUE(cgroup::writeControlFile(root_ + "/sys/fs/cgroup", ""));
  LogCapture log;
  ::testing::internal::CaptureStdout();
  cgroup::StartCGroup(0, env_);
  // This line is printed even though neither group could be joined.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "add pid " + std::to_string(::getpid()) + "\n");
  std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("[ERROR][cgroup][LimitCpu] mkdir " + CpuDir() + " failed,mkdir " + CpuDir() + ": "));
  EXPECT_THAT(text, HasSubstr("[ERROR][cgroup][LimitMem] mkdir " + MemDir() + " failed,mkdir " + MemDir() + ": "));
  // Joining the CPU group fails, so the memory group is not tried.
  EXPECT_THAT(text, HasSubstr("[ERROR][cgroup][AddTask] failed to add cpu tasks, open " + CpuDir() +
                              "/cgroup.procs: Not a directory\n"));
  EXPECT_THAT(text, Not(HasSubstr("failed to add memory tasks")));
}

// The order is visible only through a failure: if the quota were written first, its file would
// exist at the end.
TEST_F(CGroupTest, LimitCpuWritesThePeriodBeforeTheQuota) {
  // A directory named like the period file makes the period write fail: the quota is then not written.
  std::filesystem::create_directories(CpuDir() + "/cpu.cfs_period_us");
  LogCapture log;
  cgroup::LimitCpu(CpuDir(), "100000", "20000");
  EXPECT_THAT(log.Text(), HasSubstr("[ERROR][cgroup][LimitCpu] failed to set cgroups cpu.cfs_period_us, open " +
                                    CpuDir() + "/cpu.cfs_period_us: Is a directory\n"));
  EXPECT_FALSE(std::filesystem::exists(CpuDir() + "/cpu.cfs_quota_us"));
}

// The switches follow the configuration unless the release is 2.6, which turns both off. When the
// release itself is an error, the configuration alone decides and nothing goes to stderr.
// Disabling both groups still reports "cgroup is on", because that message depends on the release.
TEST_F(CGroupTest, SetCGroupSwitchFollowsConfigurationAndRelease) {
  struct Case {
    std::string name;
    bool cpuDisable, memoryDisable;
    Result<std::string> release;
    bool cpuSwitch, memSwitch;
    std::string stderrLine;
  };
  const std::vector<Case> cases = {
      {"on", false, false, "5.10.0-136.el8.aarch64", true, true,
       "[cgroup][SetCGroupSwitch] cgroup is on, release version: 5.10.0-136.el8.aarch64\n"},
      {"cpu disabled", true, false, "4.18.0", false, true, "cgroup is on, release version: 4.18.0\n"},
      {"both disabled", true, true, "4.18.0", false, false, "cgroup is on, release version: 4.18.0\n"},
      {"kernel 2.6", false, false, "2.6.32-754.el6.x86_64", false, false,
       "[cgroup][SetCGroupSwitch] cgroup is off, release version: 2.6.32-754.el6.x86_64\n"},
      {"uname failed", false, true, std::unexpected(Error("uname: Bad address")), true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetLimits(20, 200, c.cpuDisable, c.memoryDisable);
    // Clears what an earlier row stored, so the check below proves that this call stored the
    // release, or stored nothing when it got an error.
    sys::SetReleaseVersion("");
    LogCapture log;
    ::testing::internal::CaptureStderr();
    cgroup::SetCGroupSwitchFor(c.release);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(cgroup::CGroupCpuSwitch, c.cpuSwitch);
    EXPECT_EQ(cgroup::CGroupMemSwitch, c.memSwitch);
    EXPECT_EQ(sys::ReleaseVersion(), c.release.value_or(""));
    if (c.release) {
      EXPECT_THAT(err, HasSubstr(c.stderrLine));
    } else {
      EXPECT_EQ(err, "");
      EXPECT_THAT(log.Text(), HasSubstr("[ERROR][cgroup][SetCGroupSwitch] Get uname info error: uname: Bad address\n"));
    }
  }
}

// Runs against the real machine, so it compares with what uname reports instead of fixed values
// and accepts a host with or without version-1 groups.
TEST(CGroupSmoke, RealReleaseAndMountTable) {
  ::testing::internal::CaptureStderr();
  cgroup::SetCGroupSwitch();
  ::testing::internal::GetCapturedStderr();
  struct utsname info {};
  ASSERT_EQ(::uname(&info), 0);
  EXPECT_EQ(sys::ReleaseVersion(), info.release);
  EXPECT_TRUE(sys::GeneKernelVersion(sys::ReleaseVersion()));

  auto found = cgroup::findCGroupsMountPoint();  // reads only
  if (found) {
    EXPECT_EQ(cgroup::CGroupDirCpu, cgroup::CGroupDir + "/cpu/quorvex3_agent");
  } else {
    EXPECT_EQ(found.error().text(), "cgroup is not mount");
  }
}

// The nice values of every thread of `pid`, by thread id.
std::vector<int> ThreadNiceValues(pid_t pid) {
  std::vector<int> values;
  const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  // Linux lists one directory per thread here, named by thread id, and getpriority with
  // PRIO_PROCESS accepts such an id and returns the value of that single thread.
  for (const auto& entry : std::filesystem::directory_iterator(taskDir)) {
    errno = 0;
    values.push_back(::getpriority(PRIO_PROCESS, static_cast<id_t>(std::stoi(entry.path().filename()))));
  }
  return values;
}

// On Linux the nice value belongs to each thread, so setting it for the main thread alone would
// leave the others unchanged. A forked child with several threads shows that all of them are
// reached, without altering the test process.
TEST(SetPriority, SetsTheNiceValueOfEveryThreadAndLogsTheOutcome) {
  constexpr int kThreads = 4;  // the main thread and three more
  // The child writes one byte once its threads exist; reading it keeps the parent from setting the
  // priority too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pthread_t thread;
    for (int i = 1; i < kThreads; ++i) {
      ::pthread_create(
          &thread, nullptr,
          [](void*) -> void* {
            for (;;) ::pause();
          },
          nullptr);
    }
    (void)!::write(ready[1], "x", 1);
    // The child must never leave this block, or it would go on running the test as a second copy.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte;
  // The parent has closed its own write end, so if the child dies early the read returns 0 and the
  // test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  LogCapture log;
  cgroup::SetPriority(child, 7);  // lowering a child's priority needs no privilege
  // Read before the kill, because the task directory disappears with the process.
  const std::vector<int> nice = ThreadNiceValues(child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(nice, std::vector<int>(kThreads, 7));
  EXPECT_THAT(log.Text(), HasSubstr("[INFO][cgroup][SetPriority] succeed to set nice: 7\n"));

  cgroup::SetPriority(child, 7);  // reaped: no such process
  EXPECT_THAT(log.Text(), HasSubstr("[ERROR][cgroup][SetPriority] set nice error:setpriority: No such process\n"));
}

}  // namespace
}  // namespace agent
