/*
 * Tests disk metrics from the mount table to the reported values. White and black lists choose
 * mounts from a fixture table, a statfs function supplies the block and inode counts, and
 * DfMetrics turns them into a value list and host gauges. Most tests replace statfs with a table,
 * so the results are exact and no real disk is asked. The last part covers LimitedStatfs, which
 * runs statfs on another thread so that a hung mount cannot stop the collection. The lists and
 * gauges are process-wide, so a test sets its lists before it collects.
 */
#include "funcs/dfstat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/file.h"
#include "config/config.h"
#include "define/host_gauges.h"
#include "support/log_capture.h"

namespace agent::funcs {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const sys::HostRoots kHost = sys::HostRoots::Under(AGENT_FIXTURES "/host");
const sys::HostRoots kNoMounts{.proc = AGENT_FIXTURES "/host/missing"};

// A statfs that answers from a table; unknown paths fail as a stale NFS mount does.
sys::StatfsFunc fakeStatfs(std::map<std::string, sys::FsStats> table) {
  // The function owns its table, so it can be kept and called after fakeStatfs has returned.
  return [table = std::move(table)](const std::string& path) -> Result<sys::FsStats> {
    auto it = table.find(path);
    // ESTALE supplies the words "Stale file handle" that later checks look for.
    if (it == table.end()) return std::unexpected(ErrnoError("statfs " + path, ESTALE));
    return it->second;
  };
}

// Lists are given as {fileSystem, mountDevice, mountPoint}, each {whitelist, blacklist}.
void setLists(config::FileSysConfig lists) {
  // Starts from a fresh record, so nothing from the previous test's lists remains.
  config::GlobalConfig record;
  record.collector.filesys = std::move(lists);
  config::SetConfig(std::move(record));
}

std::vector<std::string> mountPoints(const std::vector<sys::MountEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.MountPoint);
  return out;
}

// The result means "keep this text". A white list keeps it if some pattern matches, a black list
// if none does. Patterns may match in the middle: "sda" is found in "/dev/sda1", but "^sda" is
// not.
TEST(CheckRegexpList, WhiteAndBlackListsSearchAnywhereInTheText) {
  struct Case {
    std::string text;
    std::vector<std::string> patterns;
    bool white;
    bool want;
  };
  const Case cases[] = {
      {"/dev/sda1", {}, true, false},  // an empty white list lets nothing through
      {"/dev/sda1", {}, false, true},  // an empty black list stops nothing
      {"/dev/sda1", {"sda"}, true, true},
      {"/dev/sda1", {"sda"}, false, false},
      {"/dev/sda1", {"^sda"}, true, false},
      {"/dev/sda1", {"^nvme", "^/dev/sd[a-z]+\\d$"}, true, true},
      {"/dev/nvme0n1", {"^/dev/sd", "loop"}, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckRegexpList(c.text, c.patterns, c.white), c.want) << c.text << " white=" << c.white;
  }
}

