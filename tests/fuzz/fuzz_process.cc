// Fuzz target for the process readers and the "ps aux" line selection: any
// text must give a result or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "funcs/procstat.h"
#include "toolkits/sys/process.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)agent::sys::ParseProcessStat(text);
  (void)agent::sys::ParseCmdline(text);
  (void)agent::sys::ParseBootTime(text);
  (void)agent::funcs::selectProcessIds(text, "nginx");
  (void)agent::funcs::selectProcessIds(text, "");
  return 0;
}
