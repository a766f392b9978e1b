#pragma once
// A td-store pool on a fresh test database, connected as td_app.

#include <gtest/gtest.h>

#include "td-store/pg/db.hpp"
#include "testing/pg_fixture.hpp"

namespace td::testing {

// Opens a StorePool on `db` (as td_app). Fails the test when it cannot.
inline td::store::StorePool open_store_pool(const TestDatabase& db,
                                            td::store::PoolSettings settings = {}) {
  auto pool = td::store::connect_pool(db.app_conninfo, std::nullopt, std::move(settings));
  if (!pool) {
    ADD_FAILURE() << "connect_pool: " << pool.error().message;
    throw std::runtime_error("open_store_pool failed");
  }
  return std::move(*pool);
}

// A session as td_app on `db`, without the store's search path.
inline td::store::Connection open_app_session(const TestDatabase& db) {
  auto options = td::store::parse_connect_options(db.app_conninfo);
  auto conn = options
                  ? td::store::Connection::open(*options)
                  : td::store::StoreResult<td::store::Connection>(std::unexpected(options.error()));
  if (!conn) {
    ADD_FAILURE() << "open session: " << conn.error().message;
    throw std::runtime_error("open_app_session failed");
  }
  return std::move(*conn);
}

}  // namespace td::testing
