/*
 * Turns schema violations into plain sentences about options. describe_schema_violation is the
 * main entry: it splits the instance pointer into segments, words them as a place, and picks a
 * sentence by the kind of the violation. For unknown options it gathers the names that the schema
 * allows at that spot and looks for one close to the typed name by edit distance. The functions
 * keep no state and work on their arguments alone, and a part that cannot be resolved leads to a
 * plainer message instead of an error.
 */
#include "td-render/plain.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "td-core/json_write.hpp"
#include "td-core/unicode.hpp"

namespace td::render {

namespace json = boost::json;

namespace {

// Reads a segment as a list index: digits with an optional leading plus, so `7` and `+7` both give
// 7. Empty text, a lone plus and a number too large for 64 bits give nothing.
std::optional<std::uint64_t> index_segment(std::string_view s) {
  // Removed by hand, since from_chars accepts no plus sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Undoes JSON pointer escapes in two passes, `~1` before `~0`. The order matters: `~01` stands for
// `~1`, and decoding `~0` first would turn it into a slash.
std::string unescape_token(std::string_view piece) {
  std::string out;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] == '~' && i + 1 < piece.size() && piece[i + 1] == '1') {
      out += '/';
      ++i;
    } else {
      out += piece[i];
    }
  }
  std::string result;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '~' && i + 1 < out.size() && out[i + 1] == '0') {
      result += '~';
      ++i;
    } else {
      result += out[i];
    }
  }
  return result;
}

// Text before the first slash is dropped, so `#/a/b` gives `a` and `b`. An empty pointer or one
// without a slash gives no segments, while `/` gives one empty segment.
std::vector<std::string> pointer_segments(std::string_view pointer) {
  std::vector<std::string> segments;
  if (pointer.empty()) return segments;
  std::size_t start = pointer.find('/');
  if (start == std::string_view::npos) return segments;
  ++start;
  while (true) {
    const std::size_t next = pointer.find('/', start);
    // On the last segment `next` is npos, and substr cuts the oversized length at the end of the
    // text.
    segments.push_back(unescape_token(pointer.substr(start, next - start)));
    if (next == std::string_view::npos) break;
    start = next + 1;
  }
  return segments;
}

// Resolves a JSON pointer in `root`; nothing when it names nothing.
const json::value* resolve_pointer(const json::value& root, std::string_view pointer) {
  const json::value* at = &root;
  for (const auto& segment : pointer_segments(pointer)) {
    if (at->is_object()) {
      at = at->get_object().if_contains(segment);
    } else if (at->is_array()) {
      auto index = index_segment(segment);
      // The order of the checks matters: a parsed index means the segment is not empty, so front()
      // may be read. A plus sign, which index_segment accepts, is refused here.
      if (!index || segment.front() == '+' || *index >= at->get_array().size()) return nullptr;
      at = &at->get_array()[*index];
    } else {
      return nullptr;
    }
    if (at == nullptr) return nullptr;
  }
  return at;
}

// Lists the option names the schema knows where the violation happened. The location ends in the
// violated keyword, so cutting the last step of `/properties/tls/additionalProperties` leaves the
// schema of `tls`. An unresolved location gives an empty list and so no suggestion.
std::vector<std::string> option_candidates(const spec::SchemaViolation& v,
                                           const json::value* schema) {
  std::vector<std::string> out;
  if (schema == nullptr) return out;
  const std::size_t cut = v.schema_location.rfind('/');
  if (cut == std::string::npos) return out;
  const json::value* sub =
      resolve_pointer(*schema, std::string_view(v.schema_location).substr(0, cut));
  if (sub == nullptr || !sub->is_object()) return out;
  auto add_properties = [&](const json::value& s) {
    if (!s.is_object()) return;
    const auto* props = s.get_object().if_contains("properties");
    if (props == nullptr || !props->is_object()) return;
    for (const auto& p : props->get_object()) out.emplace_back(p.key());
  };
  add_properties(*sub);
  // Goes one level deep: members contribute their direct `properties`, not those of combinators
  // nested in them.
  for (std::string_view combinator : {"allOf", "anyOf", "oneOf"}) {
    const auto* list = sub->get_object().if_contains(combinator);
    if (list == nullptr || !list->is_array()) continue;
    for (const auto& member : list->get_array()) add_properties(member);
  }
  // An option that is already set is no likely meaning of a mistyped one, so it is not offered.
  if (v.instance.is_object()) {
    const auto& present = v.instance.get_object();
    std::erase_if(out, [&](const std::string& c) { return present.contains(c); });
  }
  std::sort(out.begin(), out.end());
  // Needed by closest_option_name, which takes two candidates at the same distance for a tie: a
  // name listed by two members would otherwise suppress itself.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Names follow the storage kind, so a double with a whole value is still a `number`.
std::string type_of_value(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "boolean";
    case json::kind::int64:
    case json::kind::uint64: return "integer";
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "null";
}

// Words a `type` keyword, which is one name or a list. Names from a list come out in the fixed
// order below and once each, so `["string","null"]` gives `empty or a string`. Names outside that
// order are dropped.
std::string expected_types(const json::value& data) {
  if (data.is_string()) return describe_json_type(data.get_string());
  static constexpr std::array<std::string_view, 7> order = {
      "null", "boolean", "integer", "number", "string", "array", "object"};
  std::vector<std::string> nouns;
  if (data.is_array()) {
    for (auto name : order) {
      const auto& list = data.get_array();
      if (std::any_of(list.begin(), list.end(), [&](const json::value& t) {
            return t.is_string() && t.get_string() == name;
          }))
        nouns.push_back(describe_json_type(name));
    }
  }
  if (nouns.empty()) return "";
  if (nouns.size() == 1) return nouns.front();
  std::string head;
  // Stops before the last noun, which is joined with `or`.
  for (std::size_t i = 0; i + 1 < nouns.size(); ++i) {
    if (i > 0) head += ", ";
    head += nouns[i];
  }
  return fmt::format("{} or {}", head, nouns.back());
}

// Lets osa_distance count characters rather than bytes, so that a wrong accented letter costs one
// edit. next_code_point moves `pos` forward, which ends the loop.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(core::next_code_point(text, pos));
  return out;
}

}  // namespace

