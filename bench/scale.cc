// How the collectors scale with the host: generated host trees of size N and
// 10 × N in each dimension (processes, interfaces, block devices, CPUs,
// sockets, mounts), one pass of every collector group that reads the
// dimension with its refresher, against a floor measured in the same run
// (only the reads of the same files, without parsing), and the resident
// memory and series kept before and after a host's processes and interfaces
// are all replaced.
//
// Run on demand: bench/scale [BUILD_DIR] [--quick]. As root it re-executes
// itself under `unshare -m -n`: mounts are real tmpfs mounts and sockets real
// loopback connections, both private to the run.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/metrics.h"
#include "config/config.h"
#include "define/host_gauges.h"
#include "funcs/common.h"
#include "funcs/cpuhistory.h"
#include "funcs/cpustat.h"
#include "funcs/dfstat.h"
#include "funcs/ifstat.h"
#include "funcs/iostat.h"
#include "funcs/portstat.h"
#include "funcs/procstat.h"
#include "funcs/sockstat.h"
#include "funcs/threadstat.h"
#include "talvern/log/log.h"
#include "toolkits/sys/host_roots.h"
#include "toolkits/sys/kernel_release.h"
#include "watched/lists.h"

namespace agent::funcs {
// The per-process CPU table of procstat.cc: its size is what the refresher keeps.
extern std::unordered_map<int32_t, double> GProcessCPUMap;
}  // namespace agent::funcs

namespace {

namespace fs = std::filesystem;
using namespace agent;

// Targets.
constexpr double kMaxRatio = 11;          // cost at 10 × N over cost at N
constexpr double kMaxOverFloor = 1.5;     // cost at 10 × N over its floor
constexpr double kMaxChurnGrowth = 0.10;  // memory and series after churn over before

bool gQuick = false;
bool gPrivate = false;  // in our own mount and network namespaces

// ---------------------------------------------------------------- measuring

// CPU seconds of this process (every thread: the statfs limiter runs its
// calls on threads of their own) and of the children it has waited for (the
// shell pipelines of the socket checks).
double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9 + tv(children.ru_utime) +
         tv(children.ru_stime);
}

double ResidentMiB() {
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Sleeps to 50 ms past the next whole second: the rate collectors drop
// samples taken within the same second as the one before.
void NextSecond() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto next = ceil<seconds>(now) + milliseconds(50);
  std::this_thread::sleep_until(next);
}

// --------------------------------------------------------------- the floor

// One file read as the cheapest reader would: open, read until a short read, close.
void ReadFile(const std::string& path) {
  static char buffer[1 << 16];
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (::read(fd, buffer, sizeof buffer) == static_cast<ssize_t>(sizeof buffer)) {
  }
  ::close(fd);
}

// One directory listed: open, read the entries, close. Calls `entry` for each.
void ListDir(const std::string& path, const std::function<void(int dirFd, const char* name)>& entry = {}) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return;
  while (const dirent* e = ::readdir(dir)) {
    if (entry && e->d_name[0] != '.') entry(::dirfd(dir), e->d_name);
  }
  ::closedir(dir);
}

// One socket dump from the kernel, as ss asks for it: every socket of
// `protocol` and `family` in `states`, read to the end without parsing.
void DumpSockets(int family, int protocol, uint32_t states) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = static_cast<uint8_t>(family);
  message.request.sdiag_protocol = static_cast<uint8_t>(protocol);
  message.request.idiag_states = states;
  if (::send(fd, &message, sizeof message, 0) == static_cast<ssize_t>(sizeof message)) {
    alignas(nlmsghdr) static char buffer[1 << 15];
    for (bool done = false; !done;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      // Only the end of the dump is looked for.
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) done = true;
      }
    }
  }
  ::close(fd);
}

// --------------------------------------------------------------- fixtures

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The directory every fixture lives in; a tmpfs of its own when private.
fs::path WorkDir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / fmt::format("scale_bench.{}", getpid());
    fs::create_directories(d);
    if (gPrivate) ::mount("tmpfs", d.c_str(), "tmpfs", 0, "size=2g");
    return d;
  }();
  return dir;
}

fs::path HostDir() { return WorkDir() / "host"; }
sys::HostRoots Roots() { return sys::HostRoots::Under(HostDir().string()); }

