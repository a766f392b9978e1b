/*
 * Gathers the figures of the whole installation and writes them as Prometheus gauge families
 * behind the text of the process's own registry. The database is read first, in one platform-wide
 * transaction whose failure ends the collection with an error; the checkpoint counts are read
 * apart and may be missing. Figures held in memory, such as shard lag, pool and liveness backlog,
 * are then added while the text is built. The coroutine at the end runs all this on the blocking
 * pool, so the event loop does not wait for the database.
 */
#include "td-api/mgmt/platform/installation_metrics.hpp"

#include <map>
#include <utility>
#include <vector>

#include "td-api/error_map.hpp"
#include "td-api/liveness/batch.hpp"
#include "td-api/metrics.hpp"
#include "td-store/live.hpp"
#include "td-store/metrics.hpp"

namespace td::api::mgmt::platform {

namespace {

struct Counts {
  store::InstallationCounts installation;
  std::vector<std::pair<std::string, std::int64_t>> live_views;
};

// Both reads share one transaction in the platform scope, as the counts span tenants. If either
// fails the whole result is an error, so a caller never gets the installation counts without the
// live views.
store::StoreResult<Counts> read_counts(const store::StorePool& db) {
  return store::transact(db, store::TxScope::platform(),
                         [](store::Tx& tx) -> store::StoreResult<Counts> {
                           Counts out;
                           auto installation = store::installation_counts(tx);
                           if (!installation)
                             return store::store_fail(std::move(installation.error()));
                           out.installation = std::move(*installation);
                           auto live = store::count_open_live_views(tx);
                           if (!live) return store::store_fail(std::move(live.error()));
                           out.live_views = std::move(*live);
                           return out;
                         });
}

// The steady clock does not follow changes of the system time, so the uptime cannot jump or run
// backwards.
double seconds_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return std::chrono::duration<double>(elapsed).count();
}

}  // namespace

