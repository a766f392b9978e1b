/*
 * Converts and checks the small values that spec records carry, and picks label keys, tags and
 * names out of them. A label text is trimmed, parsed by the parameter's type and then put through
 * the same type check as a value written in a spec. Label keys are gathered by trying each value
 * as a label reference first and as a targets clause second. Several results are views or pointers
 * into the argument, so the argument has to outlive them and stay unchanged. The functions share
 * no state and can be called in any order.
 */
#include "td-spec/objects/values.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <date/tz.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include "td-core/duration.hpp"
#include "td-core/encoding.hpp"
#include "td-core/json_read.hpp"
#include "td-core/record/messages.hpp"
#include "td-core/text.hpp"
#include "td-core/unicode.hpp"
#include "td-spec/objects/target_format.hpp"
#include "td-spec/objects/template_params.hpp"

namespace td::spec {
namespace {

std::string_view view_of(const boost::json::string& s) {
  return std::string_view(s.data(), s.size());
}

// The label keys of a targets clause's `where` references; none when the
// value is no clause or a malformed one.
void targets_clause_label_keys(const boost::json::value& value,
                               std::vector<std::string_view>& keys) {
  // The parse gives an optional inside a result, and both must hold before going on: get_object
  // below does not check the kind of value it is called on.
  auto clause = parse_template_targets_clause(value);
  if (!clause || !*clause) return;
  // Views into `value`: the clause holds copies, so the keys are found again.
  const auto* where = value.get_object().if_contains("where");
  if (where == nullptr) return;
  for (const auto& entry : where->get_object()) {
    // Entries that are plain texts, such as "role": "web", are conditions without a label and add
    // no key.
    if (auto label = label_ref_key(entry.value())) keys.push_back(*label);
  }
}

// The character as a file-name message shows it: between single quotes,
// a backslash doubled, control characters escaped.
std::string quoted_char(std::string_view character, char32_t cp) {
  // Double quotes are shown bare, since the character stands between single quotes; debug_quote
  // would escape them, so it serves control characters alone.
  std::string inner;
  if (cp == U'\\') {
    inner = "\\\\";
  } else if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
    std::string quoted = core::debug_quote(character);  // "\t", "\u{1}", ...
    inner = quoted.substr(1, quoted.size() - 2);
  } else {
    inner = std::string(character);
  }
  return "'" + inner + "'";
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// std::from_chars takes no leading "+", so the sign is removed, the rest must be digits alone, and
// a minus is put back. It goes back before the conversion because -9223372036854775808 fits while
// its digits without the sign would overflow.
std::optional<std::int64_t> read_integer_text(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::ranges::all_of(digits, is_ascii_digit)) return std::nullopt;
  std::string normalized = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(normalized.data(), normalized.data() + normalized.size(), out);
  if (ec != std::errc() || end != normalized.data() + normalized.size()) return std::nullopt;
  return out;
}

// A leading "+" is dropped for std::from_chars. What follows must not be a minus, or "+-3" would
// read as -3.
std::optional<double> read_number_text(std::string_view text) {
  std::string_view rest = text;
  if (!rest.empty() && rest.front() == '+') {
    rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == '-') return std::nullopt;
  }
  if (rest.empty()) return std::nullopt;
  double out = 0;
  auto [end, ec] =
      std::from_chars(rest.data(), rest.data() + rest.size(), out, std::chars_format::general);
  // Three kinds of bad text end here: "1e999" is out of range, "3x" stops before its end, and
  // "inf" or "nan" parse but are not finite.
  if (ec != std::errc() || end != rest.data() + rest.size() || !std::isfinite(out))
    return std::nullopt;
  return out;
}

}  // namespace

Result<std::string> file_content_bytes(const FileContent& content) {
  if (content.encoding == FileContent::Encoding::text) return content.content;
  auto bytes = core::base64_decode(strip_ascii_whitespace(content.content));
  if (!bytes) return fail("base64 does not decode: " + bytes.error().message);
  // Built from the byte range rather than a C string, so zero bytes in the decoded content are
  // kept.
  return std::string(bytes->begin(), bytes->end());
}