// /proc/stat for `cpus` CPUs whose counters have advanced by `round` seconds.
std::string ProcStatText(size_t cpus, uint64_t round) {
  std::string text;
  auto line = [&](const std::string& name, uint64_t scale) {
    const uint64_t t = 1000000 + round * 100;
    text += fmt::format("{} {} {} {} {} {} {} {} {} 0 0\n", name, scale * (t / 5), scale * (t / 100), scale * (t / 20),
                        scale * (t / 2 + t / 10), scale * (t / 50), scale * (t / 200), scale * (t / 100),
                        scale * (t / 500));
  };
  line("cpu ", cpus);
  for (size_t i = 0; i < cpus; ++i) line(fmt::format("cpu{}", i), 1);
  text += "intr 123456789 0 9 0 0 0\nctxt 987654321\nbtime 1700000000\nprocesses 123456\n";
  text += "procs_running 2\nprocs_blocked 0\nsoftirq 1234567 0 1 2 3 4 5 6 7 8 9\n";
  return text;
}

// A process tree of `count` processes with ids from `firstPid`: stat,
// status, cmdline, four descriptors and one task each. Ten run as
// "bench-worker", five as "java -jar /opt/app.jar", one in twenty is a
// kernel thread (parent 2, empty command line).
void BuildProcesses(size_t count, int32_t firstPid) {
  const fs::path proc = HostDir() / "proc";
  for (const auto& entry : fs::directory_iterator(proc)) {
    const std::string name = entry.path().filename();
    if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0]))) fs::remove_all(entry.path());
  }
  for (size_t i = 0; i < count; ++i) {
    const int32_t pid = firstPid + static_cast<int32_t>(i);
    const fs::path dir = proc / std::to_string(pid);
    const bool kernel = i % 20 == 19;
    std::string comm, cmdline;
    if (i < 10) {
      comm = "bench-worker";
      cmdline = fmt::format("/usr/local/bin/bench-worker{}--id{}{}", '\0', '\0', i);
    } else if (i < 15) {
      comm = "java";
      cmdline = fmt::format("/usr/bin/java{}-Xmx2g{}-jar{}/opt/app.jar{}", '\0', '\0', '\0', '\0');
    } else if (kernel) {
      comm = fmt::format("kworker/{}:1", i % 64);
    } else {
      comm = fmt::format("svc{}", i % 97);
      cmdline = fmt::format("/usr/sbin/svc{}{}--config{}/etc/svc{}.conf{}", i % 97, '\0', '\0', i % 97, '\0');
    }
    const char state = "SSSSSRSD"[i % 8];
    WriteFile(dir / "stat",
              fmt::format("{} ({}) {} {} {} {} 0 -1 4194560 1234 0 0 0 {} {} 0 0 20 0 1 0 {} 123456789 {} "
                          "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 {} 0 0 0 0 0 0 0 0 0 0 0 0 0\n",
                          pid, comm, state, kernel ? 2 : 1, pid, pid, 100 + i % 50, 30 + i % 7, 5000 + i,
                          kernel ? 0 : 2000 + i % 300, i % 2));
    WriteFile(dir / "status", fmt::format("Name:\t{}\nState:\t{} (sleeping)\nTgid:\t{}\nPid:\t{}\nPPid:\t1\n"
                                          "Threads:\t1\nVmRSS:\t{} kB\n",
                                          comm, state, pid, pid, 8000 + i % 300 * 4));
    WriteFile(dir / "cmdline", cmdline);
    fs::create_directories(dir / "fd");
    for (int fd = 0; fd < 4; ++fd) fs::create_symlink("/dev/null", dir / "fd" / std::to_string(fd));
    fs::create_directories(dir / "task" / std::to_string(pid));
  }
}

void BuildProcessHost() {
  fs::remove_all(HostDir());
  WriteFile(HostDir() / "proc/stat", ProcStatText(4, 0));
  WriteFile(HostDir() / "proc/meminfo", "MemTotal:       32768000 kB\nMemFree:        16384000 kB\n");
  WriteFile(HostDir() / "proc/sys/kernel/pid_max", "4194304\n");
}

std::string NetDevText(size_t count, const std::string& prefix, uint64_t round) {
  std::string text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
      "carrier compressed\n";
  for (size_t i = 0; i < count; ++i) {
    const uint64_t k = i + 1 + round * 1000;
    text +=
        fmt::format("{}{:04}: {} {} 0 {} 0 0 0 0 {} {} 0 0 0 0 0 0\n", prefix, i, k * 1500, k, round % 3, k * 900, k);
  }
  return text;
}

