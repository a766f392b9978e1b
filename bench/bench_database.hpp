#pragma once
// The database a store benchmark runs in: TD_BENCH_DATABASE_URL (a database
// td_app owns), migrated and seeded by a script once per process. A
// benchmark run without one is skipped with the reason.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "td-store/pg/db.hpp"
#include "td-store/pg/migrate.hpp"

namespace td::bench {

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
    using namespace td::store;
    const char* url = std::getenv("TD_BENCH_DATABASE_URL");
    if (!url || !*url) {
      error_ = "set TD_BENCH_DATABASE_URL to a database td_app owns";
      return;
    }
    auto options = store_connect_options(url);
    auto conn = options ? Connection::open(*options)
                        : StoreResult<Connection>(std::unexpected(options.error()));
    if (!conn) {
      error_ = conn.error().message;
      return;
    }
    if (auto m = run_migrations(*conn); !m) {
      error_ = m.error().message;
      return;
    }
    if (auto r = conn->run_script(seed_sql_); !r) {
      error_ = r.error().message;
      return;
    }
    auto p = connect_pool(url, std::nullopt, 4);
    if (!p) {
      error_ = p.error().message;
      return;
    }
    pool_ = std::move(*p);
  }

  std::string_view seed_sql_;
  std::once_flag once_;
  std::optional<td::store::StorePool> pool_;
  std::string error_;
};

}  // namespace td::bench
