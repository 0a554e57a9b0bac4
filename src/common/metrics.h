// A small metrics registry and its Prometheus text exposition (format 0.0.4).
//
//   auto usage = std::make_shared<metrics::GaugeVec>(
//       metrics::Opts{.Namespace = "sys", .Subsystem = "host", .Name = "cpu_usage", .Help = "node cpu usage"},
//       std::vector<std::string>{"cpu"});
//   metrics::DefaultRegistry().MustRegister(usage);
//   usage->WithLabelValues({"cpu0"}).Set(12.5);     // from any thread, cheap
//   std::string page = metrics::DefaultRegistry().Expose();
//
// Setting a value is an atomic store (plus a shared-lock lookup for a vector),
// so collectors can set gauges on every run while a scrape is in progress.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace agent::common::metrics {

enum class MetricKind { Gauge, Counter, Summary };

// "gauge", "counter", "summary".
std::string_view KindText(MetricKind kind);

using LabelPairs = std::vector<std::pair<std::string, std::string>>;

// One series of a family as seen by a scrape.
struct Sample {
  LabelPairs labels{};
  double value = 0;                                    // gauge, counter
  std::vector<std::pair<double, double>> quantiles{};  // summary: quantile, value
  double sum = 0;                                      // summary
  uint64_t count = 0;                                  // summary
};

struct Family {
  std::string name{};
  std::string help{};
  MetricKind kind = MetricKind::Gauge;
  std::vector<Sample> samples{};
};

// The identity of a metric. The exposed name is Namespace_Subsystem_Name
// (empty parts left out); the constant labels go on every series.
struct Opts {
  std::string Namespace{};
  std::string Subsystem{};
  std::string Name{};
  std::string Help{};
  LabelPairs ConstLabels{};
};

std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

// What registration checks: a family name and every label name it may carry.
struct Desc {
  std::string name{};
  std::vector<std::string> labelNames{};
};

// Anything a registry can scrape.
class Collectable {
 public:
  virtual ~Collectable() = default;
  // The families this produces; registration refuses names already taken.
  virtual std::vector<Desc> Describe() const = 0;
  // Appends the current families. A family without samples is not exposed.
  virtual void Collect(std::vector<Family>& out) const = 0;
};

// Value cells: what a plain metric holds and what a vector holds per series.
class GaugeValue {
 public:
  void Set(double value) { value_.store(value, std::memory_order_relaxed); }
  void Add(double delta) { value_.fetch_add(delta, std::memory_order_relaxed); }
  double Get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class CounterValue {
 public:
  void Inc() { Add(1); }
  // Counters only grow: negative and NaN increments are ignored.
  void Add(double delta) {
    if (delta >= 0) value_.fetch_add(delta, std::memory_order_relaxed);
  }
  double Get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// A metric without variable labels; it is exposed from registration on.
template <typename Cell, MetricKind Kind>
class Single final : public Collectable, public Cell {
 public:
  explicit Single(Opts opts)
      : opts_(std::move(opts)), name_(BuildFQName(opts_.Namespace, opts_.Subsystem, opts_.Name)) {}

  std::vector<Desc> Describe() const override;
  void Collect(std::vector<Family>& out) const override;

 private:
  Opts opts_;
  std::string name_;
};

// A family with variable labels: one series per label-value combination that
// has been set; a combination stays with its last value. Until one is set the
// family is not exposed at all.
template <typename Cell, MetricKind Kind>
class Vec final : public Collectable {
 public:
  Vec(Opts opts, std::vector<std::string> labelNames)
      : opts_(std::move(opts)),
        name_(BuildFQName(opts_.Namespace, opts_.Subsystem, opts_.Name)),
        labelNames_(std::move(labelNames)) {}

  // The series of these label values (in the order of the label names),
  // created on first use; the reference stays valid until DeleteSeriesIf
  // removes the series. A call with the wrong number of values gets a cell
  // that is never exposed.
  Cell& WithLabelValues(std::span<const std::string_view> values);
  Cell& WithLabelValues(std::initializer_list<std::string_view> values) {
    return WithLabelValues(std::span(values.begin(), values.size()));
  }

  // Removes every series whose label values `gone` holds true for, so that
  // things that have disappeared (network interfaces, say) are no longer
  // exposed. Only the task that sets a family's series may remove them: a
  // reference held elsewhere would dangle.
  void DeleteSeriesIf(const std::function<bool(const std::vector<std::string>& values)>& gone);

  std::vector<Desc> Describe() const override;
  void Collect(std::vector<Family>& out) const override;

 private:
  // Orders label-value lists so that a lookup needs no copies of the values.
  struct ValuesLess {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                          [](std::string_view x, std::string_view y) { return x < y; });
    }
  };

