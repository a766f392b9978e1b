/*
 * Records counters, gauges and histograms in memory and writes them as Prometheus exposition text.
 * A `MetricsRegistry` creates one family per metric name on first request, and a family keeps a
 * series for each set of label values. Gauges and histograms change through relaxed atomics, so
 * recording a value takes no lock, and a per-thread cache can find a series by family id and label
 * values. Rendering goes the other way: the registry walks its families under its mutex, and each
 * writes a header and then its series. The text helpers at the top also serve callers that have
 * plain values and no registry.
 */
#include "td-api/metrics.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <unordered_map>

#include <fmt/format.h>

namespace td::api {

// ---------------------------------------------------------------------------
// Exposition text

void append_metric_value(std::string& out, double value) {
  // NaN and the infinities are written by hand, since `to_chars` has its own spelling for them.
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // Fixed notation with the fewest digits that read back the same; the
  // longest, the smallest subnormal, takes 1 + 1 + 323 + 17 characters.
  std::array<char, 400> buf;
  // Fixed notation means no exponent: 3.0 gives "3", 0.25 gives "0.25" and 1e21 is written out
  // with all its zeros.
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  // If the conversion failed, the range is empty and nothing is appended.
  out.append(buf.data(), ec == std::errc{} ? end : buf.data());
}

// An unescaped quote would end the value early and a raw newline would end the sample line. Going
// byte by byte suits UTF-8, because these three characters never occur inside a multi-byte
// sequence.
void append_label_value(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
}

// `help` is copied as it is, without escaping, so it has to be a single line.
void write_metric_header(std::string& out, std::string_view name, std::string_view type,
                         std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void write_prometheus_sample_line(std::string& out, std::string_view name,
                                  std::span<const MetricLabel> labels, double value) {
  out += name;
  // Without labels the braces are left out: `up 1`, but `up{a="x",b="y"} 1` with two.
  if (!labels.empty()) {
    out += '{';
    bool first = true;
    for (const auto& [label, text] : labels) {
      if (!first) out += ',';
      first = false;
      out += label;
      out += "=\"";
      append_label_value(out, text);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  append_metric_value(out, value);
  out += '\n';
}

void write_prometheus_sample_line(std::string& out, std::string_view name,
                                  std::initializer_list<MetricLabel> labels, double value) {
  // Building the span explicitly selects the other overload; passing `labels` on would call this
  // function again. The list's array lives until the call returns.
  write_prometheus_sample_line(out, name,
                               std::span<const MetricLabel>(labels.begin(), labels.size()), value);
}

void write_gauge(std::string& out, std::string_view name, std::string_view help, double value) {
  write_metric_header(out, name, "gauge", help);
  write_prometheus_sample_line(out, name, std::span<const MetricLabel>{}, value);
}

void write_gauge_family(std::string& out, std::string_view name, std::string_view help,
                        std::span<const MetricSample> samples) {
  // The header is written even when `samples` is empty, unlike in the families below, which stay
  // silent until they have a series.
  write_metric_header(out, name, "gauge", help);
  std::vector<MetricLabel> labels;
  for (const auto& sample : samples) {
    labels.clear();
    for (const auto& [label, text] : sample.labels) labels.emplace_back(label, text);
    write_prometheus_sample_line(out, name, labels, sample.value);
  }
}

// ---------------------------------------------------------------------------
// Series

namespace {

// Doubles are stored as their bit pattern in integer atomics; the two casts are exact inverses, so
// no precision is lost.
double from_bits(std::uint64_t bits) { return std::bit_cast<double>(bits); }
std::uint64_t to_bits(double value) { return std::bit_cast<std::uint64_t>(value); }

void atomic_add(std::atomic<std::uint64_t>& bits, double delta) {
  std::uint64_t old = bits.load(std::memory_order_relaxed);
  // When another thread got in first, the failed exchange puts the current bits into `old` and the
  // sum is formed anew, so no addition is lost. If two threads add 1 and 2 to 5, the slower one
  // starts again from the new value and the result is 8.
  while (!bits.compare_exchange_weak(old, to_bits(from_bits(old) + delta),
                                     std::memory_order_relaxed)) {
  }
}

}  // namespace

void Gauge::set(double value) { bits_.store(to_bits(value), std::memory_order_relaxed); }
void Gauge::add(double delta) { atomic_add(bits_, delta); }
double Gauge::value() const { return from_bits(bits_.load(std::memory_order_relaxed)); }

// There is one bucket more than there are bounds, for values above the largest. `make_unique`
// starts every counter at zero. The bounds must be in ascending order, because `observe` searches
// them by halving.
Histogram::Histogram(const std::vector<double>& bounds)
    : bounds_(bounds),
      buckets_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds.size() + 1)) {}

void Histogram::observe(double value) {
  // Upper bounds are inclusive: a value equal to a bound counts in it.
  const auto at = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  // With bounds 0.005 and 0.01, a value of 0.01 goes to index 1 and 0.02 to index 2, the extra
  // bucket.
  buckets_[static_cast<std::size_t>(at)].fetch_add(1, std::memory_order_relaxed);
  atomic_add(sum_bits_, value);
}

// The count is the sum of the buckets, so it always equals the last cumulative entry: buckets 2,
// 0, 3 give 2, 2, 5 and a count of 5. The value sum is a separate atomic, so during recording it
// can be slightly ahead of or behind the buckets.
Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  s.cumulative.reserve(bounds_.size() + 1);
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    s.count += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(s.count);
  }
  s.sum = from_bits(sum_bits_.load(std::memory_order_relaxed));
  return s;
}

