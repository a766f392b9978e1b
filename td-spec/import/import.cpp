/*
 * Turns an agent configuration into a spec file of this tree. import_configuration lets the
 * converter produce a layer, build_imported_layer_document wraps it in a Layer document, and
 * write_imported_spec_file checks path and values, writes the canonical text and reads it back.
 * Hard problems travel as an error Result, while a text that cannot be read back is still
 * returned, with its findings added to the warnings. The naming functions derive object name and
 * path from file names, and format_import_error_location words a parse error.
 */
#include "td-spec/import/import.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "td-core/text.hpp"
#include "td-core/unicode.hpp"
#include "td-spec/canonical.hpp"
#include "td-spec/file/read.hpp"
#include "td-spec/parse.hpp"

namespace td::spec {
namespace {

namespace json = boost::json;

// A document the TOML text cannot carry: integers above the signed 64-bit
// range, or nesting the writer should not recurse into. Walks with its own
// stack.
std::optional<std::string> unwritable_value(const json::value& root) {
  // Each entry pairs a value with its depth, the root at 0. Keeping the stack on the heap means
  // that a deeply nested document cannot exhaust the call stack before the depth test refuses it.
  std::vector<std::pair<const json::value*, std::size_t>> stack{{&root, 0}};
  while (!stack.empty()) {
    auto [value, depth] = stack.back();
    stack.pop_back();
    if (depth > core::kTomlReaderMaxDepth)
      return fmt::format("nesting deeper than {}", core::kTomlReaderMaxDepth);
    // Only unsigned values need the test: 9223372036854775807 still passes, one more is refused.
    if (value->is_uint64() && value->get_uint64() > static_cast<std::uint64_t>(
                                                        std::numeric_limits<std::int64_t>::max())) {
      return fmt::format("integer {} does not fit in a TOML integer", value->get_uint64());
    }
    if (value->is_array()) {
      for (const auto& element : value->get_array()) stack.emplace_back(&element, depth + 1);
    } else if (value->is_object()) {
      for (const auto& member : value->get_object()) stack.emplace_back(&member.value(), depth + 1);
    }
  }
  return std::nullopt;
}

}  // namespace

// Lowers the text and turns each run of code points outside a-z, 0-9 and extra into one hyphen,
// then trims hyphens at both ends: "My App_1!" becomes my-app-1. Text with nothing to keep gives
// an empty string, which callers must expect.
std::string slugify_object_name(std::string_view text, std::span<const char32_t> extra) {
  std::string out;
  std::string one;
  auto push = [&](char32_t cp) {
    const bool keep = (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') ||
                      std::find(extra.begin(), extra.end(), cp) != extra.end();
    if (keep) {
      core::append_utf8(out, cp);
    } else if (!out.ends_with('-')) {
      out += '-';
    }
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = core::next_code_point(text, pos);
    if (cp < 0x80) {
      push(cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp);
      continue;
    }
    // Lowering works on strings and may yield more than one code point, so the result is decoded
    // again and each one pushed.
    one.clear();
    core::append_utf8(one, cp);
    const auto lowered = core::to_lower(one);
    std::size_t at = 0;
    while (at < lowered.size()) push(core::next_code_point(lowered, at));
  }
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

std::string imported_object_name(std::string_view file_name, std::string_view fallback) {
  // The last normal component: "." components and trailing "/" do not count.
  std::string_view last;
  bool has_last = false;
  std::size_t start = 0;
  while (start <= file_name.size()) {
    auto slash = file_name.find('/', start);
    if (slash == std::string_view::npos) slash = file_name.size();
    auto component = file_name.substr(start, slash - start);
    if (!component.empty() && component != ".") {
      last = component;
      has_last = true;
    }
    start = slash + 1;
  }
  std::string stem;
  // Cuts the last extension only: conf/a.b.toml gives a.b and then imported-a.b, since dots are
  // kept. A leading dot starts no extension, so .toml stays whole. A path with no usable
  // component, or ending in "..", takes the fallback.
  if (has_last && last != "..") {
    const auto dot = last.rfind('.');
    stem =
        core::to_valid_utf8(dot == std::string_view::npos || dot == 0 ? last : last.substr(0, dot));
  } else {
    stem = std::string(fallback);
  }
  static constexpr std::array<char32_t, 1> kKeepDots = {U'.'};
  return "imported-" + slugify_object_name(stem, kKeepDots);
}

namespace {

// Whether a generated file would land inside the spec tree: its folders
// follow the spec path rule (no absolute, parent or hidden folder). A file
// name that the rule refuses (the ".toml" of an empty slug) is still
// written, and reading the file back reports it as a warning.
bool stays_in_spec_tree(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // Control bytes and backslashes must be refused here, because the folder test below sees
    // x.toml in place of the real name.
    if (u < 0x20 || u == 0x7F || c == '\\') return false;
  }
  if (slash == std::string_view::npos) return true;
  return is_valid_spec_path(fmt::format("{}/x.toml", path.substr(0, slash)));
}

}  // namespace

// Trailing slashes of the directory and repeated imported- prefixes are dropped: layers/ with
// imported-imported-web gives layers/web.toml. Only the path loses the prefix; the caller's object
// name is unchanged.
Result<std::string> imported_spec_file_path(const ImportOptions& options,
                                            std::string_view object_name) {
  std::string_view directory = options.directory;
  while (directory.ends_with('/')) directory.remove_suffix(1);
  while (object_name.starts_with("imported-")) object_name.remove_prefix(9);
  auto path = fmt::format("{}/{}.toml", directory, object_name);
  if (!stays_in_spec_tree(path)) {
    return fail("import.path", fmt::format("imported file path {} is not a valid spec path",
                                           core::debug_quote(path)));
  }
  return path;
}

Result<ImportedFile> write_imported_spec_file(std::string_view path, json::value document,
                                              std::vector<std::string>& warnings) {
  // A caller may bring a path that imported_spec_file_path did not build, so the rule is applied
  // here too.
  if (!stays_in_spec_tree(path)) {
    return fail("import.path", fmt::format("imported file path {} is not a valid spec path",
                                           core::debug_quote(path)));
  }
  // Nulls go first, as TOML has no null; only then is the document checked and written.
  document = strip_json_nulls(std::move(document));
  if (!document.is_object()) return fail("import.write", "a spec document must be a table");
  if (auto reason = unwritable_value(document)) return fail("import.write", std::move(*reason));
  // The key order of the spec table follows the document's kind (Layer,
  // or the Route and Secret files some converters add).
  core::SpecKind kind = core::SpecKind::Layer;
  if (const auto* k = document.get_object().if_contains("kind"); k != nullptr && k->is_string()) {
    if (auto parsed = core::parse_spec_kind(
            std::string_view(k->get_string().data(), k->get_string().size()))) {
      kind = *parsed;
    }
  }
  auto text = write_canonical_object(document.get_object(), kind);
  auto file = parse_spec_file(path, text);
  // A text that reads back is returned in the reader's canonical form; otherwise the written text
  // is kept and each finding becomes a warning.
  if (file) return ImportedFile{std::string(path), std::move(file->canonical)};
  // "{path}: {message}", the path empty when the finding has none.
  for (const auto& d : file.error())
    warnings.push_back(fmt::format("{}: {}", d.path.value_or(""), d.message));
  return ImportedFile{std::string(path), std::move(text)};
}

Result<ImportResult> build_imported_layer_document(ImportedLayer layer,
                                                   const ImportOptions& options) {
  // The keys are copied out before layer.instances is moved into the spec below; the sort affects
  // only the list in the result.
  std::vector<std::string> instance_keys;
  instance_keys.reserve(layer.instances.size());
  for (const auto& member : layer.instances) instance_keys.emplace_back(member.key());
  std::stable_sort(instance_keys.begin(), instance_keys.end());

  json::object spec = std::move(layer.spec_entries);
  // These assignments come after the converter's entries, so they win over entries of the same
  // name. Without a selector option an empty object is written.
  spec["precedence"] = options.precedence;
  spec["agentKind"] = layer.agent_kind;
  spec["selector"] = options.selector ? *options.selector : json::value(json::object{});
  spec["instances"] = std::move(layer.instances);

  json::object metadata;
  metadata["name"] = layer.name;
  metadata["owner"] = options.owner;
  metadata["description"] = fmt::format("Imported from {}", layer.source);

  json::object document;
  document["apiVersion"] = "v1";
  document["kind"] = "Layer";
  document["metadata"] = std::move(metadata);
  document["spec"] = std::move(spec);

  auto warnings = std::move(layer.warnings);
  auto file = write_imported_spec_file(layer.path, std::move(document), warnings);
  if (!file) return std::unexpected(std::move(file.error()));
  return ImportResult{std::move(layer.source),
                      std::move(file->path),
                      std::move(file->content),
                      std::move(instance_keys),
                      {},
                      {},
                      std::move(warnings)};
}

Result<ImportResult> import_configuration(const ImportConverter& converter,
                                          std::string_view file_name, std::string_view text,
                                          const ImportOptions& options) {
  auto layer = converter.convert(file_name, text, options);
  if (!layer) return std::unexpected(std::move(layer.error()));
  return build_imported_layer_document(std::move(*layer), options);
}

ImportErrorLocation format_import_error_location(std::string_view source, std::string_view input,
                                                 std::string_view error_message,
                                                 std::optional<std::size_t> offset) {
  ImportErrorLocation result;
  std::string location;
  if (offset) {
    const auto at = std::min(*offset, input.size());
    const auto before = input.substr(0, at);
    const auto line = 1 + std::count(before.begin(), before.end(), '\n');
    const auto line_start = before.rfind('\n');
    const auto column = 1 + core::count_code_points(line_start == std::string_view::npos
                                                        ? before
                                                        : before.substr(line_start + 1));
    result.line = static_cast<std::uint32_t>(line);
    location = fmt::format(" at line {}, column {}", line, column);
  }
  // With no offset the location stays empty, and the result's line is left as constructed.
  result.message = fmt::format("{}: not valid TOML{}: {}", source, location,
                               core::trim_white_space(error_message));
  return result;
}

}  // namespace td::spec