// Words a path from the inside out, with indexes counted from 1. For `rules`, `0`, `tls`, `cert`
// the index closes the part `rules 1`, the names left over form `tls.cert`, and the result is
// `tls.cert in rules 1`. An empty path gives empty text.
std::string describe_key_path(const std::vector<std::string>& segments) {
  std::vector<std::string> pending;
  std::vector<std::string> parts;
  auto joined = [&] {
    std::string text;
    for (const auto& name : pending) {
      if (!text.empty()) text += '.';
      text += name;
    }
    return text;
  };
  for (const auto& segment : segments) {
    auto index = index_segment(segment);
    // A number counts as an index after a name or at the very start, where it becomes `item 1`. A
    // number right after another index is kept as a name.
    if (index && (!pending.empty() || parts.empty())) {
      const std::string names = joined();
      // An index past the largest count is worded modulo 2^64, as the
      // unsigned arithmetic gives it.
      const std::uint64_t count = *index + 1;
      parts.push_back(names.empty() ? fmt::format("item {}", count)
                                    : fmt::format("{} {}", names, count));
      pending.clear();
    } else {
      pending.push_back(segment);
    }
  }
  if (!pending.empty()) parts.push_back(joined());
  std::string out;
  // Parts were gathered from the outside in and are read backwards here.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!out.empty()) out += " in ";
    out += *it;
  }
  return out;
}

// Cuts the JSON text after 40 code points, never inside one. A text of exactly 40 is returned
// whole, since `pos` has then reached its end; one of 41 loses its last and gets an ellipsis.
std::string describe_json_value_short(const json::value& value) {
  const std::string text = core::to_json_text(value);
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < text.size() && count < 40) {
    core::next_code_point(text, pos);
    ++count;
  }
  if (pos >= text.size()) return text;
  return text.substr(0, pos) + "\u2026";
}

std::string describe_json_type(std::string_view type_name) {
  if (type_name == "null") return "empty";
  if (type_name == "array") return "a list";
  if (type_name == "object") return "a table";
  if (type_name == "integer") return "an integer";
  return fmt::format("a {}", type_name);
}

// Counts insertions, deletions, replacements and swaps of neighbouring characters: `prot` is 1
// away from `port`. Cell (i, j) holds the distance between the first i characters of one text and
// the first j of the other. A swapped pair is not edited again, so `ca` to `abc` costs 3.
std::size_t osa_distance(std::string_view a_text, std::string_view b_text) {
  const auto a = code_points(a_text);
  const auto b = code_points(b_text);
  const std::size_t rows = a.size() + 1;
  const std::size_t cols = b.size() + 1;
  std::vector<std::size_t> d(rows * cols);
  auto cell = [&](std::size_t i, std::size_t j) -> std::size_t& { return d[i * cols + j]; };
  // Against an empty text the distance is the length of the other, which fills the first column
  // and row.
  for (std::size_t i = 0; i < rows; ++i) cell(i, 0) = i;
  for (std::size_t j = 0; j < cols; ++j) cell(0, j) = j;
  for (std::size_t i = 1; i < rows; ++i) {
    for (std::size_t j = 1; j < cols; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      std::size_t best =
          std::min({cell(i - 1, j) + 1, cell(i, j - 1) + 1, cell(i - 1, j - 1) + cost});
      // A swap needs two characters on both sides, and the bounds come first to keep the indexes
      // from wrapping below zero.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        best = std::min(best, cell(i - 2, j - 2) + 1);
      cell(i, j) = best;
    }
  }
  return cell(rows - 1, cols - 1);
}

