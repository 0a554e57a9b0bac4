/*
 * Holds gauge, counter and summary series in memory and renders them in the Prometheus text
 * format. Register admits a collector after checking what its Describe returns; Gather later calls
 * Collect on each one, drops empty families and sorts the rest, and WriteText turns them into
 * lines. Vec and Summary guard their series with their own mutex, while the registry's mutex
 * covers its names and its list of collectors and is not held during collection.
 */
#include "common/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/console.h"

namespace agent::common::metrics {

std::string_view KindText(MetricKind kind) {
  switch (kind) {
    case MetricKind::Gauge: return "gauge";
    case MetricKind::Counter: return "counter";
    case MetricKind::Summary: return "summary";
  }
  // Reached by a value that has no case above.
  return "untyped";
}

// Empty parts leave no stray underscore: "agent", "" and "up" give "agent_up". Three empty parts
// give "", which Register refuses.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '_';
    out += part;
  }
  return out;
}

namespace {

// Needs one value for each name; WithLabelValues ensures it by turning away any other count before
// a series is made.
LabelPairs labelPairsOf(const Opts& opts, const std::vector<std::string>& names,
                        const std::vector<std::string>& values) {
  LabelPairs labels = opts.ConstLabels;
  for (size_t i = 0; i < names.size(); ++i) labels.emplace_back(names[i], values[i]);
  return labels;
}

// Constant and variable names go into one list so that checkDesc also finds a name used in both.
std::vector<std::string> labelNamesOf(const Opts& opts, const std::vector<std::string>& variable = {}) {
  std::vector<std::string> names;
  for (const auto& [name, value] : opts.ConstLabels) names.push_back(name);
  names.insert(names.end(), variable.begin(), variable.end());
  return names;
}

}  // namespace

template <typename Cell, MetricKind Kind>
std::vector<Desc> Single<Cell, Kind>::Describe() const {
  return {Desc{name_, labelNamesOf(opts_)}};
}

template <typename Cell, MetricKind Kind>
void Single<Cell, Kind>::Collect(std::vector<Family>& out) const {
  // Yields one sample whatever its value, so Gather never drops this family as empty.
  out.push_back(Family{name_, opts_.Help, Kind, {Sample{.labels = opts_.ConstLabels, .value = this->Get()}}});
}