// ---------------------------------------------------------------------------
// Families

namespace metrics_detail {

// Ends the process and never returns. `make_key` and the registry rely on this, because the code
// after their checks assumes the check held.
void misuse(std::string_view metric, std::string_view what) {
  std::fputs(fmt::format("metric {}: {}\n", metric, what).c_str(), stderr);
  std::abort();
}

namespace {

// Each family takes its own number, so keys in the thread caches stay distinct even for families
// of the same name in two registries.
std::atomic<std::uint64_t> next_family_id{1};

// `is_transparent` lets `find` take a string_view, so a lookup builds no string. It works because
// a string and a view of equal text hash alike.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

using SeriesCache = std::unordered_map<std::string, void*, KeyHash, std::equal_to<>>;

SeriesCache& thread_cache() {
  // One cache per thread, so neither lookup nor insertion needs a lock. Nothing here removes
  // entries, so a cached series must keep its address for as long as the thread may look it up.
  thread_local SeriesCache cache;
  return cache;
}

}  // namespace

void* thread_cached_series(std::string_view tagged_key) {
  const auto& cache = thread_cache();
  const auto it = cache.find(tagged_key);
  // nullptr says only that this thread has not cached the series; it may well exist in the family.
  return it == cache.end() ? nullptr : it->second;
}

void thread_cache_series(std::string_view tagged_key, void* series) {
  // `emplace` leaves an existing entry alone, so the first pointer stored for a key stays.
  thread_cache().emplace(std::string(tagged_key), series);
}

FamilyBase::FamilyBase(const MetricDesc& desc, Kind kind)
    : name_(desc.name),
      help_(desc.help),
      label_names_(desc.labels.begin(), desc.labels.end()),
      kind_(kind),
      id_(next_family_id.fetch_add(1, std::memory_order_relaxed)) {}

// The order of the label names counts: (a, b) does not match (b, a). The help text is not
// compared, so a later description with other wording is accepted and the first wording stays.
bool FamilyBase::same_shape(const MetricDesc& desc, Kind kind) const {
  return kind == kind_ && std::equal(label_names_.begin(), label_names_.end(), desc.labels.begin(),
                                     desc.labels.end());
}

// The key is the family's id as raw bytes, then the label values with a separator between them.
// For "GET" and "200" that is the tag plus 3 + 1 + 3 bytes. The view points into `buffer` and is
// valid only until the buffer is used again or goes away.
std::string_view FamilyBase::make_key(KeyBuffer& buffer,
                                      std::span<const std::string_view> values) const {
  if (values.size() != label_names_.size()) {
    misuse(name_, fmt::format("{} label values for {} labels", values.size(), label_names_.size()));
  }
  // Without values there are no separators; the test keeps `values.size() - 1` from wrapping
  // around at zero.
  std::size_t size = KEY_TAG_SIZE + (values.empty() ? 0 : values.size() - 1);
  for (const auto& v : values) size += v.size();
  char* out = buffer.small.data();
  // Short keys fit the fixed array and need no allocation; only longer ones use the string.
  if (size > buffer.small.size()) {
    buffer.large.resize(size);
    out = buffer.large.data();
  }
  char* at = std::copy_n(reinterpret_cast<const char*>(&id_), KEY_TAG_SIZE, out);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) *at++ = KEY_SEPARATOR;
    at = std::copy(values[i].begin(), values[i].end(), at);
  }
  return std::string_view(out, size);
}