void BuildInterfaces(size_t count, const std::string& prefix) {
  fs::remove_all(HostDir() / "sys/class/net");
  for (size_t i = 0; i < count; ++i) {
    WriteFile(HostDir() / "sys/class/net" / fmt::format("{}{:04}", prefix, i) / "speed", "10000\n");
  }
  WriteFile(HostDir() / "proc/net/dev", NetDevText(count, prefix, 0));
}

// Whole disks and device-mapper volumes, every one of them read from.
std::string DiskStatsText(size_t count, uint64_t round) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    const std::string name = i % 2 == 0 ? fmt::format("nvme{}n1", i / 2) : fmt::format("dm-{}", i / 2);
    const uint64_t k = i + 1 + round * 100;
    text += fmt::format("{:4} {:7} {} {} {} {} {} {} {} {} {} 0 {} {} 0 0 0 0 0 0\n", i % 2 == 0 ? 259 : 253, i, name,
                        k * 10, k, k * 80, k * 3, k * 20, k * 2, k * 160, k * 5, k * 7, k * 9);
  }
  return text;
}

// ------------------------------------------------------------ the sockets

// Brings lo up in a fresh network namespace.
void LoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
    request.ifr_flags |= IFF_UP;
    ::ioctl(fd, SIOCSIFFLAGS, &request);
  }
  ::close(fd);
}

constexpr int kListenPorts = 10;
constexpr uint16_t kFirstPort = 5000;

// A process of its own holding `sockets` established TCP sockets (half of
// them IPv6) plus its listeners on ports `firstPort`...: the sockets belong to
// other processes on a real host, not to the agent. Returns its id once they
// all exist.
pid_t StartSocketHolder(size_t sockets, uint16_t firstPort) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid != 0) {
    ::close(ready[1]);
    char byte = 0;
    if (::read(ready[0], &byte, 1) != 1) std::fprintf(stderr, "socket holder failed\n");
    ::close(ready[0]);
    return pid;
  }
  ::close(ready[0]);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the part that measures
  rlimit files{sockets + 1000, sockets + 1000};
  ::setrlimit(RLIMIT_NOFILE, &files);
  std::vector<int> listeners;
  for (int family : {AF_INET, AF_INET6}) {
    for (int p = 0; p < kListenPorts; ++p) {
      const int fd = ::socket(family, SOCK_STREAM, 0);
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_storage address{};
      socklen_t length = 0;
      if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(firstPort + p));
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *a;
      } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(firstPort + p));
        a->sin6_addr = in6addr_loopback;
        const int only = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        length = sizeof *a;
      }
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 1024) != 0) {
        std::fprintf(stderr, "listen %d/%d: %s\n", family, firstPort + p, std::strerror(errno));
        std::_Exit(1);
      }
      listeners.push_back(fd);
    }
  }
  for (size_t i = 0; i < sockets / 2; ++i) {
    const size_t listener = i % listeners.size();
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(listeners[listener], reinterpret_cast<sockaddr*>(&address), &length);
    const int client = ::socket(address.ss_family, SOCK_STREAM, 0);
    if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::accept(listeners[listener], nullptr, nullptr) < 0) {
      std::fprintf(stderr, "connection %zu: %s\n", i, std::strerror(errno));
      std::_Exit(1);
    }
  }
  if (::write(ready[1], "x", 1) != 1) std::_Exit(1);
  for (;;) ::pause();
}

// Without CAP_SYS_RESOURCE a process may not hold 100,000 descriptors: the
// sockets are spread over holders of at most this many each.
constexpr size_t kSocketsPerHolder = 16000;

std::vector<pid_t> StartSocketHolders(size_t sockets) {
  std::vector<pid_t> holders;
  for (size_t done = 0; done < sockets; done += kSocketsPerHolder) {
    const auto port = static_cast<uint16_t>(kFirstPort + holders.size() * kListenPorts);
    holders.push_back(StartSocketHolder(std::min(kSocketsPerHolder, sockets - done), port));
  }
  return holders;
}

