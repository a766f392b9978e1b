#pragma once
// The database a store benchmark runs in: TD_BENCH_DATABASE_URL (a database
// td_app owns), migrated and seeded by a script once per process. A
// benchmark run without one is skipped with the reason.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdlib>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "td-store/pg/db.hpp"
#include "td-store/pg/migrate.hpp"

namespace td::bench {

// A pool of `sessions` on TD_BENCH_DATABASE_URL, migrated and seeded by
// `seed_sql`; or why there is none.
inline std::expected<td::store::StorePool, std::string> seeded_pool(std::string_view seed_sql,
                                                                    std::size_t sessions) {
  using namespace td::store;
  const char* url = std::getenv("TD_BENCH_DATABASE_URL");
  if (!url || !*url) return std::unexpected("set TD_BENCH_DATABASE_URL to a database td_app owns");
  auto options = store_connect_options(url);
  if (!options) return std::unexpected(options.error().message);
  auto conn = Connection::open(*options);
  if (!conn) return std::unexpected(conn.error().message);
  if (auto m = run_migrations(*conn); !m) return std::unexpected(m.error().message);
  if (auto r = conn->run_script(seed_sql); !r) return std::unexpected(r.error().message);
  auto pool = connect_pool(url, std::nullopt, sessions);
  if (!pool) return std::unexpected(pool.error().message);
  return std::move(*pool);
}

class SeededDatabase {
 public:
  explicit SeededDatabase(std::string_view seed_sql) : seed_sql_(seed_sql) {}

  // The pool, prepared at the first call; nullptr after skipping `state`
  // when there is no database to run in.
  td::store::StorePool* pool(benchmark::State& state) {
    std::call_once(once_, [this] { prepare(); });
    if (!pool_) state.SkipWithError(error_.c_str());
    return pool_ ? &*pool_ : nullptr;
  }

 private:
  void prepare() {
    auto pool = seeded_pool(seed_sql_, 4);
    if (!pool) {
      error_ = pool.error();
      return;
    }
    pool_ = std::move(*pool);
  }

  std::string_view seed_sql_;
  std::once_flag once_;
  std::optional<td::store::StorePool> pool_;
  std::string error_;
};

}  // namespace td::bench
