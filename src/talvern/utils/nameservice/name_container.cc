/*
 * Keeps an in-memory map from short service names to instance records held in ZooKeeper, and
 * answers lookups from memory. A fetch lists the children of a service path, decodes the data of
 * each child and swaps the result in under the short name, so lookups don't touch the network. The
 * path list and the record store are separate maps under one reader-writer lock, and a lookup goes
 * from short name to path to record. Fetches with a watch keep themselves going through background
 * tasks, which stop once the short name is recorded as read from a different path.
 */
#include "talvern/utils/nameservice/name_container.h"

#include <chrono>
#include <mutex>
#include <utility>

#include <fmt/ranges.h>

#include "common/random.h"
#include "common/task.h"
#include "talvern/log/log.h"
#include "talvern/utils/zookeeper/zk_conn.h"

namespace agent::nameservice {
namespace {

using Content = std::shared_ptr<const NameNodeContent>;

// Tries per short name in the initial fill. The pause below follows the last failure too, so a
// name that fails throughout adds 300 ms of pauses before the next one is tried.
constexpr int kFillTries = 3;
constexpr std::chrono::milliseconds kRetryPause{100};

// Parallel lists: contents[k] is the decoded record of paths[k].
struct Instances {
  std::vector<std::string> paths;
  std::vector<Content> contents;
};

// Reads and decodes the instance node of every child; a child that cannot be
// read or decoded is logged and left out. `watched` picks the texts of the
// fill with watch.
Instances readInstances(zookeeper::ZkConn& conn, const std::string& path, const std::vector<std::string>& children,
                        bool watched) {
  Instances instances;
  for (const auto& child : children) {
    std::string node = path + '/';
    node += child;
    auto data = conn.GetNode(node);
    if (!data) {
      if (watched) {
        log::ERROR("get child data err", data.error(), node);
      } else {
        log::ERRORF("[name_container][FetchZkName] get child data error, fullNode={}, err={}", node, data.error());
      }
      continue;
    }
    auto content = ParseNameNodeContent(*data);
    if (!content) {
      if (watched) {
        log::ERROR("parse name node content error", node, content.error());
      } else {
        log::ERRORF("[name_container][FetchZkName] parse name node content error, fullNode={}, err={}", node,
                    content.error());
      }
      continue;
    }
    // Both lists grow only here, after the read and the decode have succeeded, so they stay the
    // same length. The node text is moved last because the error lines above still need it.
    instances.paths.push_back(std::move(node));
    instances.contents.push_back(*std::move(content));
  }
  return instances;
}

// Space-separated in brackets: "a" and "b" give "[a b]", an empty list gives "[]".
std::string ListText(const std::vector<std::string>& names) { return fmt::format("[{}]", fmt::join(names, " ")); }

// The initial fill: three tries per short name, with watches.
void updateNames(const std::string& connStr, const NameTable& table) {
  NameContainer& container = nameContainer();
  for (const auto& [shortName, path] : table) {
    // The count rises only on failure and a success leaves the loop. A failed fetch returns before
    // it starts its watch task, so repeated tries don't pile up watches. After the third failure
    // the loop moves on to the next short name.
    for (int failed = 0; failed < kFillTries;) {
      auto fetched = container.FetchZkName(connStr, shortName, path);
      if (fetched) break;
      ++failed;
      common::SteadyClock().SleepFor(kRetryPause);
      log::ERRORF("[update_names]fetch zkName err,  begin to retry, retry_times:{}, err :{}", failed, fetched.error());
      if (failed == kFillTries) {
        log::ERRORF("[update_names]fetch zkName err,  zk_servers:{}, short_name:{}, full_name:{}, err:{}", connStr,
                    shortName, path, fetched.error());
      }
    }
  }
  log::DEBUG("[update_names]name container info:", container.String());
}

// The periodic refresh: one try per short name, no watches.
void updateListNames(const std::string& connStr, const NameTable& table) {
  NameContainer& container = nameContainer();
  for (const auto& [shortName, path] : table) {
    // A failure here doesn't stop the other names, and the failed name keeps its cached list,
    // because the list is replaced only after the children have been read.
    auto fetched = container.FetchZkListName(connStr, shortName, path);
    if (!fetched) {
      log::ERRORF("[nameservice][updateNames]fetch node name error: {}, zk server: {}, short name: {}", fetched.error(),
                  connStr, shortName);
    }
  }
  log::DEBUG("[nameservice][updateNames] name container info:", container.String());
}

}  // namespace

Result<std::shared_ptr<const NameNodeContent>> ParseNameNodeContent(std::string_view data) {
  auto content = std::make_shared<NameNodeContent>();
  // The partial parse leaves the required-field check to us and, unlike
  // ParseFromString, prints nothing to stderr when a field is missing.
  if (!content->ParsePartialFromArray(data.data(), static_cast<int>(data.size()))) {
    return Fail("proto: cannot parse invalid wire-format data");
  }
  // Empty data gets through the parse above, since it is a valid encoding with no fields set; this
  // check is what rejects it.
  if (!content->IsInitialized()) {
    return Fail(fmt::format("proto: required field not set: {}", content->InitializationErrorString()));
  }
  return content;
}

// The list and the record are looked up under one shared lock, so a replacement can't slip in
// between. The address is returned by value and stays valid after the lock is released.
Result<NameContainer::Address> NameContainer::GetName(const std::string& shortName) const {
  std::shared_lock lock(mu_);
  auto names = MapNameValues.find(shortName);
  if (names == MapNameValues.end()) return Fail("shortname to zk node empty");
  const auto& paths = names->second;
  if (paths.empty()) return Fail("shortname length to zk node empty");
  const std::string& path = paths[common::RandInt(static_cast<int64_t>(paths.size()))];
  if (path.empty()) {
    log::ERRORF("[name_container]no full name for short name {}", shortName);
    return Fail("no full name");
  }
  auto content = MapNNC.find(path);
  if (content == MapNNC.end()) {
    log::ERRORF("[name_container]no name node content for full name {}", path);
    return Fail("no name node");
  }
  return Address{content->second->ip(), static_cast<int64_t>(content->second->port())};
}

Result<std::vector<NameNodeContent>> NameContainer::GetNameBatch(const std::string& shortName) const {
  std::shared_lock lock(mu_);
  auto names = MapNameValues.find(shortName);
  if (names == MapNameValues.end()) return Fail("shortname to zk node empty");
  if (names->second.empty()) return Fail("shortname length to zk node empty");
  std::vector<NameNodeContent> copies;
  copies.reserve(names->second.size());
  for (const auto& path : names->second) {
    auto content = MapNNC.find(path);
    if (content != MapNNC.end()) {
      copies.push_back(*content->second);
    } else {
      // A path without a record still takes a place in the result, so the result has as many
      // entries as the list, in the same order. Callers can meet an entry with an empty ip and
      // port 0.
      NameNodeContent empty;  // complete, so that it can still be encoded
      empty.set_ip("");
      empty.set_port(0);
      copies.push_back(std::move(empty));
    }
  }
  return copies;
}

void NameContainer::SetNameBatch(const std::string& shortName, const std::vector<std::string>& paths,
                                 const std::vector<Content>& contents) {
  {
    // Clearing and refilling happen under one exclusive lock, so readers see either the old list
    // or the new one, never a partly filled one.
    std::unique_lock lock(mu_);
    auto& list = MapNameValues[shortName];
    list.clear();
    // A path without a content (the lists differ in length, or a null) is
    // listed without a record: lookups that pick it fail with "no name node".
    if (!paths.empty() && !contents.empty()) {
      for (size_t k = 0; k < paths.size(); ++k) {
        if (k < contents.size() && contents[k]) MapNNC[paths[k]] = contents[k];
        list.push_back(paths[k]);
      }
    }
  }
  // Called after the lock is released and the list is in place: a waiter that sees the new count
  // also finds the new list, and doesn't wake just to block on the lock.
  changed();
}

// Appends to the list instead of replacing it, without looking for duplicates: a path added twice
// is listed twice. With a null content the path is still listed, and a record already stored for
// it stays.
void NameContainer::SetName(const std::string& shortName, const std::string& path, Content content) {
  {
    std::unique_lock lock(mu_);
    if (content) MapNNC[path] = std::move(content);
    MapNameValues[shortName].push_back(path);
  }
  changed();
}

// The short name stays as a key with an empty list, and is created if it was unknown, so lookups
// then report an empty list, not an unknown name. Records are left in place.
void NameContainer::ClearNameValues(const std::string& shortName) {
  {
    std::unique_lock lock(mu_);
    MapNameValues[shortName].clear();
  }
  changed();
}

void NameContainer::changed() {
  // The count must rise before the wake-up, because waiters compare it with the value they read
  // earlier. One that read 4 returns at once if the count is already 5, so a change between its
  // look and its wait isn't lost.
  changes_.fetch_add(1);
  changes_.notify_all();
}

Result<> NameContainer::FetchZkName(const std::string& connStr, const std::string& shortName, const std::string& path) {
  log::INFOF("[NameContainer][FetchZkName] fetch name info from zk, shortname: {}, fullname: {}, connstr: {}",
             shortName, path, connStr);
  auto conn = zookeeper::GetZkInstance(connStr);
  if (!conn) {
    log::ERROR("get zk instance error", conn.error());
    return std::unexpected(conn.error());
  }
  // The watch is set by the same call that returns the children, so a change that happens while
  // their data is being read below still ends the wait.
  auto children = (*conn)->ChildrenW(path);
  if (!children) {
    log::ERRORF("get children {} instance error, err :{}", path, children.error());
    return std::unexpected(children.error());
  }
  log::INFOF("[NameContainer][FetchZkName] get children {} instance success, children :{}", path,
             ListText(children->children));
  auto instances = readInstances(**conn, path, children->children, true);
  // A path with no readable children still counts as success and leaves the short name with an
  // empty list.
  SetNameBatch(shortName, instances.paths, instances.contents);
  // Must come before the task starts, since the task checks this entry once its watch fires.
  follow(shortName, path);

  // Any event (children changed, node deleted, session lost) leads to a full
  // re-read, which arms the next watch; a failed re-read ends the chain and
  // leaves the list to the periodic refresh. So does a short name that has
  // moved to another node meanwhile: the old node must not bring its
  // instances back.
  common::StartTask("ns-watch", [this, connStr, shortName, path, watch = children->watch] {
    log::INFO("cat watcher", watch->Wait());
    // If the name was read from /a and later from /b, the task waiting on /a finds /b recorded
    // here and ends. If /a is still recorded, the fetch below starts a new task for the next
    // event.
    if (!follows(shortName, path)) {
      log::INFOF("[NameContainer][FetchZkName] {} follows another node now, the watch of {} ends", shortName, path);
      return;
    }
    (void)FetchZkName(connStr, shortName, path);
  });
  return {};
}

Result<> NameContainer::FetchZkListName(const std::string& connStr, const std::string& shortName,
                                        const std::string& path) {
  auto conn = zookeeper::GetZkInstance(connStr);
  if (!conn) {
    log::ERROR("[name_container][FetchZkName] get zk instance error, connStr=", connStr);
    return std::unexpected(conn.error());
  }
  auto children = (*conn)->ListChildren(path);
  if (!children) {
    log::ERRORF("[name_container][FetchZkName] get children {} instance error={}", path, children.error());
    return std::unexpected(children.error());
  }
  auto instances = readInstances(**conn, path, *children, false);
  SetNameBatch(shortName, instances.paths, instances.contents);
  // Recorded here as well, so a refresh from a different path also ends the older watch at its
  // next event.
  follow(shortName, path);
  return {};
}

void NameContainer::follow(const std::string& shortName, const std::string& path) {
  std::unique_lock lock(mu_);
  MapFollowed[shortName] = path;
}

// False for a short name whose list has not been fetched yet.
bool NameContainer::follows(const std::string& shortName, const std::string& path) const {
  std::shared_lock lock(mu_);
  const auto found = MapFollowed.find(shortName);
  return found != MapFollowed.end() && found->second == path;
}

// Gives text like "MapNameValues: map[a:[/s/1 /s/2]] MapNNC: map[/s/1:{...}]". One shared lock
// covers both maps, so they show the same moment.
std::string NameContainer::String() const {
  std::shared_lock lock(mu_);
  std::string out = "MapNameValues: map[";
  bool first = true;
  for (const auto& [shortName, paths] : MapNameValues) {
    out += fmt::format("{}{}:{}", first ? "" : " ", shortName, ListText(paths));
    first = false;
  }
  out += "] MapNNC: map[";
  first = true;
  for (const auto& [path, content] : MapNNC) {
    // The pointer needs no null check: both setters store a record only when it is non-null.
    out += fmt::format("{}{}:{{{}}}", first ? "" : " ", path, content->ShortDebugString());
    first = false;
  }
  out += "]";
  return out;
}

NameContainer& nameContainer() {
  static auto* container = new NameContainer;  // never destroyed: watch tasks use it until the end
  return *container;
}

void InitNameService(const std::string& connStr, const NameTable& table) { updateNames(connStr, table); }

void InitListNameService(const std::string& connStr, const NameTable& table) { updateListNames(connStr, table); }

std::optional<NameContainer::Address> GetInstance(const std::string& shortName) {
  auto address = nameContainer().GetName(shortName);
  if (!address) {
    log::ERROR(address.error());
    return std::nullopt;
  }
  return *std::move(address);
}

// Passes a lookup error on to the caller without logging it, unlike the single lookup above.
Result<std::vector<NameNodeContent>> GetAllInstance(const std::string& shortName) {
  return nameContainer().GetNameBatch(shortName);
}

}  // namespace agent::nameservice
