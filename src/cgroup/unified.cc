#include "cgroup/unified.h"

#include <algorithm>
#include <vector>

#include "cgroup/cgroup.h"
#include "common/console.h"
#include "common/file.h"
#include "talvern/log/log.h"
#include "toolkits/sys/fields.h"

namespace agent::cgroup {
namespace {

constexpr const char kUnifiedMountPoint[] = "/sys/fs/cgroup";

// Whether a controller list ("cpu memory pids\n") names `controller`.
bool ListsController(std::string_view list, std::string_view controller) {
  std::vector<std::string_view> names;
  sys::SplitFields(common::file::Trim(list), names);
  return std::find(names.begin(), names.end(), controller) != names.end();
}

// The groups from the root down to `start` (both included), as directories.
std::vector<std::string> GroupsDownTo(const std::string& root, std::string_view start) {
  std::vector<std::string> groups{root};
  std::string dir = root;
  while (!start.empty()) {
    auto slash = start.find('/');
    std::string_view name = start.substr(0, slash);
    if (!name.empty()) {
      dir += "/" + std::string(name);
      groups.push_back(dir);
    }
    if (slash == std::string_view::npos) break;
    start.remove_prefix(slash + 1);
  }
  return groups;
}

// Makes the `wanted` controllers available to the children of every group on
// the way down, where they are not yet; returns those the leaf can use. A
// controller that cannot be had at some group is logged and left out below it.
std::vector<std::string> enableControllers(const std::vector<std::string>& groups, std::vector<std::string> wanted) {
  for (const std::string& group : groups) {
    if (wanted.empty()) break;
    const std::string available = group + "/cgroup.controllers";
    const std::string subtree = group + "/cgroup.subtree_control";
    auto controllers = common::file::ToString(available);
    auto enabled = controllers ? common::file::ToString(subtree) : controllers;
    if (!enabled) {
      log::ERRORF("[cgroup][enableController] read {} failed,{}", controllers ? subtree : available, enabled.error());
      return {};
    }
    std::erase_if(wanted, [&](const std::string& controller) {
      if (!ListsController(*controllers, controller)) {
        log::ERRORF("[cgroup][enableController] {} controller is not available in {}: \"{}\"", controller, available,
                    common::file::Trim(*controllers));
        return true;
      }
      if (ListsController(*enabled, controller)) return false;
      if (auto written = writeControlFile(subtree, "+" + controller); !written) {
        log::ERRORF("[cgroup][enableController] failed to enable {} in {},{}", controller, subtree, written.error());
        return true;
      }
      log::INFOF("[cgroup][enableController] enabled {} in {}", controller, subtree);
      return false;
    });
  }
  return wanted;
}

}  // namespace

Result<std::string> ParseUnifiedMount(std::string_view mounts) {
  std::vector<std::string_view> fields;
  while (!mounts.empty()) {
    sys::SplitFields(sys::TakeLine(mounts), fields);
    if (fields.size() >= 3 && fields[1] == kUnifiedMountPoint && fields[2] == "cgroup2") {
      return std::string(fields[1]);
    }
  }
  return Fail("cgroup2 is not mount on /sys/fs/cgroup");
}

Result<std::string> ParseUnifiedGroup(std::string_view procCgroup) {
  while (!procCgroup.empty()) {
    std::string_view line = sys::TakeLine(procCgroup);
    if (line.starts_with("0::")) return std::string(line.substr(3));
  }
  return Fail("no unified hierarchy group (\"0::\") in /proc/self/cgroup");
}

void StartUnified(const std::string& root, const std::string& start, const std::string& pid,
                  const UnifiedLimits& limits) {
  const std::vector<std::string> groups = GroupsDownTo(root, start);
  const std::string leaf = groups.back() + "/" + kGroupName;
  log::INFOF("[cgroup][StartUnified] no version-1 hierarchy, agent group {} on the unified hierarchy {}", leaf, root);
  if (auto made = makeGroupDir(leaf); !made) {
    log::ERRORF("[cgroup][StartUnified] mkdir {} failed,{}", leaf, made.error());
    return;
  }
  // Into the leaf first: a group's controllers can be handed to its children
  // only while no process is in it (the root group excepted).
  console::PrintLine("add pid " + pid);
  if (auto moved = writeControlFile(leaf + "/cgroup.procs", pid); !moved) {
    log::ERRORF("[cgroup][StartUnified] failed to add the agent to {}/cgroup.procs,{}", leaf, moved.error());
    return;
  }
  std::vector<std::string> wanted;
  if (limits.cpuMax) wanted.push_back("cpu");
  if (limits.memoryMax) wanted.push_back("memory");
  for (const std::string& controller : enableControllers(groups, wanted)) {
    const bool cpu = controller == "cpu";
    const std::string file = cpu ? "cpu.max" : "memory.max";
    const std::optional<std::string>& limit = cpu ? limits.cpuMax : limits.memoryMax;
    if (!limit) continue;  // only the controllers asked for come back
    std::string path = leaf + '/';
    path += file;
    if (auto written = writeControlFile(path, *limit); !written) {
      log::ERRORF("[cgroup][StartUnified] failed to set cgroups {},{}", file, written.error());
    }
  }
}

}  // namespace agent::cgroup
