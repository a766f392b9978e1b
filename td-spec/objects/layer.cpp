/*
 * Reads a layer's spec table from JSON into a LayerSpec, and converts merge paths between text and
 * segments. read_layer_spec first rejects unknown keys, then reads the members one by one and
 * returns the first error it meets, so the order of its steps decides which message a spec with
 * several mistakes gets. Instance tables go through read_layer_instances, which prefixes errors
 * with the instance's name and hands merge keys to parse_option_path. merge_path_key is the
 * inverse used for writing, so the quoting rules of the two must change together.
 */
#include "td-spec/objects/layer.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "td-core/record/core.hpp"
#include "td-core/text.hpp"
#include "td-spec/objects/envelope.hpp"

namespace td::spec {
namespace {

// A key missing from these lists is rejected before its value is looked at, so a new member has to
// be added here as well as in the reader. The array sizes are spelled out and must be raised with
// it.
constexpr std::array<std::string_view, 11> kLayerKeys = {
    "precedence",     "agentKind", "agentVersions", "routes", "selector", "tags",
    "tagsFromLabels", "upgradeTo", "useDefaults",   "uses",   "instances"};
constexpr std::array<std::string_view, 5> kInstanceKeys = {"ensure", "options", "merge", "raw",
                                                           "notes"};

std::string_view view(const boost::json::string& s) { return {s.data(), s.size()}; }
std::string_view view(boost::json::string_view s) { return {s.data(), s.size()}; }

bool is_instance_key(std::string_view key) {
  for (auto k : kInstanceKeys) {
    if (k == key) return true;
  }
  return false;
}

// Accepts both integer forms that Boost.JSON can hold, as long as the value fits in int64. An
// unsigned 9223372036854775808 (2^63) gives nothing, and so does a double such as 5.0, even though
// it is whole.
std::optional<std::int64_t> as_int64(const boost::json::value& v) {
  if (const auto* i = v.if_int64()) return *i;
  if (const auto* u = v.if_uint64()) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(*u);
    }
  }
  return std::nullopt;
}

// The name to suggest when an instance table looks like a dotted table
// header split the instance name, or nothing.
std::optional<std::string> dotted_name_hint(std::string_view name,
                                            const boost::json::value& value) {
  const auto* table = value.if_object();
  // A name that already contains a dot was not split by the header, so there is nothing to
  // suggest.
  if (table == nullptr || table->empty() || name.find('.') != std::string_view::npos)
    return std::nullopt;
  // For a header `[spec.instances.inputs.cpu]` the name is `inputs` and the first member is `cpu`,
  // which gives `inputs.cpu`.
  const auto& first = *table->begin();
  const auto* inner = first.value().if_object();
  if (inner == nullptr) return std::nullopt;
  std::string suggested = fmt::format("{}.{}", name, view(first.key()));
  // A first inner key that is not an instance key is taken as one more part of the name: if `cpu`
  // holds `main`, the suggestion becomes `inputs.cpu.main`. Known keys such as `options` are
  // skipped, and at most one part is added.
  for (const auto& member : *inner) {
    if (!is_instance_key(view(member.key()))) {
      suggested += '.';
      suggested += view(member.key());
      break;
    }
  }
  return suggested;
}

// The hint is tried only after the key check fails, since a split name shows up as an unknown key.
// Each error names the instance, which lets callers pass it on unchanged.
Result<LayerInstance> read_instance(std::string_view name, const boost::json::value& value) {
  auto checked = check_allowed_keys(value, kInstanceKeys);
  if (!checked) {
    if (auto hint = dotted_name_hint(name, value)) {
      return fail(
          fmt::format("instances.{}: {}; instance keys are one quoted key: [spec.instances.\"{}\"]",
                      name, checked.error().message, *hint));
    }
    return fail(fmt::format("instances.{}: {}", name, checked.error().message));
  }
  const auto& table = **checked;
  LayerInstance instance;
  // Without the key, ensure keeps its default of Present. A value that is not a string gets the
  // same error as a wrong word.
  if (const auto* ensure = table.if_contains("ensure")) {
    const auto* text = ensure->if_string();
    if (text != nullptr && *text == "present") {
      instance.ensure = InstanceEnsure::Present;
    } else if (text != nullptr && *text == "absent") {
      instance.ensure = InstanceEnsure::Absent;
    } else {
      return fail(fmt::format("instances.{}.ensure must be \"present\" or \"absent\"", name));
    }
  }
  if (const auto* options = table.if_contains("options")) {
    if (!options->is_object())
      return fail(fmt::format("instances.{}.options must be a table", name));
    instance.options = options->get_object();
  }
  if (const auto* merge = table.if_contains("merge")) {
    const auto* entries = merge->if_object();
    if (entries == nullptr) return fail(fmt::format("instances.{}.merge must be a table", name));
    for (const auto& entry : *entries) {
      const auto* directive = entry.value().if_string();
      // As append is the only directive, just the path is stored; the JSON writer puts the word
      // back.
      if (directive == nullptr || *directive != "append") {
        return fail(fmt::format("instances.{}.merge.{}: the only directive is append", name,
                                view(entry.key())));
      }
      auto path = parse_option_path(view(entry.key()));
      if (!path) return fail(fmt::format("instances.{}.merge: {}", name, path.error().message));
      // The set holds parsed segments, so two spellings of one path, such as `a.b` and `a."b"`,
      // end up as one entry.
      instance.merge.insert(std::move(*path));
    }
  }
  for (std::string_view key : {"raw", "notes"}) {
    const auto* text = table.if_contains(key);
    if (text == nullptr) continue;
    if (!text->is_string()) return fail(fmt::format("instances.{}.{} must be a string", name, key));
    (key == "raw" ? instance.raw : instance.notes) = std::string(view(text->get_string()));
  }
  return instance;
}

