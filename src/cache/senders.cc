#include "cache/senders.h"

namespace agent::cache {
namespace {

// Installed once at start-up (or by a test) before any batch is sent.
Senders& Installed() {
  static Senders senders{
      [](MetricBatch&, int) -> Result<> { return Fail("no transfer client installed"); },
      [](MetricBatch&) -> Result<> { return Fail("no transfer client installed"); },
  };
  return senders;
}

}  // namespace

void SetSenders(Senders senders) { Installed() = std::move(senders); }

const Senders& CurrentSenders() { return Installed(); }

}  // namespace agent::cache
