/*
 * Turns a tapped event from its protobuf JSON form into a plain JSON log or metric, and blanks
 * named members of a JSON value. parse_vector_tap_events picks the branch: a log goes through
 * vector_value_to_json, which unwraps typed values recursively, while a metric is rebuilt member
 * by member. Both branches hand number texts to numeric_json_value, because 64-bit integers arrive
 * as strings in that form. Redaction is a separate pass that edits its argument in place.
 * Malformed input falls back to a default value instead of raising an error.
 */
#include "td-vector/tap.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "td-core/encoding.hpp"
#include "td-core/unicode.hpp"

namespace td::vector {

namespace {

// Only A to Z change, so the bytes of multi-byte UTF-8 characters pass through untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

boost::json::value convert_metric_value(const boost::json::value& value);

// Walks to any depth and turns number texts into numbers, so {"count": "3"} becomes {"count": 3}.
boost::json::value deep_numeric(const boost::json::value& value) {
  if (value.is_array()) {
    boost::json::array out;
    for (const auto& element : value.get_array()) out.push_back(deep_numeric(element));
    return out;
  }
  if (value.is_object()) {
    boost::json::object out;
    for (const auto& kv : value.get_object()) {
      // A statistic is a name, not a number, so it is lowercased instead: "Summary" becomes
      // "summary".
      if (kv.key() == "statistic" && kv.value().is_string())
        out.insert_or_assign(kv.key(), ascii_lower(kv.value().get_string()));
      else
        out.insert_or_assign(kv.key(), deep_numeric(kv.value()));
    }
    return out;
  }
  return numeric_json_value(value);
}

boost::json::value convert_metric_value(const boost::json::value& value) {
  if (value.is_string()) return numeric_json_value(value);
  if (value.is_array() || value.is_object()) return deep_numeric(value);
  return value;
}

boost::json::object convert_metric(const boost::json::value& metric) {
  static const boost::json::object empty;
  // A metric that isn't an object is read as an empty one, so 5 still gives a null name and the
  // default kind.
  const auto& m = metric.is_object() ? metric.get_object() : empty;
  // boost::json::object keeps insertion order, so the order of the steps below is the order of the
  // members in the output.
  boost::json::object out;
  const auto* name = m.if_contains("name");
  out["name"] = name != nullptr ? *name : boost::json::value();
  if (const auto* ns = m.if_contains("namespace");
      ns != nullptr && ns->is_string() && !ns->get_string().empty())
    out["namespace"] = *ns;
  boost::json::object tags;
  // tags_v1 goes in first so that tags_v2 overrides it where both have the key.
  if (const auto* v1 = m.if_contains("tags_v1"); v1 != nullptr && v1->is_object())
    for (const auto& kv : v1->get_object()) tags.insert_or_assign(kv.key(), kv.value());
  if (const auto* v2 = m.if_contains("tags_v2"); v2 != nullptr && v2->is_object()) {
    for (const auto& kv : v2->get_object()) {
      boost::json::value tag;
      const auto* values =
          kv.value().is_object() ? kv.value().get_object().if_contains("values") : nullptr;
      if (values != nullptr && values->is_array()) {
        const auto& list = values->get_array();
        // The last element that has a value wins: a, then {}, then b gives b, and a trailing {} is
        // passed over. With no such element the tag stays null, but its key is still written.
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
          const auto* v = it->is_object() ? it->get_object().if_contains("value") : nullptr;
          if (v != nullptr) {
            tag = *v;
            break;
          }
        }
      }
      tags.insert_or_assign(kv.key(), std::move(tag));
    }
  }
  if (!tags.empty()) out["tags"] = std::move(tags);
  if (const auto* ts = m.if_contains("timestamp")) out["timestamp"] = *ts;
  // An explicit null counts as absent here, whereas a null timestamp is copied.
  if (const auto* interval = m.if_contains("interval_ms");
      interval != nullptr && !interval->is_null())
    out["interval_ms"] = numeric_json_value(*interval);
  const auto* kind = m.if_contains("kind");
  out["kind"] =
      ascii_lower(kind != nullptr && kind->is_string() ? std::string_view(kind->get_string())
                                                       : std::string_view("Incremental"));
  static constexpr std::pair<std::string_view, std::string_view> kValues[] = {
      {"counter", "counter"},
      {"gauge", "gauge"},
      {"set", "set"},
      {"distribution2", "distribution"},
      {"aggregated_histogram3", "aggregated_histogram"},
      {"aggregated_summary3", "aggregated_summary"},
      {"sketch", "sketch"},
  };
  // The loop doesn't stop at the first hit, so a metric with two of these members gets both, in
  // table order.
  for (const auto& [from, to] : kValues) {
    const auto* value = m.if_contains(from);
    if (value == nullptr) continue;
    auto converted = convert_metric_value(*value);
    // A distribution without a statistic is given "histogram"; one that has it keeps its own,
    // already lowercased by deep_numeric.
    if (to == "distribution" && converted.is_object() &&
        !converted.get_object().contains("statistic"))
      converted.get_object()["statistic"] = "histogram";
    out[to] = std::move(converted);
  }
  return out;
}

// A value member decides the result whatever its shape, even when fields is there too: {"value":
// 1} gives null, because 1 isn't a wrapped value.
boost::json::value convert_log(const boost::json::value& log) {
  if (!log.is_object()) return boost::json::object();
  const auto& l = log.get_object();
  if (const auto* value = l.if_contains("value")) return vector_value_to_json(*value);
  if (const auto* fields = l.if_contains("fields"); fields != nullptr && fields->is_object()) {
    boost::json::object out;
    for (const auto& kv : fields->get_object())
      out.insert_or_assign(kv.key(), vector_value_to_json(kv.value()));
    return out;
  }
  return boost::json::object();
}

}  // namespace

