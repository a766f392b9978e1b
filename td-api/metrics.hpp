#pragma once
// Prometheus metrics: the process-wide registry of counters, gauges and
// histograms that subsystems record into as things happen, and the writers
// of the text exposition format (version 0.0.4) that the metric endpoints
// also use for the families they compute at scrape time.
//
// Recording is lock-light: a series, once looked up, is updated with
// relaxed atomics; looking a series up by its label values takes a shared
// lock (an exclusive one only the first time a label set is seen). Callers
// on hot paths with fixed label values keep the series reference.
//
// Families are described by constants where they are recorded:
//   inline constexpr std::array<std::string_view, 1> KIND_LABEL = {"kind"};
//   inline constexpr MetricDesc REPORTS{"taldrin_agent_reports_total", "…", KIND_LABEL};
//   metrics_handle().counter(REPORTS).with({"vector"}).inc();
// Describing one name twice with another type or other label names, or
// passing the wrong number of label values, is a programming error: the
// process stops with a message naming the metric.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace td::api {

// ---------------------------------------------------------------------------
// Exposition text

// A label as written: name and value, in the order given.
using MetricLabel = std::pair<std::string_view, std::string_view>;

// The value as the shortest decimal text that reads back to the same
// double, never with an exponent: 3, 0.5, -0, NaN, inf, -inf.
void append_metric_value(std::string& out, double value);
// A label value with backslash, double quote and line feed escaped.
void append_label_value(std::string& out, std::string_view value);

// "# HELP name help" and "# TYPE name type".
void write_metric_header(std::string& out, std::string_view name, std::string_view type,
                         std::string_view help);
// `name{label="value",...} value`; no braces without labels.
void write_prometheus_sample_line(std::string& out, std::string_view name,
                                  std::span<const MetricLabel> labels, double value);
void write_prometheus_sample_line(std::string& out, std::string_view name,
                                  std::initializer_list<MetricLabel> labels, double value);

// One sample of a family computed at scrape time; the label values are
// copies of the caller's texts.
struct MetricSample {
  std::vector<std::pair<std::string_view, std::string>> labels;
  double value = 0;
};

// A gauge family of one unlabelled sample.
void write_gauge(std::string& out, std::string_view name, std::string_view help, double value);
// A gauge family: the header, then one line per sample in the given order.
void write_gauge_family(std::string& out, std::string_view name, std::string_view help,
                        std::span<const MetricSample> samples);

// ---------------------------------------------------------------------------
// Recorder

struct MetricDesc {
  std::string_view name;
  std::string_view help;
  std::span<const std::string_view> labels;
};

// Histogram bucket upper bounds, chosen by the metric's name.
struct RecorderSettings {
  struct SuffixBuckets {
    std::string suffix;
    std::vector<double> bounds;
  };
  std::vector<SuffixBuckets> buckets_by_suffix;  // first matching suffix wins
  std::vector<double> default_buckets;

  const std::vector<double>& buckets_for(std::string_view name) const;
};

// Names ending in "_duration_seconds": 0.001 … 60 seconds (14 bounds).
RecorderSettings prometheus_recorder_builder();

class Counter {
 public:
  void inc(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void set(double value);
  void add(double delta);
  double value() const;

 private:
  std::atomic<std::uint64_t> bits_{0};  // the double's bits; 0 is +0.0
};

class Histogram {
 public:
  explicit Histogram(const std::vector<double>& bounds);
  void observe(double value);

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf
    double sum = 0;
    std::uint64_t count = 0;
  };
  Snapshot snapshot() const;
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  const std::vector<double>& bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;  // per bound, then +Inf; not cumulative
  std::atomic<std::uint64_t> sum_bits_{0};
};

namespace metrics_detail {

enum class Kind { counter, gauge, histogram };

[[noreturn]] void misuse(std::string_view metric, std::string_view what);

// Series this thread has looked up already, by tagged key: a lookup there
// touches nothing shared. Series live as long as their family.
void* thread_cached_series(std::string_view tagged_key);
void thread_cache_series(std::string_view tagged_key, void* series);

// Name, help and label names of a family, and the writing of its labels.
class FamilyBase {
 public:
  FamilyBase(const MetricDesc& desc, Kind kind);
  virtual ~FamilyBase() = default;
  const std::string& name() const { return name_; }
  bool same_shape(const MetricDesc& desc, Kind kind) const;
  // Nothing when the family has no series.
  virtual void render(std::string& out) const = 0;