// A wrong number of values returns discarded_, a cell that Collect does not read, so the caller
// can write to it without a check. The reference is used after the lock is released, and must not
// be used once DeleteSeriesIf has erased its series.
template <typename Cell, MetricKind Kind>
Cell& Vec<Cell, Kind>::WithLabelValues(std::span<const std::string_view> values) {
  if (values.size() != labelNames_.size()) return discarded_;
  {
    // Existing series are found under the shared lock, so threads updating them do not hold each
    // other up here.
    std::shared_lock lock(mu_);
    auto it = series_.find(values);
    if (it != series_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  // Searched again because another thread may have added the series between the two locks. The
  // strings are built only when it is still absent.
  auto it = series_.find(values);
  if (it == series_.end()) it = series_.try_emplace(std::vector<std::string>(values.begin(), values.end())).first;
  return it->second;
}

// The predicate sees the variable label values alone, without the constant labels. It runs under
// the exclusive lock, so it must not call back into the same Vec.
template <typename Cell, MetricKind Kind>
void Vec<Cell, Kind>::DeleteSeriesIf(const std::function<bool(const std::vector<std::string>& values)>& gone) {
  std::unique_lock lock(mu_);
  std::erase_if(series_, [&](const auto& entry) { return gone(entry.first); });
}

template <typename Cell, MetricKind Kind>
std::vector<Desc> Vec<Cell, Kind>::Describe() const {
  return {Desc{name_, labelNamesOf(opts_, labelNames_)}};
}

template <typename Cell, MetricKind Kind>
void Vec<Cell, Kind>::Collect(std::vector<Family>& out) const {
  Family family{name_, opts_.Help, Kind, {}};
  {
    // The shared lock keeps series from being added or erased during the walk.
    std::shared_lock lock(mu_);
    family.samples.reserve(series_.size());
    for (const auto& [values, cell] : series_) {
      family.samples.push_back(Sample{.labels = labelPairsOf(opts_, labelNames_, values), .value = cell.Get()});
    }
  }
  out.push_back(std::move(family));
}

// The member templates are defined in this source file, so each combination used elsewhere must be
// instantiated here, or it fails to link.
template class Single<GaugeValue, MetricKind::Gauge>;
template class Single<CounterValue, MetricKind::Counter>;
template class Vec<GaugeValue, MetricKind::Gauge>;
template class Vec<CounterValue, MetricKind::Counter>;

Summary::Summary(Opts opts, Clock::duration maxAge, size_t maxObservations)
    : opts_(std::move(opts)),
      name_(BuildFQName(opts_.Namespace, opts_.Subsystem, opts_.Name)),
      maxAge_(maxAge),
      maxObservations_(std::max<size_t>(maxObservations, 1)) {}

// Sum and count cover every observation since the start, while the quantiles come from the window
// alone. A NaN is therefore counted and added to the sum but kept out of the window.
void Summary::Observe(double value) {
  auto now = Clock::now();
  std::lock_guard lock(mu_);
  sum_ += value;
  ++count_;
  if (std::isnan(value)) return;  // would break the ordering of the window
  // Makes room first, so the window never exceeds its limit. The constructor raises a limit of 0
  // to 1, without which this would pop from an empty window.
  if (window_.size() == maxObservations_) window_.pop_front();
  window_.emplace_back(now, value);
  dropOld(now);
}

// The caller must hold mu_, as this changes the window although it is const. Entries are in order
// of arrival, so the loop stops at the first one young enough; one exactly maxAge_ old stays.
void Summary::dropOld(Clock::time_point now) const {
  while (!window_.empty() && now - window_.front().first > maxAge_) window_.pop_front();
}

// Listing "quantile" makes checkDesc refuse a constant label of that name, which would clash with
// the one appendSeries writes.
std::vector<Desc> Summary::Describe() const { return {Desc{name_, labelNamesOf(opts_, {"quantile"})}}; }

void Summary::Collect(std::vector<Family>& out) const {
  Sample sample{.labels = opts_.ConstLabels};
  std::vector<double> values;
  {
    // Drops old entries here too, since a summary that is no longer observed would otherwise keep
    // showing them. Values are only copied under the lock and sorted after it, so Observe is not
    // held up by the sort.
    std::lock_guard lock(mu_);
    dropOld(Clock::now());
    values.reserve(window_.size());
    for (const auto& [when, value] : window_) values.push_back(value);
    sample.sum = sum_;
    sample.count = count_;
  }
  std::sort(values.begin(), values.end());
  for (double q : kQuantiles) {
    // An empty window still lists its quantiles, each as NaN.
    double value = NAN;
    if (!values.empty()) {
      // Nearest rank: the smallest observation with at least q of them at or below it.
      auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
      // With 10 values, a q of 0.5 gives rank 5, the fifth smallest, and 0.99 gives ceil(9.9) =
      // 10, the largest. The clamp lifts rank 0, from a q of 0, to 1.
      value = values[std::clamp<size_t>(rank, 1, values.size()) - 1];
    }
    sample.quantiles.emplace_back(q, value);
  }
  out.push_back(Family{name_, opts_.Help, MetricKind::Summary, {std::move(sample)}});
}

// Gives names without labels, so for these collectors Register checks the names alone.
std::vector<Desc> FuncCollector::Describe() const {
  std::vector<Desc> descs;
  descs.reserve(names_.size());
  for (const auto& name : names_) descs.push_back(Desc{name, {}});
  return descs;
}

namespace {

// The ranges are spelled out so that the locale has no say. A colon passes here, but
// isValidLabelName refuses it.
bool isValidMetricName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
  });
}

// Names starting with "__" are reserved for the scraper's own use.
bool isValidLabelName(std::string_view name) {
  return isValidMetricName(name) && name.find(':') == std::string_view::npos && !name.starts_with("__");
}

Result<void> checkDesc(const Desc& desc) {
  if (!isValidMetricName(desc.name)) return Fail(fmt::format("invalid metric name \"{}\"", desc.name));
  std::set<std::string_view> seen;
  for (const auto& label : desc.labelNames) {
    if (!isValidLabelName(label)) return Fail(fmt::format("metric {}: invalid label name \"{}\"", desc.name, label));
    if (!seen.insert(label).second) return Fail(fmt::format("metric {}: label {} given twice", desc.name, label));
  }
  return {};
}

}  // namespace

// All or nothing: names are added only after every description has passed, so a failed call leaves
// the registry unchanged. The set `adding` catches a name that one collector lists twice, which
// names_ cannot show yet.
Result<void> Registry::Register(std::shared_ptr<const Collectable> collectable) {
  if (!collectable) return Fail("no metric to register");
  auto descs = collectable->Describe();
  std::lock_guard lock(mu_);
  std::set<std::string_view> adding;
  for (const auto& desc : descs) {
    if (auto ok = checkDesc(desc); !ok) return ok;
    if (names_.contains(desc.name) || !adding.insert(desc.name).second) {
      return Fail(fmt::format("duplicate metrics registration attempted: {}", desc.name));
    }
  }
  for (const auto& desc : descs) names_.insert(desc.name);
  collectables_.push_back(std::move(collectable));
  return {};
}

void Registry::MustRegister(std::shared_ptr<const Collectable> collectable) {
  if (auto ok = Register(std::move(collectable)); !ok) {
    console::Fatalln("[metrics][MustRegister] register metric failed:", ok.error());
  }
}

