// Where the readers find the host: the roots of /proc, /sys, /etc and the
// cgroup hierarchy. Every reader and every collector seam takes one value of
// this type; a default-constructed one names the real host, and tests name a
// fixture tree (HostRoots::Under) instead.
#pragma once

#include <string>
#include <string_view>

namespace agent::sys {

struct HostRoots {
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string etc = "/etc";
  std::string cgroup = "/sys/fs/cgroup";

  // The roots of a host tree laid out under `dir`: dir/proc, dir/sys, dir/etc
  // and dir/sys/fs/cgroup.
  static HostRoots Under(const std::string& dir) {
    return {dir + "/proc", dir + "/sys", dir + "/etc", dir + "/sys/fs/cgroup"};
  }

  // A path below one of the roots; `path` has no leading slash ("meminfo").
  std::string Proc(std::string_view path) const { return join(proc, path); }
  std::string Sys(std::string_view path) const { return join(sys, path); }
  std::string Etc(std::string_view path) const { return join(etc, path); }
  std::string Cgroup(std::string_view path) const { return join(cgroup, path); }

 private:
  static std::string join(const std::string& root, std::string_view path) {
    std::string out = root;
    out += '/';
    out += path;
    return out;
  }
};

}  // namespace agent::sys