std::optional<boost::json::object> parse_vector_tap_events(const boost::json::value& event) {
  if (!event.is_object()) return std::nullopt;
  const auto& e = event.get_object();
  // The log is tested first, so an event with both members is a log and its metric is ignored.
  if (const auto* log = e.if_contains("log"))
    return boost::json::object{{"log", convert_log(*log)}};
  if (const auto* metric = e.if_contains("metric"))
    return boost::json::object{{"metric", convert_metric(*metric)}};
  return std::nullopt;
}

// The first wrapper member found in the order below wins. One that isn't listed, such as
// null_value, ends as null.
boost::json::value vector_value_to_json(const boost::json::value& value) {
  if (!value.is_object()) return nullptr;
  const auto& v = value.get_object();
  // "aGk=" gives "hi". Text that fails to decode gives an empty string, not null, and decoded
  // bytes go through to_valid_utf8 because JSON text has to be UTF-8.
  if (const auto* raw = v.if_contains("raw_bytes"); raw != nullptr && raw->is_string()) {
    auto bytes = core::base64_decode(raw->get_string());
    if (!bytes) return "";
    return boost::json::value(core::to_valid_utf8(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
  }
  if (const auto* ts = v.if_contains("timestamp")) return *ts;
  if (const auto* i = v.if_contains("integer")) return numeric_json_value(*i);
  if (const auto* f = v.if_contains("float")) return numeric_json_value(*f);
  if (const auto* b = v.if_contains("boolean")) return *b;
  // A map with a malformed body becomes {}, and likewise an array becomes [], so the container
  // kind survives.
  if (const auto* map = v.if_contains("map")) {
    boost::json::object out;
    const auto* fields = map->is_object() ? map->get_object().if_contains("fields") : nullptr;
    if (fields != nullptr && fields->is_object())
      for (const auto& kv : fields->get_object())
        out.insert_or_assign(kv.key(), vector_value_to_json(kv.value()));
    return out;
  }
  if (const auto* array = v.if_contains("array")) {
    boost::json::array out;
    const auto* items = array->is_object() ? array->get_object().if_contains("items") : nullptr;
    if (items != nullptr && items->is_array())
      for (const auto& item : items->get_array()) out.push_back(vector_value_to_json(item));
    return out;
  }
  return nullptr;
}

boost::json::value numeric_json_value(const boost::json::value& value) {
  if (!value.is_string()) return value;
  std::string_view text = value.get_string();
  if (text.empty()) return value;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  // This only chooses whether to try the integer path; the minus sign stays in signed_text for the
  // parser.
  const bool integral =
      !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (integral) {
    std::int64_t number = 0;
    // std::from_chars refuses a leading plus, so "+7" is parsed as "7".
    std::string_view signed_text = text.front() == '+' ? text.substr(1) : text;
    auto [end, ec] =
        std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), number);
    // Outside the int64 range, as with "9223372036854775808", the text falls through and is parsed
    // as a double.
    if (ec == std::errc() && end == signed_text.data() + signed_text.size()) return number;
  }
  std::string_view float_text = text.front() == '+' ? text.substr(1) : text;
  // With one plus removed, another sign means a text like "+-1" or "++1", which stays text.
  if (float_text.empty() || float_text.front() == '+' ||
      (float_text.front() == '-' && text.front() == '+'))
    return value;
  double number = 0;
  auto [end, ec] =
      std::from_chars(float_text.data(), float_text.data() + float_text.size(), number);
  // A partial match isn't enough, so "1x" stays text. Testing this before the range also keeps
  // "1e400x" as text.
  if (end != float_text.data() + float_text.size()) return value;
  // std::from_chars doesn't store a result when out of range, so strtod parses again to tell
  // overflow from underflow.
  if (ec == std::errc::result_out_of_range) {
    // Too large is infinite (null); too small rounds to zero.
    number = std::strtod(std::string(float_text).c_str(), nullptr);
    if (!std::isfinite(number)) return nullptr;
    return number;
  }
  if (ec != std::errc()) return value;
  // The parser also accepts words such as "inf" and "nan", which JSON numbers can't express.
  if (!std::isfinite(number)) return nullptr;
  return number;
}

std::size_t redact_json_fields_by_name(boost::json::value& value,
                                       const std::vector<std::string>& names) {
  if (names.empty()) return 0;
  std::size_t changed = 0;
  if (value.is_array()) {
    for (auto& element : value.get_array()) changed += redact_json_fields_by_name(element, names);
    return changed;
  }
  if (!value.is_object()) return 0;
  for (auto& kv : value.get_object()) {
    bool named = false;
    for (const auto& name : names)
      if (equal_ignoring_ascii_case(kv.key(), name)) named = true;
    // Only members that aren't named are searched further. A named one is replaced whole, so
    // {"Card": {"n": 1}} counts once.
    if (!named) {
      changed += redact_json_fields_by_name(kv.value(), names);
      continue;
    }
    // A value that already holds the marker isn't counted, so a second pass over the same value
    // gives 0.
    if (kv.value().is_string() && kv.value().get_string() == "<redacted>") continue;
    kv.value() = "<redacted>";
    ++changed;
  }
  return changed;
}

}  // namespace td::vector
