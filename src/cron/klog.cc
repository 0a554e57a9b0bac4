/*
 * Keeps the process-wide keyword rules fresh: an endless loop clears the ready flag, refreshes at
 * once, then waits on a 300-second ticker between refreshes. A refresh that fails or takes no
 * rules leaves the flag as it was, so once set it stays set.
 */
#include "cron/klog.h"

#include <chrono>

#include "common/task.h"
#include "config/config.h"
#include "grpc/hbs.h"
#include "talvern/log/log.h"
#include "watched/klog.h"

namespace agent::cron {

void UpdateKlogConf() {
  watched::KlogConfInited = false;
  common::Ticker ticker(std::chrono::seconds(300));
  int64_t count = 0;
  grpc::HbsPresence servers("[cron][UpdataKlogConf]");
  for (;;) {
    updateKlogConfOnce(count, servers);
    ticker.Wait();
  }
}

void updateKlogConfOnce(int64_t& count, grpc::HbsPresence& servers) {
  ++count;
  if (!servers.Known()) return;
  auto response = grpc::MineKernelLogKeywords(config::Config()->ip);
  if (!response) {
    log::ERRORF("[cron][UpdataKlogConf] klog config update failed in count {}: {}", count, response.error());
    return;
  }
  const int64_t taken = watched::KlogConfPointer.UpdateKlogConfCache(*response);
  if (taken > 0) {
    log::DEBUGF("[cron][UpdataKlogConf] {} klog config updated, count:{}\n", taken, count);
    // Stored before notify_all: a woken waiter that still read false would go back to waiting.
    watched::KlogConfInited = true;
    watched::KlogConfInited.notify_all();
  } else {
    log::ERRORF("[cron][UpdataKlogConf] no klog config be found in count {}", count);
  }
}

}  // namespace agent::cron
