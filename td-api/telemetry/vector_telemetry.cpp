/*
 * Turns a JSON array of Vector metric events into encoded sample lines for one agent. The
 * converter takes the events in order: shape is checked first, then name, kind, tag sizes and
 * value, then the time, and after that the component, type and output against the topology. A
 * failed check of form refuses the batch with the same 400 error, while an event that is stale or
 * foreign to the topology is skipped and counted. What passes is gathered in a SampleMap and
 * encoded after the loop, so a refusal inside the loop yields no partial output and reports no
 * drop counts.
 */
#include "td-api/telemetry/vector_telemetry.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <unordered_map>

#include <boost/json/value.hpp>

#include "td-core/json_read.hpp"
#include "td-core/time.hpp"

namespace td::api::telemetry {

namespace {

// With needs_component set, an event that has no component_id, or an empty one, refuses the batch;
// without it, such an event becomes a sample of the agent as a whole.
struct MetricName {
  std::string_view name;
  bool needs_component;
};

// Names ending in "_total" are counters, the rest gauges.
constexpr std::array<MetricName, 17> ACCEPTED = {{
    {"component_received_events_total", true},
    {"component_received_event_bytes_total", true},
    {"component_sent_events_total", true},
    {"component_sent_event_bytes_total", true},
    {"component_discarded_events_total", true},
    {"component_errors_total", false},
    {"buffer_discarded_events_total", true},
    {"utilization", true},
    {"uptime_seconds", false},
    {"buffer_size_events", true},
    {"buffer_size_bytes", true},
    {"buffer_max_events", true},
    {"buffer_max_event_size", true},
    {"buffer_max_size_events", true},
    {"buffer_max_size_bytes", true},
    {"source_buffer_utilization_level", true},
    {"transform_buffer_utilization_level", true},
}};

constexpr std::size_t TAG_LIMIT = 20;
constexpr std::size_t TAG_NAME_LIMIT = 80;
constexpr std::size_t TAG_VALUE_LIMIT = 256;
constexpr std::int64_t NANOS_PER_SECOND = 1'000'000'000;
// Both ends of the window are inclusive: with now at 1000 s, times from 700 s to 1030 s pass.
constexpr std::int64_t STALE_BEFORE = 300 * NANOS_PER_SECOND;
constexpr std::int64_t STALE_AFTER = 30 * NANOS_PER_SECOND;

ApiError refused() {
  return make_api_error(400, "telemetry.invalid",
                        "expected bounded absolute Vector scalar metrics for this artifact");
}

// Null stands for an absent key and for a value of another type alike, so required members need
// just one test.
const boost::json::string* string_member(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : it->value().if_string();
}

// A number as a double; nothing for any other JSON value.
std::optional<double> number_of(const boost::json::value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return std::nullopt;
}

// `counter`/`gauge`: absent or null is none; otherwise an object with a
// numeric `value`. False: malformed.
bool read_sample(const boost::json::object& metric, std::string_view key,
                 std::optional<double>& out) {
  // An absent or null member leaves `out` untouched, so the caller's empty optional still says
  // "not given". A null `value` inside the object is malformed, though.
  auto it = metric.find(key);
  if (it == metric.end() || it->value().is_null()) return true;
  const auto* sample = it->value().if_object();
  if (!sample) return false;
  auto value = sample->find("value");
  if (value == sample->end()) return false;
  out = number_of(value->value());
  return out.has_value();
}

// Division rounding down, where C++ rounds toward zero: for -1 and 1'000'000 the quotient is 0
// with a remainder of -1 and the signs differ, so the result is -1. `b` must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

std::int64_t nanos_of(core::Timestamp t) { return t.time_since_epoch().count() * 1000; }

}  // namespace

// Takes the microseconds from the RFC 3339 reader and adds digits seven to nine of the fraction:
// ".1234567" gives 123456 microseconds, `extra` starts as 7 and is scaled to 700 nanoseconds.
std::optional<std::int64_t> parse_time_nanos(std::string_view text) {
  auto micros = core::parse_rfc3339(text);
  if (!micros) return std::nullopt;
  // The reader keeps microseconds; the digits beyond them come back here.
  std::int64_t extra = 0;
  const auto t = text.find_first_of("Tt ");
  const auto dot = text.find('.', t == std::string_view::npos ? 0 : t);
  if (dot != std::string_view::npos) {
    std::size_t i = dot + 1, digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Digits after the ninth are counted but not used, so finer fractions are cut off, not
      // rounded.
      if (digits >= 6 && digits < 9) extra = extra * 10 + (text[i] - '0');
      ++digits;
      ++i;
    }
    // Pads a short fraction to nine digits. With six digits or fewer `extra` is still 0 and the
    // multiplications change nothing.
    for (std::size_t d = std::clamp<std::size_t>(digits, 6, 9); d < 9; ++d) extra *= 10;
  }
  return nanos_of(*micros) + extra;
}

bool topology_declares_output(const core::PipelineTopology& topology, std::string_view component,
                              std::string_view output) {
  // These three names are accepted without looking at the component, so callers check first that
  // the component exists.
  if (output == "_default" || output == "_dropped" || output == "_unmatched") return true;
  if (topology.named_outputs.contains({std::string(component), std::string(output)})) return true;
  return std::any_of(topology.edges.begin(), topology.edges.end(), [&](const auto& edge) {
    return edge.source == component && edge.output && *edge.output == output;
  });
}

