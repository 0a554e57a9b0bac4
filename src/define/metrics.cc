/*
 * Groups the catalogue records by metric type and renders the groups as JSON for the collect view.
 * The table is built on the first call and kept for the life of the process, so references to it
 * stay valid during exit.
 */
#include "define/metrics.h"

#include <nlohmann/json.hpp>

namespace agent::define {

const MetricOverviewMap& MetricOverview() {
  static const auto* overview = new MetricOverviewMap{
      {CPU,
       std::vector<Metric>{CpuUsage, CpuIoWait, CpuIrq, CpuSoftIrq, CpuIdle, CpuUser, CpuNice, CpuSystem, CpuSteal,
                           CpuGuest, CpuSoftIrqHigher50, CpuSoftIrqHigher70, CpuSoftIrqHigher85, CpuSoftIrqHigher90}},
      {DISK, std::vector<Metric>{DiskUsed, DiskFree, DiskUsedPercent, DiskFreePercent, DiskFsReadOnly, DiskInodesFree,
                                 DiskInodesUsed, DiskInodesFreePercent, DiskInodesUsedPercent}},
      {IO, std::vector<Metric>{DiskIoRead, DiskIoReadReq, DiskIoRrqm, DiskIoUtil, DiskIoWait, DiskIoWrite,
                               DiskIoWriteReq, DiskIoWrqm}},
      {LOAD, std::vector<Metric>{LoadAvg1Min, LoadAvg5Min, LoadAvg15Min}},
      {PROC, std::vector<Metric>{ProcETime, ProcOpenFile, ProcMemRss, ProcAlive, ProcMemUsage, ProcCpuUsage,
                                 ProcCountStatusR, ProcCountStatusD, ProcCountStatusS, ProcCountStatusZ}},
      {NET, std::nullopt},
      {MEM, std::nullopt},
      {SOCKET, std::nullopt},
      {KLOG, std::nullopt},
      {SELF, std::nullopt},
  };
  return *overview;
}

std::string MetricOverviewJSON() {
  // ordered_json keeps the record keys in the order Name, NameCHN, Annotation;
  // the map already iterates the type texts in ascending byte order.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [type, metrics] : MetricOverview()) {
    // Inserts the key with a null value. The reference holds only until the next insertion,
    // because ordered_json keeps its members in a vector that may move.
    auto& entry = out[std::string(type)];
    if (!metrics) continue;  // stays null
    // Set explicitly so that an empty list would come out as [] and not as null.
    entry = nlohmann::ordered_json::array();
    for (const auto& metric : *metrics) {
      // Every inner pair starts with a string, so nlohmann builds an object here, not an array of
      // arrays.
      entry.push_back({{"Name", metric.Name}, {"NameCHN", metric.NameCHN}, {"Annotation", metric.Annotation}});
    }
  }
  return out.dump();
}

}  // namespace agent::define