  Opts opts_;
  std::string name_;
  std::vector<std::string> labelNames_;
  mutable std::shared_mutex mu_;
  std::map<std::vector<std::string>, Cell, ValuesLess> series_;
  Cell discarded_;
};

using Gauge = Single<GaugeValue, MetricKind::Gauge>;
using Counter = Single<CounterValue, MetricKind::Counter>;
using GaugeVec = Vec<GaugeValue, MetricKind::Gauge>;
using CounterVec = Vec<CounterValue, MetricKind::Counter>;

// Observations summarised as the quantiles 0.5, 0.9 and 0.99, computed exactly
// over a window of recent observations (at most maxAge old, at most
// maxObservations of them), plus the sum and count of all observations ever.
class Summary final : public Collectable {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kQuantiles[] = {0.5, 0.9, 0.99};

  explicit Summary(Opts opts, Clock::duration maxAge = std::chrono::minutes(10), size_t maxObservations = 1000);

  // NaN is counted but kept out of the quantile window.
  void Observe(double value);

  std::vector<Desc> Describe() const override;
  void Collect(std::vector<Family>& out) const override;

 private:
  void dropOld(Clock::time_point now) const;

  Opts opts_;
  std::string name_;
  Clock::duration maxAge_;
  size_t maxObservations_;
  mutable std::mutex mu_;
  mutable std::deque<std::pair<Clock::time_point, double>> window_;
  double sum_ = 0;
  uint64_t count_ = 0;
};

// Families produced by a callback at scrape time (process statistics and the
// like). `names` are the family names the callback may produce.
class FuncCollector final : public Collectable {
 public:
  using Fn = std::function<void(std::vector<Family>& out)>;
  FuncCollector(std::vector<std::string> names, Fn fn) : names_(std::move(names)), fn_(std::move(fn)) {}

  std::vector<Desc> Describe() const override;
  void Collect(std::vector<Family>& out) const override { fn_(out); }

 private:
  std::vector<std::string> names_;
  Fn fn_;
};

class Registry {
 public:
  // Refuses a family name that is taken, an invalid metric or label name, and
  // a label name given twice; nothing is registered then.
  Result<void> Register(std::shared_ptr<const Collectable> collectable);
  // Register, ending the process on failure: a refused registration at start
  // is a programming error.
  void MustRegister(std::shared_ptr<const Collectable> collectable);

  // The current families: sorted by name, each sample's labels sorted by name,
  // samples sorted by label values, families without samples left out.
  std::vector<Family> Gather() const;
  // Gather in the text exposition format.
  std::string Expose() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const Collectable>> collectables_;
  std::set<std::string, std::less<>> names_;
};

// The process-wide registry that the metrics route exposes.
Registry& DefaultRegistry();

// The text exposition format, version 0.0.4, of families in the given order.
std::string WriteText(const std::vector<Family>& families);

// The shortest text that reads back to the same double; "NaN", "+Inf", "-Inf".
void AppendValue(std::string& out, double value);

}  // namespace agent::common::metrics
