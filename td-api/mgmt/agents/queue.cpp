/*
 * Reads and extends the action queue of one agent. Both handlers open a tenant transaction, load
 * the agent as the caller may see it, and return an ApiError at the first step that fails, so the
 * commit comes last and an early return leaves nothing written. A new action passes authorization,
 * the agent's kind and the data rules of its type before its row is inserted; an upgrade also
 * takes its data from the agent's desired artifact. The audit entry commits with the row, and the
 * tenant event goes out after that commit.
 */
#include "td-api/mgmt/agents/queue.hpp"

#include <string>
#include <utility>
#include <vector>

#include "td-api/auth/checks.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/common/cursor.hpp"
#include "td-api/common/page.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/views/agent_instances.hpp"
#include "td-core/enum_text.hpp"
#include "td-render/reconcile/elastic.hpp"
#include "td-store/agents.hpp"
#include "td-store/agents_actions.hpp"
#include "td-store/artifacts.hpp"

namespace td::api::mgmt::agents {

namespace {

using auth::Action;
using auth::TenantAuth;
using common::HandlerAnswer;

ApiError unsupported(std::string detail) {
  return make_api_error_with_detail(422, "action.unsupported", std::move(detail));
}

// Shared by three cases that look alike to the operator: no desired artifact, an artifact id
// without a row, and a policy text from which no upgrade version can be read.
ApiError no_upgrade_target() {
  return unsupported("the agent's desired config sets no upgradeTo");
}

// Fills the record by position, so the order here must follow the field order of api::AgentAction;
// two swapped fields of one type would still compile.
api::AgentAction action_record(const store::AgentAction& row) {
  return {row.id,       row.type,     row.data,     row.created_at,
          row.delivered_at, row.acked_at, row.ack_error};
}

// The `upgrade` object of the agent's desired policy, which names a text
// `version`.
td::Result<boost::json::value, ApiError> desired_upgrade(const TenantAuth& auth, store::Tx& tx,
                                                         const store::AgentInstance& agent) {
  if (!agent.desired_artifact) return std::unexpected(no_upgrade_target());
  auto artifact = store::fetch_artifact(tx, auth.tenant_id(), *agent.desired_artifact);
  // Two layers to unwrap: the outer result fails when the store does, the inner one is empty when
  // no such artifact exists. The first keeps the store's error, the second becomes the 422.
  if (!artifact) return std::unexpected(convert_store_error_to_api_error(artifact.error()));
  if (!*artifact) return std::unexpected(no_upgrade_target());
  const std::string text((*artifact)->content.begin(), (*artifact)->content.end());
  auto upgrade = render::read_elastic_policy_upgrade_version(text);
  if (!upgrade) return std::unexpected(no_upgrade_target());
  return std::move(*upgrade);
}

}  // namespace

td::Result<void, ApiError> check_action_data(api::AgentActionType type,
                                             const boost::json::object& data) {
  switch (type) {
    case api::AgentActionType::settings: {
      // A size of 1 together with a present log_level rules out any other key:
      // {"log_level":"info","x":1} fails on its size of 2. The pointer is null when the key is
      // absent, so it is tested before it is read.
      const auto* level = data.if_contains("log_level");
      const bool valid = data.size() == 1 && level && level->is_string() &&
                         (level->get_string() == "error" || level->get_string() == "warning" ||
                          level->get_string() == "info" || level->get_string() == "debug");
      if (!valid)
        return std::unexpected(
            unsupported("SETTINGS takes exactly log_level, one of error, warning, info, debug"));
      return {};
    }
    case api::AgentActionType::request_diagnostics: {
      // Both members are optional, so {} passes, and so does an empty additional_metrics list.
      // Each check is joined with the previous result, so a later good member cannot undo an
      // earlier bad one.
      bool valid = true;
      for (const auto& member : data) {
        if (member.key() == "additional_metrics") {
          const auto* metrics = member.value().if_array();
          valid = valid && metrics;
          if (metrics)
            for (const auto& metric : *metrics)
              valid = valid && metric.is_string() && metric.get_string() == "CPU";
        } else if (member.key() == "exclude_events_log") {
          valid = valid && member.value().is_bool();
        } else {
          valid = false;
        }
      }
      if (!valid)
        return std::unexpected(
            unsupported("REQUEST_DIAGNOSTICS takes additional_metrics ([\"CPU\"]) and "
                        "exclude_events_log (a boolean)"));
      return {};
    }
    case api::AgentActionType::upgrade:
      // The caller may not pick a version: post_agent_action fills the data in from the desired
      // policy.
      if (!data.empty())
        return std::unexpected(
            unsupported("UPGRADE takes no data: the agent upgrades to the upgradeTo of its layers"));
      return {};
  }
  // Reached only by a value that matches no case above.
  return {};
}

HandlerAnswer list_agent_actions(TenantAuth& auth, std::string_view id,
                                 const core::api::PageQuery& page) {
  // Decoded before the transaction opens, so a bad cursor is refused without touching the store or
  // looking up the agent.
  auto before = common::decode_id_cursor(page.cursor);
  if (!before) return std::unexpected(std::move(before.error()));
  const std::size_t size = core::api::page_size(page);
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto row = views::load_agent_instance_for_caller(auth, *tx, id);
  if (!row) return std::unexpected(std::move(row.error()));
  auto rows = db(store::list_agent_actions_before(*tx, auth.tenant_id(), row->agent.id, *before,
                                                  static_cast<std::int64_t>(common::fetch_limit(size))));
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  core::api::Page<api::AgentAction> answer;
  // A row beyond the page size shows that another page follows. If 101 rows come back for a size
  // of 100, the last is dropped and the cursor is the id of the 100th, from which the next call
  // goes on; the cut must come before back() is read.
  if (rows->size() > size) {
    rows->resize(size);
    answer.next_cursor = common::encode_id_cursor(rows->back().id);
  }
  for (const auto& action : *rows) answer.items.push_back(action_record(action));
  return common::json_record_response(answer);
}

HandlerAnswer post_agent_action(TenantAuth& auth, std::string_view id,
                                const api::ActionBody& body) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto row = views::load_agent_instance_for_caller(auth, *tx, id);
  if (!row) return std::unexpected(std::move(row.error()));
  // Comes after the load because the resource to authorize against is built from the loaded row. A
  // caller who cannot see the agent has already been answered by then.
  if (auto allowed =
          auth::authorize_or_forbid(auth, Action::host_operate, views::agent_host_resource(*row));
      !allowed)
    return std::unexpected(std::move(allowed.error()));
  const store::AgentInstance& agent = row->agent;
  if (agent.kind != core::AgentKind::elastic_agent)
    return std::unexpected(
        unsupported(std::string(core::enum_text(agent.kind)) + " agents take no actions"));
  if (auto valid = check_action_data(body.type, body.data); !valid)
    return std::unexpected(std::move(valid.error()));
  const core::Uuid tenant = auth.tenant_id();
  const std::string type(core::enum_text(body.type));