Result<void> check_file_name(std::string_view name) {
  const std::string quoted = core::debug_quote(name);
  const std::size_t length = core::count_code_points(name);
  // Counts code points, not bytes, so a name of 128 two-byte characters fits. Ruling out the empty
  // name here is also what lets front() and back() be called further down.
  if (length < 1 || length > 128)
    return fail(fmt::format("file name {} is not 1 to 128 characters", quoted));
  constexpr std::string_view kForbidden = "/\\:*?\"<>|";
  for (std::size_t pos = 0; pos < name.size();) {
    const std::size_t start = pos;
    // next_code_point moves `pos` past the character, so the bytes from `start` to `pos` are the
    // ones to show in the message.
    const char32_t cp = core::next_code_point(name, pos);
    const bool control = cp < 0x20 || (cp >= 0x7f && cp <= 0x9f);
    // The test for cp < 0x80 must come before the cast to char: U+012F cut to one byte would be
    // 0x2F, a slash, and be refused by mistake.
    if (control ||
        (cp < 0x80 && kForbidden.find(static_cast<char>(cp)) != std::string_view::npos)) {
      return fail(fmt::format("file name {} has {}, which a file name cannot have", quoted,
                              quoted_char(name.substr(start, pos - start), cp)));
    }
  }
  auto edge = [](char c) { return c == '.' || c == ' '; };
  if (edge(name.front()) || edge(name.back())) {
    return fail(fmt::format("file name {} starts or ends with a dot or space", quoted));
  }
  // Dots at either end were refused above, so a dot found here has text on both sides.
  if (name.find('.') == std::string_view::npos) {
    return fail(fmt::format("file name {} has no extension (orders.csv, logo.png)", quoted));
  }
  return {};
}

Result<void> check_param_value(const Param& param, const boost::json::value& value) {
  // Must run before the loop, which takes the value as an array without checking.
  if (auto fit = check_param_value_type(param, value); !fit) return fit;
  if (param.type == ParamType::list) {
    for (const auto& element : value.get_array()) {
      if (!element.is_string() && !element.is_number() && !element.is_bool()) {
        return fail("list elements must be strings, numbers or booleans");
      }
    }
  }
  return {};
}

Result<boost::json::value> param_value_from_label(const Param& param, std::string_view label_text) {
  // The value comes from the trimmed text, but messages quote the label as it was given, so " " is
  // reported with its space.
  const std::string_view text = core::trim_white_space(label_text);
  const std::string quoted = core::debug_quote(label_text);
  boost::json::value value;
  switch (param.type) {
    case ParamType::string:
    // Durations stay text here; one that does not parse, such as "soon", is caught by the type
    // check at the end.
    case ParamType::duration: value = boost::json::string(text); break;
    case ParamType::integer: {
      auto number = read_integer_text(text);
      if (!number) return fail(fmt::format("{} is not an integer", quoted));
      value = *number;
      break;
    }
    case ParamType::number: {
      auto number = read_number_text(text);
      if (!number) return fail(fmt::format("{} is not a number", quoted));
      value = *number;
      break;
    }
    case ParamType::boolean:
      if (text != "true" && text != "false")
        return fail(fmt::format("{} is not true or false", quoted));
      value = text == "true";
      break;
    case ParamType::list:
      // A leading bracket commits the label to JSON. "[1," is then an error and is not split at
      // its comma instead.
      if (text.starts_with('[')) {
        auto parsed = core::read_json(text);
        if (!parsed || !parsed->is_array())
          return fail(fmt::format("{} is not a valid JSON array", quoted));
        value = std::move(*parsed);
      } else {
        boost::json::array items;
        std::size_t start = 0;
        // Each turn takes the piece up to the next comma or the end. "a, ,b" has size 5 and gives
        // pieces at 0, 2 and 4; then start becomes 6 and the loop ends. Blank pieces are dropped,
        // so an empty label makes one turn and gives an empty list.
        while (start <= text.size()) {
          std::size_t comma = text.find(',', start);
          if (comma == std::string_view::npos) comma = text.size();
          auto piece = core::trim_white_space(text.substr(start, comma - start));
          if (!piece.empty()) items.emplace_back(boost::json::string(piece));
          start = comma + 1;
        }
        value = std::move(items);
      }
      break;
    case ParamType::table:
    case ParamType::secret:
      return fail(
          fmt::format("a {} parameter cannot come from a label", core::enum_text(param.type)));
  }
  // Applies the allowed values as well, to what the label gave. The error is wrapped anew because
  // this function's result type differs from the check's.
  if (auto fit = check_param_value_type(param, value); !fit) return std::unexpected(fit.error());
  return value;
}

