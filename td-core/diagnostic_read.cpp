#include "td-core/diagnostic_read.hpp"

#include <algorithm>
#include <span>

#include <boost/json/value.hpp>

#include "td-core/json_read.hpp"
#include "td-core/record/core.hpp"
#include "td-core/record/object_paths.hpp"

namespace td::core {

td::Result<std::vector<Diagnostic>, std::string> read_diagnostic_list(
    std::string_view text, std::initializer_list<std::string_view> at) {
  std::vector<PathSegment> list;
  for (std::string_view key : at)
    list.push_back({.kind = PathSegment::Kind::key, .key = std::string(key)});
  JsonReadOptions options;
  options.refuse_duplicate_keys = true;
  // Only the objects of the list's elements are records, whose members may
  // not repeat; the rest of the text, what lies below a record and a key
  // that names no member keep the last value of a repeat.
  options.repeatable_at = [&list](std::span<const PathSegment> path, std::string_view key) {
    return path.size() != list.size() + 1 || path.back().kind != PathSegment::Kind::index ||
           !std::equal(list.begin(), list.end(), path.begin()) ||
           !names_record_member<Diagnostic>({}, key);
  };
  auto value = read_json(text, options);
  if (!value) return std::unexpected(value.error().message());
  const boost::json::value* found = &*value;
  for (const auto& segment : list) {
    const auto* object = found->if_object();
    found = object ? object->if_contains(segment.key) : nullptr;
    if (found == nullptr) return std::vector<Diagnostic>();
  }
  if (found->is_null()) return std::vector<Diagnostic>();
  auto diagnostics = from_json<std::vector<Diagnostic>>(*found);
  if (!diagnostics) {
    ReadError error = std::move(diagnostics.error());
    error.path.segments.insert(error.path.segments.begin(), list.begin(), list.end());
    return std::unexpected(error.detail());
  }
  return std::move(*diagnostics);
}

}  // namespace td::core
