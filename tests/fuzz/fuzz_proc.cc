// Fuzz target for the /proc and /sys readers: any text fed to every parser
// must give a result or an error, never a crash.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "toolkits/sys/diskstats.h"
#include "toolkits/sys/kernel_release.h"
#include "toolkits/sys/loadavg.h"
#include "toolkits/sys/meminfo.h"
#include "toolkits/sys/mounts.h"
#include "toolkits/sys/net_dev.h"
#include "toolkits/sys/proc_stat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent::sys;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto now = std::chrono::system_clock::now();
  (void)ParseProcStat(text);
  (void)ParseMemInfo(text);
  (void)ParseLoadAvg(text);
  (void)ParseDiskStats(text, now);
  (void)ParseMounts(text, [](std::string_view, std::string_view, std::string_view) { return true; });
  (void)ParseNetDev(
      text, {}, [](const std::string&) { return std::optional<int64_t>(1000); }, std::chrono::steady_clock::now());
  (void)ParseLinkSpeed(text);
  (void)GeneKernelVersion(text);
  return 0;
}
