// Runs the agent's control-group start-up once, as the agent does at start,
// and prints the process's unified-hierarchy group afterwards. The cgroup
// tests run it inside a private mount namespace, where the mounts can be
// changed without touching the machine's.
//
//   start_cgroup_probe <log dir> [<host tree>]
//
// A host tree holds proc/self/mounts, proc/self/cgroup and the hierarchies
// below it, as the host's root does.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cgroup/cgroup.h"
#include "common/file.h"
#include "config/config.h"
#include "talvern/log/log.h"

int main(int argc, char** argv) {
  using namespace agent;
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s <log dir> [<host tree>]\n", argv[0]);
    return 2;
  }
  log::InitLogger(argv[1], "probe_", ".log", 0, "DEBUG");
  config::GlobalConfig record;
  record.limit.cpu = 20;
  record.limit.memory = 200;
  config::SetConfig(record);
  cgroup::CGroupCpuSwitch = cgroup::CGroupMemSwitch = true;

  cgroup::Environment env;
  env.settle = std::chrono::milliseconds(0);
  env.setPriority = [](int, int) {};
  if (argc == 3) {
    env.roots = sys::HostRoots::Under(argv[2]);
    env.mountPrefix = argv[2];
  }
  cgroup::StartCGroup(16u << 20, env);  // a 16 GiB host
  log::Flush();
  std::fputs(common::file::ToString("/proc/self/cgroup").value_or("").c_str(), stdout);
  return 0;
}
