#include "td-core/diagnostic_read.hpp"

#include <span>

#include "td-core/json_read.hpp"
#include "td-core/record/core.hpp"

namespace td::core {

td::Result<Diagnostic, std::string> read_diagnostic_json(std::string_view text) {
  JsonReadOptions options;
  options.refuse_duplicate_keys = true;
  // The record's own object; what lies below it is free-form and skipped.
  options.repeatable_at = [](std::span<const PathSegment> path) { return !path.empty(); };
  auto value = read_json(text, options);
  if (!value) return std::unexpected(value.error().message());
  auto diagnostic = from_json<Diagnostic>(*value);
  if (!diagnostic) return std::unexpected(diagnostic.error().detail());
  return std::move(*diagnostic);
}

std::vector<Diagnostic> read_diagnostic_list(const boost::json::value* list) {
  std::vector<Diagnostic> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& element : list->get_array())
    if (auto d = from_json<Diagnostic>(element)) out.push_back(std::move(*d));
  return out;
}

}  // namespace td::core
