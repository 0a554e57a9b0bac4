#include "ns/ns.h"

#include "common/task.h"

namespace agent::ns {

nameservice::NameTable BuildNameTable(const config::GlobalConfig& record) {
  nameservice::NameTable table{
      {"heartbeatns", record.heartbeat.ns},
      {"transferns", record.transfer.ns},
  };
  if (!record.transfer.gray.empty()) table["transfergray"] = record.transfer.gray;
  return table;
}

void InitNameService(std::chrono::milliseconds refreshPeriod) {
  auto record = config::Config();
  nameservice::NameTable table = BuildNameTable(*record);
  nameservice::InitNameService(record->zk, table);
  common::StartTask("ns-refresh", [table, refreshPeriod] {
    common::Ticker ticker(refreshPeriod);
    while (ticker.Wait()) nameservice::InitListNameService(config::Config()->zk, table);
  });
}

}  // namespace agent::ns