// A character for a message: in single quotes, escaped as quoted values are.
std::string quote_char(std::string_view ch) {
  // debug_quote returns the text in double quotes; the first and last characters are cut off and
  // replaced by single quotes.
  std::string quoted = core::debug_quote(ch);
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

// Takes the length of a UTF-8 sequence from its first byte: 0xC3 gives 2, 0xE2 gives 3 and 0xF0
// gives 4. Bytes that can't start a sequence count as 1, so an error message still shows
// something.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xe) return 3;
  if ((lead >> 3) == 0x1e) return 4;
  return 1;
}

bool is_bare_segment(std::string_view segment) {
  // An empty segment has to be written as `""`, because the parser refuses an empty unquoted one.
  if (segment.empty()) return false;
  for (char c : segment) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Scans byte by byte, collecting one segment at a time. For `a."x.y"` the first dot stores `a`,
// the quote opens a segment in which the second dot is plain text, and the end of input stores
// `x.y`, giving two segments.
Result<OptionPath> parse_option_path(std::string_view text) {
  OptionPath path;
  std::string segment;
  // Set once the current segment has been closed by a quote. It allows that segment to be empty
  // and forbids anything but a dot after it.
  bool quoted = false;
  std::size_t i = 0;
  auto empty_segment = [&] {
    return fail(fmt::format("empty segment in {}", core::debug_quote(text)));
  };
  while (i < text.size()) {
    char c = text[i];
    if (c == '.') {
      // Catches a leading dot and a doubled one, as in `a..b`.
      if (segment.empty() && !quoted) return empty_segment();
      path.push_back(std::move(segment));
      // A moved-from string has an unspecified value, so it is cleared before the next segment.
      segment.clear();
      quoted = false;
      ++i;
      continue;
    }
    // This must come before the test for an opening quote: after `""` the segment is still empty,
    // and a third quote would otherwise open a new one. The message shows the whole UTF-8
    // character; substr stops at the end of the text if the sequence is cut short.
    if (quoted) {
      std::string_view ch = text.substr(i, utf8_length(static_cast<unsigned char>(c)));
      return fail(fmt::format("unexpected {} after quoted segment in {}", quote_char(ch),
                              core::debug_quote(text)));
    }
    // A quote opens a quoted segment only at its start. In `a"b` it is an ordinary character.
    if (c == '"' && segment.empty()) {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        char q = text[i];
        if (q == '\\') {
          if (i + 1 >= text.size()) return fail("dangling escape");
          // The escaped character is taken as it is, so `\n` gives the letter n and not a line
          // break.
          segment += text[i + 1];
          i += 2;
        } else if (q == '"') {
          ++i;
          closed = true;
          break;
        } else {
          segment += q;
          ++i;
        }
      }
      if (!closed) return fail(fmt::format("unterminated quote in {}", core::debug_quote(text)));
      quoted = true;
      continue;
    }
    segment += c;
    ++i;
  }
  // The last segment has no dot after it and is stored here. Empty text and a trailing dot, as in
  // `a.`, fail, so a successful result has at least one segment.
  if (segment.empty() && !quoted) return empty_segment();
  path.push_back(std::move(segment));
  return path;
}

