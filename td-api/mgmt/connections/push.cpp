/*
 * Takes a pushed body through to a recorded run: the text is parsed into records, the connection
 * is opened and locked, and the records become a plan whose effect is computed before anything is
 * decided. A dry run judges that effect against the limits and answers a preview. Otherwise the
 * run is decided and stored with the records as payload, and the plan is applied only if the run
 * came out applied. All database steps share one transaction, and each failure returns before its
 * commit, so a run is not kept without the changes it claims to have made.
 */
#include "td-api/mgmt/connections/push.hpp"

#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "td-api/auth/audit_record.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/page.hpp"
#include "td-api/connections/inventory/apply.hpp"
#include "td-api/connections/inventory/document.hpp"
#include "td-api/connections/inventory/plan.hpp"
#include "td-api/connections/runs/decide.hpp"
#include "td-api/connections/runs/effect.hpp"
#include "td-api/connections/runs/limits.hpp"
#include "td-api/error_map.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/connections/lookup.hpp"
#include "td-api/mgmt/connections/read.hpp"
#include "td-api/mgmt/connections/records.hpp"
#include "td-api/state/app_state.hpp"
#include "td-api/views/connection_runs.hpp"
#include "td-core/record/core.hpp"
#include "td-core/unicode.hpp"
#include "td-render/reconcile/targets.hpp"
#include "td-render/reconcile/tree_cache.hpp"

TD_RECORD_INSTANTIATE(td::api::mgmt::connections::PushQuery)

namespace td::api::mgmt::connections {

namespace {

namespace json = boost::json;

// What a held run keeps: the records as pushed, so that it can be applied
// later from the payload alone.
json::value push_payload(const std::vector<InputRecord>& records) {
  json::array items;
  items.reserve(records.size());
  for (const auto& record : records) items.push_back(core::to_json_value(record));
  json::object payload;
  payload["records"] = std::move(items);
  return payload;
}

}  // namespace

bool push_body_is_csv(const std::optional<std::string>& content_type) {
  if (!content_type) return false;
  // One byte outside tab and 0x20 to 0x7e rejects the whole header, even after a good prefix:
  // "text/csv; x=" followed by 0xc3 is not CSV. The cast to unsigned matters, since a plain char
  // may be negative for bytes above 0x7f.
  for (char c : *content_type) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  return content_type->starts_with("text/csv");
}

td::Result<void, ApiError> require_pushable_connection(const store::ConnectionRecord& connection) {
  if (connection.kind != core::ConnectionKind::inventory)
    return std::unexpected(
        make_api_error(422, "connection.kind", "only inventory connections take pushes"));
  if (!connection.enabled)
    return std::unexpected(
        make_api_error(409, "connection.disabled", "the connection is disabled"));
  return {};
}

// Refusals come in a fixed order: encoding, NUL, parse, lookup, kind, disabled. A body that is not
// UTF-8, sent to an unknown connection, thus answers 422 and not 404.
common::HandlerAnswer push_inventory(auth::TenantAuth& auth, std::string_view id,
                                     const PushQuery& query, const common::RawBody& body) {
  // The body is read and checked whole before any database work.
  if (!core::is_valid_utf8(body.text))
    return std::unexpected(make_api_error(422, "inventory.encoding", "the body is not UTF-8"));
  const bool csv = push_body_is_csv(body.content_type);
  if (auto nul = common::find_nul_in_body(body.text, csv))
    return std::unexpected(make_api_error_with_detail(422, "inventory.parse", std::move(*nul)));
  auto records = api::connections::parse_inventory_body(body.text, csv);
  if (!records)
    return std::unexpected(make_api_error_with_detail(422, "inventory.parse", records.error()));

  // The connection stays locked until the end: pushes, updates and deletes
  // of one connection take turns.
  auto work = open_connection_work(auth, id, true);
  if (!work) return std::unexpected(std::move(work.error()));
  // Both pointers reach into `work`, which therefore has to stay in place until the function
  // returns.
  auto* tx = &work->tx;
  const auto* connection = &work->connection;
  if (auto pushable = require_pushable_connection(*connection); !pushable)
    return std::unexpected(std::move(pushable.error()));
  auto keys = db(store::list_connection_label_keys(*tx, auth.tenant_id(), connection->id));
  if (!keys) return std::unexpected(std::move(keys.error()));

  // The plan is made under the connection's lock and used twice: the effect is computed from it
  // here, and apply_inventory_run consumes it at the end.
  auto plan = db(api::connections::plan_inventory_records(*tx, auth.tenant_id(), *connection, *keys,
                                                          *records));
  if (!plan) return std::unexpected(std::move(plan.error()));
  render::PlanRendering rendering;
  rendering.agent_base_url = auth.state->config.server.agent_url;
  auto effect = db(api::connections::compute_connection_run_effect(
      *tx, render::process_spec_tree_cache(), rendering, auth.tenant_id(), *keys, *plan));
  if (!effect) return std::unexpected(std::move(effect.error()));

  if (query.dry_run.value_or(false)) {
    auto verdict = api::connections::judge_connection_run(connection->limits, *effect);
    RunPreview preview{*effect, std::move(verdict.exceeded), std::string(verdict.approver)};
    // Ends the transaction, and with it the connection's lock, before the preview is sent.
    if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
    return common::json_record_response(preview);
  }

  const auto connection_id = connection->id;
  // Captures by reference, so the builder is valid only during this call; decide_connection_run
  // supplies the details.
  api::connections::RunAuditBuilder audit = [&](json::value details) {
    return auth::build_audit_event(auth, "connection.run", "connection", connection_id,
                                   std::move(details));
  };
  auto run = db(api::connections::decide_connection_run(
      *tx, auth.tenant_id(), *connection, store::RunTrigger::push, *effect, push_payload(*records),
      auth.principal.id(), audit));
  if (!run) return std::unexpected(std::move(run.error()));
  // In any other state, such as held, the plan is dropped and the stored payload is what remains
  // of the push.
  if (run->state == store::RunState::applied)
    if (auto applied = db(api::connections::apply_inventory_run(std::move(*plan), *tx, *connection,
                                                                *keys, auth.tenant_id()));
        !applied)
      return std::unexpected(std::move(applied.error()));
  // One run goes in, and front() below relies on one view coming out.
  auto views = views::load_connection_run_views(*tx, {*run});
  if (!views) return std::unexpected(std::move(views.error()));
  // The run and the applied records become lasting together here.
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return common::json_record_response(views->front(), 201);
}

}  // namespace td::api::mgmt::connections
