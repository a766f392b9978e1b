#pragma once
// A store of suite runs with what the tests of a runner's requests need:
// an application state whose pool runs dry after a number of loans, the
// runner's row, and the marker that ends a look at the events sent.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "td-api/state/app_state.hpp"
#include "td-store/agents.hpp"
#include "testing/store_suite_runs.hpp"

namespace td::testing {

class RunnerIntakeTest : public SuiteStoreTest {
 protected:
  // A state whose pool is closed as soon as it lent `loans` sessions:
  // every later loan fails, as when each is taken by other requests.
  std::shared_ptr<api::state::AppState> state_closing_after(int loans) {
    // Loans made while the pool and the state are built do not count.
    auto closer = std::make_shared<std::optional<store::Pool>>();
    auto lent = std::make_shared<std::atomic<int>>(0);
    store::PoolSettings settings;
    settings.slow_acquire_threshold = std::chrono::milliseconds(0);
    settings.on_slow_acquire = [closer, lent, loans](std::chrono::milliseconds) {
      if (*closer && ++*lent == loans) (*closer)->close();
    };
    auto pool = open_store_pool(db_, settings);
    auto handle = pool.pool;
    api::state::AppStateInputs inputs{std::move(pool), {}, "test-replica", false, "", nullptr,
                                      nullptr};
    auto built = api::state::build_app_state(std::move(inputs));
    if (!built) throw std::runtime_error(built.error().message);
    *closer = handle;
    return *built;
  }

  store::AgentInstance runner_row(const Uuid& id) {
    auto row = ok(
        in_tenant([&](store::Tx& tx) { return store::find_agent_instance_by_id(tx, tenant_, id); }));
    if (!row) throw std::runtime_error("no runner");
    return *row;
  }

  // Sends a marker on `channel` after everything sent so far, and gives it.
  std::string send_marker(const std::string& channel) {
    std::string marker = "marker-" + Uuid::v7().to_string();
    ok(in_tenant([&](store::Tx& tx) -> store::StoreResult<void> {
      auto r = tx.execute("SELECT pg_notify($1, $2)", channel, marker);
      if (!r) return store::store_fail(r.error());
      return {};
    }));
    return marker;
  }

  // The suite runs announced changed on the events channel `events`
  // listens to, in the order sent, up to now.
  std::vector<std::string> changed_runs(NotifyListener& events) {
    std::vector<std::string> changed;
    for (const auto& payload : events.until(send_marker("td_events"))) {
      const auto event = boost::json::parse(payload).as_object();
      const auto* kind = event.if_contains("kind");
      if (kind && *kind == "suite_run.changed") changed.emplace_back(event.at("id").as_string());
    }
    return changed;
  }
};

}  // namespace td::testing
