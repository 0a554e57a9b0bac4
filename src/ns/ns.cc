#include "ns/ns.h"

#include <memory>
#include <utility>

namespace agent::ns {
namespace {

// One refresh with the configuration of the moment; `followed` is the table
// of the previous fill or refresh.
void Refresh(nameservice::NameTable& followed) {
  const auto record = config::Config();
  nameservice::NameTable table = BuildNameTable(*record);
  nameservice::NameTable moved;
  nameservice::NameTable kept;
  for (const auto& [shortName, path] : table) {
    const auto before = followed.find(shortName);
    if (before != followed.end() && before->second == path) {
      kept[shortName] = path;
    } else {
      moved[shortName] = path;
    }
  }
  if (!kept.empty()) nameservice::InitListNameService(record->zk, kept);
  if (!moved.empty()) nameservice::InitNameService(record->zk, moved);
  followed = std::move(table);
}

}  // namespace

nameservice::NameTable BuildNameTable(const config::GlobalConfig& record) {
  nameservice::NameTable table{
      {"heartbeatns", record.heartbeat.ns},
      {"transferns", record.transfer.ns},
  };
  if (!record.transfer.gray.empty()) table["transfergray"] = record.transfer.gray;
  return table;
}

void InitNameService(std::chrono::milliseconds refreshPeriod, common::TickClock& clock) {
  auto record = config::Config();
  nameservice::NameTable table = BuildNameTable(*record);
  nameservice::InitNameService(record->zk, table);
  // Started here, so that the first refresh is due one period after the fill.
  auto ticker = std::make_shared<common::Ticker>(refreshPeriod, clock);
  common::StartTask("ns-refresh", [followed = std::move(table), ticker]() mutable {
    while (ticker->Wait()) Refresh(followed);
  });
}

}  // namespace agent::ns
