/*
 * Keeps a two-slot history of CPU counters for computing differences. UpdateCpuStat reads the
 * snapshot before updateCpuStat takes the lock, so readers do not wait for the file access. The
 * shift also repairs CPUs whose counters stood still, and therefore edits the stored snapshot as
 * well as the new one. ProcStatsJson works on the copy it is given and needs no lock.
 */
#include "funcs/cpuhistory.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include <nlohmann/json.hpp>

namespace agent::funcs {

ProcStatHistory procStatHistory;
std::shared_mutex psLock;

Result<void> UpdateCpuStat(const sys::HostRoots& roots) {
  auto stat = sys::CurrentProcStat(roots);
  if (!stat) return std::unexpected(stat.error());
  updateCpuStat(std::move(*stat));
  return {};
}

void updateCpuStat(sys::ProcStat stat) {
  std::unique_lock lock(psLock);
  auto& [newest, older] = procStatHistory;
  if (newest && older) {
    for (auto& [cpu, usage] : stat.Cpus) {
      auto last = newest->Cpus.find(cpu);
      // Example: slots 0 and 1 hold Totals 500 and 400, and the new one is again 500. The new
      // snapshot takes the 500 entry and slot 0 takes the 400 one, so after the shift the
      // difference is still 100, not 0.
      if (last == newest->Cpus.end() || last->second.Total != usage.Total) continue;
      // Must come before slot 0's entry is overwritten or erased below, as it is the only copy of
      // that sample.
      usage = last->second;
      auto beforeLast = older->Cpus.find(cpu);
      if (beforeLast != older->Cpus.end()) {
        last->second = beforeLast->second;
      } else {
        // A CPU that came online one update ago has no earlier sample to keep:
        // it waits for its next distinct one.
        newest->Cpus.erase(last);
      }
    }
  }
  // The order matters: slot 0 has to move to slot 1 before it is replaced. On the first update it
  // is empty, and so slot 1 stays empty.
  older = std::move(newest);
  newest = std::move(stat);
}

ProcStatHistory GetProcStats() {
  std::unique_lock lock(psLock);
  return procStatHistory;
}

std::string ProcStatsJson(const ProcStatHistory& history) {
  // Keys in field order; the Cpus map is already sorted by key.
  auto array = nlohmann::ordered_json::array();
  for (const auto& slot : history) {
    if (!slot) {
      array.push_back(nullptr);
      continue;
    }
    auto cpus = nlohmann::ordered_json::object();
    for (const auto& [cpu, u] : slot->Cpus) {
      cpus[cpu] = {{"User", u.User},     {"Nice", u.Nice},  {"System", u.System},   {"Idle", u.Idle},
                   {"Iowait", u.Iowait}, {"Irq", u.Irq},    {"SoftIrq", u.SoftIrq}, {"Steal", u.Steal},
                   {"Guest", u.Guest},   {"Total", u.Total}};
    }
    array.push_back({{"Cpus", std::move(cpus)},
                     {"Ctxt", slot->Ctxt},
                     {"Processes", slot->Processes},
                     {"ProcsRunning", slot->ProcsRunning},
                     {"ProcsBlocked", slot->ProcsBlocked}});
  }
  // Compact output; bytes that are not valid UTF-8 are replaced, where the default handler would
  // throw.
  return array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool CpuPrepared() {
  std::shared_lock lock(psLock);
  // Slot 1 is filled only from a filled slot 0, so checking it covers both.
  return procStatHistory[1].has_value();
}

}  // namespace agent::funcs
