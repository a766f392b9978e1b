/*
 * Turns parsed Logstash values and attribute lists into JSON. The two converters call each other:
 * a nested plugin becomes an object whose one member holds its attributes, and each attribute's
 * value goes back through the value converter. Attributes repeated under one name are merged,
 * while a repeated hash key is overwritten. The escapes and booleans flags are handed down
 * unchanged through the recursion.
 */
#include "td-logstash/settings_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace td::logstash {

namespace {

// Tries an integer first, then a finite double, and otherwise keeps the text as a JSON string, so
// a number that fits neither is not lost. Non-negative integers are stored as unsigned and
// negative ones as signed.
boost::json::value number_to_json(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool all_digits = !digits.empty();
  for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
  if (all_digits) {
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec == std::errc() && end == digits.data() + digits.size()) {
      // The largest integer kept exact is 9223372036854775807. One more, without a minus, falls
      // through to the double below and may lose digits if larger still.
      constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      if (!negative && magnitude <= kMax) return boost::json::value(magnitude);
      // Without this case "-0" would be stored as a signed zero rather than in the same unsigned
      // kind as "0".
      if (negative && magnitude == 0) return boost::json::value(std::uint64_t{0});
      // Negative values reach one further than positive ones. That last magnitude,
      // 9223372036854775808, does not fit a signed integer before negation, so the minimum is
      // returned directly.
      if (negative && magnitude <= kMax + 1)
        return boost::json::value(magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                                        : -static_cast<std::int64_t>(magnitude));
    }
  }
  std::string_view float_text = text;
  // std::from_chars does not accept a leading plus, so "+1.5" would otherwise end up as a string.
  if (float_text.starts_with('+')) float_text.remove_prefix(1);
  double parsed = 0;
  auto [end, ec] = std::from_chars(float_text.data(), float_text.data() + float_text.size(), parsed,
                                   std::chars_format::general);
  // The whole text must be used up. "1e999" is out of range and "inf" parses but is not finite, so
  // both stay strings.
  if (!float_text.empty() && ec == std::errc() && end == float_text.data() + float_text.size() &&
      std::isfinite(parsed))
    return boost::json::value(parsed);
  return boost::json::value(boost::json::string(text));
}

std::string string_value(const lscl::LsString& string, bool escapes) {
  return escapes ? lscl::ls_string_value(string, true) : string.raw;
}

bool is_integer(const boost::json::value& v) { return v.is_int64() || v.is_uint64(); }

// An integer and a double never match, so 1 and 1.0 count as different. Arrays and objects are
// never equal here, even to themselves.
bool scalars_equal(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_null() && b.is_null()) return true;
  if (a.is_bool() && b.is_bool()) return a.get_bool() == b.get_bool();
  if (a.is_string() && b.is_string()) return a.get_string() == b.get_string();
  if (a.is_double() && b.is_double()) return a.get_double() == b.get_double();
  if (is_integer(a) && is_integer(b)) {
    // Signs are settled before the unsigned comparison: cast to unsigned, -1 would equal
    // 18446744073709551615. Past these two lines neither side is negative.
    if (a.is_int64() && a.get_int64() < 0) return b.is_int64() && b.get_int64() == a.get_int64();
    if (b.is_int64() && b.get_int64() < 0) return false;
    auto as_unsigned = [](const boost::json::value& v) {
      return v.is_uint64() ? v.get_uint64() : static_cast<std::uint64_t>(v.get_int64());
    };
    return as_unsigned(a) == as_unsigned(b);
  }
  return false;
}

// Removes `key` (the last member moves into its place) and appends it with
// the value merged into the earlier one.
void merge_member(boost::json::object& object, std::string_view key, boost::json::value value) {
  auto found = object.find(key);
  if (found == object.end()) {
    object.emplace(key, std::move(value));
    return;
  }
  // The value is moved out before the erase destroys its member. The key must not point into this
  // object, since it is used again after the erase. With members a, b, c, merging into a leaves c,
  // b, a.
  boost::json::value earlier = std::move(found->value());
  object.erase(found);
  object.emplace(key, merge_json_setting(std::move(earlier), std::move(value)));
}

}  // namespace

boost::json::value merge_json_setting(boost::json::value first, boost::json::value second) {
  // An array takes in whatever comes next without looking for duplicates: [1, 2] and 2 give [1, 2,
  // 2].
  if (first.is_array()) {
    auto& array = first.get_array();
    if (second.is_array()) {
      for (auto& element : second.get_array()) array.push_back(std::move(element));
    } else {
      array.push_back(std::move(second));
    }
    return first;
  }
  if (first.is_object() && second.is_object()) {
    auto& object = first.get_object();
    for (auto& member : second.get_object())
      merge_member(object, member.key(), std::move(member.value()));
    return first;
  }
  // Equal scalars collapse into one; other pairs that get here become a two-element array. A
  // second value that is an array is nested, so 1 and [2, 3] give [1, [2, 3]].
  if (scalars_equal(first, second)) return first;
  boost::json::array pair;
  pair.push_back(std::move(first));
  pair.push_back(std::move(second));
  return pair;
}

boost::json::value ls_value_to_json(const lscl::LsValue& value, bool escapes, bool booleans) {
  return std::visit(
      [&](const auto& node) -> boost::json::value {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, lscl::LsBareword>) {
          // Only a bareword can become a boolean; a quoted "true" remains a string whatever the
          // flag says.
          if (booleans && node.text == "true") return true;
          if (booleans && node.text == "false") return false;
          return boost::json::string(node.text);
        } else if constexpr (std::is_same_v<T, lscl::LsString>) {
          return boost::json::string(string_value(node, escapes));
        } else if constexpr (std::is_same_v<T, lscl::LsNumber>) {
          return number_to_json(node.text);
        } else if constexpr (std::is_same_v<T, lscl::LsArray>) {
          boost::json::array array;
          array.reserve(node.elements.size());
          for (const auto& element : node.elements)
            array.push_back(ls_value_to_json(element, escapes, booleans));
          return array;
        } else if constexpr (std::is_same_v<T, lscl::LsHash>) {
          boost::json::object object;
          for (const auto& entry : node.entries) {
            // JSON keys must be strings, so a key that is not a quoted string is used by its text
            // as written, with no number conversion.
            std::string key = std::visit(
                [&](const auto& k) -> std::string {
                  using K = std::decay_t<decltype(k)>;
                  if constexpr (std::is_same_v<K, lscl::LsString>)
                    return string_value(k, escapes);
                  else
                    return k.text;
                },
                entry.key);
            // A repeated key keeps its place and takes the later value.
            object[key] = ls_value_to_json(entry.value, escapes, booleans);
          }
          return object;
        } else {
          boost::json::object object;
          object.emplace(node.name, ls_attributes_to_json(node.attributes, escapes, booleans));
          return object;
        }
      },
      value.node);
}

// Values gather in source order: a given as 1, 2 and 3 becomes [1, 2] and then [1, 2, 3]. An empty
// list gives an empty object.
boost::json::object ls_attributes_to_json(const std::vector<lscl::LsAttribute>& attributes,
                                          bool escapes, bool booleans) {
  boost::json::object object;
  for (const auto& attribute : attributes)
    merge_member(object, attribute.name, ls_value_to_json(attribute.value, escapes, booleans));
  return object;
}

}  // namespace td::logstash
