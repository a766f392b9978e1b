/*
 * Answers a merge request inside one tenant transaction: the change set is loaded, the merge
 * service checks and writes, and audit events are added for the started rollouts, the committed
 * secrets and the merge itself. Writing the merge's own audit event also commits, so any earlier
 * error return leaves the transaction uncommitted. Live events are published only after that
 * commit. The operation description and schemas used to register the route are built here too.
 */
#include "td-api/mgmt/change_sets/merge.hpp"

#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "td-api/auth/audit_record.hpp"
#include "td-api/auth/checks.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/common/page.hpp"
#include "td-api/mgmt/change_sets/change_set_view.hpp"
#include "td-api/mgmt/common/script_checked.hpp"
#include "td-api/mgmt/common/script_checks_doc.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/rollouts/descriptions.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-store/audit.hpp"

namespace td::api::mgmt::change_sets {

namespace {

namespace asio = boost::asio;
using namespace openapi;

constexpr std::string_view TOPIC = "change-sets";
constexpr std::string_view MERGE = "/api/v1/change-sets/{id}/merge";

// An absent text becomes JSON null, so the key is present in the audit details either way.
boost::json::value text_or_null(const std::optional<std::string>& text) {
  return text ? boost::json::value(*text) : boost::json::value();
}

// Adds an audit event to the open transaction without committing it. The builder takes a uuid, but
// a secret is identified by its name, so a placeholder uuid is passed and object_id is then
// overwritten with the text given.
td::Result<void, ApiError> append_event(store::Tx& tx, const auth::TenantAuth& auth,
                                        std::string_view action, std::string_view object_kind,
                                        std::string object_id, boost::json::object details) {
  auto event = auth::build_audit_event(auth, action, object_kind, core::Uuid{}, std::move(details));
  event.object_id = std::move(object_id);
  return db(store::append_audit_event(tx, auth.tenant_id(), event));
}

// The schema names MergeBody and Merged used here must stay the same as those
// collect_merge_schemas puts out, or the references point at nothing.
Operation describe_merge_operation() {
  Operation op{.id = "mergeChangeSet",
               .description =
                   "Merges the reviewed tree (semantics in schema.md `change_set_state`,\n"
                   "`change_set_state`). 409 with `change_set.stale_base` when the base\n"
                   "is not the latest revision (rebase), `change_set.digest_mismatch`\n"
                   "when the change set changed, `change_set.not_approved` when the\n"
                   "approvals do not satisfy the requirements recomputed against the\n"
                   "current inventory; 422 with `change_set.invalid` when validation\n"
                   "fails against the current state. With `start_rollout` the caller\n"
                   "also needs what starting each of those rollouts needs\n"
                   "(`createRollout`), or nothing is merged."};
  op.parameters = {{.name = "id",
                    .location = ParameterLocation::path,
                    .required = true,
                    .description = "Change set uuid or number.",
                    .schema = typed(Type::string)}};
  op.request_body = json_body("MergeBody");
  op.responses = {{"200", response_with("Merged; returns the new revision and the rollouts started.",
                                        "application/json", schema_ref("Merged"))},
                  {"403", response_ref(forbidden_response().first)},
                  {"409", problem_response(
                              "Conflict (state, base hash, digest).\n"
                              "`change_set.state`: the change set is not approved for merging, "
                              "or closed;\n"
                              "`change_set.stale_base`: the base is not the latest revision;\n"
                              "`change_set.digest_mismatch`: the change set changed;\n"
                              "`change_set.not_approved`: the approvals do not satisfy the "
                              "requirements recomputed against the current inventory.")},
                  {"422", problem_response(
                              "Validation errors.\n"
                              "`change_set.invalid`: validation fails against the current "
                              "state.")}};
  // The handler runs through script_checked_blocking, hence this extra response.
  add_script_checks_busy_response(op);
  return op;
}

// Written by hand beside the C++ types, so a field added to MergeBody or Merged has to be added
// here as well. Only `digest` is required of the caller; in the answer both fields are required,
// and `rollouts` is an empty array when none was started.
void collect_merge_schemas(NamedSchemas& out) {
  ObjectSchema body;
  ObjectSchema digest = typed(Type::string);
  digest.description = "Digest the caller saw.";
  body.properties.set("digest", std::move(digest));
  ObjectSchema start = typed(Type::boolean);
  start.description = "Start a rollout for each affected agent kind without an active one.";
  body.properties.set("start_rollout", std::move(start));
  body.required.emplace_back("digest");
  out.emplace_back("MergeBody", std::move(body));
  ObjectSchema merged;
  merged.properties.set("revision", typed(Type::integer, "int64"));
  merged.properties.set("rollouts", ArraySchema{schema_ref("Rollout"), std::nullopt});
  merged.required.emplace_back("revision");
  merged.required.emplace_back("rollouts");
  out.emplace_back("Merged", std::move(merged));
  // Merged refers to the Rollout schema, so the rollout schemas have to be put out along with it.
  rollouts::add_rollout_schemas(out);
  add_problem_schemas(out);
}

}  // namespace

// `ref` is the uuid or number from the path. The function blocks on the database, so the route
// calls it through script_checked_blocking and not directly in the coroutine.
common::HandlerAnswer merge_change_set(auth::TenantAuth& auth, const MergeService& service,
                                       std::string_view ref, const td::api::MergeBody& body) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Comes before the lookup, so a caller without this right gets the same refusal whether or not
  // the change set exists.
  if (auto allowed = auth::require_action_allowed(auth, auth::Action::tenant_read); !allowed)
    return std::unexpected(std::move(allowed.error()));
  const core::Uuid& tenant_id = auth.tenant_id();
  auto row = load_change_set_by_ref(*tx, tenant_id, ref, true);
  if (!row) return std::unexpected(std::move(row.error()));
  // The record as it stood before the merge; its id, number and external reference label the audit
  // events below.
  const store::ChangeSetRecord change_set = std::move(*row);

