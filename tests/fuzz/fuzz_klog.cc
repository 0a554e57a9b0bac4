// Fuzz target for the kernel-log line analysis and keyword matching: the
// first line of the input becomes a rule's expression, every other line is
// analysed and its message matched. Any input gives a result, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "funcs/klog.h"
#include "watched/klog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t firstEnd = text.find('\n');
  quorvex3::KernelLogConfResponse response;
  auto* rule = response.add_klogconfs();
  rule->set_name(std::string(text.substr(0, firstEnd)));
  rule->set_shortname("fuzz");
  response.add_klogconfs()->set_name("error");
  watched::KlogConfPointer.UpdateKlogConfCache(response);

  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (auto message = funcs::analysisKlogString(line)) (void)funcs::errorKeywordMatch(*message);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return 0;
}
