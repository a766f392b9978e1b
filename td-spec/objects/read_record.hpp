#pragma once
// Reading one record of a spec value tree with error-path tracking, and the
// one-line form of its errors.
//
// Each spec kind's header declares the instantiations for its records
// `extern`; the kind's <kind>_read.cpp defines them, so the record machinery
// of a kind is compiled once instead of in every file that reads it.

#include <string>
#include <utility>

#include <boost/json/fwd.hpp>

#include "td-core/record/describe.hpp"
#include "td-core/result.hpp"

namespace td::spec {

// The one-line form of a record reading error: "{path}: {message}", or the
// message alone when the error lies at the root.
std::string record_error_line(const core::ReadError& error);

// How spec files are read: an undeclared key reported at the key itself, an
// empty table for a unit enumeration value, a too-long array form naming
// the record, trailing optional values left out of an array form.
inline constexpr core::ReadOptions kSpecReadOptions{.unknown_key_in_path = true,
                                                    .empty_table_is_unit = true,
                                                    .long_array_names_record = true,
                                                    .array_end = core::ArrayEnd::optional};

// Reads one record (or any record field type) from a value of the spec value
// tree, the error keeping where reading stopped.
template <class T>
td::Result<T, core::ReadError> read_spec_record(const boost::json::value& value) {
  return core::from_json<T>(value, kSpecReadOptions);
}

// The same with the error as its one-line form.
template <class T>
Result<T> read_record_with_path(const boost::json::value& value) {
  auto read = read_spec_record<T>(value);
  if (!read) return fail(record_error_line(read.error()));
  return std::move(*read);
}

}  // namespace td::spec
