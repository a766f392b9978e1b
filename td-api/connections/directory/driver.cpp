/*
 * Connects the directory kind to the common driver interface and carries its save check and its
 * run. A save reads the settings, checks the destination, resolves each mapped team and records
 * the mapping on the caller's transaction. A run loads the connection in one short transaction,
 * reads the directory with none open, then locks the row in a second transaction to plan, decide
 * and, if the decision is to apply, write. A held run comes back later through the driver object
 * and is planned again from its stored payload.
 */
#include "td-api/connections/directory/driver.hpp"

#include <vector>

#include <fmt/format.h>

#include "td-api/connections/directory/plan.hpp"
#include "td-api/connections/directory/read.hpp"
#include "td-api/connections/runs/decide.hpp"
#include "td-api/error_map.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/enum_text.hpp"

namespace td::api::connections {

namespace {

ApiError db(const store::StoreError& error) { return convert_db_error_to_api_error(error); }

// Used for both lookups of a run, since the connection can disappear between the first load and
// the later lock.
ApiError connection_not_found() { return make_api_error(404, "not_found", "connection not found"); }

class DirectoryDriver final : public ConnectionDriver {
 public:
  ApiResult<boost::json::value> check_settings(const SettingsInput& config,
                                               const SettingsPolicy&) const override {
    return normalize_directory_config(config);
  }
  // Works on the caller's transaction and leaves the commit to it, so a refused save can drop the
  // team mappings along with the rest.
  ApiResult<void> check_save(const auth::TenantAuth& auth, store::Tx& tx,
                             const ConnectionSave& save) const override {
    return check_directory_settings(auth, tx, save);
  }
  // The interface allows a run to yield no record; this kind fills the optional on every success,
  // a failed directory read included.
  ApiResult<std::optional<store::ConnectionRunRecord>> run(
      state::AppState& state, const core::Uuid& tenant_id, const core::Uuid& connection_id,
      std::string_view trigger, const std::optional<core::Uuid>& started_by) const override {
    auto run = run_directory_connection(state, tenant_id, connection_id, trigger, started_by);
    if (!run) return std::unexpected(std::move(run.error()));
    return std::optional<store::ConnectionRunRecord>(std::move(*run));
  }
  // Unlike run, this joins the transaction the caller already holds and does not contact the
  // directory.
  ApiResult<Effect> apply_held_run(state::AppState& state, store::Tx& tx,
                                   const core::Uuid& tenant_id,
                                   const store::ConnectionRecord& connection,
                                   const store::ConnectionRunRecord& held,
                                   const RunAcceptance& accept) const override {
    return apply_held_directory_run(state, tx, tenant_id, connection, held, accept);
  }
};

const DirectoryDriver directory_driver;

}  // namespace

const ConnectionDriver& directory_connection_driver() { return directory_driver; }

// Parsing and then writing out the parsed form means that what is stored has already passed the
// same reader that later saves use.
ApiResult<boost::json::value> normalize_directory_config(const SettingsInput& config) {
  auto read = directory::read_directory_config(config);
  if (!read) return std::unexpected(directory_config_error(read.error()));
  return directory::canonical_directory_config(*read);
}

ApiResult<void> check_directory_settings(const auth::TenantAuth& auth, store::Tx& tx,
                                         const ConnectionSave& save) {
  // Gaining or losing a credential counts as a change even when the flag is not set: a previous
  // row with a credential id and a save without one gives true, so the missing password is refused
  // below.
  const bool credential_change =
      save.credential_changed ||
      (save.previous && save.previous->credential_id.has_value() != save.has_credential);
  // An edit that touches neither settings nor credential skips everything below, the destination
  // check and the team sync included. A new connection has no previous row and is checked in full.
  if (save.previous && !save.config_changed && !credential_change) return {};
  auto config = directory::read_directory_config(save.config);
  if (!config) return std::unexpected(directory_config_error(config.error()));
  if (!save.has_credential)
    return std::unexpected(
        make_api_error(422, "connection.credential",
                       "a directory connection needs the service account's password"));
  if (auto checked = check_directory_destination(*auth.state, *config); !checked)
    return std::unexpected(std::move(checked.error()));

  const core::Uuid tenant_id = auth.tenant_id();
  std::vector<store::DirectoryTeamMapping> mapping;
  for (const auto& team_map : config->teams) {
    auto team = store::find_team_by_slug(tx, tenant_id, team_map.team);
    if (!team) return std::unexpected(db(team.error()));
    if (!*team)
      return std::unexpected(make_api_error_with_detail(
          422, "connection.team", fmt::format("no team \"{}\"", team_map.team)));
    const store::TeamRecord& found = **team;
    // A team can be mapped if it is local or already belongs to this connection, which lets the
    // same settings be saved again.
    if (found.source != "local" && found.connection_id != save.connection_id)
      return std::unexpected(make_api_error_with_detail(
          422, "connection.team",
          fmt::format("team {} is synced from {} already", team_map.team,
                      found.source == "oidc" ? "the groups claim" : "another connection")));
    // Compared by team id after the lookup, not by the configured text. With ops mapped to two
    // groups, the second entry finds the first one's id here and the save is refused.
    for (const auto& earlier : mapping)
      if (earlier.team_id == found.id)
        return std::unexpected(make_api_error_with_detail(
            422, "connection.team", fmt::format("team {} is mapped twice", team_map.team)));
    mapping.push_back(store::DirectoryTeamMapping{found.id, team_map.group});
  }
  // The mapping is handed over whole and only after each entry has passed, so a refusal in the
  // loop leaves the teams untouched.
  if (auto synced = store::sync_directory_teams(tx, tenant_id, save.connection_id, mapping);
      !synced)
    return std::unexpected(db(synced.error()));
  return {};
}

ApiResult<store::ConnectionRunRecord> run_directory_connection(
    state::AppState& state, const core::Uuid& tenant_id, const core::Uuid& connection_id,
    std::string_view trigger_text, const std::optional<core::Uuid>& actor) {
  // Text that names no trigger is recorded as a scheduled run rather than refused.
  const store::RunTrigger trigger =
      core::enum_from_text<store::RunTrigger>(trigger_text).value_or(store::RunTrigger::schedule);
  store::ConnectionRecord row;
  {
    // The block ends this transaction before the directory is contacted, so a slow server holds up
    // no database transaction. The row is moved out because it is needed afterwards.
    auto tx = store::begin_tenant_tx(state.db, tenant_id);
    if (!tx) return std::unexpected(db(tx.error()));
    auto found = store::find_connection_by_id(*tx, tenant_id, connection_id);
    if (!found) return std::unexpected(db(found.error()));
    if (!*found) return std::unexpected(connection_not_found());
    if (auto done = tx->commit(); !done) return std::unexpected(db(done.error()));
    row = std::move(**found);
  }
  if (row.kind != core::ConnectionKind::directory)
    return std::unexpected(
        make_api_error(422, "connection.kind", "only directory connections run"));

  // An error is kept here instead of returned, because it has to be stored as a run once a
  // transaction is open again.
  auto read = read_directory(state, tenant_id, row);

  auto tx = store::begin_tenant_tx(state.db, tenant_id);
  if (!tx) return std::unexpected(db(tx.error()));
  // The row may have been changed or deleted during the read, so it is fetched again under a lock,
  // and planning, decision and writes use this copy.
  auto locked = store::lock_connection_for_update(*tx, tenant_id, connection_id);
  if (!locked) return std::unexpected(db(locked.error()));
  if (!*locked) return std::unexpected(connection_not_found());
  const store::ConnectionRecord& connection = **locked;
  const RunAuditBuilder audit = system_run_audit(connection_id);

  // A failed read is stored with an empty effect and the error's detail, or its title when there
  // is none. It is committed and returned as a success, so callers must look at the run's state.
  if (!read) {
    const ApiError& failure = read.error();
    auto run = finish_connection_run(*tx, tenant_id, connection_id, trigger, Effect{},
                                     failure.detail.value_or(failure.title), std::nullopt, actor,
                                     boost::json::object(), audit);
    if (!run) return std::unexpected(db(run.error()));
    if (auto done = tx->commit(); !done) return std::unexpected(db(done.error()));
    return std::move(*run);
  }

  auto teams = store::list_teams(*tx, tenant_id);
  if (!teams) return std::unexpected(db(teams.error()));
  TeamMembership membership = key_membership_by_team_id(read->membership, *teams);
  auto plan = plan_directory_run(state, *tx, tenant_id, connection, membership, read->records,
                                 read->problems);
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto run = decide_connection_run(*tx, tenant_id, connection, trigger, plan->effect,
                                   directory_run_payload(membership, read->records), actor, audit);
  if (!run) return std::unexpected(db(run.error()));
  // Only a run decided as applied writes members and hosts. In any other state the payload stored
  // with the run is what remains of the read.
  if (run->state == store::RunState::applied)
    if (auto applied =
            apply_directory_plan(*tx, tenant_id, connection, membership, std::move(*plan));
        !applied)
      return std::unexpected(std::move(applied.error()));
  if (auto done = tx->commit(); !done) return std::unexpected(db(done.error()));
  return std::move(*run);
}

}  // namespace td::api::connections
