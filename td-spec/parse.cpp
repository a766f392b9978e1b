#include "td-spec/parse.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace td::spec {
namespace {

namespace json = boost::json;

// ---------------------------------------------------------------------------
// Nesting pre-check.
//
// The TOML library builds and frees tables recursively, and a dotted key or
// table header of a few hundred thousand segments ("a.a.a…") overflows the
// stack. Before the library sees a text, this scanner measures how deep its
// keys, arrays and inline tables go, in the same depth count as the
// conversion below, and refuses texts deeper than the library's own limit
// on nested values (kTomlReaderMaxDepth). Shallower texts are left to the
// parser and the conversion, so the messages users see do not change.
//
// The scanner follows the TOML grammar closely enough to tell keys from
// string contents; where it loses track (only in text that will not parse
// anyway) it carries on at the next line.

class NestingScanner {
 public:
  explicit NestingScanner(std::string_view text) : s_(text) {}

  // True when some value lies deeper than kTomlReaderMaxDepth.
  bool too_deep() {
    if (starts("\xEF\xBB\xBF")) i_ += 3;  // the parser skips a byte order mark too
    std::size_t header_depth = 0;
    while (true) {
      skip_blank_lines();
      if (at_end()) return false;
      const Status st = statement(header_depth);
      if (st == Status::TooDeep) return true;
      if (st == Status::Lost) skip_line();
    }
  }

 private:
  enum class Status { Ok, Lost, TooDeep };

  bool at_end() const { return i_ >= s_.size(); }
  char peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  bool starts(std::string_view t) const { return s_.substr(i_, t.size()) == t; }

  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t')) ++i_;
  }
  void skip_line() {
    while (!at_end() && peek() != '\n') ++i_;
  }
  void skip_comment() {
    if (peek() == '#') skip_line();
  }
  // White space, comments and line breaks: between statements and inside arrays.
  void skip_blank_lines() {
    while (!at_end()) {
      const char c = peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++i_;
      } else if (c == '#') {
        skip_line();
      } else {
        return;
      }
    }
  }
  bool end_of_line() {
    skip_ws();
    skip_comment();
    if (at_end()) return true;
    if (peek() == '\r') ++i_;
    if (peek() == '\n') {
      ++i_;
      return true;
    }
    return false;
  }

  static bool is_bare(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }

  // One-line strings; `i_` is on the opening quote.
  bool basic_string() {
    ++i_;
    while (!at_end()) {
      const char c = peek();
      if (c == '\n') return false;
      ++i_;
      if (c == '\\') {
        if (at_end()) return false;
        ++i_;
      } else if (c == '"') {
        return true;
      }
    }
    return false;
  }
  bool literal_string() {
    ++i_;
    while (!at_end()) {
      const char c = peek();
      if (c == '\n') return false;
      ++i_;
      if (c == '\'') return true;
    }
    return false;
  }
  // Multi-line strings; `i_` is on the opening triple quote. Up to two
  // quotes right before the closing three belong to the content.
  bool multiline_string(char quote, bool escapes) {
    i_ += 3;
    while (!at_end()) {
      const char c = peek();
      if (escapes && c == '\\') {
        i_ += 2;
        continue;
      }
      if (c == quote && peek(1) == quote && peek(2) == quote) {
        i_ += 3;
        for (int extra = 0; extra < 2 && peek() == quote; ++extra) ++i_;
        return true;
      }
      ++i_;
    }
    return false;
  }

  // A possibly dotted key; counts its segments.
  bool key(std::size_t& segments) {
    segments = 0;
    while (true) {
      skip_ws();
      if (peek() == '"') {
        if (!basic_string()) return false;
      } else if (peek() == '\'') {
        if (!literal_string()) return false;
      } else if (is_bare(peek())) {
        while (!at_end() && is_bare(peek())) ++i_;
      } else {
        return false;
      }
      ++segments;
      if (segments > kTomlReaderMaxDepth) return true;  // the caller sees the depth
      skip_ws();
      if (peek() != '.') return true;
      ++i_;
    }
  }

  Status value(std::size_t depth) {
    if (depth > kTomlReaderMaxDepth) return Status::TooDeep;
    skip_ws();
    if (starts("\"\"\"")) return multiline_string('"', true) ? Status::Ok : Status::Lost;
    if (starts("'''")) return multiline_string('\'', false) ? Status::Ok : Status::Lost;
    if (peek() == '"') return basic_string() ? Status::Ok : Status::Lost;
    if (peek() == '\'') return literal_string() ? Status::Ok : Status::Lost;
    if (peek() == '[') return array(depth);
    if (peek() == '{') return inline_table(depth);
    // Numbers, booleans, dates and times: up to the next delimiter.
    const std::size_t start = i_;
    while (!at_end()) {
      const char c = peek();
      if (c == ',' || c == ']' || c == '}' || c == '\n' || c == '\r' || c == '#') break;
      ++i_;
    }
    return i_ > start ? Status::Ok : Status::Lost;
  }

  Status array(std::size_t depth) {
    ++i_;
    while (true) {
      skip_blank_lines();
      if (peek() == ']') {
        ++i_;
        return Status::Ok;
      }
      if (const Status st = value(depth + 1); st != Status::Ok) return st;
      skip_blank_lines();
      if (peek() == ',') {
        ++i_;
      } else if (peek() == ']') {
        ++i_;
        return Status::Ok;
      } else {
        return Status::Lost;
      }
    }
  }

  Status inline_table(std::size_t depth) {
    ++i_;
    skip_ws();
    if (peek() == '}') {
      ++i_;
      return Status::Ok;
    }
    while (true) {
      std::size_t segments = 0;
      if (!key(segments)) return Status::Lost;
      if (depth + segments > kTomlReaderMaxDepth) return Status::TooDeep;
      skip_ws();
      if (peek() != '=') return Status::Lost;
      ++i_;
      if (const Status st = value(depth + segments); st != Status::Ok) return st;
      skip_ws();
      if (peek() == ',') {
        ++i_;
      } else if (peek() == '}') {
        ++i_;
        return Status::Ok;
      } else {
        return Status::Lost;
      }
    }
  }

  Status statement(std::size_t& header_depth) {
    if (peek() == '[') {
      const bool array_header = peek(1) == '[';
      i_ += array_header ? 2 : 1;
      std::size_t segments = 0;
      if (!key(segments)) return Status::Lost;
      // An array of tables adds the level of its elements.
      header_depth = segments + (array_header ? 1 : 0);
      if (header_depth > kTomlReaderMaxDepth) return Status::TooDeep;
      skip_ws();
      if (!starts(array_header ? "]]" : "]")) return Status::Lost;
      i_ += array_header ? 2 : 1;
      return end_of_line() ? Status::Ok : Status::Lost;
    }
    std::size_t segments = 0;
    if (!key(segments)) return Status::Lost;
    if (header_depth + segments > kTomlReaderMaxDepth) return Status::TooDeep;
    skip_ws();
    if (peek() != '=') return Status::Lost;
    ++i_;
    if (const Status st = value(header_depth + segments); st != Status::Ok) return st;
    return end_of_line() ? Status::Ok : Status::Lost;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

bool nesting_too_deep(std::string_view text) { return NestingScanner(text).too_deep(); }

std::expected<toml::table, SpecParseError> read_toml_guarded(std::string_view text, std::size_t reported_depth) {
  if (nesting_too_deep(text)) {
    return std::unexpected(SpecParseError{fmt::format("nesting deeper than {}", reported_depth), std::nullopt});
  }
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::optional<std::uint32_t> line;
    if (e.source().begin.line > 0) line = static_cast<std::uint32_t>(e.source().begin.line);
    return std::unexpected(SpecParseError{std::string(e.description()), line});
  }
}