TEST(CheckRegexpList, InvalidPatternIsSkippedWithOneErrorLine) {
  testing_::LogCapture capture;
  // "sd(a" has an unclosed parenthesis. It is passed over, and the valid pattern after it still
  // decides.
  EXPECT_TRUE(CheckRegexpList("/dev/sda1", {"sd(a", "sda"}, true));
  EXPECT_FALSE(CheckRegexpList("/dev/sda1", {"sd(a"}, true));  // matches nothing
  EXPECT_TRUE(CheckRegexpList("/dev/sda1", {"sd(a"}, false));
  std::string text = capture.Text();
  EXPECT_THAT(text, HasSubstr("[ERROR][funcs][CheckRegexpList] invalid regexp skipped: sd(a missing )"));
  size_t lines = 0;
  // Each search starts one past the last hit, so a line is not counted twice.
  for (size_t at = 0; (at = text.find("invalid regexp", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 3u);  // one line per check that meets it
}

TEST(ListMountPoint, ConfigurationListsChooseTheMounts) {
  struct Case {
    std::string name;
    config::FileSysConfig lists;
    std::vector<std::string> want;
  };
  // A mount needs a match in at least one white list and none in a black list. In the fourth case
  // the type list brings /run, /dev/shm and /mnt/nfs and the mount point list brings /data; the
  // result keeps the order of the table.
  const Case cases[] = {
      {"no white lists", {}, {}},
      {"devices under /dev", {{}, {{"^/dev/"}, {}}, {}}, {"/", "/data", "/boot", "/boot/efi", "/media/cdrom"}},
      {"boot partitions black-listed", {{}, {{"^/dev/"}, {}}, {{}, {"^/boot"}}}, {"/", "/data", "/media/cdrom"}},
      {"any white list suffices",
       {{{"^(tmpfs|nfs4)$"}, {}}, {}, {{"^/data"}, {}}},
       {"/run", "/data", "/dev/shm", "/mnt/nfs"}},
      {"type black list", {{{}, {"vfat"}}, {{"sda"}, {}}, {}}, {"/", "/data", "/boot"}},
  };
  for (const auto& c : cases) {
    setLists(c.lists);
    auto entries = ListMountPoint(kHost);
    ASSERT_TRUE(entries) << c.name;
    EXPECT_EQ(mountPoints(*entries), c.want) << c.name;
  }
}

TEST(ListMountPoint, BlackListedLinesDoNotCountForTheBindMountRule) {
  // /dev/sda1 is mounted at /data and again, read-only, at /data/bind. The black list must drop
  // the second line before entries for one device are merged, or it could affect the entry for
  // /data.
  setLists({{}, {{"^/dev/sda1$"}, {}}, {{}, {"bind"}}});
  auto entries = ListMountPoint(kHost);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].MountPoint, "/data");
  EXPECT_EQ((*entries)[0].ReadOnly, "0");  // the read-only /data/bind line was dropped
}

TEST(ListMountPoint, UnreadableTableIsAnError) {
  // The white list is filled so that the failure can only come from the unreadable table, not from
  // an empty choice.
  setLists({{}, {{"^/dev/"}, {}}, {}});
  EXPECT_FALSE(ListMountPoint(kNoMounts));
}

TEST(BuildDeviceUsage, ComputesSpaceAndInodes) {
  // The six numbers are all blocks, free blocks, blocks available to users, block size, all inodes
  // and free inodes. Used is 1000 - 100 = 900 blocks.
  auto statfs = fakeStatfs({{"/data", {1000, 100, 50, 4096, 2000, 500}}});
  auto usage = BuildDeviceUsage("/dev/sda1", "/data", "1", statfs);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->MountDevice, "/dev/sda1");
  EXPECT_EQ(usage->MountPoint, "/data");
  EXPECT_EQ(usage->BlocksAll, 1000u * 4096);
  EXPECT_EQ(usage->BlocksUsed, 900u * 4096);
  EXPECT_EQ(usage->BlocksFree, 50u * 4096);  // available to users, not all free blocks
  // The base is used plus available, 900 + 50, not all 1000 blocks, which gives about 94.7
  // percent.
  EXPECT_DOUBLE_EQ(usage->BlocksUsedPercent, 900.0 * 100 / 950);
  EXPECT_DOUBLE_EQ(usage->BlocksFreePercent, 100 - 900.0 * 100 / 950);
  EXPECT_EQ(usage->InodesAll, 2000u);
  EXPECT_EQ(usage->InodesUsed, 1500u);
  EXPECT_EQ(usage->InodesFree, 500u);
  EXPECT_DOUBLE_EQ(usage->InodesUsedPercent, 75);
  EXPECT_DOUBLE_EQ(usage->InodesFreePercent, 25);
  EXPECT_EQ(usage->ReadOnly, 1);
}