std::string merge_path_key(const OptionPath& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += '.';
    const auto& segment = path[i];
    if (is_bare_segment(segment)) {
      out += segment;
      continue;
    }
    out += '"';
    for (char c : segment) {
      // The segment `x"y` is written as `"x\"y"`, so that the parser doesn't end it at the inner
      // quote.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

Result<AgentVersionRange> parse_agent_versions(std::string_view text) {
  auto requirement = core::parse_version_req(text);
  if (!requirement)
    return fail(fmt::format("agentVersions {}: {}", text, requirement.error().message));
  // The original text is kept beside the parsed form because the JSON writer puts out the text.
  return AgentVersionRange{std::string(text), std::move(*requirement)};
}

Result<std::vector<std::string>> read_layer_routes(const boost::json::object& spec) {
  const auto* routes = spec.if_contains("routes");
  if (routes == nullptr) return std::vector<std::string>{};
  auto read = read_record_with_path<std::vector<std::string>>(*routes);
  if (!read) return fail(fmt::format("routes: {}", read.error().message));
  return read;
}

std::optional<std::string> find_tag_conflict(const StringMap& tags_from_labels,
                                             const boost::json::object& tags) {
  for (const auto& [name, _] : tags_from_labels) {
    if (tags.contains(name)) return name;
  }
  return std::nullopt;
}

Result<std::map<std::string, LayerInstance>> read_layer_instances(
    const boost::json::value* instances) {
  std::map<std::string, LayerInstance> out;
  if (instances == nullptr) return out;
  const auto* table = instances->if_object();
  if (table == nullptr) return fail("instances must be a table");
  for (const auto& entry : *table) {
    std::string_view name = view(entry.key());
    auto instance = read_instance(name, entry.value());
    // The message already carries the instance's name, so it goes up without another prefix.
    if (!instance) return std::unexpected(std::move(instance.error()));
    out.insert_or_assign(std::string(name), std::move(*instance));
  }
  return out;
}

Result<LayerSpec> read_layer_spec(const boost::json::value& value) {
  auto checked = check_allowed_keys(value, kLayerKeys);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const auto& spec = **checked;
  LayerSpec layer;

  const auto* precedence = spec.if_contains("precedence");
  // A missing precedence and one that is not an integer both end up as nullopt and share one
  // error.
  auto integer = precedence != nullptr ? as_int64(*precedence) : std::nullopt;
  if (!integer) return fail("missing or non-integer precedence");
  layer.precedence = *integer;

  auto kind = read_agent_kind_key(spec);
  if (!kind) return std::unexpected(std::move(kind.error()));
  layer.agent_kind = *kind;

  if (const auto* versions = spec.if_contains("agentVersions")) {
    if (!versions->is_string()) return fail("agentVersions must be a string");
    auto range = parse_agent_versions(view(versions->get_string()));
    if (!range) return std::unexpected(std::move(range.error()));
    layer.agent_versions = std::move(*range);
  }

  // The selector has no default: a layer meant for every host must say so with an empty table.
  const auto* selector = spec.if_contains("selector");
  if (selector == nullptr) return fail("missing selector (use selector = {} for every host)");
  auto parsed = core::parse_label_selector_value(*selector);
  if (!parsed) return fail(fmt::format("selector: {}", parsed.error().message));
  layer.selector = std::move(*parsed);

  if (const auto* tags = spec.if_contains("tags")) {
    const auto* table = tags->if_object();
    if (table == nullptr) return fail("tags must be a table");
    for (const auto& tag : *table) {
      if (!tag.value().is_string())
        return fail(fmt::format("tags.{} must be a string", view(tag.key())));
    }
    // The table is copied whole after the check, so later code can rely on each tag value being a
    // string.
    layer.tags = *table;
  }

  if (const auto* from_labels = spec.if_contains("tagsFromLabels")) {
    auto read = read_record_with_path<StringMap>(*from_labels);
    if (!read)
      return fail(fmt::format("tagsFromLabels: {} (a table of tag name = label key)",
                              read.error().message));
    layer.tags_from_labels = std::move(*read);
  }

  // Has to run after both tags and tagsFromLabels have been read; any earlier it would compare
  // against an empty map.
  if (auto conflict = find_tag_conflict(layer.tags_from_labels, layer.tags)) {
    return fail(fmt::format("tag {} is both in tags and tagsFromLabels", *conflict));
  }

  if (const auto* upgrade = spec.if_contains("upgradeTo")) {
    if (!upgrade->is_string()) return fail("upgradeTo must be a string");
    // Depends on agent_kind having been set above.
    if (layer.agent_kind != core::AgentKind::elastic_agent)
      return fail("upgradeTo is for elastic-agent layers");
    std::string_view text = view(upgrade->get_string());
    // The parsed version is used only as a check; the text is what the layer stores.
    if (!core::parse_version(text))
      return fail(fmt::format("upgradeTo {} is not a version like 9.5.6", text));
    layer.upgrade_to = std::string(text);
  }

  if (const auto* defaults = spec.if_contains("useDefaults")) {
    auto read = read_record_with_path<UseDefaults>(*defaults);
    if (!read) return fail(fmt::format("useDefaults: {}", read.error().message));
    layer.use_defaults = std::move(*read);
  }

  if (const auto* uses = spec.if_contains("uses")) {
    auto read = read_record_with_path<std::map<std::string, Use>>(*uses);
    if (!read) return fail(fmt::format("uses: {}", read.error().message));
    layer.uses = std::move(*read);
  }

  auto routes = read_layer_routes(spec);
  if (!routes) return std::unexpected(std::move(routes.error()));
  layer.routes = std::move(*routes);

  auto instances = read_layer_instances(spec.if_contains("instances"));
  if (!instances) return std::unexpected(std::move(instances.error()));
  layer.instances = std::move(*instances);
  return layer;
}

}  // namespace td::spec
