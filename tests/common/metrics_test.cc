/*
 * Pins down the metrics registry by comparing the complete text it exposes with literal strings,
 * so that family order, label order, number format and escaping are checked together. Most tests
 * build collectors from Opts, register them in a Registry of their own, change values through the
 * collector pointers they keep, and read the result back with Expose. Escaping and number format
 * are also tried without a registry, through WriteText and AppendValue. One test hands the text to
 * promtool, and the last one scrapes while other threads write.
 */
#include "common/metrics.h"

#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/promtool.h"

namespace agent::common::metrics {
namespace {

using namespace std::chrono_literals;

// Puts sys_host_ in front of the name, so "cpu_usage" appears as sys_host_cpu_usage in the
// expected texts and in name clashes.
std::shared_ptr<GaugeVec> makeGaugeVec(std::string name, std::string help, std::vector<std::string> labels) {
  return std::make_shared<GaugeVec>(
      Opts{.Namespace = "sys", .Subsystem = "host", .Name = std::move(name), .Help = std::move(help)},
      std::move(labels));
}

// The families are registered in an order unlike the expected one, which goes by full name:
// http_request_duration_microseconds comes before http_requests_total because '_' sorts before
// 's'.
TEST(MetricsTest, ExposesFamiliesSortedWithTheirSeries) {
  Registry registry;
  auto df = makeGaugeVec("disk_df_free", "node disk df free", {"device", "mount"});
  // The help holds a real newline and one backslash. Written raw, the newline would end the HELP
  // line and leave the rest as a line of its own.
  auto load = std::make_shared<Gauge>(
      Opts{.Namespace = "sys", .Subsystem = "host", .Name = "loadavg1min", .Help = "line one\nback\\slash"});
  // With empty help the family has no HELP line and starts at its TYPE line.
  auto alive = makeGaugeVec("process_alive", "", {"process", "pid"});
  // Registered but never given a series, so the expected text has no trace of it, not even HELP or
  // TYPE.
  auto unset = makeGaugeVec("net_in_bytes", "node net in bytes", {"iface"});
  // The constant label is merged with the variable ones and sorted by label name: declared as
  // method and code plus handler, written as code, handler, method.
  auto requests = std::make_shared<CounterVec>(Opts{.Namespace = "http",
                                                    .Name = "requests_total",
                                                    .Help = "Total number of HTTP requests made.",
                                                    .ConstLabels = {{"handler", "prometheus"}}},
                                               std::vector<std::string>{"method", "code"});
  auto latency = std::make_shared<Summary>(Opts{.Namespace = "http",
                                                .Name = "request_duration_microseconds",
                                                .Help = "The HTTP request latencies in microseconds.",
                                                .ConstLabels = {{"handler", "prometheus"}}});
  registry.MustRegister(df);
  registry.MustRegister(load);
  registry.MustRegister(alive);
  registry.MustRegister(unset);
  registry.MustRegister(requests);
  registry.MustRegister(latency);

  // Values go with the labels by declared position. sdb1 is set before sda1 but written after it,
  // so the order of series does not depend on the order of creation.
  df->WithLabelValues({"sdb1", "/data"}).Set(1.5);
  df->WithLabelValues({"sda1", "/"}).Set(2e21);
  load->Set(0.1);
  alive->WithLabelValues({"nginx", "12"}).Set(1);
  alive->WithLabelValues({"cron", ""}).Set(0);
  requests->WithLabelValues({"get", "200"}).Inc();
  requests->WithLabelValues({"get", "200"}).Add(2);
  requests->WithLabelValues({"get", "200"}).Add(-5);  // ignored: counters only grow
  // Observed from high to low, so that arrival order cannot pass for sorted order. The expected
  // quantiles fit a rank rounded up among ten values: 0.5 gives the 5th, 0.9 the 9th, and 0.99
  // gives 9.9, hence the 10th.
  for (int i = 10; i >= 1; --i) latency->Observe(i);

  EXPECT_EQ(registry.Expose(),
            "# HELP http_request_duration_microseconds The HTTP request latencies in microseconds.\n"
            "# TYPE http_request_duration_microseconds summary\n"
            "http_request_duration_microseconds{handler=\"prometheus\",quantile=\"0.5\"} 5\n"
            "http_request_duration_microseconds{handler=\"prometheus\",quantile=\"0.9\"} 9\n"
            "http_request_duration_microseconds{handler=\"prometheus\",quantile=\"0.99\"} 10\n"
            "http_request_duration_microseconds_sum{handler=\"prometheus\"} 55\n"
            "http_request_duration_microseconds_count{handler=\"prometheus\"} 10\n"
            "# HELP http_requests_total Total number of HTTP requests made.\n"
            "# TYPE http_requests_total counter\n"
            "http_requests_total{code=\"200\",handler=\"prometheus\",method=\"get\"} 3\n"
            "# HELP sys_host_disk_df_free node disk df free\n"
            "# TYPE sys_host_disk_df_free gauge\n"
            "sys_host_disk_df_free{device=\"sda1\",mount=\"/\"} 2e+21\n"
            "sys_host_disk_df_free{device=\"sdb1\",mount=\"/data\"} 1.5\n"
            "# HELP sys_host_loadavg1min line one\\nback\\\\slash\n"
            "# TYPE sys_host_loadavg1min gauge\n"
            "sys_host_loadavg1min 0.1\n"
            "# TYPE sys_host_process_alive gauge\n"
            "sys_host_process_alive{pid=\"\",process=\"cron\"} 0\n"
            "sys_host_process_alive{pid=\"12\",process=\"nginx\"} 1\n");
}

// Register reports a refusal by returning false, so one registry can be offered many bad
// collectors in turn, where MustRegister would end the process.
TEST(MetricsTest, RegistrationRefusesTakenAndInvalidNames) {
  Registry registry;
  auto gauge = makeGaugeVec("cpu_usage", "node cpu usage", {"cpu"});
  ASSERT_TRUE(registry.Register(gauge));

  struct Case {
    const char* what;
    std::shared_ptr<const Collectable> collectable;
  };
  // The first three clash with sys_host_cpu_usage: other help or labels do not make a name free,
  // and one taken name is enough to refuse a whole callback. The others use names that are not
  // taken and fail on their form: "dev ice" has a space, a leading "__" is reserved by Prometheus,
  // cpu is both a constant and a variable label, and a summary writes a quantile label itself.
  const Case cases[] = {
      {"same object again", gauge},
      {"same name", makeGaugeVec("cpu_usage", "other", {})},
      {"callback with a taken name",
       std::make_shared<FuncCollector>(std::vector<std::string>{"x", "sys_host_cpu_usage"},
                                       [](std::vector<Family>&) {})},
      {"invalid metric name", std::make_shared<Gauge>(Opts{.Name = "cpu-usage"})},
      {"leading digit", std::make_shared<Gauge>(Opts{.Name = "1cpu"})},
      {"empty name", std::make_shared<Gauge>(Opts{})},
      {"invalid label name", makeGaugeVec("a", "", {"dev ice"})},
      {"reserved label name", makeGaugeVec("b", "", {"__name"})},
      {"label twice",
       std::make_shared<GaugeVec>(Opts{.Name = "c", .ConstLabels = {{"cpu", "x"}}}, std::vector<std::string>{"cpu"})},
      {"quantile label on a summary", std::make_shared<Summary>(Opts{.Name = "d", .ConstLabels = {{"quantile", "x"}}})},
  };
  for (const auto& c : cases) EXPECT_FALSE(registry.Register(c.collectable)) << c.what;

  // The refused callback did not take its free name "x" either.
  EXPECT_TRUE(registry.Register(std::make_shared<Gauge>(Opts{.Name = "x"})));
}

TEST(MetricsDeathTest, MustRegisterEndsTheProcessOnADuplicate) {
  Registry registry;
  registry.MustRegister(makeGaugeVec("cpu_usage", "", {"cpu"}));
  // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test run. The
  // text is a pattern looked for in the child's standard error, and it names the metric with its
  // prefix.
  EXPECT_EXIT(registry.MustRegister(makeGaugeVec("cpu_usage", "", {"cpu"})), testing::ExitedWithCode(1),
              "duplicate metrics registration attempted: sys_host_cpu_usage");
}

TEST(MetricsTest, VectorShowsOnlyTheCombinationsThatWereSet) {
  Registry registry;
  auto net = makeGaugeVec("net_in_bytes", "in", {"iface"});
  registry.MustRegister(net);
  EXPECT_EQ(registry.Expose(), "");

  // A lookup with the wrong number of values still returns a gauge, so the chained Set has
  // something to act on and the caller needs no check.
  net->WithLabelValues({"eth0", "extra"}).Set(5);  // wrong count: never exposed
  net->WithLabelValues({}).Set(5);
  EXPECT_EQ(registry.Expose(), "");

  auto& eth0 = net->WithLabelValues({"eth0"});
  eth0.Set(1);
  eth0.Set(7);  // a combination keeps its last value
  // Both lookups must give the same object, not an equal one, so a value set through a reference
  // kept by the caller reaches the exposed series.
  EXPECT_EQ(&eth0, &net->WithLabelValues({"eth0"}));
  EXPECT_EQ(
      registry.Expose(),
      "# HELP sys_host_net_in_bytes in\n# TYPE sys_host_net_in_bytes gauge\nsys_host_net_in_bytes{iface=\"eth0\"} 7\n");
}

TEST(MetricsTest, LabelValuesAndHelpAreEscaped) {
  struct Case {
    std::string text;
    std::string asHelp;
    std::string asLabelValue;
  };
  // Some literals are split because a hex escape takes as many hex digits as follow: the 'b' of
  // "byte" would otherwise become part of \xff. The bytes E7 A3 start a three-byte character whose
  // last byte is absent, and they give two replacement characters, not one for the whole sequence.
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"a\\b", "a\\\\b", "a\\\\b"},
      {"say \"hi\"", "say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"磁盘", "磁盘", "磁盘"},  // UTF-8 kept
      // Not UTF-8: each bad byte becomes U+FFFD.
      {"bad\xff"
       "byte",
       "bad\xEF\xBF\xBD"
       "byte",
       "bad\xEF\xBF\xBD"
       "byte"},
      {"cut\xE7\xA3", "cut\xEF\xBF\xBD\xEF\xBF\xBD", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong "/"
  };
  for (const auto& c : cases) {
    // One text serves as both help and label value, which shows where the two rules part: a double
    // quote is escaped only in the label value, where it would otherwise end the value.
    Family family{"m", c.text, MetricKind::Gauge, {Sample{.labels = {{"l", c.text}}, .value = 1}}};
    EXPECT_EQ(WriteText({family}), "# HELP m " + c.asHelp + "\n# TYPE m gauge\nm{l=\"" + c.asLabelValue + "\"} 1\n")
        << c.text;
  }
}

TEST(MetricsTest, ValuesUseTheShortestText) {
  struct Case {
    double value;
    const char* text;
  };
  // The text has as many digits as are needed to read the same double back: 12.3 stays short,
  // while 0.1 + 0.2 is not the double nearest to 0.3 and needs 17 digits. Zero keeps its sign, and
  // a one-digit exponent is padded to two, as in 1e-07.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {12.3, "12.3"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "1e-07"},
      {123456789, "123456789"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    // AppendValue adds to the end of its string, so each case needs a fresh one.
    std::string out;
    AppendValue(out, c.value);
    EXPECT_EQ(out, c.text);
    // Reading the text back must give the very same double. NaN is left out because it is unequal
    // even to itself. Since -0.0 == 0.0, the sign of zero is checked by the text comparison alone.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.value) << out;
    }
  }
}

TEST(MetricsTest, SummaryQuantilesCoverARecentBoundedWindow) {
  Registry registry;
  // The second argument is the age at which a value leaves the quantile window, the third the
  // number of values the window holds.
  auto capped = std::make_shared<Summary>(Opts{.Name = "capped"}, 10min, 3);
  auto aged = std::make_shared<Summary>(Opts{.Name = "aged"}, 20ms);
  auto empty = std::make_shared<Summary>(Opts{.Name = "empty"});
  registry.MustRegister(capped);
  registry.MustRegister(aged);
  registry.MustRegister(empty);

  // With room for three, 100 must be gone by the end, or the upper quantiles would show it. The
  // NaN leaves the quantiles as numbers but turns the sum into NaN for good, and it is counted,
  // which makes 5.
  for (double v : {100.0, 1.0, 2.0, 3.0, std::nan("")}) capped->Observe(v);
  aged->Observe(1000);
  // The sleep lasts at least 50 ms, so 1000 has outlived the 20 ms window before 1 arrives. Sum
  // and count do not age: they still give 1001 and 2.
  std::this_thread::sleep_for(50ms);
  aged->Observe(1);

  // A summary without values is still written, with NaN quantiles and zero sum and count, unlike a
  // vector without series, which is left out.
  EXPECT_EQ(registry.Expose(),
            "# TYPE aged summary\n"
            "aged{quantile=\"0.5\"} 1\naged{quantile=\"0.9\"} 1\naged{quantile=\"0.99\"} 1\n"
            "aged_sum 1001\naged_count 2\n"
            "# TYPE capped summary\n"
            "capped{quantile=\"0.5\"} 2\ncapped{quantile=\"0.9\"} 3\ncapped{quantile=\"0.99\"} 3\n"
            "capped_sum NaN\ncapped_count 5\n"
            "# TYPE empty summary\n"
            "empty{quantile=\"0.5\"} NaN\nempty{quantile=\"0.9\"} NaN\nempty{quantile=\"0.99\"} NaN\n"
            "empty_sum 0\nempty_count 0\n");
}

TEST(MetricsTest, CollectorCallbackFamiliesJoinTheExposition) {
  Registry registry;
  // A plain gauge has its one series from the start, so it is exposed as 0 without any Set.
  registry.MustRegister(std::make_shared<Gauge>(Opts{.Name = "b_gauge"}));
  // The names given here are what registration checks for clashes. The callback itself supplies
  // the families when the registry is read.
  registry.MustRegister(std::make_shared<FuncCollector>(
      std::vector<std::string>{"process_open_fds", "process_cpu_seconds_total"}, [](std::vector<Family>& out) {
        out.push_back(
            Family{"process_open_fds", "Number of open file descriptors.", MetricKind::Gauge, {Sample{.value = 9}}});
        out.push_back(Family{"process_cpu_seconds_total", "", MetricKind::Counter, {}});  // no samples: left out
        // This name is not declared above, so registration cannot catch the clash. It is settled
        // at exposition: the registered gauge keeps its 0 and the 5 is dropped, since the text
        // format allows one TYPE line per metric name.
        out.push_back(Family{"b_gauge", "undeclared clash", MetricKind::Gauge, {Sample{.value = 5}}});
      }));
  EXPECT_EQ(
      registry.Expose(),
      "# TYPE b_gauge gauge\nb_gauge 0\n"
      "# HELP process_open_fds Number of open file descriptors.\n# TYPE process_open_fds gauge\nprocess_open_fds 9\n");
}

TEST(MetricsTest, PromtoolAcceptsTheExposition) {
  Registry registry;
  auto gauge = std::make_shared<Gauge>(
      Opts{.Namespace = "agent", .Name = "queue_length", .Help = "Values waiting\nin \\ the queue."});
  auto vec = std::make_shared<GaugeVec>(
      Opts{.Namespace = "sys", .Subsystem = "host", .Name = "disk_df_free_bytes", .Help = "node disk df free"},
      std::vector<std::string>{"device", "mount"});
  auto counter = std::make_shared<Counter>(Opts{.Namespace = "agent", .Name = "sent_total", .Help = "Values sent."});
  auto counterVec = std::make_shared<CounterVec>(Opts{.Namespace = "http",
                                                      .Name = "requests_total",
                                                      .Help = "Total number of HTTP requests made.",
                                                      .ConstLabels = {{"handler", "prometheus"}}},
                                                 std::vector<std::string>{"method", "code"});
  auto summary = std::make_shared<Summary>(Opts{.Namespace = "http",
                                                .Name = "request_size_bytes",
                                                .Help = "The HTTP request sizes in bytes.",
                                                .ConstLabels = {{"handler", "prometheus"}}});
  registry.MustRegister(gauge);
  registry.MustRegister(vec);
  registry.MustRegister(counter);
  registry.MustRegister(counterVec);
  registry.MustRegister(summary);
  gauge->Set(std::numeric_limits<double>::infinity());
  // Label values with quotes, a newline, a backslash, a byte that is not UTF-8 and no text at all,
  // along with NaN and infinity, are where a writer is most likely to break the format.
  vec->WithLabelValues({"/dev/sda1", "/mnt/with \"quotes\"\nand \\ backslash"}).Set(1.25e12);
  vec->WithLabelValues({"/dev/odd\xff", "/磁盘"}).Set(std::nan(""));
  vec->WithLabelValues({"", ""}).Set(-3);
  counter->Add(12);
  counterVec->WithLabelValues({"get", "200"}).Inc();
  for (double v : {100.0, 250.5, 0.0}) summary->Observe(v);

  // The other tests compare with text written by hand; here a separate parser gives the verdict.
  // On failure both its output and the text it was given are printed.
  const auto verdict = testing_::PromtoolCheck(registry.Expose());
  EXPECT_EQ(verdict.status, 0) << verdict.output << "\n" << registry.Expose();
}

TEST(MetricsTest, SettingWhileScrapingIsSafe) {
  Registry registry;
  auto vec = makeGaugeVec("cpu_usage", "usage", {"cpu"});
  auto counter = std::make_shared<CounterVec>(Opts{.Name = "runs_total"}, std::vector<std::string>{"who"});
  // The window holds 50 of the 8000 values observed, so writers keep pushing old values out while
  // the scraper reads.
  auto summary = std::make_shared<Summary>(Opts{.Name = "latency"}, 10min, 50);
  registry.MustRegister(vec);
  registry.MustRegister(counter);
  registry.MustRegister(summary);

  constexpr int kWriters = 4;
  constexpr int kRounds = 2000;
  std::atomic<bool> done{false};
  // Each scrape must end in a complete line, whatever the writers are doing at that moment.
  std::thread scraper([&] {
    while (!done.load()) {
      auto text = registry.Expose();
      EXPECT_TRUE(text.empty() || text.ends_with("\n"));
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        // The writers go through the same 64 label values, so they race to create a series as well
        // as to set it. Which writer sets last is open, so the check below looks at the number of
        // series and not at their values.
        vec->WithLabelValues({"cpu" + std::to_string(i % 64)}).Set(w);
        counter->WithLabelValues({"all"}).Inc();
        summary->Observe(i);
      }
    });
  }
  for (auto& t : writers) t.join();
  // The flag is set after the writers are joined, so scraping goes on for as long as they write.
  // The scraper must be joined too, because destroying a joinable thread ends the process.
  done = true;
  scraper.join();

  EXPECT_EQ(counter->WithLabelValues({"all"}).Get(), kWriters * kRounds);
  auto families = registry.Gather();
  // The checks below index into the list, so a wrong size has to stop the test here. By name the
  // order is latency, runs_total, sys_host_cpu_usage, hence the indexes 0 and 2.
  ASSERT_EQ(families.size(), 3u);
  EXPECT_EQ(families[0].name, "latency");
  EXPECT_EQ(families[0].samples[0].count, static_cast<uint64_t>(kWriters * kRounds));
  EXPECT_EQ(families[2].name, "sys_host_cpu_usage");
  EXPECT_EQ(families[2].samples.size(), 64u);
}

}  // namespace
}  // namespace agent::common::metrics