td::Result<std::string, ApiError> collect_installation_metrics(state::AppState& state) {
  MetricsRegistry& registry = state.metrics;
  auto counts = read_counts(state.db);
  if (!counts) return std::unexpected(convert_db_error_to_api_error(counts.error()));
  // Read outside the transaction above, and a failure is not returned: it just leaves out the
  // checkpoint family further down.
  const auto checkpoints = store::read_checkpoint_counts(state.db);
  // Copied once, so that the lag per shard and the number of shards held describe the same set
  // even if this replica gains or loses a shard meanwhile.
  const ShardSet held = state.held_shards->copy();
  const auto& c = counts->installation;

  // Agents whose desired configuration cannot be rendered, per tenant and
  // kind, whatever their host kind, availability or health.
  std::map<std::pair<std::string, std::string>, std::int64_t> render_errors;
  // The agent rows are split further, by host kind, availability and health, so several can share
  // a tenant and kind. Rows of 2 and 3 agents for the same pair become one sample of 5; written
  // singly they would repeat a label set, which the format does not allow.
  for (const auto& row : c.agents)
    if (row.sync == "render_error") render_errors[{row.tenant, row.kind}] += row.count;

  std::string text;
  std::vector<MetricSample> samples;
  // Writes the samples gathered so far as one family and empties the buffer. Each block below must
  // therefore push its samples first and then call this once; a sample pushed and not written
  // would end up in the next family.
  const auto family = [&](std::string_view name, std::string_view help) {
    write_gauge_family(text, name, help, samples);
    samples.clear();
  };
  const auto num = [](auto v) { return static_cast<double>(v); };

  for (const auto& r : c.agents)
    samples.push_back({{{"tenant", r.tenant},
                        {"kind", r.kind},
                        {"host_kind", r.host_kind},
                        {"availability", r.availability},
                        {"health", r.health},
                        {"sync", r.sync}},
                       num(r.count)});
  family("taldrin_agents",
         "Agent instances by tenant, kind, host kind, availability, health and sync state.");

  for (const auto& [key, count] : render_errors)
    samples.push_back({{{"tenant", key.first}, {"kind", key.second}}, num(count)});
  family("taldrin_render_errors", "Agents whose desired config cannot be rendered.");

  for (const auto& r : c.validation_failures)
    samples.push_back({{{"tenant", r.tenant}, {"kind", r.kind}, {"level", r.level}}, num(r.count)});
  family("taldrin_validation_errors",
         "Agents whose desired artifact failed validation (schema or sandbox) for their version.");

  // The controller's figures are keyed by tenant id, while the label is the slug read from the
  // database. A tenant without a slug in that reading is skipped.
  for (const auto& [tenant, classes] : state.controller_stats->render_classes_snapshot())
    if (auto slug = c.tenant_slugs.find(tenant); slug != c.tenant_slugs.end())
      samples.push_back({{{"tenant", slug->second}}, num(classes)});
  family("taldrin_render_classes",
         "Render equivalence classes per tenant at its last reconcile on this replica.");

  for (const auto& r : c.active_rollouts)
    samples.push_back({{{"tenant", r.tenant}, {"kind", r.kind}, {"state", r.state}}, num(r.count)});
  family("taldrin_rollouts_active", "Rollouts running, paused or halted.");

  for (const auto& [slug, count] : counts->live_views)
    samples.push_back({{{"tenant", slug}}, num(count)});
  family("taldrin_live_views", "Live views of running tests open now (docs/tests.md §7.1).");

  for (const auto& r : c.tenants_by_state) samples.push_back({{{"state", r.state}}, num(r.count)});
  family("taldrin_tenants", "Tenants by state.");

  for (const auto& [shard, lag] : state.controller_stats->shard_lag_snapshot(held))
    samples.push_back({{{"shard", std::to_string(shard)}}, lag});
  family("taldrin_controller_shard_lag_seconds",
         "Seconds since the last completed controller pass, per shard this replica holds.");

  write_gauge(text, "taldrin_controller_shards_held", "Controller shards this replica holds.",
              num(held.size()));
  write_gauge(text, "taldrin_operations_pending", "Operations queued or running.",
              num(c.pending_operations));
  // One reading serves both gauges, so size and idle count belong to the same moment.
  const auto pool = state.db.pool.stats();
  write_gauge(text, "taldrin_db_pool_size", "Connections in this replica's pool.", num(pool.size));
  write_gauge(text, "taldrin_db_pool_idle", "Idle connections in this replica's pool.",
              num(pool.idle));
  write_gauge(text, "taldrin_postgres_database_bytes", "Size of the database.",
              num(c.database_bytes));
  write_gauge(text, "taldrin_postgres_connections", "Connections to the database.",
              num(c.database_connections));
  // When the counts could not be read the family is absent, since a zero would look like a counter
  // reset.
  if (checkpoints) {
    samples.push_back({{{"kind", "timed"}}, num(checkpoints->timed)});
    samples.push_back({{{"kind", "requested"}}, num(checkpoints->requested)});
    family("taldrin_postgres_checkpoints", "Checkpoints since the statistics reset.");
  }
  write_gauge(text, "taldrin_agent_reports_backlog",
              "Agent liveness updates buffered for the next flush.",
              num(liveness::pending_liveness_count(*state.liveness)));
  write_gauge(text, "taldrin_uptime_seconds", "Seconds since this replica started.",
              seconds_since(state.started_at));

  // The two texts are simply joined, so a family written here must not carry a name the registry
  // also renders: a family may occur once in an exposition.
  std::string body = registry.render();
  body += text;
  return body;
}

boost::asio::awaitable<td::Result<http::Response, ApiError>> installation_metrics_answer(
    std::shared_ptr<state::AppState> state) {
  // The lambda may hold state by reference because the coroutine is suspended until the work is
  // done, and its own shared pointer keeps the application state alive for that time.
  auto body = co_await run_blocking(*state->blocking,
                                    [&state] { return collect_installation_metrics(*state); });
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return http::text_response(200, std::move(*body), "text/plain; version=0.0.4");
}

}  // namespace td::api::mgmt::platform
