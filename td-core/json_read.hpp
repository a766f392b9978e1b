#pragma once
// Strict JSON text reader.
//
// Reads exactly one JSON value (white space around it allowed) into a
// Boost.JSON value. Objects keep their members in document order; a key
// given twice is kept once, at the place of its first occurrence, with the
// value of its last. Non-negative integers become int64 (uint64 above the
// int64 range), negative ones int64; integers beyond 64 bits and every
// number with a fraction or exponent become doubles. Failures name the
// reason and where reading stopped: "expected value at line 1 column 3".

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/json/storage_ptr.hpp>

#include "td-core/record/path.hpp"
#include "td-core/result.hpp"

namespace td::core {

struct JsonSyntaxError {
  std::string reason;      // "EOF while parsing a value", "trailing characters", ...
  std::size_t line = 1;    // 1-based
  std::size_t column = 0;  // bytes into the line; 0 before its first byte

  // "{reason} at line {line} column {column}"
  std::string message() const;

  friend bool operator==(const JsonSyntaxError&, const JsonSyntaxError&) = default;
};

struct JsonReadOptions {
  // Opening this many nested arrays or objects fails with "recursion limit
  // exceeded".
  std::size_t max_depth = 128;
  // A key given twice in one object fails with "duplicate field `key`"
  // instead of keeping the last value; except in objects that are the
  // value of a member named in `repeatable_under` (maps whose last value
  // counts, such as tags).
  bool refuse_duplicate_keys = false;
  std::vector<std::string> repeatable_under = {};
  // With refuse_duplicate_keys: asked for each repeat of a key, with the
  // path from the root to the object it repeats in and the key; true lets
  // its last value count (in maps and free-form values, and for a key that
  // names no member of the record the object is).
  std::function<bool(std::span<const PathSegment>, std::string_view)> repeatable_at = {};
  boost::json::storage_ptr storage = {};
};

td::Result<boost::json::value, JsonSyntaxError> read_json(std::string_view text,
                                                          const JsonReadOptions& options = {});

// Where a value lies in a JSON text that reads: the offsets of its first
// byte and one past its last, and for a member, of its key (quotes
// included).
struct JsonSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t key_begin = 0;
  std::size_t key_end = 0;
};

// The value at `path` (keys and indexes from the root; a key given twice
// means its last occurrence), or none when the text holds no such value.
std::optional<JsonSpan> locate_json_value(std::string_view text, std::span<const PathSegment> path);

// The line and column of the reader's messages after `consumed` bytes of
// the text were read.
JsonSyntaxError json_error_at(std::string_view text, std::size_t consumed, std::string reason);

}  // namespace td::core
