#pragma once
// Where a record reading failed, and the texts callers show for it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace td::core {

struct PathSegment {
  enum class Kind : std::uint8_t { key, index, unknown };
  Kind kind = Kind::unknown;
  std::string key;        // for keys: the key exactly as given
  std::size_t index = 0;  // for indexes: counted from 0

  friend bool operator==(const PathSegment&, const PathSegment&) = default;
};

struct Path {
  std::vector<PathSegment> segments;

  bool empty() const { return segments.empty(); }

  // API form: keys joined by ".", an index as "[i]" right after the
  // segment before it, "?" for an unknown segment, "." for the empty path:
  // files[2].path
  std::string api_text() const;
  // Spec-file form: keys and decimal indexes joined by ".", "." for the
  // empty path: spec.notify.0.url
  std::string spec_text() const;

  friend bool operator==(const Path&, const Path&) = default;
};

struct ReadError {
  std::string message;
  Path path;

  // Body refusal detail: "{path}: {message}" with the API path form, or the
  // message alone when the path is empty.
  std::string detail() const;
  // The same with the spec-file path form.
  std::string spec_detail() const;
  // Query refusal detail: "Failed to deserialize query string: " then
  // "{path}: " (left out when the path is empty or only unknown segments)
  // and the message.
  std::string query_detail() const;
  // Configuration framing: the message and a line break, then, when the
  // path is not empty, "in `{spec path}`" and a line break.
  std::string config_text() const;

  friend bool operator==(const ReadError&, const ReadError&) = default;
};

}  // namespace td::core
