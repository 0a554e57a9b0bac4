// The name-service cache: for each short name ("transferns", "heartbeatns",
// "transfergray") the current server instances read from ZooKeeper.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "quorvex3/namenode.pb.h"

namespace agent::nameservice {

using NameNodeContent = quorvex3::NameNodeContent;

class NameContainer {
 public:
  struct Address {
    std::string ip;
    int64_t port = 0;
  };

  // One instance chosen at random.
  Result<Address> GetName(const std::string& shortName) const;
  // Copies of every instance, in the order ZooKeeper listed them.
  Result<std::vector<NameNodeContent>> GetNameBatch(const std::string& shortName) const;
  // Replaces the short name's list (paths and contents of the same length).
  void SetNameBatch(const std::string& shortName, const std::vector<std::string>& paths,
                    const std::vector<std::shared_ptr<const NameNodeContent>>& contents);
  void SetName(const std::string& shortName, const std::string& path, std::shared_ptr<const NameNodeContent> content);
  void ClearNameValues(const std::string& shortName);

  // The number of list replacements so far (the three calls above). A task
  // that waits for a server to be listed reads it, looks, and if it found
  // none, waits with WaitForChange(read) without waking in between.
  uint64_t Changes() const { return changes_.load(); }
  // Returns once Changes() differs from `seen` (at once when it already does).
  void WaitForChange(uint64_t seen) const { changes_.wait(seen); }

  // Fill with a child watch (re-armed after every event) / without a watch.
  // The watch tasks keep using the container: it must live until the process
  // ends. A watch ends once the short name's list was read from another node.
  Result<> FetchZkName(const std::string& connStr, const std::string& shortName, const std::string& path);
  Result<> FetchZkListName(const std::string& connStr, const std::string& shortName, const std::string& path);

  // Both maps as text, for debug lines.
  std::string String() const;

 private:
  void follow(const std::string& shortName, const std::string& path);
  bool follows(const std::string& shortName, const std::string& path) const;
  void changed();  // counts a list replacement and wakes the waiters

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const NameNodeContent>> MapNNC;
  std::map<std::string, std::vector<std::string>> MapNameValues;
  std::map<std::string, std::string> MapFollowed;  // short name -> the node its list was last read from
  std::atomic<uint64_t> changes_{0};
};

// Decodes the data of an instance node; fails when ip or port is missing.
Result<std::shared_ptr<const NameNodeContent>> ParseNameNodeContent(std::string_view data);

// The process-wide container.
NameContainer& nameContainer();

using NameTable = std::map<std::string, std::string>;  // short name -> service path

// Initial fill with watches (three tries per short name) / refresh without watches.
void InitNameService(const std::string& connStr, const NameTable& table);
void InitListNameService(const std::string& connStr, const NameTable& table);

// One random instance of the process-wide container; errors are logged and
// give nullopt.
std::optional<NameContainer::Address> GetInstance(const std::string& shortName);
// Every instance of the process-wide container.
Result<std::vector<NameNodeContent>> GetAllInstance(const std::string& shortName);

}  // namespace agent::nameservice