TEST(BuildDeviceUsage, EmptyCountsGiveFullNotNaN) {
  struct Case {
    std::string name;
    sys::FsStats stats;
    double blocksUsedPercent;
    double inodesUsedPercent;
  };
  // Where the base of a percentage is 0, used is set to 100. In the last case nothing is used and
  // nothing is available, so blocks show 100 percent, while 10 free inodes of 10 give 0.
  const Case cases[] = {
      {"pseudo file system", {0, 0, 0, 4096, 0, 0}, 100, 100},
      {"no inode counts", {500, 250, 250, 512, 0, 0}, 50, 100},
      {"all free blocks reserved", {1000, 1000, 0, 4096, 10, 10}, 100, 0},
  };
  for (const auto& c : cases) {
    auto usage = BuildDeviceUsage("d", "/m", "0", fakeStatfs({{"/m", c.stats}}));
    ASSERT_TRUE(usage) << c.name;
    EXPECT_DOUBLE_EQ(usage->BlocksUsedPercent, c.blocksUsedPercent) << c.name;
    EXPECT_DOUBLE_EQ(usage->BlocksFreePercent, 100 - c.blocksUsedPercent) << c.name;
    EXPECT_DOUBLE_EQ(usage->InodesUsedPercent, c.inodesUsedPercent) << c.name;
  }
}

TEST(BuildDeviceUsage, ReadOnlyTextAndStatfsFailure) {
  auto statfs = fakeStatfs({{"/m", {10, 5, 5, 1, 10, 5}}});
  // Only the exact text "1" means read-only; "1x" must not pass as a number with a tail.
  for (auto [text, want] : {std::pair{"1", 1.0}, {"0", 0.0}, {"", 0.0}, {"yes", 0.0}, {"1x", 0.0}}) {
    EXPECT_EQ(BuildDeviceUsage("d", "/m", text, statfs).value().ReadOnly, want) << text;
  }
  // The mount point is absent from the fake table, so the statfs error has to come back with its
  // text unchanged.
  auto failed = BuildDeviceUsage("nfs01:/export", "/mnt/nfs", "0", statfs);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "statfs /mnt/nfs: Stale file handle");
}

// Flattens values for comparison: metric, tags and value.
std::vector<std::string> describe(const std::vector<MetricValue>& values) {
  std::vector<std::string> out;
  for (const auto& v : values)
    out.push_back(fmt::format("{} {} {} {}", v.metric(), v.metrictype(), v.tags(), v.value()));
  return out;
}

// Label pairs of every series of one host gauge family, as "device mount".
std::vector<std::string> seriesOf(const common::metrics::GaugeVec& gauge) {
  // Collect appends to the list, and the label order is device first, then mount.
  std::vector<common::metrics::Family> families;
  gauge.Collect(families);
  std::vector<std::string> out;
  for (const auto& family : families)
    for (const auto& sample : family.samples)
      out.push_back(sample.labels.at(0).second + " " + sample.labels.at(1).second);
  return out;
}