 protected:
  // Label values joined with 0xff, which no UTF-8 text holds, after a tag
  // of the family's id for the per-thread cache; built on the stack unless
  // long.
  static constexpr char KEY_SEPARATOR = '\xff';
  static constexpr std::size_t KEY_TAG_SIZE = sizeof(std::uint64_t);
  struct KeyBuffer {
    std::array<char, 240> small;
    std::string large;
  };
  std::string_view make_key(KeyBuffer& buffer, std::span<const std::string_view> values) const;
  void write_header(std::string& out, std::string_view type) const;
  // `{a="x",b="y"}` from a key, with one more label at the end when
  // `extra_name` is not empty; nothing for no labels at all.
  void write_labels(std::string& out, std::string_view key, std::string_view extra_name = {},
                    std::string_view extra_value = {}) const;

  std::string name_;
  std::string help_;
  std::vector<std::string> label_names_;
  Kind kind_;
  // Unique over the process's life, so a cached series of a family that is
  // gone is never found again.
  std::uint64_t id_;
};

}  // namespace metrics_detail

template <class Series>
class Family : public metrics_detail::FamilyBase {
 public:
  using FamilyBase::FamilyBase;

  // The series of these label values, one per label name in order.
  Series& with(std::span<const std::string_view> values) {
    KeyBuffer buffer;
    const std::string_view tagged = make_key(buffer, values);
    if (void* seen = metrics_detail::thread_cached_series(tagged))
      return *static_cast<Series*>(seen);
    const std::string_view key = tagged.substr(KEY_TAG_SIZE);
    Series* series = nullptr;
    {
      std::shared_lock lock(mutex_);
      if (auto it = series_.find(key); it != series_.end()) series = it->second.get();
    }
    if (!series) {
      std::unique_lock lock(mutex_);
      auto it = series_.find(key);
      if (it == series_.end()) it = series_.emplace(std::string(key), make_series()).first;
      series = it->second.get();
    }
    metrics_detail::thread_cache_series(tagged, series);
    return *series;
  }
  Series& with(std::initializer_list<std::string_view> values) {
    return with(std::span<const std::string_view>(values.begin(), values.size()));
  }

 protected:
  virtual std::unique_ptr<Series> make_series() const = 0;
  // Calls f(key, series) in the order of the keys.
  template <class F>
  void for_each_series(F&& f) const {
    std::shared_lock lock(mutex_);
    for (const auto& [key, series] : series_) f(std::string_view(key), *series);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::unique_ptr<Series>, std::less<>> series_;
};

class CounterFamily final : public Family<Counter> {
 public:
  CounterFamily(const MetricDesc& desc) : Family(desc, metrics_detail::Kind::counter) {}
  void render(std::string& out) const override;

 protected:
  std::unique_ptr<Counter> make_series() const override { return std::make_unique<Counter>(); }
};

class GaugeFamily final : public Family<Gauge> {
 public:
  GaugeFamily(const MetricDesc& desc) : Family(desc, metrics_detail::Kind::gauge) {}
  void render(std::string& out) const override;

 protected:
  std::unique_ptr<Gauge> make_series() const override { return std::make_unique<Gauge>(); }
};

class HistogramFamily final : public Family<Histogram> {
 public:
  HistogramFamily(const MetricDesc& desc, std::vector<double> bounds)
      : Family(desc, metrics_detail::Kind::histogram), bounds_(std::move(bounds)) {}
  void render(std::string& out) const override;

 protected:
  std::unique_ptr<Histogram> make_series() const override {
    return std::make_unique<Histogram>(bounds_);
  }

 private:
  std::vector<double> bounds_;
};

class MetricsRegistry {
 public:
  explicit MetricsRegistry(RecorderSettings settings = prometheus_recorder_builder());
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  // The family of this description, created on first use; references stay
  // valid as long as the registry.
  CounterFamily& counter(const MetricDesc& desc);
  GaugeFamily& gauge(const MetricDesc& desc);
  HistogramFamily& histogram(const MetricDesc& desc);

  // Every family with at least one series, by name; series by label values.
  void render(std::string& out) const;
  std::string render() const;

 private:
  metrics_detail::FamilyBase& family(const MetricDesc& desc, metrics_detail::Kind kind);

  RecorderSettings settings_;
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<metrics_detail::FamilyBase>, std::less<>> families_;
};

// The process's one registry, created on the first call.
MetricsRegistry& metrics_handle();

}  // namespace td::api