td::Result<std::string, ApiError> convert_vector_telemetry(std::string_view body,
                                                           const core::PipelineTopology& topology,
                                                           const ConversionContext& context) {
  core::JsonReadOptions options;
  options.refuse_duplicate_keys = true;
  options.repeatable_under = {"tags"};
  auto parsed = core::read_json(body, options);
  if (!parsed || !parsed->is_array()) return std::unexpected(refused());
  const auto& metrics = parsed->get_array();
  if (metrics.size() > VECTOR_BATCH_LIMIT) return std::unexpected(refused());

  // Keys and pointers refer into `topology`, which must stay unchanged during the call. If an id
  // occurs twice, emplace keeps the first component.
  std::unordered_map<std::string_view, const core::PipelineComponent*> components;
  for (const auto& c : topology.components) components.emplace(c.id, &c);
  const LabelSet base = base_telemetry_labels(context.tenant, context.agent);
  const std::int64_t now = nanos_of(context.now);
  const std::int64_t since = nanos_of(context.since);
  std::uint64_t stale = 0, unknown_component = 0, unknown_type = 0, unknown_output = 0;
  SampleMap samples;

  for (const auto& item : metrics) {
    const auto* metric = item.if_object();
    if (!metric) return std::unexpected(refused());
    const auto* name = string_member(*metric, "name");
    const auto* ns = string_member(*metric, "namespace");
    const auto* kind = string_member(*metric, "kind");
    const auto* timestamp = string_member(*metric, "timestamp");
    if (!name || !ns || !kind || !timestamp) return std::unexpected(refused());
    const boost::json::object* tags = nullptr;
    if (auto it = metric->find("tags"); it != metric->end()) {
      tags = it->value().if_object();
      if (!tags) return std::unexpected(refused());
      // Checking for strings here is what allows get_string() in the size check further down.
      for (const auto& tag : *tags)
        if (!tag.value().is_string()) return std::unexpected(refused());
    }
    std::optional<double> counter, gauge;
    if (!read_sample(*metric, "counter", counter) || !read_sample(*metric, "gauge", gauge))
      return std::unexpected(refused());

    const auto known = std::find_if(ACCEPTED.begin(), ACCEPTED.end(),
                                    [&](const auto& m) { return m.name == *name; });
    // These checks come before the time check, so a malformed event refuses the batch even when it
    // is also out of date.
    if (*ns != "vector" || *kind != "absolute" || known == ACCEPTED.end())
      return std::unexpected(refused());
    if (tags) {
      if (tags->size() > TAG_LIMIT) return std::unexpected(refused());
      for (const auto& tag : *tags)
        if (tag.key().size() > TAG_NAME_LIMIT || tag.value().get_string().size() > TAG_VALUE_LIMIT)
          return std::unexpected(refused());
    }
    const bool is_counter = known->name.ends_with("_total");
    double value = 0;
    // Exactly one of the two values must be given, and it must fit the name: "utilization" sent as
    // a counter is refused, as is an event with both.
    if (counter && !gauge && is_counter) {
      value = *counter;
    } else if (!counter && gauge && !is_counter) {
      value = *gauge;
    } else {
      return std::unexpected(refused());
    }
    if (!std::isfinite(value) || value < 0) return std::unexpected(refused());
    auto time = parse_time_nanos(*timestamp);
    if (!time) return std::unexpected(refused());

    if (*time < now - STALE_BEFORE || *time > now + STALE_AFTER) {
      ++stale;
      continue;
    }
    // Events older than `since` are left out without being counted, unlike the stale ones above.
    if (*time < since) continue;

    auto tag = [&](std::string_view key) -> const boost::json::string* {
      return tags ? string_member(*tags, key) : nullptr;
    };
    LabelSet labels = base;
    labels["__name__"] = "vector_" + std::string(known->name);
    const auto* component_id = tag("component_id");
    if (component_id && !component_id->empty()) {
      auto found = components.find(std::string_view(*component_id));
      if (found == components.end()) {
        ++unknown_component;
        continue;
      }
      const auto& component = *found->second;
      // A missing component_type tag is accepted; a wrong one drops the event. The label set below
      // comes from the topology in either case.
      if (const auto* type = tag("component_type"); type && *type != component.component_type) {
        ++unknown_type;
        continue;
      }
      labels["component_id"] = std::string(*component_id);
      if (const auto* output = tag("output")) {
        if (!topology_declares_output(topology, *component_id, *output)) {
          ++unknown_output;
          continue;
        }
        labels["output"] = std::string(*output);
      }
      // Events without a component never reach this branch, so their type and output tags are
      // ignored and not turned into labels.
      labels["component_type"] = component.component_type;
    } else if (known->needs_component) {
      return std::unexpected(refused());
    }
    if (const auto* intentional = tag("intentional")) {
      if (*intentional != "true" && *intentional != "false") return std::unexpected(refused());
      labels["intentional"] = std::string(*intentional);
    }
    // Rounding down keeps times before 1970 in order: 1'999'999 ns becomes 1 ms, and -1 ns becomes
    // -1 ms.
    const std::int64_t millisecond = floor_div(*time, 1'000'000);
    if (known->name == "uptime_seconds") {
      // An uptime event also yields a series whose value is the event's own time in seconds, 1500
      // ms giving 1.5. It starts from `base` and not from `labels`, so no component tag can split
      // it.
      LabelSet stamp = base;
      stamp["__name__"] = "taldrin_vector_telemetry_timestamp_seconds";
      samples.put(std::move(stamp), millisecond, static_cast<double>(millisecond) / 1000.0);
    }
    samples.add(std::move(labels), millisecond, value);
  }

  count_dropped_samples("stale", stale);
  count_dropped_samples("unknown_component", unknown_component);
  count_dropped_samples("unknown_component_type", unknown_type);
  count_dropped_samples("unknown_output", unknown_output);
  return samples.encode(refused());
}

}  // namespace td::api::telemetry
