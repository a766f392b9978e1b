/*
 * Turns TOML spec text into JSON values, holds such values to size limits and finds the line a key
 * came from. The strict route checks the text's length, parses it with a nesting guard and
 * converts it while counting keys, stopping at the first breach. A second conversion applies no
 * limits and cannot fail, rendering as strings or null what the strict one refuses. JSON that did
 * not come from TOML can be measured separately, with a larger allowance for strings under one key
 * name. Line lookup parses the text again, because the JSON values carry no positions.
 */
#include "td-spec/parse.hpp"
#include "td-core/result.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <boost/json/value.hpp>

namespace td::spec {
namespace {

namespace json = boost::json;

// ---------------------------------------------------------------------------
// TOML values as text, the way TOML writes them.

std::string date_text(const toml::date& d) {
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

std::string time_text(const toml::time& t) {
  std::string out = fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
  if (t.nanosecond != 0) {
    // The fraction is padded to nine digits before its trailing zeros go, which keeps the leading
    // ones: 1500000 nanoseconds becomes 001500000 and then .0015. The test for zero above ensures
    // that a nonzero digit is found, so the point is not left without digits.
    std::string frac = fmt::format("{:09}", t.nanosecond);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.' + frac;
  }
  return out;
}

std::string date_time_text(const toml::date_time& dt) {
  std::string out = date_text(dt.date) + 'T' + time_text(dt.time);
  // A date-time without an offset is a local one and gets no suffix.
  if (dt.offset) {
    const int minutes = dt.offset->minutes;
    if (minutes == 0) {
      out += 'Z';
    } else {
      // The sign is split off first, since dividing a negative number would put a minus into both
      // parts. An offset of -330 minutes gives 5 and 30, written as -05:30.
      const int abs = minutes < 0 ? -minutes : minutes;
      out += fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', abs / 60, abs % 60);
    }
  }
  return out;
}

// The TOML text of a date, time or date-time node; empty for other nodes.
std::string temporal_text(const toml::node& node) {
  if (auto d = node.as_date()) return date_text(d->get());
  if (auto t = node.as_time()) return time_text(t->get());
  if (auto dt = node.as_date_time()) return date_time_text(dt->get());
  return {};
}

json::value integer_to_json(std::int64_t v) {
  // Non-negative numbers are stored as unsigned and negative ones as signed, so the kind depends
  // on the sign alone: 5 is uint64, -5 is int64.
  if (v >= 0) return json::value(static_cast<std::uint64_t>(v));
  return json::value(v);
}

// ---------------------------------------------------------------------------
// The limited conversion of parse_spec_toml.

class CheckedConverter {
 public:
  // Converts a node and, by recursion, everything below it. The first error is handed up unchanged
  // through all levels, and the partly built arrays and objects are discarded.
  td::Result<json::value, std::string> convert(const toml::node& node, std::size_t depth) {
    // The root has depth 0 and each array or table adds one, so a value at exactly
    // kMaxNestingDepth still passes.
    if (depth > kMaxNestingDepth)
      return std::unexpected(fmt::format("nesting deeper than {}", kMaxNestingDepth));
    switch (node.type()) {
      case toml::node_type::string: {
        const std::string& s = node.as_string()->get();
        // The size is in bytes, so text outside ASCII reaches the limit with fewer characters.
        if (s.size() > kMaxStringBytes) {
          return std::unexpected(
              fmt::format("string of {} bytes, the limit is {}", s.size(), kMaxStringBytes));
        }
        return json::value(json::string_view(s));
      }
      case toml::node_type::integer: return integer_to_json(node.as_integer()->get());
      case toml::node_type::floating_point: {
        const double d = node.as_floating_point()->get();
        // JSON has no notation for these values, so they are refused rather than altered.
        if (!std::isfinite(d)) return std::unexpected(std::string("nan and inf are not allowed"));
        return json::value(d);
      }
      case toml::node_type::boolean: return json::value(node.as_boolean()->get());
      case toml::node_type::date:
      case toml::node_type::time:
      case toml::node_type::date_time:
        // The message repeats the value in TOML form, so the user can see which text to quote.
        return std::unexpected(
            fmt::format("datetime {} is not supported; quote it as a string", temporal_text(node)));
      case toml::node_type::array: {
        const toml::array& arr = *node.as_array();
        json::array out;
        out.reserve(arr.size());
        for (const toml::node& element : arr) {
          auto v = convert(element, depth + 1);
          if (!v) return v;
          out.push_back(std::move(*v));
        }
        return json::value(std::move(out));
      }
      case toml::node_type::table: {
        // The library keeps a table's keys in ascending byte order.
        const toml::table& table = *node.as_table();
        json::object out;
        out.reserve(table.size());
        for (const auto& [key, child] : table) {
          // Counting comes before the test, so exactly kSpecFileMaxKeys keys pass and the next one
          // is refused before its value is converted.
          if (++keys_ > kSpecFileMaxKeys)
            return std::unexpected(fmt::format("more than {} keys", kSpecFileMaxKeys));
          auto v = convert(child, depth + 1);
          if (!v) return v;
          out.emplace(key.str(), std::move(*v));
        }
        return json::value(std::move(out));
      }
      case toml::node_type::none: break;
    }
    return json::value(nullptr);  // not reached: parsed documents hold no untyped nodes
  }

 private:
  // Runs over all tables of one document and is not reset, so each document needs its own
  // converter.
  std::size_t keys_ = 0;
};

// ---------------------------------------------------------------------------
// check_json_value_limits.

class LimitChecker {
 public:
  explicit LimitChecker(std::uint64_t max_keys) : max_keys_(max_keys) {}

  // Returns the message of the first breach, or nothing if the value and all it contains fit. The
  // string_limit applies only when this value is itself a string; the caller picks it from the key
  // the value stands under.
  std::optional<std::string> check(const json::value& value, std::size_t depth,
                                   std::size_t string_limit) {
    if (depth > kMaxNestingDepth) return fmt::format("nesting deeper than {}", kMaxNestingDepth);
    switch (value.kind()) {
      case json::kind::string: {
        const std::size_t size = value.get_string().size();
        if (size > string_limit)
          return fmt::format("string of {} bytes, the limit is {}", size, string_limit);
        return std::nullopt;
      }
      case json::kind::array:
        for (const json::value& element : value.get_array()) {
          // Elements get the ordinary limit, so strings in an array under "content" do not inherit
          // the larger one.
          if (auto e = check(element, depth + 1, kMaxStringBytes)) return e;
        }
        return std::nullopt;
      case json::kind::object: {
        const json::object& object = value.get_object();
        // An object's own keys count before any of its children are visited.
        if (object.size() > max_keys_ - keys_) return fmt::format("more than {} keys", max_keys_);
        // The total never passes max_keys_, so the subtraction above cannot wrap. With a maximum
        // of 10 and 7 counted, an object of 3 keys brings it to 10, and one of 4 is refused.
        keys_ += object.size();
        for (const auto& member : object) {
          // Only the key's name decides, at whatever depth it occurs.
          const std::size_t limit =
              member.key() == "content" ? kMaxContentStringBytes : kMaxStringBytes;
          if (auto e = check(member.value(), depth + 1, limit)) return e;
        }
        return std::nullopt;
      }
      default: return std::nullopt;
    }
  }

 private:
  std::uint64_t max_keys_;
  std::uint64_t keys_ = 0;
};

// ---------------------------------------------------------------------------
// locate_key_path_line.

// Decimal digits with an optional leading "+"; none for anything else or an
// index that overflows.
std::optional<std::size_t> read_index(std::string_view text) {
  // Only one sign is removed: "+" alone is then empty and "++1" still begins with a non-digit, so
  // both give none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::size_t>(c - '0');
    // Tests before multiplying, as the product could wrap. If the maximum were 255, a value of 25
    // could take the digit 5, since 250 / 10 is 25, but not 6, since 249 / 10 is 24.
    if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

td::Result<json::value, SpecParseError> parse_spec_toml(std::string_view text) {
  // Checked before parsing, so oversized text costs no parse.
  if (text.size() > kSpecFileMaxBytes) {
    return std::unexpected(SpecParseError{
        fmt::format("file is {} bytes, the limit is {}", text.size(), kSpecFileMaxBytes),
        std::nullopt});
  }
  // Anything the guard refuses is deeper than the conversion allows as well.
  auto table = core::read_toml_guarded(text, kMaxNestingDepth);
  // The reader's error is passed on as it is, whereas errors from the size check and the
  // conversion carry no second member.
  if (!table) return std::unexpected(std::move(table.error()));
  CheckedConverter converter;
  auto value = converter.convert(*table, 0);
  if (!value) return std::unexpected(SpecParseError{std::move(value.error()), std::nullopt});
  return std::move(*value);
}

Result<void> check_json_value_limits(const json::value& value, std::uint64_t max_keys) {
  LimitChecker checker(max_keys);
  // The outermost value stands under no key, so a bare string gets the ordinary limit.
  if (auto e = checker.check(value, 0, kMaxStringBytes)) return fail("limits", std::move(*e));
  return {};
}

// Follows the same structure as the strict conversion but yields a value for each kind of node:
// dates and times become their TOML text, and nan and inf become null. It counts neither keys,
// bytes nor depth.
json::value toml_value_to_json(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return json::value(json::string_view(node.as_string()->get()));
    case toml::node_type::integer: return integer_to_json(node.as_integer()->get());
    case toml::node_type::floating_point: {
      const double d = node.as_floating_point()->get();
      return std::isfinite(d) ? json::value(d) : json::value(nullptr);
    }
    case toml::node_type::boolean: return json::value(node.as_boolean()->get());
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: return json::value(temporal_text(node));
    case toml::node_type::array: {
      json::array out;
      out.reserve(node.as_array()->size());
      for (const toml::node& element : *node.as_array()) out.push_back(toml_value_to_json(element));
      return json::value(std::move(out));
    }
    case toml::node_type::table: {
      json::object out;
      out.reserve(node.as_table()->size());
      for (const auto& [key, child] : *node.as_table())
        out.emplace(key.str(), toml_value_to_json(child));
      return json::value(std::move(out));
    }
    case toml::node_type::none: break;
  }
  return json::value(nullptr);
}

std::optional<KeyPathLine> locate_key_path_line(std::string_view text,
                                                std::span<const std::string> path) {
  const auto root = core::read_toml(text);
  if (!root) return std::nullopt;
  // Holds the deepest step that matched. For the path ports, 0, prot, where the first port has no
  // such key, the result is that port's line and a count of 2. It stays empty for an empty path,
  // an unknown first key or text that does not parse.
  std::optional<KeyPathLine> result;
  const toml::node* current = &*root;
  for (std::size_t i = 0; i < path.size(); ++i) {
    std::uint32_t line = 0;
    if (const toml::table* table = current->as_table()) {
      auto it = table->find(path[i]);
      if (it == table->end()) break;
      // Takes the line of the key, not of its value.
      line = it->first.source().begin.line;
      current = &it->second;
    } else if (const toml::array* array = current->as_array()) {
      // Path steps are text, so a step into an array must read as an index inside its bounds;
      // otherwise the search ends with what was found so far.
      const std::optional<std::size_t> index = read_index(path[i]);
      if (!index || *index >= array->size()) break;
      current = array->get(*index);
      // An element has no key, so the start of its value gives the line.
      line = current->source().begin.line;
    } else {
      // A plain value has no children, so the remaining steps cannot match.
      break;
    }
    result = KeyPathLine{line, i + 1};
  }
  return result;
}

}  // namespace td::spec