  // The digest is the one the caller saw, which lets the service refuse a change set that has
  // changed since. The service writes into this transaction but leaves the commit to this
  // function.
  auto merged = service.merge(*tx, auth, change_set, body.digest, body.start_rollout);
  if (!merged) return change_set_fail(std::move(merged.error()));

  Merged answer{merged->revision, {}};
  // The rollouts are reported twice: as full views in the answer and as bare numbers in the audit
  // details of the merge.
  boost::json::array rollout_numbers;
  for (const auto& rollout : merged->rollouts) {
    boost::json::object details;
    details["from"] = rollout.from_revision_id;
    details["to"] = merged->revision;
    details["change_set"] = change_set.number;
    // Always an array: one element when the change set has an external reference, otherwise empty.
    boost::json::array refs;
    if (change_set.external_ref) refs.emplace_back(*change_set.external_ref);
    details["external_refs"] = std::move(refs);
    if (auto audited = append_event(*tx, auth, "rollout.create", "rollout", rollout.id.to_string(),
                                    std::move(details));
        !audited)
      return std::unexpected(std::move(audited.error()));
    // Read before the commit, through the same transaction, because the new rollout rows are not
    // visible outside it yet and the transaction is given away below.
    auto view = views::load_rollout_progress_view(*tx, tenant_id, rollout);
    if (!view) return std::unexpected(std::move(view.error()));
    answer.rollouts.push_back(std::move(*view));
    rollout_numbers.emplace_back(rollout.number);
  }
  // One event per committed secret, identified by name. The details hold the version and the
  // change set number, not the value.
  for (const auto& [name, version] : merged->committed_secrets) {
    boost::json::object details;
    details["version"] = version;
    details["change_set"] = change_set.number;
    if (auto audited = append_event(*tx, auth, "secret.write", "secret", name, std::move(details));
        !audited)
      return std::unexpected(std::move(audited.error()));
  }

  boost::json::object details;
  details["revision"] = merged->revision;
  details["rollouts"] = std::move(rollout_numbers);
  details["external_ref"] = text_or_null(change_set.external_ref);
  // Lists the names of the discarded secret values, so the audit trail shows what was dropped
  // without showing the contents.
  boost::json::array discarded;
  for (const auto& name : merged->discarded_secret_values) discarded.emplace_back(name);
  details["discarded_secret_values"] = std::move(discarded);
  // Has to be the last database step: it takes over the transaction, so nothing may use `tx`
  // afterwards. If it fails, no event is published.
  if (auto audited =
          common::append_audit_and_commit(std::move(*tx), auth, "change_set.merge", "change_set",
                                          change_set.id, std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));

  // Published after the commit, so a listener that reads back at once finds the new versions and
  // the merged state.
  for (const auto& [name, version] : merged->committed_secrets)
    common::publish_tenant_event_now(*auth.state, tenant_id, "secrets", "secret.version_created",
                                     std::string_view(name));
  common::publish_tenant_event_now(*auth.state, tenant_id, TOPIC, "merged", change_set.id);
  return common::json_record_response(answer);
}

void add_merge_route(http::Router& router, const std::shared_ptr<state::AppState>& state) {
  // Without a merge service the route is not registered at all, so the handler below can rely on
  // `service` being set.
  if (!state || !state->change_set_merge) return;
  router.route(
      "POST", MERGE, describe_merge_operation(), "change-sets", collect_merge_schemas,
      common::handler_call<common::PathParam<"id">, common::JsonBody<td::api::MergeBody>>(
          auth::tenant_context_step(state),
          [service = state->change_set_merge](
              auth::TenantAuth auth, common::PathParam<"id"> id,
              common::JsonBody<td::api::MergeBody> body) -> asio::awaitable<common::HandlerAnswer> {
            // The inner lambda may borrow by reference because auth, id and body live in the
            // coroutine frame, which lasts until the awaited work is done.
            co_return co_await script_checked_blocking(
                auth, [&] { return merge_change_set(auth, *service, id.value, body.value); });
          }));
}

}  // namespace td::api::mgmt::change_sets
