#pragma once
// Decoding whole results into records, shared by every store module.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "td-store/pg/error.hpp"
#include "td-store/pg/pg_conn.hpp"

namespace td::store {

// Every row through `decode` (Row -> StoreResult<T>); the first failure wins.
template <class T, class Decode>
StoreResult<std::vector<T>> decode_rows(const StoreResult<Rows>& rows, Decode decode) {
  if (!rows) return store_fail(rows.error());
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(rows->size()));
  for (const auto& row : *rows) {
    auto rec = decode(row);
    if (!rec) return store_fail(std::move(rec.error()));
    out.push_back(std::move(*rec));
  }
  return out;
}

// The first column of every row, as T.
template <class T>
StoreResult<std::vector<T>> decode_column(const StoreResult<Rows>& rows) {
  return decode_rows<T>(rows, [](const Row& row) { return row.get<T>(0); });
}

// The first row through `decode`, or none.
template <class T, class Decode>
StoreResult<std::optional<T>> decode_opt_row(const StoreResult<std::optional<Row>>& row,
                                             Decode decode) {
  if (!row) return store_fail(row.error());
  if (!*row) return std::optional<T>();
  auto rec = decode(**row);
  if (!rec) return store_fail(std::move(rec.error()));
  return std::optional<T>(std::move(*rec));
}

// The number of rows a write changed, as nothing.
inline StoreResult<void> discard_count(const StoreResult<std::int64_t>& r) {
  if (!r) return store_fail(r.error());
  return {};
}

}  // namespace td::store
