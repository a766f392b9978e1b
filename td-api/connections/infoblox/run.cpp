/*
 * Runs an Infoblox connection in three phases: load, query, write. A first transaction reads the
 * connection, the head spec tree and the opened credential, and is committed before any HTTP
 * starts. The grid is then asked for each target set's records, and every answer or error text is
 * kept as an outcome in the order of the sets. Last, each outcome is written in its own
 * transaction, so a set that failed to query still gets a run record. The driver class at the top
 * hands the generic connection interface over to these functions.
 */
#include "td-api/connections/infoblox/run.hpp"

#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "td-api/connections/config.hpp"
#include "td-api/connections/git_config.hpp"
#include "td-api/connections/infoblox/config.hpp"
#include "td-api/connections/infoblox/query.hpp"
#include "td-api/connections/runs/decide.hpp"
#include "td-api/connections/runs/rendering.hpp"
#include "td-api/connections/targets/records.hpp"
#include "td-api/connections/targets/run.hpp"
#include "td-api/error_map.hpp"
#include "td-api/outbound.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/enum_text.hpp"
#include "td-render/reconcile/targets.hpp"
#include "td-render/reconcile/tree_cache.hpp"
#include "td-store/identity.hpp"

namespace td::api::connections {

namespace {

namespace json = boost::json;

ApiError db(const store::StoreError& error) { return convert_db_error_to_api_error(error); }

// What the loading transaction reads.
struct RunInput {
  store::ConnectionRecord connection;
  render::SharedSpecTree tree;
  // Empty when the connection stores no credential; the run then records a failure instead of
  // returning an error.
  std::optional<core::WipedText> credential;
};

// Errors returned from here end the sync before any run is written. The tree is moved out of the
// cache's answer, so it can be read after the transaction has ended.
ApiResult<RunInput> read_run_input(state::AppState& state, const core::Uuid& tenant_id,
                                   const core::Uuid& connection_id) {
  auto tx = store::begin_tenant_tx(state.db, tenant_id);
  if (!tx) return std::unexpected(db(tx.error()));
  auto found = store::find_connection_by_id(*tx, tenant_id, connection_id);
  if (!found) return std::unexpected(db(found.error()));
  // Two layers: the outer result is a database failure, the inner optional says whether the tenant
  // has such a connection.
  if (!*found) return std::unexpected(make_not_found_error("connection"));
  RunInput input{std::move(**found), {}, std::nullopt};
  auto head = render::get_head_spec_tree(render::process_spec_tree_cache(), *tx, tenant_id);
  if (!head) return std::unexpected(problem_from_service_error(ServiceError(head.error())));
  input.tree = std::move(head->tree);
  auto credential = open_connection_credential(state, *tx, input.connection, tenant_id);
  if (!credential) return std::unexpected(std::move(credential.error()));
  if (*credential) {
    input.credential.emplace(**credential);
    // The credential was copied into the WipedText above, so the buffer it came from is zeroed
    // here, or a second plain copy would stay in memory.
    core::wipe_memory((*credential)->data(), (*credential)->size());
  }
  if (auto done = tx->commit(); !done) return std::unexpected(db(done.error()));
  return input;
}

// A set's outcome of the querying phase.
using SetOutcome = std::variant<std::vector<TargetRecord>, std::string>;

class InfobloxDriver final : public ConnectionDriver {
 public:
  ApiResult<json::value> check_settings(const SettingsInput& config,
                                        const SettingsPolicy&) const override {
    return normalize_infoblox_config(config);
  }
  std::optional<std::string_view> label_key_refusal() const override {
    return label_keys_refusal(core::ConnectionKind::infoblox);
  }
  ApiResult<void> check_save(const auth::TenantAuth& auth, store::Tx& tx,
                             const ConnectionSave& save) const override {
    return check_infoblox_settings(tx, auth.tenant_id(), save);
  }
  ApiResult<std::optional<store::ConnectionRunRecord>> run(
      state::AppState& state, const core::Uuid& tenant_id, const core::Uuid& connection_id,
      std::string_view trigger, const std::optional<core::Uuid>& started_by) const override {
    auto run = run_infoblox_sync(state, tenant_id, connection_id, trigger, started_by);
    if (!run) return std::unexpected(std::move(run.error()));
    // The interface allows a run to yield no record; this driver's successful runs always yield
    // one.
    return std::optional<store::ConnectionRunRecord>(std::move(*run));
  }
};

const InfobloxDriver infoblox_driver;

}  // namespace

const ConnectionDriver& infoblox_connection_driver() { return infoblox_driver; }

ApiResult<void> check_infoblox_settings(store::Tx& tx, const core::Uuid& tenant_id,
                                        const ConnectionSave& save) {
  auto config = check_infoblox_config(save.config);
  if (!config)
    return std::unexpected(
        make_validation_error_with_detail("connection.config", std::move(config.error()), {}));
  if (!save.has_credential)
    return std::unexpected(make_validation_error(
        "connection.credential", "an Infoblox connection needs the WAPI user's password", {}));
  // Teams are looked up by slug within the save's transaction, and the first unknown one ends the
  // check.
  for (const auto& grant : config->grants) {
    auto team = store::find_team_by_slug(tx, tenant_id, grant.team);
    if (!team) return std::unexpected(db(team.error()));
    if (!*team)
      return std::unexpected(make_validation_error_with_detail(
          "connection.grant", fmt::format("no team {}", grant.team), {}));
  }
  return {};
}

ApiResult<store::ConnectionRunRecord> run_infoblox_sync(state::AppState& state,
                                                        const core::Uuid& tenant_id,
                                                        const core::Uuid& connection_id,
                                                        std::string_view trigger_text,
                                                        const std::optional<core::Uuid>& actor) {
  // A trigger text that names no known trigger counts as a scheduled run.
  const store::RunTrigger trigger =
      core::enum_from_text<store::RunTrigger>(trigger_text).value_or(store::RunTrigger::schedule);
  auto input = read_run_input(state, tenant_id, connection_id);
  if (!input) return std::unexpected(std::move(input.error()));
  // A reference into `input`, which therefore has to live until the last set is written.
  const store::ConnectionRecord& connection = input->connection;
  // The stored configuration is checked again, since it may no longer pass; a refusal returns an
  // error and records no run.
  auto config = check_infoblox_config(connection.config);
  if (!config)
    return std::unexpected(
        make_validation_error_with_detail("connection.config", std::move(config.error()), {}));
  // The grants are taken as raw JSON, the form the query evaluation accepts; null when the
  // configuration is not an object or has no "grants".
  const json::value grants = [&] {
    const auto* object = connection.config.if_object();
    const auto* member = object != nullptr ? object->if_contains("grants") : nullptr;
    return member != nullptr ? *member : json::value(nullptr);
  }();
  const auto sets = select_infoblox_target_sets(*input->tree, connection.name);

  // Querying: no transaction is open.
  std::optional<CheckedOutbound> outbound;
  // Set on every path that leaves `client` empty, which is what allows it to be dereferenced for
  // each set below.
  std::optional<std::string> client_failure;
  if (!input->credential) {
    client_failure = "the connection has no credential";
  } else {
    auto checked = check_egress_allowed(state.config.egress.deny, settings_request_url(config->url),
                                        std::chrono::seconds(30), config->ca_pem);
    if (!checked) client_failure = checked.error().detail.value_or(checked.error().title);
    else outbound.emplace(std::move(*checked));
  }
  std::optional<WapiClient> client;
  // The client keeps a pointer to the transport inside `outbound`, so `outbound` must outlive it
  // and must not be reassigned meanwhile.
  if (outbound)
    client.emplace(WapiClient{outbound->url, config->username, std::move(*input->credential),
                              &outbound->client, config->page_size});
  // Also drops the password when the egress check refused the URL and no client took it over.
  input->credential.reset();

  std::vector<SetOutcome> outcomes;
  std::optional<std::string> grid_failure;
  // With no set to query, one small read of the grid object still shows whether the grid can be
  // reached and accepts the login.
  if (sets.empty()) {
    if (!client) {
      grid_failure = client_failure;
    } else if (auto grid = send_wapi_request(*client, "grid", {{"_return_fields", "name"}});
               !grid) {
      grid_failure = std::move(grid.error().message);
    }
  } else {
    for (const auto& set : sets) {
      if (!client) {
        // One outcome is added per set even without a client, so that outcomes[i] belongs to
        // sets[i] in the writing phase.
        outcomes.emplace_back(*client_failure);
        continue;
      }
      auto records = evaluate_infoblox_query(*client, grants, set);
      if (records) outcomes.emplace_back(std::move(*records));
      else outcomes.emplace_back(std::move(records.error()));
    }
  }
  // The client holds the password and is not needed for writing, so it goes before the first
  // write.
  client.reset();

  // Writing: each set in a transaction of its own.
  const auto audit = system_run_audit(connection_id);
  if (sets.empty()) {
    auto tx = store::begin_tenant_tx(state.db, tenant_id);
    if (!tx) return std::unexpected(db(tx.error()));
    // This run belongs to no target set, hence the empty set name; `grid_failure` is empty when
    // the grid answered.
    auto run = finish_connection_run(*tx, tenant_id, connection_id, trigger, Effect{}, grid_failure,
                                     std::nullopt, actor, json::object{}, audit);
    if (!run) return std::unexpected(db(run.error()));
    if (auto done = tx->commit(); !done) return std::unexpected(db(done.error()));
    return std::move(*run);
  }
  auto& cache = render::process_spec_tree_cache();
  const auto rendering = run_rendering(state);
  std::optional<store::ConnectionRunRecord> first_failed, last;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const InfobloxTargetSet& set = sets[i];
    auto tx = store::begin_tenant_tx(state.db, tenant_id);
    // Returning here or below leaves the runs of earlier sets in place, as those are already
    // committed.
    if (!tx) return std::unexpected(db(tx.error()));
    std::optional<std::string> failure;
    std::optional<BuiltTargets> built;
    if (auto* text = std::get_if<std::string>(&outcomes[i])) {
      failure = std::move(*text);
    } else {
      built = build_targets_from_records(set.targets,
                                         std::move(std::get<std::vector<TargetRecord>>(outcomes[i])));
      // The limit is applied to the targets built, not to the records received; going over it
      // turns the whole set into a failed run.
      if (auto too_many = render::check_target_set_max(set.targets, built->targets.size()))
        failure = std::move(*too_many);
    }
    // `built` is filled whenever `failure` is empty, so the second branch may read it. A failed
    // set is recorded with an empty effect and its targets are not passed on.
    store::StoreResult<store::ConnectionRunRecord> run =
        failure ? finish_connection_run(*tx, tenant_id, connection_id, trigger, Effect{}, failure,
                                        set.name, actor, json::object{}, audit)
                : run_target_set(cache, rendering, *tx, tenant_id, connection, trigger,
                                 TargetSetChange{set.name, &set.targets, std::move(built->targets),
                                                 std::move(built->dropped)},
                                 actor, audit);
    if (!run) return std::unexpected(db(run.error()));
    if (auto done = tx->commit(); !done) return std::unexpected(db(done.error()));
    // Copied, not moved, because the same record goes into `last` next.
    if (run->state == store::RunState::failed && !first_failed) first_failed = *run;
    last = std::move(*run);
  }
  // `last` is filled because an empty `sets` returned earlier. If three sets end as succeeded,
  // failed, failed, the second set's run is returned.
  return first_failed ? std::move(*first_failed) : std::move(*last);
}

}  // namespace td::api::connections
