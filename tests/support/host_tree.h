// A small host tree for one test: files written or copied below a temporary
// directory, and the HostRoots that name it. For the cases that need one
// odd file; the common host is the fixture tree tests/fixtures/host.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "toolkits/sys/host_roots.h"

namespace agent::testing_ {

class HostTree {
 public:
  HostTree()
      : dir_(std::filesystem::temp_directory_path() /
             ("host_tree." + std::to_string(::getpid()) + "." + std::to_string(next()))) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  ~HostTree() { std::filesystem::remove_all(dir_); }
  HostTree(const HostTree&) = delete;
  HostTree& operator=(const HostTree&) = delete;

  // `path` relative to the tree ("proc/meminfo"); returns the file's full path.
  std::string Write(const std::string& path, const std::string& text) const {
    std::filesystem::create_directories((dir_ / path).parent_path());
    std::ofstream(dir_ / path) << text;
    return (dir_ / path).string();
  }
  // A path in the tree where no file is.
  std::string Missing() const { return (dir_ / "missing").string(); }
  void Copy(const std::string& path, const std::string& from) const {
    std::filesystem::create_directories((dir_ / path).parent_path());
    std::filesystem::copy_file(from, dir_ / path, std::filesystem::copy_options::overwrite_existing);
  }
  void Make(const std::string& path) const { std::filesystem::create_directories(dir_ / path); }

  // The tree's roots once `from` is copied to `path`; the file is left out
  // when `from` does not exist.
  sys::HostRoots With(const std::string& path, const std::string& from) const {
    if (std::filesystem::exists(from)) Copy(path, from);
    return Roots();
  }

  std::string Dir() const { return dir_.string(); }
  sys::HostRoots Roots() const { return sys::HostRoots::Under(Dir()); }

 private:
  static int next() {
    static int count = 0;
    return ++count;
  }
  std::filesystem::path dir_;
};

}  // namespace agent::testing_