void FamilyBase::write_header(std::string& out, std::string_view type) const {
  write_metric_header(out, name_, type, help_);
}

void FamilyBase::write_labels(std::string& out, std::string_view key, std::string_view extra_name,
                              std::string_view extra_value) const {
  if (label_names_.empty() && extra_name.empty()) return;
  out += '{';
  // `key` is read from its first byte, so it must begin with the first label value, without the id
  // tag that `make_key` puts in front.
  std::size_t start = 0;
  for (std::size_t i = 0; i < label_names_.size(); ++i) {
    std::size_t end = key.find(KEY_SEPARATOR, start);
    // The last value has no separator after it and runs to the end of the key.
    if (end == std::string_view::npos) end = key.size();
    if (i > 0) out += ',';
    out += label_names_[i];
    out += "=\"";
    append_label_value(out, key.substr(start, end - start));
    out += '"';
    start = end + 1;
  }
  if (!extra_name.empty()) {
    if (!label_names_.empty()) out += ',';
    out += extra_name;
    out += "=\"";
    append_label_value(out, extra_value);
    out += '"';
  }
  out += '}';
}

}  // namespace metrics_detail

void CounterFamily::render(std::string& out) const {
  bool header = false;
  for_each_series([&](std::string_view key, const Counter& counter) {
    // `exchange` returns the old flag, so the header comes just before the first series and a
    // family without series writes nothing.
    if (!std::exchange(header, true)) write_header(out, "counter");
    out += name_;
    write_labels(out, key);
    out += ' ';
    // A double holds whole numbers exactly up to 2^53; larger counts are rounded.
    append_metric_value(out, static_cast<double>(counter.value()));
    out += '\n';
  });
}

void GaugeFamily::render(std::string& out) const {
  bool header = false;
  for_each_series([&](std::string_view key, const Gauge& gauge) {
    if (!std::exchange(header, true)) write_header(out, "gauge");
    out += name_;
    write_labels(out, key);
    out += ' ';
    append_metric_value(out, gauge.value());
    out += '\n';
  });
}