void StopSocketHolders(std::vector<pid_t>& holders) {
  for (pid_t pid : holders) {
    if (pid <= 0) continue;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  holders.clear();
}

// -------------------------------------------------------------- reporting

int gFailures = 0;

void Target(const std::string& what, double value, double limit) {
  const bool pass = value <= limit;
  if (!pass) ++gFailures;
  std::printf("    %-52s %8.2f  (at most %.2f)  %s\n", what.c_str(), value, limit, pass ? "PASS" : "FAIL");
}

// Exposed series whose family name contains `part`.
size_t Series(const common::metrics::Registry& registry, std::string_view part) {
  size_t count = 0;
  for (const auto& family : registry.Gather()) {
    if (family.name.find(part) != std::string::npos) count += family.samples.size();
  }
  return count;
}

common::metrics::Registry& Exposed() {
  static auto* registry = [] {
    auto* r = new common::metrics::Registry;
    (void)define::Host().RegisterAtStart(*r);
    return r;
  }();
  return *registry;
}

// ------------------------------------------------------------- dimensions

// One collector group of a dimension: how to lay out a host of a size, one
// pass of the group with its refresher, and the floor of that pass.
struct Group {
  std::string dimension;  // "processes"
  std::string functions;  // what one pass calls
  std::string item;       // "process"
  std::string items;      // "processes"
  size_t n = 0;
  size_t big = 0;  // the large size: 10 × n unless given
  std::function<void(size_t)> build;
  std::function<void(uint64_t round)> advance;  // untimed: the host's counters move on
  std::function<void()> pass;
  std::function<void()> floor;
  bool spaced = false;  // passes a second apart: the rates need it
};

struct Cost {
  double pass = 0, floor = 0;  // median CPU seconds
  double rssBefore = 0, rssAfter = 0;
};

Cost Measure(const Group& g, size_t size) {
  g.build(size);
  uint64_t round = 0;
  auto advance = [&] {
    if (g.advance) g.advance(++round);
    if (g.spaced) NextSecond();
  };
  for (int i = 0; i < 3; ++i) {  // histories filled, gauges created, caches warm
    advance();
    g.pass();
  }
  const int rounds = gQuick ? 5 : (g.spaced ? 7 : 15);
  std::vector<double> passes, floors;
  for (int i = 0; i < rounds; ++i) {
    advance();
    // Alternated, so that neither always finds the other's cache.
    for (int k = 0; k < 2; ++k) {
      const bool floorNow = (k == 0) == (i % 2 == 0);
      const double start = CpuSeconds();
      floorNow ? g.floor() : g.pass();
      (floorNow ? floors : passes).push_back(CpuSeconds() - start);
    }
  }
  Cost cost{Median(passes), Median(floors), ResidentMiB(), 0};
  for (int i = 0; i < 100; ++i) {
    if (g.advance) g.advance(++round);
    g.pass();
  }
  cost.rssAfter = ResidentMiB();
  return cost;
}

void RunGroup(const Group& g) {
  std::printf("%s: %s\n", g.dimension.c_str(), g.functions.c_str());
  std::fflush(stdout);
  const size_t big = g.big != 0 ? g.big : 10 * g.n;
  const double grow = static_cast<double>(big) / static_cast<double>(g.n);
  Cost costs[2];
  for (int i = 0; i < 2; ++i) {
    const size_t size = i == 0 ? g.n : big;
    costs[i] = Measure(g, size);
    const Cost& c = costs[i];
    std::printf(
        "  %6zu %-10s pass %9.1f µs  floor %9.1f µs  pass/floor %6.2f  %7.2f µs per %s  "
        "RSS %6.1f MiB after 100 passes (%+.1f)\n",
        size, g.items.c_str(), c.pass * 1e6, c.floor * 1e6, c.pass / c.floor, c.pass * 1e6 / static_cast<double>(size),
        g.item.c_str(), c.rssAfter, c.rssAfter - c.rssBefore);
    std::fflush(stdout);
  }
  // Linear growth and a tenth more: 11 for ten times the items.
  Target(fmt::format("pass at {} / pass at {}", big, g.n), costs[1].pass / costs[0].pass, kMaxRatio / 10 * grow);
  Target(fmt::format("pass / floor at {}", big), costs[1].pass / costs[1].floor, kMaxOverFloor);
  std::fflush(stdout);
}

// The configuration of a typical host, with veths and tmpfs mounts counted.
void Configure() {
  config::GlobalConfig record;
  record.collector.ifaceprefix = {"eth", "em", "en", "bond", "ib", "veth"};
  record.collector.diskstats.deviceName.whitelist = {"^(sd[a-z]+|vd[a-z]+|xvd[a-z]+|nvme[0-9]+n[0-9]+|dm-[0-9]+)$"};
  record.collector.filesys.fileSystem.whitelist = {"^(ext[234]|xfs|btrfs|tmpfs)$"};
  record.collector.filesys.mountDevice.whitelist = {"^/dev/"};
  record.collector.filesys.mountDevice.blacklist = {"^/dev/loop"};
  record.transfer.interval = 60;
  config::SetConfig(record);
  utsname name{};
  if (uname(&name) == 0) sys::SetReleaseVersion(name.release);
}

quorvex3::MonitorProcess Watch(const std::string& name, int32_t type) {
  quorvex3::MonitorProcess entry;
  entry.set_processname(name);
  entry.set_processtype(type);
  return entry;
}

// What the monitored-process refresher leaves in the CPU table: the watched
// processes' figures (it measures each over a second of real time, which a
// fixture cannot give).
void SeedCpuTable(int32_t firstPid) {
  for (int32_t i = 0; i < 15; ++i) funcs::addProcessStat(firstPid + i, 1.5);
}

// The process floor: /proc listed once; every process's cmdline, stat and
// task directory; the watched ones' descriptors; boot time, memory, pid_max.
void ProcessFloor(bool collectors, bool threads) {
  const std::string proc = Roots().proc;
  std::vector<std::string> pids;
  ListDir(proc, [&](int, const char* name) {
    if (std::isdigit(static_cast<unsigned char>(name[0]))) pids.emplace_back(name);
  });
  if (collectors) {
    ReadFile(proc + "/stat");
    ReadFile(proc + "/meminfo");
  }
  if (threads) ReadFile(proc + "/sys/kernel/pid_max");
  char target[1];
  for (size_t i = 0; i < pids.size(); ++i) {
    const std::string dir = proc + "/" + pids[i];
    if (collectors) {
      ReadFile(dir + "/cmdline");
      ReadFile(dir + "/stat");
    }
    if (threads) ListDir(dir + "/task");
  }
  if (collectors) {
    for (size_t i = 0; i < 15; ++i) {  // the watched ones sort first
      ListDir(proc + "/" + std::to_string(1000 + i) + "/fd",
              [&](int dirFd, const char* name) { (void)::readlinkat(dirFd, name, target, sizeof target); });
    }
  }
}

std::vector<Group> ProcessGroups() {
  auto build = [](size_t count) {
    BuildProcessHost();
    BuildProcesses(count, 1000);
    SeedCpuTable(1000);
  };
  Group collectors{
      .dimension = "processes",
      .functions = "ProcessMetricsSafe + ProcessStatus, refresher ForgetEndedProcessStats",
      .item = "process",
      .items = "processes",
      .n = 1000,
      .build = build,
      .advance = {},
      .pass =
          [] {
            funcs::ForgetEndedProcessStats(Roots());
            (void)funcs::ProcessMetricsSafe(*watched::MonitorProcesses(), Roots(), std::time(nullptr));
            (void)funcs::ProcessStatus(Roots());
          },
      .floor = [] { ProcessFloor(true, false); },
  };
  Group threads{
      .dimension = "processes",
      .functions = "ProcessPercent",
      .item = "process",
      .items = "processes",
      .n = 1000,
      .build = build,
      .advance = {},
      .pass = [] { (void)funcs::ProcessPercent(Roots()); },
      .floor = [] { ProcessFloor(false, true); },
  };
  return {collectors, threads};
}

Group InterfaceGroup() {
  return Group{
      .dimension = "interfaces",
      .functions = "UpdateIfStats + NetMetrics",
      .item = "interface",
      .items = "interfaces",
      .n = 100,
      .build =
          [](size_t count) {
            fs::remove_all(HostDir());
            BuildInterfaces(count, "veth");
          },
      .advance =
          [](uint64_t round) {
            const size_t count = static_cast<size_t>(
                std::distance(fs::directory_iterator(HostDir() / "sys/class/net"), fs::directory_iterator()));
            WriteFile(HostDir() / "proc/net/dev", NetDevText(count, "veth", round));
          },
      .pass =
          [] {
            (void)funcs::UpdateIfStats(Roots());
            (void)funcs::NetMetrics();
          },
      .floor =
          [] {
            ReadFile(Roots().Proc("net/dev"));
            ListDir(Roots().Sys("class/net"),
                    [](int, const char* name) { ReadFile(Roots().Sys(fmt::format("class/net/{}/speed", name))); });
          },
      .spaced = true,
  };
}

Group DiskGroup() {
  static size_t disks = 0;
  return Group{
      .dimension = "block devices",
      .functions = "UpdateDiskStats + IOStatsMetrics",
      .item = "device",
      .items = "devices",
      .n = 50,
      .build =
          [](size_t count) {
            disks = count;
            fs::remove_all(HostDir());
            WriteFile(HostDir() / "proc/diskstats", DiskStatsText(count, 0));
          },
      .advance = [](uint64_t round) { WriteFile(HostDir() / "proc/diskstats", DiskStatsText(disks, round)); },
      .pass =
          [] {
            (void)funcs::UpdateDiskStats(Roots());
            (void)funcs::IOStatsMetrics();
          },
      .floor = [] { ReadFile(Roots().Proc("diskstats")); },
      .spaced = true,
  };
}

Group CpuGroup() {
  static size_t cpus = 0;
  return Group{
      .dimension = "CPUs",
      .functions = "UpdateCpuStat + CpuMetrics",
      .item = "CPU",
      .items = "CPUs",
      .n = 16,
      .big = 256,
      .build =
          [](size_t count) {
            cpus = count;
            fs::remove_all(HostDir());
            WriteFile(HostDir() / "proc/stat", ProcStatText(count, 0));
          },
      .advance = [](uint64_t round) { WriteFile(HostDir() / "proc/stat", ProcStatText(cpus, round)); },
      .pass =
          [] {
            (void)funcs::UpdateCpuStat(Roots());
            (void)funcs::CpuMetrics();
          },
      .floor = [] { ReadFile(Roots().Proc("stat")); },
  };
}

// The watched ports: two with listeners, one without.
const watched::PortList kPorts = {kFirstPort, kFirstPort + 1, 9999};

std::vector<pid_t> gHolders;  // the socket holders of the current size

std::vector<Group> SocketGroups() {
  auto build = [](size_t count) {
    StopSocketHolders(gHolders);
    gHolders = StartSocketHolders(count);
  };
  constexpr uint32_t kAll = ~0u;
  Group states{
      .dimension = "sockets",
      .functions = "SocketStatSummaryMetrics (ss -tan | awk)",
      .item = "socket",
      .items = "sockets",
      .n = 10000,
      .build = build,
      .advance = {},
      .pass = [] { (void)funcs::SocketStatSummaryMetrics(); },
      .floor =
          [] {
            DumpSockets(AF_INET, IPPROTO_TCP, kAll);
            DumpSockets(AF_INET6, IPPROTO_TCP, kAll);
          },
  };
  Group ports{
      .dimension = "sockets",
      .functions = fmt::format("PortMetrics, {} watched ports (ss -tlnua | awk | wc per port; -a lists every socket)",
                               kPorts.size()),
      .item = "socket",
      .items = "sockets",
      .n = 10000,
      .build = build,
      .advance = {},
      .pass = [] { (void)funcs::PortMetrics(kPorts, funcs::RunShellCommand); },
      .floor =
          [] {
            for (size_t i = 0; i < kPorts.size(); ++i) {
              for (int family : {AF_INET, AF_INET6}) {
                DumpSockets(family, IPPROTO_TCP, kAll);  // -a after -l: every socket
                DumpSockets(family, IPPROTO_UDP, kAll);
              }
            }
          },
  };
  return {states, ports};
}

Group MountGroup() {
  static size_t mounted = 0;
  static std::vector<std::string> points;
  return Group{
      .dimension = "mounts",
      .functions = gPrivate ? "DfMetrics (tmpfs mounts)" : "DfMetrics (directories: mounts need root)",
      .item = "mount",
      .items = "mounts",
      .n = 100,
      .build =
          [](size_t count) {
            const fs::path base = WorkDir() / "mnt";
            for (; mounted < count; ++mounted) {
              const fs::path point = base / fmt::format("m{:05}", mounted);
              fs::create_directories(point);
              if (gPrivate && ::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m") != 0) {
                std::fprintf(stderr, "mount %s: %s\n", point.c_str(), std::strerror(errno));
              }
              points.push_back(point.string());
            }
            std::string table = "/dev/vda1 / ext4 rw,relatime 0 0\nproc /proc proc rw,nosuid 0 0\n";
            for (size_t i = 0; i < count; ++i) {
              table += fmt::format("tmpfs {} tmpfs rw,relatime,size=1024k 0 0\n", points[i]);
            }
            fs::remove_all(HostDir());
            WriteFile(HostDir() / "proc/mounts", table);
          },
      .advance = {},
      .pass =
          [] {
            static const funcs::LimitedStatfs statfs(sys::Statfs);
            (void)funcs::DfMetrics(Roots(), statfs);
          },
      .floor =
          [] {
            ReadFile(Roots().Proc("mounts"));
            struct statfs stats {};
            ::statfs("/", &stats);
            for (size_t i = 0; i < mounted; ++i) ::statfs(points[i].c_str(), &stats);
          },
  };
}

// ------------------------------------------------------------------ churn

void ChurnCheck(const std::string& what, double before, double after) {
  std::printf("    %-40s before %10.1f  after %10.1f\n", what.c_str(), before, after);
  Target(what + ": after / before - 1", before == 0 ? (after == 0 ? 0 : 1) : after / before - 1, kMaxChurnGrowth);
}

void ProcessChurn() {
  constexpr size_t kCount = 10000;
  std::printf(
      "churn: %zu processes replaced by %zu new ones (ProcessMetricsSafe + ProcessStatus + "
      "ForgetEndedProcessStats, 100 passes each)\n",
      kCount, kCount);
  auto passes = [] {
    for (int i = 0; i < 100; ++i) {
      funcs::ForgetEndedProcessStats(Roots());
      (void)funcs::ProcessMetricsSafe(*watched::MonitorProcesses(), Roots(), std::time(nullptr));
      (void)funcs::ProcessStatus(Roots());
    }
  };
  auto kept = [] {
    size_t pidsSeen = 0;
    for (const char* name : {"bench-worker", "app.jar"}) {
      if (auto record = funcs::ProcessDataMap().Get(name); record && (*record)->ThreadsMap) {
        pidsSeen += (*record)->ThreadsMap->Size();
      }
    }
    return std::array<double, 4>{ResidentMiB(), static_cast<double>(Series(Exposed(), "process_alive")),
                                 static_cast<double>(funcs::GProcessCPUMap.size()), static_cast<double>(pidsSeen)};
  };
  BuildProcessHost();
  BuildProcesses(kCount, 1000);
  SeedCpuTable(1000);
  passes();
  const auto before = kept();
  BuildProcesses(kCount, 20000);
  SeedCpuTable(20000);
  passes();
  const auto after = kept();
  ChurnCheck("resident memory (MiB)", before[0], after[0]);
  ChurnCheck("exposed series (process_alive)", before[1], after[1]);
  std::printf("    %-40s before %10.0f  after %10.0f\n", "kept: CPU table entries", before[2], after[2]);
  std::printf("    %-40s before %10.0f  after %10.0f\n", "kept: process ids seen per watched name", before[3],
              after[3]);
  std::fflush(stdout);
}

void InterfaceChurn() {
  constexpr size_t kCount = 1000;
  std::printf("churn: %zu interfaces replaced by %zu new ones (UpdateIfStats + NetMetrics, 100 passes each)\n", kCount,
              kCount);
  std::string prefix = "veth";
  uint64_t round = 0;
  auto passes = [&] {
    for (int i = 0; i < 100; ++i) {
      // Every tenth pass a second after the last, so that rates are computed.
      if (i % 10 == 0) NextSecond();
      WriteFile(HostDir() / "proc/net/dev", NetDevText(kCount, prefix, ++round));
      (void)funcs::UpdateIfStats(Roots());
      (void)funcs::NetMetrics();
    }
  };
  auto kept = [] {
    return std::array<double, 3>{ResidentMiB(), static_cast<double>(Series(Exposed(), "net_")),
                                 static_cast<double>(funcs::ifaceStatsMap.Copy().size())};
  };
  fs::remove_all(HostDir());
  BuildInterfaces(kCount, prefix);
  passes();
  const auto before = kept();
  prefix = "vethb";
  BuildInterfaces(kCount, prefix);
  passes();
  const auto after = kept();
  ChurnCheck("resident memory (MiB)", before[0], after[0]);
  ChurnCheck("exposed series (net_*)", before[1], after[1]);
  std::printf("    %-40s before %10.0f  after %10.0f\n", "kept: interface histories", before[2], after[2]);
  std::fflush(stdout);
}

// ------------------------------------------------------------------- main

// Runs `body` in a child of its own, so that each part starts from a fresh
// heap and fresh histories; returns the child's failed targets.
int InChild(const std::function<void()>& body) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    log::InitLogger((WorkDir() / fmt::format("log.{}", getpid())).string(), "", "", 50, "ERROR");
    Configure();
    watched::SetMonitorProcesses({Watch("bench-worker", 1), Watch("app.jar", 2), Watch("absent-daemon", 1)});
    (void)Exposed();
    body();
    std::fflush(stdout);
    std::_Exit(std::min(gFailures, 100));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) {
    std::printf("  (part ended abnormally: status %d)\n", status);
    return 1;
  }
  return WEXITSTATUS(status);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      gQuick = true;
    } else if (arg == "-h" || arg == "--help") {
      std::printf("usage: %s [--quick] [processes|interfaces|disks|cpus|sockets|mounts|churn]...\n", argv[0]);
      return 0;
    } else {
      only.push_back(arg);
    }
  }
  // As root, once more in private mount and network namespaces: the mounts
  // and sockets made here stay here.
  if (geteuid() == 0 && std::getenv("SCALE_BENCH_PRIVATE") == nullptr) {
    setenv("SCALE_BENCH_PRIVATE", "1", 1);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<char*> args = {const_cast<char*>("unshare"),
                               const_cast<char*>("-m"),
                               const_cast<char*>("-n"),
                               const_cast<char*>("--propagation"),
                               const_cast<char*>("private"),
                               const_cast<char*>("--"),
                               self.data()};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("unshare", args.data());
    std::fprintf(stderr, "unshare: %s; going on without private namespaces\n", std::strerror(errno));
  }
  gPrivate = geteuid() == 0 && std::getenv("SCALE_BENCH_PRIVATE") != nullptr;
  if (gPrivate) LoopbackUp();
  WorkDir();  // made (and mounted) once, before the parts fork
  auto wanted = [&](const char* part) {
    return only.empty() || std::find(only.begin(), only.end(), part) != only.end();
  };

  std::printf(
      "bench/scale: %ld CPUs, %s; CPU time per pass (this process and the commands it waited for), "
      "median of %s passes\n",
      sysconf(_SC_NPROCESSORS_ONLN), gPrivate ? "private mount and network namespaces" : "not root",
      gQuick ? "5" : "15 (7 a second apart for the rate collectors)");
  std::printf(
      "targets: pass at 10 × N / at N ≤ %.0f (at 16 × N ≤ 17.6); pass / floor at 10 × N ≤ %.1f; after churn, memory "
      "and "
      "series within %.0f%% of before\n\n",
      kMaxRatio, kMaxOverFloor, kMaxChurnGrowth * 100);
  int failures = 0;
  if (wanted("processes")) {
    for (const Group& g : ProcessGroups()) failures += InChild([&] { RunGroup(g); });
  }
  if (wanted("interfaces")) failures += InChild([] { RunGroup(InterfaceGroup()); });
  if (wanted("disks")) failures += InChild([] { RunGroup(DiskGroup()); });
  if (wanted("cpus")) failures += InChild([] { RunGroup(CpuGroup()); });
  if (wanted("sockets")) {
    if (gPrivate) {
      for (const Group& g : SocketGroups()) {
        failures += InChild([&] {
          RunGroup(g);
          StopSocketHolders(gHolders);
        });
      }
    } else {
      std::printf("sockets: skipped (needs root: the sockets must be the run's own, in a network namespace)\n");
    }
  }
  if (wanted("mounts")) failures += InChild([] { RunGroup(MountGroup()); });
  if (wanted("churn")) {
    failures += InChild(ProcessChurn);
    failures += InChild(InterfaceChurn);
  }
  std::printf("\n%d target(s) failed\n", failures);
  if (gPrivate) ::umount2(WorkDir().c_str(), MNT_DETACH);  // with the mounts below it
  std::error_code ignored;
  fs::remove_all(WorkDir(), ignored);
  return failures == 0 ? 0 : 1;
}
