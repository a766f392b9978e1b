#pragma once
// Reading a Telegraf body (already inflated) as one of its records: one
// JSON value with only white space after it, under the nesting limit of
// uploaded JSON, no member given twice at a record's level; the failure is
// the reader's text, which each endpoint answers under its own code.

#include <functional>
#include <string>
#include <string_view>

#include "td-api/agent/telegraf/duplicate_members.hpp"
#include "td-core/record/core.hpp"
#include "td-core/record/path.hpp"
#include "td-core/result.hpp"

namespace td::api::agent::telegraf {

// How a refusal of a record reads: the path of the fault first
// ("statistics: duplicate field `errors`"), or as a text reader's, with the
// line and column where reading stopped ("duplicate field `errors` at line
// 1 column 43"). JSON that does not read always names its position.
enum class RefusalForm { path, position };

td::Result<boost::json::value, std::string> read_body_value(
    std::string_view text, const FieldTest& is_field, RefusalForm form = RefusalForm::path);

// The refusal text of a record that did not read from `text`.
std::string record_refusal_text(std::string_view text, const core::ReadError& error,
                                RefusalForm form);

template <core::Record T>
td::Result<T, std::string> read_body_record(std::string_view text, const FieldTest& is_field,
                                            RefusalForm form = RefusalForm::path,
                                            const core::ReadOptions& options = {}) {
  auto value = read_body_value(text, is_field, form);
  if (!value) return std::unexpected(std::move(value.error()));
  auto record = core::from_json<T>(*value, options);
  if (!record) return std::unexpected(record_refusal_text(text, record.error(), form));
  return std::move(*record);
}

// Whether the key names a field of the record R.
template <core::Record R>
bool is_field_of(std::string_view key) {
  static constexpr auto names = R::describe().names;
  for (auto name : names)
    if (name == key) return true;
  return false;
}

// Only the top level is a record, R.
template <core::Record R>
bool top_level_field(const core::Path& path, std::string_view key) {
  return path.empty() && is_field_of<R>(key);
}

}  // namespace td::api::agent::telegraf