std::vector<Family> Registry::Gather() const {
  std::vector<std::shared_ptr<const Collectable>> collectables;
  {
    // The copied shared pointers keep the collectors alive after the lock is released.
    std::lock_guard lock(mu_);
    collectables = collectables_;
  }
  // Collected without the registry lock: a callback may take its own locks.
  std::vector<Family> families;
  for (const auto& collectable : collectables) collectable->Collect(families);

  // Without this, WriteText would print HELP and TYPE lines for a metric that has no series.
  std::erase_if(families, [](const Family& f) { return f.samples.empty(); });
  // A name produced twice (only a callback can do that) is exposed once, from
  // the earlier registration.
  std::stable_sort(families.begin(), families.end(), [](const Family& a, const Family& b) { return a.name < b.name; });
  // unique keeps the first of neighbouring equals, so it relies on the sort to bring equal names
  // together and on its stability to leave the earlier registration in front.
  families.erase(
      std::unique(families.begin(), families.end(), [](const Family& a, const Family& b) { return a.name == b.name; }),
      families.end());
  for (auto& family : families) {
    for (auto& sample : family.samples) {
      // Labels are sorted before samples, because the sample order compares whole label lists.
      std::sort(sample.labels.begin(), sample.labels.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    std::sort(family.samples.begin(), family.samples.end(),
              [](const Sample& a, const Sample& b) { return a.labels < b.labels; });
  }
  return families;
}

std::string Registry::Expose() const { return WriteText(Gather()); }

Registry& DefaultRegistry() {
  // Never destroyed: detached tasks may still set metrics while the process exits.
  static auto* registry = new Registry;
  return *registry;
}

void AppendValue(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    // to_chars writes the shortest text that reads back as the same double, whatever the locale:
    // 0.1 gives "0.1" and 5.0 gives "5". The longest double takes 24 characters, so the buffer is
    // ample.
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, end);
  }
}

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, 0 when it is not one.
size_t utf8SequenceLength(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // Checks the bounds as well, so a sequence cut off at the end of the text counts as invalid;
  // byte(1) is read below only after cont(1) has held.
  auto cont = [&](size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  // Needs a non-empty text, which the loop in appendEscaped guarantees.
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (b0 == 0xE0 && byte(1) < 0xA0) return 0;  // overlong
    if (b0 == 0xED && byte(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (b0 == 0xF0 && byte(1) < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && byte(1) > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Escapes backslash and line feed (and the double quote inside label values).
// Bytes that are not UTF-8 become U+FFFD: a scraper refuses the whole page
// over one such byte, and process or mount names can carry any bytes.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
  while (!text.empty()) {
    size_t n = utf8SequenceLength(text);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skips just the bad byte, so what follows is still read: the bytes C3 41 become U+FFFD and
      // then "A".
      n = 1;
    } else if (text[0] == '\\') {
      out += "\\\\";
    } else if (text[0] == '\n') {
      out += "\\n";
    } else if (text[0] == '"' && quote) {
      out += "\\\"";
    } else {
      // Copies the whole character, so a multi-byte one is never split.
      out.append(text.data(), n);
    }
    text.remove_prefix(n);
  }
}

// Writes one line, such as x{mode="a",quantile="0.5"} 3; the braces are left out when there is
// neither a label nor a quantile. `quantile` is null for all but the quantile lines of a summary,
// and only its first number is used here.
void appendSeries(std::string& out, std::string_view name, std::string_view suffix, const LabelPairs& labels,
                  const std::pair<double, double>* quantile, double value) {
  out += name;
  out += suffix;
  if (!labels.empty() || quantile != nullptr) {
    out += '{';
    bool first = true;
    for (const auto& [label, labelValue] : labels) {
      if (!first) out += ',';
      first = false;
      out += label;
      out += "=\"";
      appendEscaped(out, labelValue, true);
      out += '"';
    }
    if (quantile != nullptr) {
      out += first ? "quantile=\"" : ",quantile=\"";
      AppendValue(out, quantile->first);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  AppendValue(out, value);
  out += '\n';
}

}  // namespace

std::string WriteText(const std::vector<Family>& families) {
  std::string out;
  for (const auto& family : families) {
    if (!family.help.empty()) {
      out += "# HELP ";
      out += family.name;
      out += ' ';
      // Quotes stay as they are, since help text is not enclosed in them.
      appendEscaped(out, family.help, false);
      out += '\n';
    }
    out += "# TYPE ";
    out += family.name;
    out += ' ';
    out += KindText(family.kind);
    out += '\n';
    for (const auto& sample : family.samples) {
      if (family.kind != MetricKind::Summary) {
        appendSeries(out, family.name, "", sample.labels, nullptr, sample.value);
        continue;
      }
      // A summary with three quantiles gives five lines: one for each quantile under the plain
      // name, then the sum and the count under suffixed names.
      for (const auto& quantile : sample.quantiles) {
        appendSeries(out, family.name, "", sample.labels, &quantile, quantile.second);
      }
      appendSeries(out, family.name, "_sum", sample.labels, nullptr, sample.sum);
      appendSeries(out, family.name, "_count", sample.labels, nullptr, static_cast<double>(sample.count));
    }
  }
  return out;
}

}  // namespace agent::common::metrics