void HistogramFamily::render(std::string& out) const {
  bool header = false;
  std::string bound;
  for_each_series([&](std::string_view key, const Histogram& histogram) {
    if (!std::exchange(header, true)) write_header(out, "histogram");
    // All lines of a series come from this one snapshot, so the `+Inf` bucket and `_count` agree
    // even while other threads record.
    const auto snap = histogram.snapshot();
    for (std::size_t i = 0; i < snap.cumulative.size(); ++i) {
      bound.clear();
      if (i < bounds_.size()) {
        append_metric_value(bound, bounds_[i]);
      } else {
        // The entry after the last bound is the extra bucket. Its label is written literally,
        // because `append_metric_value` would spell infinity "inf".
        bound = "+Inf";
      }
      out += name_;
      out += "_bucket";
      write_labels(out, key, "le", bound);
      out += ' ';
      append_metric_value(out, static_cast<double>(snap.cumulative[i]));
      out += '\n';
    }
    out += name_;
    out += "_sum";
    write_labels(out, key);
    out += ' ';
    append_metric_value(out, snap.sum);
    out += '\n';
    out += name_;
    out += "_count";
    write_labels(out, key);
    out += ' ';
    append_metric_value(out, static_cast<double>(snap.count));
    out += '\n';
  });
}

// ---------------------------------------------------------------------------
// Registry

const std::vector<double>& RecorderSettings::buckets_for(std::string_view name) const {
  // The first rule that fits wins, so a more specific suffix has to come before a general one. The
  // returned reference points into these settings.
  for (const auto& rule : buckets_by_suffix) {
    if (name.ends_with(rule.suffix)) return rule.bounds;
  }
  return default_buckets;
}

RecorderSettings prometheus_recorder_builder() {
  // A name ending in `_duration_seconds` gets the 14 bounds reaching 60; any other name falls back
  // to the 11 reaching 10.
  RecorderSettings s;
  s.buckets_by_suffix.push_back(
      {"_duration_seconds",
       {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60}});
  // Prometheus' usual defaults for every other histogram.
  s.default_buckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return s;
}

MetricsRegistry::MetricsRegistry(RecorderSettings settings) : settings_(std::move(settings)) {}

metrics_detail::FamilyBase& MetricsRegistry::family(const MetricDesc& desc,
                                                    metrics_detail::Kind kind) {
  using metrics_detail::Kind;
  // The lock spans both search and creation, so two threads asking for the same new name get the
  // same family.
  std::lock_guard lock(mutex_);
  if (auto it = families_.find(desc.name); it != families_.end()) {
    if (!it->second->same_shape(desc, kind)) {
      metrics_detail::misuse(desc.name, "described again with another type or other labels");
    }
    return *it->second;
  }
  std::unique_ptr<metrics_detail::FamilyBase> made;
  switch (kind) {
    case Kind::counter: made = std::make_unique<CounterFamily>(desc); break;
    case Kind::gauge: made = std::make_unique<GaugeFamily>(desc); break;
    case Kind::histogram:
      // Bounds are chosen once, when the family is made; later requests for the name return it
      // unchanged.
      made = std::make_unique<HistogramFamily>(desc, settings_.buckets_for(desc.name));
      break;
  }
  return *families_.emplace(std::string(desc.name), std::move(made)).first->second;
}

CounterFamily& MetricsRegistry::counter(const MetricDesc& desc) {
  // The cast is valid because `family` compares the kind of an existing entry and aborts on a
  // mismatch.
  return static_cast<CounterFamily&>(family(desc, metrics_detail::Kind::counter));
}

GaugeFamily& MetricsRegistry::gauge(const MetricDesc& desc) {
  return static_cast<GaugeFamily&>(family(desc, metrics_detail::Kind::gauge));
}

HistogramFamily& MetricsRegistry::histogram(const MetricDesc& desc) {
  return static_cast<HistogramFamily&>(family(desc, metrics_detail::Kind::histogram));
}

void MetricsRegistry::render(std::string& out) const {
  // Held for the whole rendering, so a request for a family waits until the text is complete.
  std::lock_guard lock(mutex_);
  for (const auto& [name, family] : families_) family->render(out);
}

std::string MetricsRegistry::render() const {
  std::string out;
  render(out);
  return out;
}

MetricsRegistry& metrics_handle() {
  // Never destroyed: recording may happen from threads still running at exit.
  static MetricsRegistry* registry = new MetricsRegistry();
  return *registry;
}

}  // namespace td::api
