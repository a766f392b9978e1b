/*
 * Turns a pushed body into a run of the inventory connection that a target set names as its
 * source, or, for a dry run, into a preview of that run's effect. The text of the body is checked
 * first, with no database work; the rest happens in one tenant transaction, which looks up the
 * set, classifies its source, locks the connection, reads the records and builds targets from
 * them. Every refusal returns before a commit, and the order of the checks decides which error a
 * push with several faults gets.
 */
#include "td-api/mgmt/connections/target_push.hpp"

#include <utility>

#include <fmt/format.h>

#include "td-api/auth/audit_record.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/page.hpp"
#include "td-api/connections/runs/limits.hpp"
#include "td-api/connections/runs/rendering.hpp"
#include "td-api/connections/targets/records.hpp"
#include "td-api/connections/targets/run.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/connections/lookup.hpp"
#include "td-api/mgmt/connections/records.hpp"
#include "td-api/state/app_state.hpp"
#include "td-api/views/connection_runs.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/unicode.hpp"
#include "td-render/reconcile/targets.hpp"
#include "td-render/reconcile/tree_cache.hpp"

namespace td::api::mgmt::connections {

// Goes by which of the three optional fields are present, not by what they hold. A combination
// with no branch of its own, such as connection with hosts or object alone, ends as none with an
// empty connection text.
TargetSetSource classify_target_set_source(const spec::TargetSource& source) {
  const bool connection = source.connection.has_value();
  const bool object = source.object.has_value();
  const bool hosts = source.hosts.has_value();
  if (connection && !object && !hosts) return {TargetSetSource::Kind::push, *source.connection};
  if (connection && object && !hosts) return {TargetSetSource::Kind::query, {}};
  if (hosts && !connection && !object) return {TargetSetSource::Kind::hosts, {}};
  return {};
}

// Callers rule out push first, since a push source would be described as "hosts" too.
std::string_view describe_target_set_source(const TargetSetSource& source) {
  return source.kind == TargetSetSource::Kind::query ? "query" : "hosts";
}

td::Result<void, ApiError> require_target_push_connection(
    const store::ConnectionRecord& connection) {
  // A disabled git connection is thus answered 422 for its kind, not 409.
  if (connection.kind != core::ConnectionKind::inventory)
    return std::unexpected(make_validation_error_with_detail(
        "targets.source",
        fmt::format("connection {} is of kind {}: targets are pushed through an inventory "
                    "connection",
                    connection.name, core::enum_text(connection.kind)),
        {}));
  if (!connection.enabled)
    return std::unexpected(
        make_api_error(409, "connection.disabled", "the connection is disabled"));
  return {};
}

common::HandlerAnswer push_targets(auth::TenantAuth& auth, std::string_view name,
                                   const PushQuery& query, const common::RawBody& body) {
  // The one flag goes to both the NUL search and the record parser, so the two read the body in
  // the same form.
  const bool csv = push_body_is_csv(body.content_type);
  if (!core::is_valid_utf8(body.text))
    return std::unexpected(make_api_error(422, "targets.encoding", "the body is not UTF-8"));
  if (auto nul = common::find_nul_in_body(body.text, csv))
    return std::unexpected(make_validation_error_with_detail("targets.parse", std::move(*nul), {}));

  // Opening the transaction asks connection.run of the tenant's objects.
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  const core::Uuid& tenant_id = auth.tenant_id();
  auto& cache = render::process_spec_tree_cache();
  auto set = db(render::find_head_targets_object(cache, *tx, tenant_id, name));
  if (!set) return std::unexpected(std::move(set.error()));
  // The outer result is a lookup that failed, the inner one a lookup that found no such set; only
  // the latter is a 404.
  if (!*set) return std::unexpected(make_not_found_error("target set"));
  // Refers to the object reached through `set`, and `change` below carries its address, so `set`
  // has to stay in scope until the run is done.
  const spec::Targets& targets = **set;
  const auto source = classify_target_set_source(targets.source);
  if (source.kind != TargetSetSource::Kind::push)
    return std::unexpected(make_validation_error_with_detail(
        "targets.source",
        fmt::format("target set {} is not pushed: its source is {}", name,
                    describe_target_set_source(source)),
        {}));
  // Locked until the commit, like every change of the connection; the
  // set's versions take their own lock when one is written.
  auto connection = load_connection_by_name(*tx, tenant_id, source.connection, true);
  if (!connection) return std::unexpected(std::move(connection.error()));

  // The set's attrs say which columns a record keeps, so the records are
  // read only now.
  auto records = api::connections::parse_target_records(body.text, csv, targets);
  if (!records)
    return std::unexpected(make_validation_error_with_detail("targets.parse", records.error(), {}));
  // Stands after the parse, so an unreadable body pushed towards a git connection is answered
  // targets.parse, not targets.source.
  if (auto pushable = require_target_push_connection(*connection); !pushable)
    return std::unexpected(std::move(pushable.error()));
  auto built = api::connections::build_targets_from_records(targets, std::move(*records));
  // Counts the targets that were kept: three good rows and one bad address against a max of 2 are
  // refused as 3 targets. It must come before the move into `change`, which empties the list.
  if (auto too_many = render::check_target_set_max(targets, built.targets.size()))
    return std::unexpected(make_validation_error_with_detail("targets.max", *too_many, {}));

  api::connections::TargetSetChange change{std::string(name), &targets, std::move(built.targets),
                                           std::move(built.dropped)};
  const auto rendering = api::connections::run_rendering(*auth.state);
  if (query.dry_run.value_or(false)) {
    auto preview = db(api::connections::preview_target_set_run(cache, rendering, *tx, tenant_id,
                                                               *connection, change));
    if (!preview) return std::unexpected(std::move(preview.error()));
    // The effect is copied, not moved, because the approver is worked out from it later in the
    // same list.
    RunPreview answer{preview->effect, std::move(preview->exceeded),
                      std::string(api::connections::connection_run_approver(preview->effect))};
    if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
    return common::json_record_response(answer);
  }

  const auto connection_id = connection->id;
  // Holds `auth` and `connection_id` by reference, so it may be called only while this function is
  // running.
  api::connections::RunAuditBuilder audit = [&](boost::json::value details) {
    return auth::build_audit_event(auth, "connection.run", "connection", connection_id,
                                   std::move(details));
  };
  auto run = db(api::connections::run_target_set(cache, rendering, *tx, tenant_id, *connection,
                                                 store::RunTrigger::push, std::move(change),
                                                 auth.principal.id(), audit));
  // A run that ends held or failed is still a value here and is answered 201 below.
  if (!run) return std::unexpected(std::move(run.error()));
  // Read inside the transaction, which sees its own run before the commit; one run goes in, so
  // front() is its view.
  auto views = views::load_connection_run_views(*tx, {*run});
  if (!views) return std::unexpected(std::move(views.error()));
  // The commit precedes the answer, so a 201 is not given for a run that failed to be stored.
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return common::json_record_response(views->front(), 201);
}

}  // namespace td::api::mgmt::connections