// Finds the one candidate nearest to the name, ignoring case, and returns it in its own spelling.
std::optional<std::string> closest_option_name(std::string_view name,
                                               const std::vector<std::string>& candidates) {
  const std::string lower = core::to_lower(name);
  const std::size_t n = core::count_code_points(lower);
  const std::string* best = nullptr;
  std::size_t best_distance = 0;
  bool tie = false;
  for (const auto& candidate : candidates) {
    const std::size_t d = osa_distance(lower, core::to_lower(candidate));
    // At most 2 edits, and at most one per three characters of the name: `prot` with 4 allows 1,
    // and 2 edits need at least 6.
    if (d > 2 || 3 * d > n) continue;
    // A closer candidate clears an earlier tie. If two share the best distance, as `host` and
    // `boat` do for `hoat`, nothing is suggested rather than guessing.
    if (best == nullptr || d < best_distance) {
      best = &candidate;
      best_distance = d;
      tie = false;
    } else if (d == best_distance) {
      tie = true;
    }
  }
  if (best == nullptr || tie) return std::nullopt;
  return *best;
}

std::string describe_unknown_option(std::string_view name,
                                    const std::vector<std::string>& candidates) {
  if (auto suggestion = closest_option_name(name, candidates))
    return fmt::format("`{}` (did you mean `{}`?)", name, *suggestion);
  return fmt::format("`{}`", name);
}

// Returns the message with the path it is about. Cases are tried from specific to general, and one
// whose data lacks the expected shape falls through to the generic sentence at the end. A null
// schema costs just the suggestions.
ViolationText describe_schema_violation(const spec::SchemaViolation& v, std::string_view label,
                                        const json::value* plugin_schema) {
  std::vector<std::string> segments = pointer_segments(v.instance_location);
  const std::string place = segments.empty()
                                ? std::string(label)
                                : fmt::format("{} of {}", describe_key_path(segments), label);
  // For `/tls/cert` the subject is `option tls.cert of` the label. A path ending in an index, such
  // as `/inputs/0`, is a list entry and reads `inputs 1 of` the label.
  std::string subject;
  if (segments.empty())
    subject = std::string(label);
  else if (index_segment(segments.back()))
    subject = place;
  else
    subject = fmt::format("option {}", place);

  const bool unknown_options =
      v.kind == "additionalProperties" || v.kind == "unevaluatedProperties";
  if (unknown_options && v.data.is_array() && !v.data.get_array().empty()) {
    std::vector<std::string> names;
    for (const auto& n : v.data.get_array())
      names.push_back(n.is_string() ? std::string(n.get_string()) : core::to_json_text(n));
    const auto candidates = option_candidates(v, plugin_schema);
    if (names.size() == 1) {
      const auto suggestion = closest_option_name(names.front(), candidates);
      std::string message = suggestion
                                ? fmt::format("unknown option `{}` in {}; did you mean `{}`?",
                                              names.front(), place, *suggestion)
                                : fmt::format("unknown option `{}` in {}", names.front(), place);
      // With a single unknown option the path goes on to the option itself. With several it stays
      // at the table that holds them.
      segments.push_back(names.front());
      return {std::move(message), std::move(segments)};
    }
    std::string list;
    for (const auto& name : names) {
      if (!list.empty()) list += ", ";
      list += describe_unknown_option(name, candidates);
    }
    return {fmt::format("unknown options {} in {}", list, place), std::move(segments)};
  }
  if (v.kind == "const") {
    return {fmt::format("{} must be {}, not {}", subject, core::to_json_text(v.data),
                        describe_json_value_short(v.instance)),
            std::move(segments)};
  }
  if (v.kind == "enum" && v.data.is_array() && !v.data.get_array().empty()) {
    const auto& values = v.data.get_array();
    std::string list;
    // At most 8 values are listed. With 10 the text ends in `or 2 more`, with 8 or fewer there is
    // no tail.
    for (std::size_t i = 0; i < values.size() && i < 8; ++i) {
      if (i > 0) list += ", ";
      list += core::to_json_text(values[i]);
    }
    const std::string tail =
        values.size() > 8 ? fmt::format(" or {} more", values.size() - 8) : std::string();
    return {fmt::format("{} must be one of {}{}, not {}", subject, list, tail,
                        describe_json_value_short(v.instance)),
            std::move(segments)};
  }
  // The data is the name of the missing option. The path stays at the table that lacks it, as
  // there is no value to point to.
  if (v.kind == "required" && v.data.is_string()) {
    return {fmt::format("missing option `{}` in {}", std::string_view(v.data.get_string()), place),
            std::move(segments)};
  }
  if (v.kind == "type") {
    return {fmt::format("{} must be {}, not {}", subject, expected_types(v.data),
                        describe_json_type(type_of_value(v.instance))),
            std::move(segments)};
  }
  // Other kinds keep the validator's own text, with the raw pointer instead of a worded place.
  std::string message = segments.empty()
                            ? fmt::format("{}: {}", label, v.text)
                            : fmt::format("{} at {}: {}", label, v.instance_location, v.text);
  return {std::move(message), std::move(segments)};
}

}  // namespace td::render
