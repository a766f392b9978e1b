#pragma once
// Query strings read into records.
//
// The query (the part of the target after "?") is split into
// application/x-www-form-urlencoded pairs: "&" separates pairs, the first
// "=" separates key and value (no "=": empty value), "+" stands for a
// blank, percent escapes are decoded, bytes that are not UTF-8 become
// U+FFFD. Keys are matched like the keys of a JSON object; each value is a
// text converted by its field's type: texts unchanged (an empty value is an
// empty text), booleans only from "true" or "false", integers and numbers
// from their decimal text, enumerations by name, text forms (UUIDs, ...)
// by their parser.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/record/core.hpp"
#include "td-core/result.hpp"

namespace td::core {

struct QueryPair {
  std::string key;
  std::string value;

  friend bool operator==(const QueryPair&, const QueryPair&) = default;
};

std::vector<QueryPair> parse_query(std::string_view query);

// One query value as a record source.
class QuerySource {
 public:
  explicit QuerySource(std::string_view text) : text_(text) {}

  bool is_null() const { return false; }
  bool is_unit() const { return false; }
  std::optional<std::string_view> string() const { return text_; }
  bool is_array() const { return false; }
  std::size_t size() const { return 0; }
  QuerySource at(std::size_t) const { return *this; }
  bool is_object() const { return false; }
  std::size_t member_count() const { return 0; }
  template <class F>
  bool each_member(F&&) const {
    return true;
  }

  std::string found() const;
  bool read_bool(bool& out, ReadContext& ctx) const;
  bool read_integer(std::int64_t min, std::uint64_t max, std::string_view expecting, bool& negative,
                    std::uint64_t& magnitude, ReadContext& ctx) const;
  bool read_double(double& out, ReadContext& ctx) const;
  bool read_text(std::string& out, std::string_view expecting, ReadContext& ctx) const;
  bool read_json(boost::json::value& out, ReadContext& ctx) const;

 private:
  std::string_view text_;
};

// Reads a query record; the error's path is the failing parameter's key
// (ReadError::query_detail gives the refusal text).
template <Record T>
td::Result<T, ReadError> from_query(std::string_view query) {
  auto pairs = parse_query(query);
  T out{};
  ReadContext ctx;
  bool ok = record_detail::read_members<T>(
      [&](auto&& visit) {
        for (const auto& pair : pairs) {
          if (!visit(std::string_view(pair.key), QuerySource(pair.value))) return false;
        }
        return true;
      },
      out, ctx);
  if (ok) return out;
  return std::unexpected(ctx.take_error());
}

}  // namespace td::core