TEST(DfMetrics, ValuesAndGaugesPerMount) {
  // Either white list admits a mount, so the nfs mount is chosen by its type although its device
  // is not under /dev.
  setLists({{{"^nfs"}, {}}, {{"^/dev/"}, {}}, {}});
  auto statfs = fakeStatfs({
      {"/", {1000, 100, 50, 4096, 2000, 500}},
      {"/data", {0, 0, 0, 4096, 0, 0}},  // no blocks: skipped
      {"/boot", {1000, 1000, 1000, 1024, 100, 99}},
      {"/boot/efi", {500, 250, 250, 512, 0, 0}},  // vfat: no inode counts
      {"/media/cdrom", {300, 0, 0, 2048, 0, 0}},
      // "/mnt/nfs" is stale
  });
  testing_::LogCapture capture;
  auto values = DfMetrics(kHost, statfs);
  ASSERT_TRUE(values);
  // A mount with inode counts gives nine values, one without them five, so the four answering
  // mounts with blocks give 9 + 9 + 5 + 5 = 28.
  EXPECT_THAT(describe(*values),
              ElementsAre("sys.host.disk.df.used gauge device=/dev/sda2,mount=/ 3686400",
                          "sys.host.disk.df.free gauge device=/dev/sda2,mount=/ 204800",
                          "sys.host.disk.df.used.percent gauge device=/dev/sda2,mount=/ 94.7",
                          "sys.host.disk.df.free.percent gauge device=/dev/sda2,mount=/ 5.3",
                          "sys.host.disk.fs.ro gauge device=/dev/sda2,mount=/ 0",
                          "sys.host.disk.inodes.used gauge device=/dev/sda2,mount=/ 1500",
                          "sys.host.disk.inodes.free gauge device=/dev/sda2,mount=/ 500",
                          "sys.host.disk.inodes.used.percent gauge device=/dev/sda2,mount=/ 75",
                          "sys.host.disk.inodes.free.percent gauge device=/dev/sda2,mount=/ 25",
                          "sys.host.disk.df.used gauge device=/dev/sda3,mount=/boot 0",
                          "sys.host.disk.df.free gauge device=/dev/sda3,mount=/boot 1024000",
                          "sys.host.disk.df.used.percent gauge device=/dev/sda3,mount=/boot 0",
                          "sys.host.disk.df.free.percent gauge device=/dev/sda3,mount=/boot 100",
                          "sys.host.disk.fs.ro gauge device=/dev/sda3,mount=/boot 0",
                          "sys.host.disk.inodes.used gauge device=/dev/sda3,mount=/boot 1",
                          "sys.host.disk.inodes.free gauge device=/dev/sda3,mount=/boot 99",
                          "sys.host.disk.inodes.used.percent gauge device=/dev/sda3,mount=/boot 1",
                          "sys.host.disk.inodes.free.percent gauge device=/dev/sda3,mount=/boot 99",
                          "sys.host.disk.df.used gauge device=/dev/sda4,mount=/boot/efi 128000",
                          "sys.host.disk.df.free gauge device=/dev/sda4,mount=/boot/efi 128000",
                          "sys.host.disk.df.used.percent gauge device=/dev/sda4,mount=/boot/efi 50",
                          "sys.host.disk.df.free.percent gauge device=/dev/sda4,mount=/boot/efi 50",
                          "sys.host.disk.fs.ro gauge device=/dev/sda4,mount=/boot/efi 0",
                          "sys.host.disk.df.used gauge device=/dev/sr0,mount=/media/cdrom 614400",
                          "sys.host.disk.df.free gauge device=/dev/sr0,mount=/media/cdrom 0",
                          "sys.host.disk.df.used.percent gauge device=/dev/sr0,mount=/media/cdrom 100",
                          "sys.host.disk.df.free.percent gauge device=/dev/sr0,mount=/media/cdrom 0",
                          "sys.host.disk.fs.ro gauge device=/dev/sr0,mount=/media/cdrom 0"));
  // One stale mount costs one log line with its device and mount point; the values of the other
  // mounts are still returned.
  EXPECT_THAT(capture.Text(), HasSubstr("[ERROR][funcs][DfMetrics] collect disk capacity failed: "
                                        "statfs /mnt/nfs: Stale file handle nfs01:/export /mnt/nfs\n"));

  auto& host = define::Host();
  // The gauge keeps the unrounded 94.7368..., whereas the list above shows 94.7.
  EXPECT_DOUBLE_EQ(host.disk_df_used_percent->WithLabelValues({"/dev/sda2", "/"}).Get(), 900.0 * 100 / 950);
  EXPECT_DOUBLE_EQ(host.disk_inodes_free->WithLabelValues({"/dev/sda3", "/boot"}).Get(), 99);
  // Mounts without inode counts, or without blocks, set no gauges at all.
  for (const auto* gauge : {host.disk_df_used.get(), host.disk_inodes_used.get()}) {
    auto series = seriesOf(*gauge);
    EXPECT_THAT(series, Not(::testing::Contains("/dev/sda4 /boot/efi")));
    EXPECT_THAT(series, Not(::testing::Contains("/dev/sda1 /data")));
  }
}

