#pragma once
// The server's application state over TD_BENCH_DATABASE_URL (a database
// td_app owns, migrated and seeded by a script once per process), for the
// benchmarks that drive agent request handling from many threads. A
// benchmark run without a database is skipped with the reason.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bench/bench_database.hpp"
#include "td-api/app/assembly.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/state/app_state.hpp"

namespace td::bench {

class SeededAppState {
 public:
  // `sessions`: the database pool's size, above the benchmarks' threads.
  explicit SeededAppState(std::string_view seed_sql, std::size_t sessions = 32)
      : seed_sql_(seed_sql), sessions_(sessions) {}

  // The state, built at the first call; nullptr after skipping `state` when
  // there is no database to run in.
  td::api::state::AppState* get(benchmark::State& state) {
    std::call_once(once_, [this] { prepare(); });
    if (!app_) state.SkipWithError(error_.c_str());
    return app_.get();
  }

  // The same state, shared; null after skipping `state`.
  std::shared_ptr<td::api::state::AppState> shared(benchmark::State& state) {
    get(state);
    return app_;
  }

  // The request context of `user`, a human member of `tenant` with no limits.
  td::api::auth::TenantAuth caller(const td::core::Uuid& tenant,
                                   const td::core::Uuid& user) const {
    td::api::auth::TenantAuth auth;
    auth.state = app_;
    auth.tenant.id = tenant;
    auth.tenant.limits = boost::json::object();
    auth.principal.user.id = user;
    auth.principal.user.kind = "human";
    return auth;
  }

 private:
  void prepare() {
    auto pool = seeded_pool(seed_sql_, sessions_);
    if (!pool) {
      error_ = pool.error();
      return;
    }
    td::api::state::AppStateInputs inputs{std::move(*pool), td::api::Config{}, "bench", false, "",
                                          nullptr,          nullptr,           nullptr};
    auto built = td::api::app::build_app_state(std::move(inputs));
    if (!built) {
      error_ = built.error().message;
      return;
    }
    app_ = *built;
  }

  std::string_view seed_sql_;
  std::size_t sessions_;
  std::once_flag once_;
  std::shared_ptr<td::api::state::AppState> app_;
  std::string error_;
};

}  // namespace td::bench
