/*
 * Reads the manifest and signature documents from JSON text and checks a parsed manifest for
 * consistency. Reading goes through read_document in two steps, text to JSON value and value to
 * record, with errors worded to carry a text position. Parsing does not validate:
 * validate_manifest is a separate call that returns the first rule broken. Its order matters,
 * because the lookup of referenced paths is a binary search that relies on the file list having
 * been found sorted, by the same byte order, just before.
 */
#include "td-bundle/manifest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <span>
#include <utility>

#include <boost/json/value.hpp>

#include "td-core/json_read.hpp"
#include "td-core/record/core.hpp"
#include "td-core/record/object_paths.hpp"
#include "td-core/text.hpp"

namespace td::bundle {

namespace {

namespace rd = core::record_detail;
using core::PathSegment;

// The record's refusal in a text reader's words: the message, then where
// reading stopped (after the value at fault; at the start of a list or
// object it does not enter).
std::string positioned(std::string_view text, const core::ReadError& error) {
  std::string message = error.message;
  // The record reader's words for a null value are swapped for the text reader's; the rest of the
  // message stays.
  constexpr std::string_view unit = "invalid type: unit value,";
  if (message.starts_with(unit)) message.replace(0, unit.size(), "invalid type: null,");
  // Surplus array elements are reported the way a text reader would meet them, as characters left
  // over after the last expected element.
  if (message.ends_with("expected fewer elements in array")) message = "trailing characters";
  // Falls back to the end of the text when the faulty value cannot be located.
  std::size_t consumed = text.size();
  if (auto span = core::locate_json_value(text, error.path.segments)) {
    if (message.starts_with("invalid type: sequence") || message.starts_with("invalid type: map"))
      consumed = span->begin;
    else
      consumed = span->end;
  }
  return core::json_error_at(text, consumed, std::move(message)).message();
}

// Syntax errors and duplicate keys come from read_json and are passed on as they are. A refusal by
// from_json knows only its path within the value, so positioned looks that path up in the original
// bytes.
template <class T>
td::Result<T, std::string> read_document(std::string_view bytes) {
  core::JsonReadOptions options;
  options.refuse_duplicate_keys = true;
  // Exempts keys that name no member of T at that path: an unknown key may appear twice, while a
  // second "version" at the top of a manifest fails the read.
  options.repeatable_at = [](std::span<const PathSegment> path, std::string_view key) {
    return !core::names_record_member<T>(path, key);
  };
  auto value = core::read_json(bytes, options);
  if (!value) return std::unexpected(value.error().message());
  auto record = core::from_json<T>(
      *value, core::ReadOptions{.short_array = core::ShortArrayCount::first_missing,
                                  .enum_text_only = true});
  if (!record) return std::unexpected(positioned(bytes, record.error()));
  return std::move(*record);
}

// Upper-case digits are refused, so each digest has just one accepted spelling.
bool lower_hex_64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Compares as unsigned because plain char may be signed, which would put bytes from 0x80 up before
// ASCII. Here "z" (0x7A) sorts before a name starting with 0xC3. The sort check and the binary
// search must both use this order.
bool byte_less(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

// A control character: below U+0020, or U+007F to U+009F (0xC2 0x80-0x9F
// in UTF-8).
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // Bytes 0x80 to 0x9F count only after 0xC2, since they are also ordinary continuation bytes:
    // U+0100 is C4 80 and is accepted.
    if (c == 0xC2 && i + 1 < text.size()) {
      auto d = static_cast<unsigned char>(text[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

td::Result<Manifest, std::string> parse_manifest(std::string_view bytes) {
  return read_document<Manifest>(bytes);
}

td::Result<SignatureFile, std::string> parse_signature_file(std::string_view bytes) {
  return read_document<SignatureFile>(bytes);
}

BundleResult<void> validate_bundle_path(std::string_view path) {
  auto refuse = [&] {
    return std::unexpected(
        BundleError::manifest(fmt::format("invalid bundle path {}", core::debug_quote(path))));
  };
  // The limit counts bytes, not characters, so a path with non-ASCII letters reaches 255 sooner.
  if (path.empty() || path.size() > 255 || path.front() == '/') return refuse();
  if (path.find('\\') != std::string_view::npos || has_control(path)) return refuse();
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find('/', start);
    std::string_view segment =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty segment covers both a doubled and a trailing slash: for "a/" the start moves to 2,
    // the size of the path, where substr gives an empty view.
    if (segment.empty() || segment == "." || segment == "..") return refuse();
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

// Needs the files sorted by byte_less; on an unsorted list an existing entry can be missed. The
// pointer refers into the manifest and is valid only as long as its file list is unchanged.
const FileEntry* find_file_entry(const Manifest& manifest, std::string_view path) {
  auto it = std::lower_bound(
      manifest.files.begin(), manifest.files.end(), path,
      [](const FileEntry& entry, std::string_view p) { return byte_less(entry.path, p); });
  // lower_bound gives the first entry not less than the path, which may be a different one, so
  // equality is tested too.
  if (it == manifest.files.end() || it->path != path) return nullptr;
  return &*it;
}

// Absent optional paths are skipped and repeated ones kept. The order decides which missing path
// validate_manifest reports first.
std::vector<std::string> referenced_paths(const Manifest& manifest) {
  std::vector<std::string> out;
  for (const auto& p : manifest.plugins) {
    for (const auto* named : {&p.schema, &p.ui_schema, &p.sample, &p.docs})
      if (*named) out.push_back(**named);
  }
  for (const auto& m : manifest.wasm_modules) out.push_back(m.path);
  for (const auto& v : manifest.validators) out.push_back(v.path);
  if (const auto& e = manifest.elastic_agent) {
    out.push_back(e->policy_schema);
    out.insert(out.end(), e->component_specs.begin(), e->component_specs.end());
  }
  if (const auto& t = manifest.taldrin_agent) {
    out.push_back(t->test_api);
    out.insert(out.end(), t->packages.begin(), t->packages.end());
    if (t->image) out.push_back(*t->image);
  }
  return out;
}

BundleResult<void> validate_manifest(const Manifest& manifest) {
  auto refuse = [](std::string text) { return std::unexpected(BundleError::manifest(std::move(text))); };
  if (manifest.format != 1)
    return refuse(fmt::format("unsupported bundle format {}, expected {}", manifest.format, 1));
  if (manifest.version.empty()) return refuse("empty version");
  if (manifest.catalog_revision == 0) return refuse("catalog_revision must be >= 1");
  // Requiring each path to be strictly less than the next catches wrong order and duplicates in
  // one pass. Starting at 1 leaves lists of zero or one entry with nothing to compare.
  for (std::size_t i = 1; i < manifest.files.size(); ++i) {
    if (!byte_less(manifest.files[i - 1].path, manifest.files[i].path))
      return refuse(fmt::format("files not sorted or duplicated at {}",
                                core::debug_quote(manifest.files[i].path)));
  }
  for (const auto& file : manifest.files) {
    if (auto valid = validate_bundle_path(file.path); !valid) return std::unexpected(valid.error());
    // These names belong to the bundle's own two documents, so a payload file may not claim them.
    if (file.path == "manifest.json" || file.path == "signature")
      return refuse(fmt::format("{} must not be listed in files", core::debug_quote(file.path)));
    if (!lower_hex_64(file.sha256))
      return refuse(fmt::format("{}: sha256 is not lowercase hex", file.path));
  }
  // Referenced paths need no syntax check of their own: each must equal a listed path, and those
  // have just passed validate_bundle_path.
  for (const auto& path : referenced_paths(manifest)) {
    if (find_file_entry(manifest, path) == nullptr)
      return refuse(
          fmt::format("{} is referenced but not in files", core::debug_quote(path)));
  }
  // The pair keeps the two names apart: section "a.b" with plugin "c" differs from "a" with "b.c",
  // though the message would print both as a.b.c.
  std::set<std::pair<std::string, std::string>> plugins;
  for (const auto& p : manifest.plugins) {
    if (!plugins.emplace(p.section, p.plugin).second)
      return refuse(fmt::format("duplicate plugin {}.{}", p.section, p.plugin));
  }
  std::set<std::string> modules;
  for (const auto& m : manifest.wasm_modules) {
    if (!modules.insert(m.name).second) return refuse(fmt::format("duplicate wasm module {}", m.name));
  }
  // Several validators may share an os or an arch; only the same combination twice is refused.
  std::set<std::pair<std::string, std::string>> validators;
  for (const auto& v : manifest.validators) {
    if (!validators.emplace(v.os, v.arch).second)
      return refuse(fmt::format("duplicate validator {}/{}", v.os, v.arch));
  }
  return {};
}

}  // namespace td::bundle