TEST(DfMetrics, SeriesOfAMountThatLeavesTheTableAreRemoved) {
  setLists({{}, {{"^/dev/"}, {}}, {}});
  const std::filesystem::path root = std::filesystem::path(::testing::TempDir()) / "df_gone_mounts";
  std::filesystem::create_directories(root / "proc");
  // Opening the file again truncates it, so each call replaces the whole table.
  auto writeMounts = [&](const std::string& table) { std::ofstream(root / "proc/mounts") << table; };
  const sys::HostRoots roots = sys::HostRoots::Under(root.string());
  // The fake keeps answering for /data throughout, so its series can only disappear because the
  // mount table no longer names it.
  auto statfs = fakeStatfs({{"/", {1000, 100, 50, 4096, 2000, 500}}, {"/data", {1000, 500, 500, 4096, 100, 50}}});
  auto& host = define::Host();
  // A block gauge and an inode gauge stand for the two groups that have to be cleaned up.
  const std::vector<const common::metrics::GaugeVec*> gauges = {host.disk_df_used.get(),
                                                                host.disk_inodes_free_percent.get()};

  writeMounts("/dev/vda1 / ext4 rw 0 0\n/dev/vdb1 /data ext4 rw 0 0\n");
  ASSERT_TRUE(DfMetrics(roots, statfs));
  // Proves that the series existed, without which its later absence would mean nothing.
  for (const auto* gauge : gauges) EXPECT_THAT(seriesOf(*gauge), ::testing::Contains("/dev/vdb1 /data"));

  writeMounts("/dev/vda1 / ext4 rw 0 0\n");  // /data unmounted
  ASSERT_TRUE(DfMetrics(roots, statfs));
  for (const auto* gauge : gauges) {
    EXPECT_THAT(seriesOf(*gauge), Not(::testing::Contains("/dev/vdb1 /data")));
    // The cleanup must spare the mounts that are still there.
    EXPECT_THAT(seriesOf(*gauge), ::testing::Contains("/dev/vda1 /"));
  }
  std::filesystem::remove_all(root);
}

TEST(DfMetrics, NothingToReportIsAnAbsentList) {
  setLists({{}, {{"^/dev/"}, {}}, {}});
  testing_::LogCapture capture;
  // An unreadable mount table gives no list at all, and an error line says why.
  EXPECT_FALSE(DfMetrics(kNoMounts, fakeStatfs({})));
  EXPECT_THAT(capture.Text(), HasSubstr("[ERROR][funcs][DfMetrics] get disk mount point failed: "));
  // Here the table is readable, but "/" has no blocks and the other mounts fail. The result is
  // still an absent list, not an empty one.
  EXPECT_FALSE(DfMetrics(kHost, fakeStatfs({{"/", {0, 0, 0, 4096, 0, 0}}})));  // the rest stale
  // Without white lists no mount is chosen, which again ends in an absent list although "/" would
  // answer.
  setLists({});
  EXPECT_FALSE(DfMetrics(kHost, fakeStatfs({{"/", {10, 5, 5, 4096, 10, 5}}})));
}

