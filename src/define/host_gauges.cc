/*
 * Builds the host gauges and registers them in two groups, one at start and one for memory. The
 * header's member initialisers call define and defineMemory during construction, so both vectors
 * are full before a caller can register anything. Each gauge is shared by its vector and its
 * public member.
 */
#include "define/host_gauges.h"

namespace agent::define {

namespace {

std::shared_ptr<GaugeVec> makeGauge(std::string name, std::string help, std::vector<std::string> labels) {
  return std::make_shared<GaugeVec>(
      common::metrics::Opts{.Namespace = "sys", .Subsystem = "host", .Name = std::move(name), .Help = std::move(help)},
      std::move(labels));
}

Result<void> registerAll(common::metrics::Registry& registry, const std::vector<std::shared_ptr<GaugeVec>>& gauges) {
  for (const auto& gauge : gauges) {
    // Stops at the first refusal; the gauges before it stay registered.
    if (auto ok = registry.Register(gauge); !ok) return ok;
  }
  return {};
}

}  // namespace

HostGauges::HostGauges() = default;

std::shared_ptr<GaugeVec> HostGauges::define(std::string name, std::string help, std::vector<std::string> labels) {
  atStart_.push_back(makeGauge(std::move(name), std::move(help), std::move(labels)));
  return atStart_.back();
}

std::shared_ptr<GaugeVec> HostGauges::defineMemory(std::string name, std::string help) {
  memory_.push_back(makeGauge(std::move(name), std::move(help), {}));
  return memory_.back();
}

Result<void> HostGauges::RegisterAtStart(common::metrics::Registry& registry) const {
  return registerAll(registry, atStart_);
}

Result<void> HostGauges::RegisterMemory(common::metrics::Registry& registry) {
  // exchange lets just one of several concurrent calls through to the registration.
  if (memoryRegistered_.exchange(true)) return {};
  return registerAll(registry, memory_);
}

HostGauges& Host() {
  // Never destroyed: detached collector tasks may set gauges while the process exits.
  static auto* gauges = new HostGauges;
  return *gauges;
}

}  // namespace agent::define
