#pragma once
// The failure type of every store function.

#include <expected>
#include <string>

#include "td-core/result.hpp"

namespace td::store {

struct StoreError {
  enum class Kind {
    // The database or the client library failed; the text is theirs.
    Database,
    // The store's own work on stored data failed (e.g. a column that does
    // not decompress).
    Internal,
    // A write lost a race with a concurrent change.
    Conflict,
  };

  Kind kind = Kind::Database;
  // For Database errors: the server's primary message, or the client's own
  // text for failures that never reached the server (time-outs, decoding).
  std::string message;
  // Five-character SQLSTATE of a server error; empty for client failures.
  std::string sqlstate;
  // Name of the violated constraint of an integrity error, else empty.
  std::string constraint;
  std::string detail;
  std::string table;
  std::string column;

  bool is_unique_violation() const { return sqlstate == "23505"; }
  bool is_foreign_key_violation() const { return sqlstate == "23503"; }
  bool is_check_violation() const { return sqlstate == "23514"; }

  static StoreError database(std::string message) { return {Kind::Database, std::move(message)}; }
  static StoreError internal(std::string message) { return {Kind::Internal, std::move(message)}; }
  static StoreError conflict(std::string message) { return {Kind::Conflict, std::move(message)}; }
};

template <class T>
using StoreResult = td::Result<T, StoreError>;

inline std::unexpected<StoreError> store_fail(StoreError e) {
  return std::unexpected(std::move(e));
}

}  // namespace td::store