// A hung network mount: its statfs never returns until the test lets it.
TEST(DfMetrics, AMountThatDoesNotAnswerIsSkippedWhileTheOthersAreReported) {
  setLists({{}, {{"^/dev/sda[23]$"}, {}}, {}});  // "/" and "/boot"
  struct Hung {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    int calls = 0;
  };
  // Shared ownership, because the hung call runs on another thread and may still use this state
  // when the test body has moved on.
  auto hung = std::make_shared<Hung>();
  const auto answers =
      fakeStatfs({{"/", {1000, 100, 50, 4096, 2000, 500}}, {"/boot", {1000, 1000, 1000, 1024, 100, 99}}});
  const LimitedStatfs statfs(
      [hung, answers](const std::string& path) {
        if (path == "/boot") {
          // The wait gives up the mutex, so the test can read the call count and set the flag
          // while the call hangs.
          std::unique_lock lock(hung->mu);
          ++hung->calls;
          hung->cv.wait(lock, [&] { return hung->released; });
        }
        return answers(path);
      },
      1s);
  auto reportedMounts = [&] {
    std::set<std::string> mounts;
    // value_or turns an absent list into an empty one, so a round without values gives an empty
    // set instead of an error.
    for (const auto& value : DfMetrics(kHost, statfs).value_or(std::vector<MetricValue>{})) {
      // Cuts the device off the tag, and the set folds the several values of one mount into a
      // single entry.
      mounts.insert(value.tags().substr(value.tags().find("mount=")));
    }
    return mounts;
  };
  auto count = [](const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };

  testing_::LogCapture capture;
  // The first round uses up the one-second limit for /boot; the later rounds must skip it, since
  // its first call has not returned.
  for (int period = 0; period < 3; ++period) {
    EXPECT_EQ(reportedMounts(), std::set<std::string>{"mount=/"}) << "period " << period;
  }
  {
    // The worker thread uses both fields under this mutex, so they are read and changed under it
    // here too.
    std::lock_guard lock(hung->mu);
    EXPECT_EQ(hung->calls, 1) << "one call left waiting, no second one";
    hung->released = true;
  }
  hung->cv.notify_all();
  std::set<std::string> afterwards;
  // The late answer is noticed in some later round, not at a fixed moment, so this retries up to
  // 100 times with 50 ms pauses and stops as soon as both mounts appear.
  for (int period = 0; period < 100 && afterwards.size() < 2; ++period) {
    afterwards = reportedMounts();
    if (afterwards.size() < 2) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(afterwards, (std::set<std::string>{"mount=/", "mount=/boot"}));
  const std::string log = capture.Text();
  // One line for the whole outage, not one for each of the three rounds.
  EXPECT_EQ(
      count(log, "[ERROR][funcs][DfMetrics] statfs /boot did not answer within 1000 ms, skipped until it answers"), 1u)
      << log;
  EXPECT_EQ(count(log, "[INFO][funcs][DfMetrics] statfs /boot answers again"), 1u) << log;
  // A missing answer is kept apart from a statfs that returned an error, so the ordinary failure
  // line must not appear.
  EXPECT_EQ(count(log, "collect disk capacity failed"), 0u) << log;
}

// The threads that a statfs runs on, and calls that hang until released.
struct Recorder {
  // Guards both containers below, which the worker threads and the test share.
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> hanging;                             // paths whose calls hang
  std::map<std::string, std::set<std::thread::id>> threads;  // path -> threads it was called on

  // The returned function refers to this object, so the recorder has to outlive each call made
  // through it. The tests declare it before the LimitedStatfs for that reason.
  sys::StatfsFunc Statfs() {
    return [this](const std::string& path) -> Result<sys::FsStats> {
      std::unique_lock lock(mu);
      // Noted before the wait, so a call that hangs is recorded as well.
      threads[path].insert(std::this_thread::get_id());
      // Waiting releases the mutex, so calls for other paths can run on other threads while this
      // one hangs.
      cv.wait(lock, [&] { return !hanging.contains(path); });
      return sys::FsStats{10, 5, 5, 4096, 10, 5};
    };
  }
  void Release() {
    {
      std::lock_guard lock(mu);
      hanging.clear();
    }
    // The waiters check the set again when woken, so it has to be cleared before this.
    cv.notify_all();
  }
  std::set<std::thread::id> ThreadsOf(const std::vector<std::string>& paths) {
    std::lock_guard lock(mu);
    std::set<std::thread::id> out;
    // Indexing creates an empty set for a path that was not called, so such a path adds no
    // threads.
    for (const auto& path : paths) out.insert(threads[path].begin(), threads[path].end());
    return out;
  }
};

// Whether `path` gets statistics within a few seconds of asking again and again.
bool answersSoon(const LimitedStatfs& statfs, const std::string& path) {
  for (int i = 0; i < 200; ++i) {
    // The result has two levels: the outer one is empty when no answer came in time, and the inner
    // one holds either statistics or an error. Only statistics count here.
    if (auto stats = statfs(path); stats && *stats) return true;
    // 200 tries with 20 ms pauses allow about four seconds.
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(LimitedStatfs, ManyCallsShareOneThread) {
  Recorder recorder;
  const LimitedStatfs statfs(recorder.Statfs());
  std::vector<std::string> paths;
  // A different path each time, so the single thread cannot be explained by a remembered answer.
  for (int i = 0; i < 1000; ++i) {
    paths.push_back("/mnt/m" + std::to_string(i));
    auto stats = statfs(paths.back());
    ASSERT_TRUE(stats && *stats) << paths.back();
  }
  auto threads = recorder.ThreadsOf(paths);
  EXPECT_EQ(threads.size(), 1u);
  // The call must not run on the caller's thread, which could not leave a hung statfs behind.
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST(LimitedStatfs, CallsAfterAHungOneAnswerOnANewThread) {
  Recorder recorder;
  recorder.hanging = {"/mnt/hung"};
  const LimitedStatfs statfs(recorder.Statfs(), 1s);
  testing_::LogCapture capture;
  // Takes the full second and ends with no answer, leaving the worker stuck in the call.
  EXPECT_FALSE(statfs("/mnt/hung").has_value());
  const std::vector<std::string> others = {"/", "/boot", "/data"};
  // These paths need a fresh worker, and all three have to share it.
  for (const auto& path : others) {
    auto stats = statfs(path);
    ASSERT_TRUE(stats && *stats) << path;
  }
  EXPECT_FALSE(statfs("/mnt/hung").has_value());  // still hangs: skipped without a call
  auto hungThreads = recorder.ThreadsOf({"/mnt/hung"});
  auto otherThreads = recorder.ThreadsOf(others);
  // Still one thread after two requests: the second request for the hung path started no further
  // call.
  EXPECT_EQ(hungThreads.size(), 1u);
  EXPECT_EQ(otherThreads.size(), 1u);
  EXPECT_NE(hungThreads, otherThreads);
  recorder.Release();
  // The finished call frees the path, so asking again gives statistics and logs the recovery.
  EXPECT_TRUE(answersSoon(statfs, "/mnt/hung"));
  EXPECT_THAT(capture.Text(), HasSubstr("[INFO][funcs][DfMetrics] statfs /mnt/hung answers again"));
}

TEST(LimitedStatfs, WhileEightCallsHangTheOthersFailAtOnce) {
  Recorder recorder;
  std::vector<std::string> hung;
  for (int i = 0; i < 8; ++i) hung.push_back("/mnt/hung" + std::to_string(i));
  recorder.hanging = {hung.begin(), hung.end()};
  // A short limit, because the eight hung paths are asked one after another: 8 x 100 ms is about
  // 0.8 s.
  const LimitedStatfs statfs(recorder.Statfs(), 100ms);
  testing_::LogCapture capture;
  for (const auto& path : hung) EXPECT_FALSE(statfs(path).has_value()) << path;
  // With eight calls stuck, the ninth gets an error at once instead of an empty result, so the
  // caller can tell "not asked" from "did not answer in time".
  auto refused = statfs("/");
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().text(), "statfs /: not asked, 8 earlier statfs calls still hang");
  EXPECT_EQ(recorder.ThreadsOf({"/"}).size(), 0u);  // never called

  recorder.Release();
  // Once the stuck calls return, a refused path has to be served again, and so do the eight that
  // hung.
  EXPECT_TRUE(answersSoon(statfs, "/"));
  for (const auto& path : hung) EXPECT_TRUE(answersSoon(statfs, path)) << path;
}

// On this machine's own mount table: shapes only.
TEST(DfMetrics, SmokeOnThisHost) {
  // Both anchors are needed: without them the pattern would match each mount point that contains a
  // slash.
  setLists({{}, {}, {{"^/$"}, {}}});
  auto mounts = ListMountPoint();
  ASSERT_TRUE(mounts);
  // In a chroot (and some containers) the root directory is not a mount point,
  // so the mount table has no "/" line to collect.
  if (mounts->empty()) GTEST_SKIP() << "\"/\" is not in this machine's mount table (a chroot?)";
  ASSERT_EQ(mounts->size(), 1u);
  EXPECT_EQ((*mounts)[0].MountPoint, "/");

  auto values = DfMetrics();
  ASSERT_TRUE(values);
  // Five values if the root file system has no inode counts, nine if it has.
  ASSERT_TRUE(values->size() == 5 || values->size() == 9) << values->size();
  for (const auto& v : *values) {
    EXPECT_EQ(v.tags(), "device=" + (*mounts)[0].Device + ",mount=/");
    EXPECT_GE(v.value(), 0);
  }
  EXPECT_EQ((*values)[0].metric(), "sys.host.disk.df.used");
}

}  // namespace
}  // namespace agent::funcs
