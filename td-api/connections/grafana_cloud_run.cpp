/*
 * Runs one provisioning pass for a connection and records it as a connection run. The connection
 * and its writers are read first, then a permit and a per-connection lock guard the provider work,
 * and the outcome is stored in a separate transaction at the end. Provider trouble, a refused
 * permit and a lock held elsewhere become the error text of a recorded run, while database errors
 * are returned to the caller directly.
 */
#include "td-api/connections/grafana_cloud_run.hpp"

#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "td-api/common/audit.hpp"
#include "td-api/common/spec_tree.hpp"
#include "td-api/connections/grafana_cloud_client.hpp"
#include "td-api/connections/grafana_cloud_generations.hpp"
#include "td-api/connections/grafana_cloud_provision.hpp"
#include "td-api/connections/runs/decide.hpp"
#include "td-api/error_map.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/enum_text.hpp"
#include "td-spec/objects/secret.hpp"
#include "td-store/grafana_cloud.hpp"
#include "td-store/pg/notify.hpp"

namespace td::api::connections {

namespace {

namespace json = boost::json;

ApiError db(const store::StoreError& error) { return convert_db_error_to_api_error(error); }

struct RunStart {
  store::ConnectionRecord connection;
  std::vector<CloudWriterSecret> writers;
};

// The connection and the head spec are read in one transaction, which is closed before any waiting
// starts. A connection that does not exist answers 404, and no run is recorded for it.
ApiResult<RunStart> read_run_start(state::AppState& state, const core::Uuid& tenant_id,
                                   const core::Uuid& connection_id) {
  auto tx = store::begin_tenant_tx(state.db, tenant_id);
  if (!tx) return std::unexpected(db(tx.error()));
  auto found = store::find_connection_by_id(*tx, tenant_id, connection_id);
  if (!found) return std::unexpected(db(found.error()));
  if (!*found) return std::unexpected(make_api_error(404, "not_found", "connection not found"));
  RunStart start{std::move(**found), {}};
  auto tree = common::load_head_spec_tree(*tx, tenant_id);
  if (!tree) return std::unexpected(db(tree.error()));
  if (auto done = tx->commit(); !done) return std::unexpected(db(done.error()));
  // Secrets are matched to the connection by name, not by id. An empty list is still a valid
  // start: the pass then refreshes management and retires writer generations that no agent uses.
  for (const auto& [path, file] : tree->objects) {
    const auto* secret = std::get_if<spec::Secret>(&file->object.spec);
    if (secret == nullptr || !secret->source || secret->source->connection != start.connection.name)
      continue;
    start.writers.push_back(CloudWriterSecret{file->object.metadata.name,
                                              file->object.metadata.owner, secret->source->path});
  }
  return start;
}

}  // namespace

ApiResult<store::ConnectionRunRecord> run_cloud_connection(
    state::AppState& state, const core::Uuid& tenant_id, const core::Uuid& connection_id,
    std::string_view trigger_text, const std::optional<core::Uuid>& created_by) {
  // Trigger text that is not recognised counts as a scheduled run instead of failing.
  const store::RunTrigger trigger =
      core::enum_from_text<store::RunTrigger>(trigger_text).value_or(store::RunTrigger::schedule);
  auto start = read_run_start(state, tenant_id, connection_id);
  if (!start) return std::unexpected(std::move(start.error()));
  const store::ConnectionRecord& connection = start->connection;

  Effect effect;
  std::optional<std::string> error;
  // The wait for a permit comes before the lock's transaction, so that
  // no database session waits with it.
  auto permit = cloud_busy_error({tenant_id.to_string(), "connection.run"});
  if (!permit) {
    error = std::move(permit.error().message);
  } else {
    // This transaction stays open during the whole pass because the lock lasts only as long as it
    // does. Provisioning opens its own transactions beside it, so a pass needs more than one at a
    // time.
    auto lock_tx = store::begin_tenant_tx(state.db, tenant_id);
    if (!lock_tx) return std::unexpected(db(lock_tx.error()));
    auto locked = store::try_lock_grafana_cloud_provisioning(*lock_tx, tenant_id, connection.id);
    if (!locked) return std::unexpected(db(locked.error()));
    if (!*locked) {
      error = "another provider operation is running";
    } else {
      auto client = open_grafana_cloud_management_client(state, tenant_id, connection);
      if (!client) {
        error = std::move(client.error().message);
      } else {
        auto outcome =
            provision_grafana_cloud(std::move(*client), state, tenant_id, connection, start->writers);
        if (!outcome) {
          error = std::move(outcome.error().message);
        } else {
          // Filled only when the pass as a whole succeeded. Single writers that were refused or
          // failed appear in the results, and the run's error stays empty for them.
          effect.secrets_written = outcome->written;
          effect.secret_results = std::move(outcome->results);
        }
      }
    }
    // Ending the lock transaction frees the busy lock; the permit goes
    // back before the run is recorded.
    lock_tx->rollback();
    *permit = Permits::Permit();
  }

  // Reached with or without an error, so a pass that was busy or failed is recorded too, with 0 as
  // its written count.
  auto tx = store::begin_tenant_tx(state.db, tenant_id);
  if (!tx) return std::unexpected(db(tx.error()));
  const json::object payload{{"written", effect.secrets_written}};
  auto run = finish_connection_run(*tx, tenant_id, connection.id, trigger, effect, error,
                                   std::nullopt, created_by, payload,
                                   system_run_audit(connection.id));
  if (!run) return std::unexpected(db(run.error()));
  // The new Secret versions are announced with the run, in its transaction.
  if (effect.secrets_written > 0)
    if (auto sent = store::publish_notification(
            *tx, common::CHANGE_EVENT_CHANNEL,
            common::change_event_payload(tenant_id, "secrets", "secret.version_created",
                                         std::string_view(connection.name), core::now()));
        !sent)
      return std::unexpected(db(sent.error()));
  if (auto done = tx->commit(); !done) return std::unexpected(db(done.error()));
  return std::move(*run);
}

}  // namespace td::api::connections