  // A copy, since an upgrade replaces the caller's empty object with the policy's `upgrade` object
  // below.
  boost::json::value data = body.data;
  if (body.type == api::AgentActionType::upgrade) {
    auto upgrade = desired_upgrade(auth, *tx, agent);
    if (!upgrade) return std::unexpected(std::move(upgrade.error()));
    // at() and as_string() throw on a missing or non-text version, so this line relies on
    // desired_upgrade returning an object that has one.
    const std::string version(upgrade->as_object().at("version").as_string());
    if (render::agent_versions_equal(agent.version, version))
      return std::unexpected(unsupported("the agent already runs " + version));
    // Keyed by version, so an open upgrade to another version does not block this one; it is
    // superseded after the insert instead.
    auto open = db(store::has_open_agent_upgrade(*tx, tenant, agent.id, version));
    if (!open) return std::unexpected(std::move(open.error()));
    if (*open)
      return std::unexpected(make_api_error_with_detail(
          409, "action.pending", "an upgrade to " + version + " is pending or done"));
    data = std::move(*upgrade);
  }
  auto inserted =
      db(store::insert_agent_action(*tx, tenant, agent.id, type, data, auth.principal.id()));
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  if (body.type == api::AgentActionType::upgrade) {
    // Needs the id of the new row, so the insert has to come first.
    if (auto superseded =
            db(store::supersede_undelivered_upgrades(*tx, tenant, agent.id, inserted->id));
        !superseded)
      return std::unexpected(std::move(superseded.error()));
    auto previous =
        db(store::set_agent_sync_state(*tx, tenant, agent.id, core::Sync::updating, std::nullopt));
    if (!previous) return std::unexpected(std::move(previous.error()));
    // Without a previous state there is no transition to record, and the event is skipped.
    if (*previous) {
      if (auto recorded = db(store::insert_agent_status_event(
              *tx, tenant, agent.id, "sync", std::string(core::enum_text(**previous)),
              core::enum_text(core::Sync::updating), std::nullopt));
          !recorded)
        return std::unexpected(std::move(recorded.error()));
    }
  }
  // Built from the inserted row rather than the request, whose data is empty for an upgrade.
  boost::json::object details;
  details["action_id"] = inserted->id.to_string();
  details["type"] = type;
  details["data"] = inserted->data;
  // Consumes the transaction, so every write has to be made above this line.
  if (auto done = common::append_audit_and_commit(std::move(*tx), auth, "agent.action", "agent",
                                                  agent.id, std::move(details));
      !done)
    return std::unexpected(std::move(done.error()));
  // Sent after the commit, so a listener that reads the queue at once finds the new action.
  common::publish_tenant_event_now(*auth.state, tenant, "agents", "agent.action_queued", agent.id);
  return common::json_record_response(action_record(*inserted), 201);
}

}  // namespace td::api::mgmt::agents
