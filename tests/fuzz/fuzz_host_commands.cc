// Fuzz target for the parsers of the host collectors' command output (top, ss)
// and of limit files: any text must give a result or an error, never a crash.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "funcs/sockstat.h"
#include "toolkits/sys/open_files.h"
#include "toolkits/sys/top.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)funcs::ParseSocketStates(text);
  (void)sys::ParseOpenFileStat(text, 0);
  (void)sys::ParseOpenFileStat(text, 1);
  // Every command, top and the per-process lookups alike, prints the input.
  (void)sys::Top([&](const std::string&, std::chrono::milliseconds) { return sys::CommandOutput{text, {}, false}; });
  return 0;
}