// ---------------------------------------------------------------------------
// TOML values as text, the way TOML writes them.

std::string date_text(const toml::date& d) {
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

std::string time_text(const toml::time& t) {
  std::string out = fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
  if (t.nanosecond != 0) {
    std::string frac = fmt::format("{:09}", t.nanosecond);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.' + frac;
  }
  return out;
}

std::string date_time_text(const toml::date_time& dt) {
  std::string out = date_text(dt.date) + 'T' + time_text(dt.time);
  if (dt.offset) {
    const int minutes = dt.offset->minutes;
    if (minutes == 0) {
      out += 'Z';
    } else {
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
  if (v >= 0) return json::value(static_cast<std::uint64_t>(v));
  return json::value(v);
}

// ---------------------------------------------------------------------------
// The limited conversion of parse_spec_toml.

class CheckedConverter {
 public:
  std::expected<json::value, std::string> convert(const toml::node& node, std::size_t depth) {
    if (depth > kMaxNestingDepth) return std::unexpected(fmt::format("nesting deeper than {}", kMaxNestingDepth));
    switch (node.type()) {
      case toml::node_type::string: {
        const std::string& s = node.as_string()->get();
        if (s.size() > kMaxStringBytes) {
          return std::unexpected(fmt::format("string of {} bytes, the limit is {}", s.size(), kMaxStringBytes));
        }
        return json::value(json::string_view(s));
      }
      case toml::node_type::integer:
        return integer_to_json(node.as_integer()->get());
      case toml::node_type::floating_point: {
        const double d = node.as_floating_point()->get();
        if (!std::isfinite(d)) return std::unexpected(std::string("nan and inf are not allowed"));
        return json::value(d);
      }
      case toml::node_type::boolean:
        return json::value(node.as_boolean()->get());
      case toml::node_type::date:
      case toml::node_type::time:
      case toml::node_type::date_time:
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
          if (++keys_ > kSpecFileMaxKeys) return std::unexpected(fmt::format("more than {} keys", kSpecFileMaxKeys));
          auto v = convert(child, depth + 1);
          if (!v) return v;
          out.emplace(key.str(), std::move(*v));
        }
        return json::value(std::move(out));
      }
      case toml::node_type::none:
        break;
    }
    return json::value(nullptr);  // not reached: parsed documents hold no untyped nodes
  }

 private:
  std::size_t keys_ = 0;
};

// ---------------------------------------------------------------------------
// check_json_value_limits.

class LimitChecker {
 public:
  explicit LimitChecker(std::uint64_t max_keys) : max_keys_(max_keys) {}

  std::optional<std::string> check(const json::value& value, std::size_t depth, std::size_t string_limit) {
    if (depth > kMaxNestingDepth) return fmt::format("nesting deeper than {}", kMaxNestingDepth);
    switch (value.kind()) {
      case json::kind::string: {
        const std::size_t size = value.get_string().size();
        if (size > string_limit) return fmt::format("string of {} bytes, the limit is {}", size, string_limit);
        return std::nullopt;
      }
      case json::kind::array:
        for (const json::value& element : value.get_array()) {
          if (auto e = check(element, depth + 1, kMaxStringBytes)) return e;
        }
        return std::nullopt;
      case json::kind::object: {
        const json::object& object = value.get_object();
        // An object's own keys count before any of its children are visited.
        if (object.size() > max_keys_ - keys_) return fmt::format("more than {} keys", max_keys_);
        keys_ += object.size();
        for (const auto& member : object) {
          const std::size_t limit = member.key() == "content" ? kMaxContentStringBytes : kMaxStringBytes;
          if (auto e = check(member.value(), depth + 1, limit)) return e;
        }
        return std::nullopt;
      }
      default:
        return std::nullopt;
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
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::size_t>(c - '0');
    if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::expected<toml::table, SpecParseError> read_toml(std::string_view text) {
  return read_toml_guarded(text, kTomlReaderMaxDepth);
}

std::expected<json::value, SpecParseError> parse_spec_toml(std::string_view text) {
  if (text.size() > kSpecFileMaxBytes) {
    return std::unexpected(
        SpecParseError{fmt::format("file is {} bytes, the limit is {}", text.size(), kSpecFileMaxBytes), std::nullopt});
  }
  // Anything the guard refuses is deeper than the conversion allows as well.
  auto table = read_toml_guarded(text, kMaxNestingDepth);
  if (!table) return std::unexpected(std::move(table.error()));
  CheckedConverter converter;
  auto value = converter.convert(*table, 0);
  if (!value) return std::unexpected(SpecParseError{std::move(value.error()), std::nullopt});
  return std::move(*value);
}

Result<void> check_json_value_limits(const json::value& value, std::uint64_t max_keys) {
  LimitChecker checker(max_keys);
  if (auto e = checker.check(value, 0, kMaxStringBytes)) return fail("limits", std::move(*e));
  return {};
}

json::value toml_value_to_json(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return json::value(json::string_view(node.as_string()->get()));
    case toml::node_type::integer:
      return integer_to_json(node.as_integer()->get());
    case toml::node_type::floating_point: {
      const double d = node.as_floating_point()->get();
      return std::isfinite(d) ? json::value(d) : json::value(nullptr);
    }
    case toml::node_type::boolean:
      return json::value(node.as_boolean()->get());
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return json::value(temporal_text(node));
    case toml::node_type::array: {
      json::array out;
      out.reserve(node.as_array()->size());
      for (const toml::node& element : *node.as_array()) out.push_back(toml_value_to_json(element));
      return json::value(std::move(out));
    }
    case toml::node_type::table: {
      json::object out;
      out.reserve(node.as_table()->size());
      for (const auto& [key, child] : *node.as_table()) out.emplace(key.str(), toml_value_to_json(child));
      return json::value(std::move(out));
    }
    case toml::node_type::none:
      break;
  }
  return json::value(nullptr);
}

std::optional<KeyPathLine> locate_key_path_line(std::string_view text, std::span<const std::string> path) {
  const auto root = read_toml(text);
  if (!root) return std::nullopt;
  std::optional<KeyPathLine> result;
  const toml::node* current = &*root;
  for (std::size_t i = 0; i < path.size(); ++i) {
    std::uint32_t line = 0;
    if (const toml::table* table = current->as_table()) {
      auto it = table->find(path[i]);
      if (it == table->end()) break;
      line = it->first.source().begin.line;
      current = &it->second;
    } else if (const toml::array* array = current->as_array()) {
      const std::optional<std::size_t> index = read_index(path[i]);
      if (!index || *index >= array->size()) break;
      current = array->get(*index);
      line = current->source().begin.line;
    } else {
      break;
    }
    result = KeyPathLine{line, i + 1};
  }
  return result;
}

}  // namespace td::spec
