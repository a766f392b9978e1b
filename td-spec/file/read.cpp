/*
 * Turns the path and text of one spec file into a SpecObjectFile, or into the findings that refuse
 * it. Parsing, typed reading, single-object rules and canonical writing each work on what the
 * earlier steps produced, and a failing stage returns at once. The rules stage can give several
 * findings; the other stages go through refuse, which gives exactly one. canonicalize_spec_file is
 * the same run with only the canonical text kept.
 */
#include "td-spec/file/read.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "td-core/result.hpp"
#include "td-core/text.hpp"
#include "td-spec/canonical.hpp"
#include "td-spec/file/frame_rules.hpp"
#include "td-spec/objects/json_form.hpp"
#include "td-spec/parse.hpp"

namespace td::spec {
namespace {

std::unexpected<Diagnostics> refuse(std::string_view path, std::string_view code,
                                    std::string message,
                                    std::optional<std::uint32_t> line = std::nullopt) {
  auto d = syntax_error(path, code, std::move(message));
  d.line = line;
  return std::unexpected(Diagnostics{std::move(d)});
}

}  // namespace

bool is_valid_spec_path(std::string_view path) {
  // Five bytes is the length of ".toml" alone. That path passes the size and suffix tests and is
  // refused below, because its only segment begins with a dot.
  if (path.size() < 5 || path.size() > 1024) return false;
  if (!path.ends_with(".toml")) return false;
  if (path.front() == '/') return false;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    const auto segment = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // empty() has to come first, since front() on an empty view is undefined. The dot test covers
    // ".", ".." and hidden names together.
    if (segment.empty() || segment.front() == '.') return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Plain char may be signed, and then UTF-8 bytes from 0x80 up would compare below 0x20 and be
    // refused as control characters.
    const auto c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7F || c == '\\') return false;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < path.size()) {
      const auto next = static_cast<unsigned char>(path[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

SpecFileResult parse_spec_file(std::string_view path, std::string_view content) {
  if (!is_valid_spec_path(path)) {
    return refuse(path, "spec.invalid_path",
                  fmt::format("invalid spec path {}", core::debug_quote(path)));
  }

  auto document = parse_spec_toml(content);
  if (!document)
    return refuse(path, "spec.syntax", std::move(document.error().message), document.error().line);

  auto object = read_spec_object(*document);
  if (!object) return refuse(path, "spec.schema", std::move(object.error().message));

  Diagnostics findings;
  check_single_object(path, *object, findings);
  if (!findings.empty()) {
    std::stable_sort(
        findings.begin(), findings.end(),
        [](const core::Diagnostic& a, const core::Diagnostic& b) { return a.message < b.message; });
    return std::unexpected(std::move(findings));
  }

  // Comments are collected from the source text again and passed beside the object's JSON form.
  auto canonical = write_canonical_object(spec_object_document_json(*object), object->kind,
                                          collect_spec_comments(content));
  // A text within the source limit can still outgrow this one, because canonical form adds
  // spacing: "1," becomes "1, ".
  if (canonical.size() > kCanonicalMaxBytes) {
    return refuse(path, "spec.syntax",
                  fmt::format("file is {} bytes in canonical form, the limit is {}",
                              canonical.size(), kCanonicalMaxBytes));
  }
  return SpecObjectFile{std::move(*object), std::string(path), std::move(canonical)};
}

td::Result<std::string, Diagnostics> canonicalize_spec_file(std::string_view path,
                                                            std::string_view content) {
  auto file = parse_spec_file(path, content);
  if (!file) return std::unexpected(std::move(file.error()));
  return std::move(file->canonical);
}

}  // namespace td::spec