bool agent_versions_match(const core::VersionReq& agent_versions, std::string_view agent_version) {
  auto version = core::parse_lenient_version(agent_version);
  return version && agent_versions.matches(*version);
}

bool agent_versions_match(const AgentVersionRange& agent_versions, std::string_view agent_version) {
  return agent_versions_match(agent_versions.requirement, agent_version);
}

bool is_time_zone_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos)
    return false;
  try {
    // locate_zone reports an unknown name by throwing. The catch also turns a database that fails
    // to load into false.
    return date::locate_zone(std::string(name)) != nullptr;
  } catch (const std::exception&) {
    return false;
  }
}

bool is_cookie_name(std::string_view name) {
  constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
  if (name.empty()) return false;
  return std::ranges::all_of(name, [&](char c) {
    // The range leaves out space (32) and delete (127), which is why the separators do not list
    // white space. As an unsigned byte, each part of a non-ASCII character is above 126.
    auto byte = static_cast<unsigned char>(c);
    return byte >= 33 && byte <= 126 && kSeparators.find(c) == std::string_view::npos;
  });
}

std::optional<std::string_view> label_ref_key(const boost::json::value& value) {
  const auto* object = value.if_object();
  if (object == nullptr || object->size() != 1) return std::nullopt;
  const auto* label = object->if_contains("label");
  if (label == nullptr || !label->is_string()) return std::nullopt;
  return view_of(label->get_string());
}

std::vector<std::string_view> use_label_keys(const Use& use) {
  std::vector<std::string_view> keys;
  for (const auto& member : use.with) {
    if (auto key = label_ref_key(member.value())) {
      keys.push_back(*key);
    } else {
      targets_clause_label_keys(member.value(), keys);
    }
  }
  return keys;
}

std::optional<std::string_view> route_output_plugin(const RouteSpec& route) {
  const auto* plugin = route.output.if_contains("plugin");
  if (plugin == nullptr || !plugin->is_string()) return std::nullopt;
  return view_of(plugin->get_string());
}

std::vector<std::string> suite_test_names(std::span<const TestEntry> tests, const Suite& suite) {
  // Sorting does not remove repeats; that each name comes once rests on suite_run_test_names.
  auto names = suite_run_test_names(suite, tests);
  std::ranges::sort(names);
  return names;
}

std::optional<ForEachTag> template_for_each_tag(const TemplateSpec& spec) {
  // Must bind by reference: the result points at the name and the instance, which a copy would
  // take away at the end of the turn. Instances with a for-each clause but no tag are passed over.
  for (const auto& [name, instance] : spec.instances) {
    if (instance.for_each && instance.for_each->tag) {
      return ForEachTag{instance.for_each->param, *instance.for_each->tag, name, &instance};
    }
  }
  return std::nullopt;
}

bool external_ref_matches(std::optional<std::string_view> pattern,
                          std::optional<std::string_view> reference) {
  // Tested before the pattern, so an empty reference fails even where there is no pattern or the
  // pattern would match empty text.
  if (!reference || reference->empty()) return false;
  if (!pattern) return true;
  RE2::Options options;
  options.set_log_errors(false);
  // FullMatch anchors at both ends whatever the pattern holds, so no
  // alternation or stray parenthesis in it can loosen the whole match.
  const RE2 re(re2::StringPiece(pattern->data(), pattern->size()), options);
  if (!re.ok()) return false;
  return RE2::FullMatch(re2::StringPiece(reference->data(), reference->size()), re);
}

EvidenceMode effective_evidence_mode(EvidenceMode base, std::optional<EvidenceMode> requested) {
  // Compares enumerators by their order in EvidenceMode, so reordering them there changes which
  // request counts as raising.
  if (requested && base != EvidenceMode::off && *requested > base) return *requested;
  return base;
}

std::string dashes_to_underscores(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

std::string spec_object_ref_text(core::SpecKind kind, std::string_view name) {
  std::string out(core::enum_text(kind));
  out += '/';
  out += name;
  return out;
}

}  // namespace td::spec
