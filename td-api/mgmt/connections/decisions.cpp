/*
 * Settles held connection runs, either by applying them or by discarding them. Both paths first
 * get a transaction, the locked connection and the held run from one shared helper, then decide
 * who may act, store the decision, build the view and commit. Applying checks the caller against a
 * freshly computed effect, through a callback handed to the kind's driver, while discarding checks
 * against the stored approver alone. An error return on either path comes before the commit, so
 * the run stays held.
 */
#include "td-api/mgmt/connections/decisions.hpp"

#include <utility>

#include <boost/json/object.hpp>

#include "td-api/auth/audit_record.hpp"
#include "td-api/auth/checks.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/common/page.hpp"
#include "td-api/connections/driver.hpp"
#include "td-api/connections/runs/decide.hpp"
#include "td-api/connections/runs/effect.hpp"
#include "td-api/connections/runs/rendering.hpp"
#include "td-api/connections/targets/run.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/connections/lookup.hpp"
#include "td-api/state/app_state.hpp"
#include "td-api/views/connection_runs.hpp"
#include "td-core/enum_text.hpp"
#include "td-render/reconcile/tree_cache.hpp"

namespace td::api::mgmt::connections {

namespace {

using auth::Action;
using authz::AuthzResource;

// Shared by both decisions, so a caller lacking tenant.admin reads the same reason whether
// applying or discarding.
constexpr std::string_view ADMIN_DECIDES =
    "this run changes keys that decide access or approval: an admin decides it";

// Asks for a yes or no instead of using authorize_or_forbid, so that the refusal can carry its own
// text. A check that itself fails passes its error on and is not turned into a 403.
td::Result<void, ApiError> require_admin_decision(const auth::TenantAuth& auth) {
  auto allowed =
      auth::check_authz_allowed(auth, Action::tenant_admin, AuthzResource::tenant_object());
  if (!allowed) return std::unexpected(std::move(allowed.error()));
  if (!*allowed) return std::unexpected(make_api_error(403, "authz.denied", ADMIN_DECIDES));
  return {};
}

// Keeps the transaction together with the records read in it, because the connection's lock lasts
// only as long as that transaction. Letting this go without a commit drops the lock and whatever
// was written.
struct HeldRunWork {
  store::Tx tx;
  store::ConnectionRecord connection;
  store::ConnectionRunRecord run;
};

// The steps both decisions share: connection.run asked before the lookup,
// the connection locked, the run still held.
td::Result<HeldRunWork, ApiError> open_held_run_work(auth::TenantAuth& auth, std::string_view id,
                                                     const core::Uuid& run_id) {
  // The permission is checked before any lookup, so a caller without connection.run gets a 403
  // whether or not the connection or run exists.
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto allowed =
          auth::authorize_or_forbid(auth, Action::connection_run, AuthzResource::tenant_object());
      !allowed)
    return std::unexpected(std::move(allowed.error()));
  // The last argument asks for the lock. It has to be taken before the run is read: of two
  // simultaneous decisions the second waits here, then finds the run already applied or discarded
  // and gets the 409 instead of deciding it twice.
  auto connection = load_connection_by_name(*tx, auth.tenant_id(), id, true);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto run = load_held_connection_run(*tx, auth.tenant_id(), connection->id, run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  return HeldRunWork{std::move(*tx), std::move(*connection), std::move(*run)};
}

// One answer for a run the lookup misses and for a decision update that returns no row.
ApiError run_not_found() { return make_not_found_error("connection run"); }

}  // namespace

// Judges the effect as it is now, not as it was when the run was held. For example, a run held for
// an operator names owner "ops" before that team exists; once the team is there, owners_changed
// becomes 1 and the operator is refused.
td::Result<void, ApiError> RunDecider::authorize_decision(const Effect& effect) const {
  if (approver_is_admin || !effect.sensitive_keys.empty() || effect.owners_changed > 0 ||
      effect.members_removed > 0)
    return require_admin_decision(auth);
  return auth::authorize_or_forbid(auth, Action::connection_run, AuthzResource::tenant_object());
}

td::Result<store::ConnectionRunRecord, ApiError> load_held_connection_run(
    store::Tx& tx, const core::Uuid& tenant_id, const core::Uuid& connection_id,
    const core::Uuid& run_id) {
  // Two layers to unwrap: the outer result carries a database failure, the inner optional is empty
  // when this tenant and connection have no such run.
  auto run = db(store::find_connection_run(tx, tenant_id, connection_id, run_id));
  if (!run) return std::unexpected(std::move(run.error()));
  if (!*run) return std::unexpected(run_not_found());
  if ((*run)->state != store::RunState::held)
    return std::unexpected(
        make_api_error_with_detail(409, "connection.run_not_held",
                                   "the run is " + std::string(core::enum_text((*run)->state))));
  return std::move(**run);
}

// The effect is written first and the decision after it, in one transaction, so a run cannot be
// marked applied without its changes. For runs that are not target sets, the driver calls the
// decider with the effect, and a refusal comes back as the effect's error.
common::HandlerAnswer apply_connection_run(auth::TenantAuth& auth, std::string_view id,
                                           const core::Uuid& run_id) {
  auto work = open_held_run_work(auth, id, run_id);
  if (!work) return std::unexpected(std::move(work.error()));
  store::Tx& tx = work->tx;
  const auto& connection = work->connection;
  const auto& held = work->run;
  const core::Uuid& tenant_id = auth.tenant_id();

  // The connection's enabled flag plays no part: a disabled connection's
  // held runs can still be decided.
  td::Result<Effect, ApiError> effect =
      held.target_set
          ? api::connections::apply_held_target_set_run(
                render::process_spec_tree_cache(), api::connections::run_rendering(*auth.state), tx,
                tenant_id, connection, held)
          : api::connections::driver_for_kind(connection.kind)
                .apply_held_run(*auth.state, tx, tenant_id, connection, held,
                                [decider = RunDecider{auth, held.approver == "admin"}](
                                    const Effect& e) { return decider.authorize_decision(e); });
  if (!effect) return std::unexpected(std::move(effect.error()));

  // Stores the effect just worked out, which can differ from the one recorded when the run was
  // held.
  auto decided = db(store::set_connection_run_decision(
      tx, tenant_id, held.id, store::RunState::applied,
      api::connections::serialize_connection_run_effect(*effect), auth.principal.id()));
  if (!decided) return std::unexpected(std::move(decided.error()));
  if (!*decided) return std::unexpected(run_not_found());
  const auto connection_id = connection.id;
  // Captures by reference, so it must be used before this function returns. The outcome recorder
  // supplies the details; this adds the caller, the action and the connection.
  api::connections::RunAuditBuilder audit = [&](boost::json::value details) {
    return auth::build_audit_event(auth, "connection.run_apply", "connection", connection_id,
                                   std::move(details));
  };
  if (auto reported = db(api::connections::record_connection_run_outcome(
          tx, tenant_id, **decided, api::connections::summarize_connection_run_effect(*effect),
          audit));
      !reported)
    return std::unexpected(std::move(reported.error()));
  // Loaded while the transaction is still open, so a failure to build the answer also undoes the
  // decision. One run goes in, hence the front() below.
  auto views = views::load_connection_run_views(tx, {**decided});
  if (!views) return std::unexpected(std::move(views.error()));
  if (auto done = db(tx.commit()); !done) return std::unexpected(std::move(done.error()));
  return common::json_record_response(views->front());
}

// The payload is never read and no driver is called, so a run that can no longer be applied can
// still be discarded.
common::HandlerAnswer discard_connection_run(auth::TenantAuth& auth, std::string_view id,
                                             const core::Uuid& run_id) {
  auto work = open_held_run_work(auth, id, run_id);
  if (!work) return std::unexpected(std::move(work.error()));
  const auto& held = work->run;
  const core::Uuid& tenant_id = auth.tenant_id();
  // A run without approver counts as needing an admin.
  if (held.approver.value_or("admin") == "admin") {
    if (auto allowed = require_admin_decision(auth); !allowed)
      return std::unexpected(std::move(allowed.error()));
  } else if (auto allowed = auth::authorize_or_forbid(auth, Action::connection_run,
                                                      AuthzResource::tenant_object());
             !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  // Passing no effect leaves the stored one in place, so the answer still shows what the run would
  // have done when it was held.
  auto decided = db(store::set_connection_run_decision(
      work->tx, tenant_id, held.id, store::RunState::discarded, std::nullopt, auth.principal.id()));
  if (!decided) return std::unexpected(std::move(decided.error()));
  if (!*decided) return std::unexpected(run_not_found());
  auto views = views::load_connection_run_views(work->tx, {**decided});
  if (!views) return std::unexpected(std::move(views.error()));
  const auto connection_id = work->connection.id;
  // Only the transaction is moved out of work; the held run and the connection stay readable for
  // the audit details.
  if (auto audited = common::append_audit_and_commit(
          std::move(work->tx), auth, "connection.run_discard", "connection", connection_id,
          boost::json::object{{"run", held.id.to_string()}});
      !audited)
    return std::unexpected(std::move(audited.error()));
  // Published only after the commit succeeded, so listeners are not told of a discard that was
  // rolled back.
  common::publish_tenant_event_now(*auth.state, tenant_id, "connections",
                                   "connection.run_discarded", connection_id);
  return common::json_record_response(views->front());
}

}  // namespace td::api::mgmt::connections
