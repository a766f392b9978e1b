/*
 * Carries a queued validation of a change set from the claimed operation to its outcome. The
 * handler checks the operation's creator, then repeats the run for as long as the script checks
 * are busy, up to a limit. A run reads the files and their digest, checks them over the base
 * revision, lets the outside validators look at the rendered artifacts, and stores the results in
 * a last transaction. The digest read first ties these steps together: results are written only
 * when the change set still has it, and newer content is handed back so that a follow-up operation
 * can validate it.
 */
#include "td-controllers/changeset/validation.hpp"

#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "td-api/auth/access.hpp"
#include "td-api/common/audit.hpp"
#include "td-authz/engine.hpp"
#include "td-controllers/changeset/record.hpp"
#include "td-controllers/sandbox/outside.hpp"
#include "td-controllers/pass.hpp"
#include "td-core/encoding.hpp"
#include "td-core/log.hpp"
#include "td-core/record/core.hpp"
#include "td-api/state/script_checks.hpp"
#include "td-render/memo.hpp"
#include "td-runner/check/answers.hpp"
#include "td-render/reconcile/context.hpp"
#include "td-render/reconcile/inputs.hpp"
#include "td-store/agents.hpp"
#include "td-store/artifacts.hpp"
#include "td-store/identity.hpp"
#include "td-store/spec_change_sets.hpp"
#include "td-store/spec_overlay.hpp"

namespace td::controllers::changeset {

namespace {

// An absent `detail` leaves the key out instead of writing null. The object keeps its keys in the
// order they are set here, and the tests compare the serialized text, so moving an assignment
// changes what they see.
boost::json::value problem(std::string_view title, int status, std::string_view code,
                           std::optional<std::string_view> detail) {
  boost::json::object out;
  out["type"] = "about:blank";
  out["title"] = title;
  out["status"] = status;
  out["code"] = code;
  if (detail) out["detail"] = *detail;
  return out;
}

std::string hex(const store::Bytes& bytes) { return core::hex_encode(bytes); }

store::Bytes bytes_of(const core::Sha256Digest& digest) {
  return store::Bytes(digest.begin(), digest.end());
}

}  // namespace

boost::json::value validation_failure_problem(std::string_view text) {
  return problem("Validation failed to run", 500, "validation.error", text);
}

// Takes `ok` from the same diagnostics_pass that the run uses for its own flag, so the stored
// validation and the operation's result agree. The list is copied whole, including findings that
// do not stop a change from passing, such as warnings.
api::ValidationResult validation_result_of(std::span<const core::Diagnostic> diagnostics) {
  api::ValidationResult result;
  result.ok = diagnostics_pass(diagnostics);
  result.diagnostics.assign(diagnostics.begin(), diagnostics.end());
  return result;
}

api::ImpactSummary summarize_validation_impact(const ChangeCheck& check,
                                               const api::TeamSlugMap& teams) {
  std::vector<api::ImpactEntry> entries;
  entries.reserve(check.impact.size());
  for (const auto& impacted : check.impact) {
    api::ImpactEntry entry;
    entry.host = impacted.host_name;
    entry.kind = impacted.agent_kind;
    entry.version = impacted.agent_version;
    entry.labels =
        std::map<std::string, std::string>(impacted.labels.begin(), impacted.labels.end());
    entry.owner_team = impacted.owner_team_id;
    // The summary looks at the artifact after the change only; the one before it goes into the
    // impact rows.
    entry.artifact = impacted.after;
    entries.push_back(std::move(entry));
  }
  // An agent without an owner team or a "stage" label is still counted, under an empty text for
  // that key: two such agents give one group {"owner":"","stage":""} with count 2.
  static const std::vector<std::string> group_by = {"owner", "stage"};
  return api::summarize_impact(entries, teams, group_by);
}

namespace {

// The caller whose share of the script checks a tenant's validations use.
constexpr std::string_view VALIDATION_SCRIPT_CHECK_CALLER = "change-set validation";
// While the script checks are busy a validation waits this long and tries
// again, this many times in all (well within the operation's lease), then
// fails with the reason and stores nothing.
constexpr std::chrono::seconds VALIDATION_SCRIPT_CHECK_RETRY{5};
// The wait comes between attempts and not after the last one, so 12 attempts make 11 waits of 5
// seconds: 55 seconds of waiting at most, plus the time the attempts themselves take.
constexpr std::size_t VALIDATION_SCRIPT_CHECK_ATTEMPTS = 12;
constexpr std::string_view VALIDATION_SCRIPT_CHECKS_BUSY =
    "the script checks were busy; validate the change set again later";

// The content one run works on from start to end. Later steps use these files even when the change
// set has newer ones, and `digest` is kept to find that out before anything is written about them.
struct RunRead {
  store::Bytes digest;
  std::int64_t base_revision = 0;
  ChangeFiles files;
};

using RunError = std::string;

// Renders the impacted agents from the proposed tree and stores each
// distinct artifact once.
store::StoreResult<void> store_impacted_artifacts(store::Tx& tx, const core::Uuid& tenant,
                                                  const core::Uuid& change_set,
                                                  const ChangeCheck& check,
                                                  const CheckSettings& settings) {
  std::unordered_set<core::Uuid> impacted;
  for (const auto& entry : check.impact) impacted.insert(entry.agent_id);
  // Returns success when there is nothing to render. Both trees are dereferenced further down, so
  // this test has to stay ahead of them.
  if (impacted.empty() || !check.proposed || !check.base) return {};

  // A cache given by the caller wins over the one shared by the process; the renderer table below
  // is chosen the same way. The tests use this to work with their own.
  render::SpecTreeCache& trees =
      settings.trees != nullptr ? *settings.trees : render::process_spec_tree_cache();
  auto inputs = render::load_render_inputs(trees, tx, tenant);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  if (auto planned = plan_staged_secret_versions(tx, tenant, change_set, *check.base,
                                                 *check.proposed, *inputs);
      !planned)
    return planned;
  const render::RenderInputs tree_inputs = prepare_tree_render_inputs(*check.proposed, *inputs);
  auto hosts = render::load_host_map(tx, tenant);
  if (!hosts) return std::unexpected(std::move(hosts.error()));
  auto maps = render::load_token_and_connector_maps(tx, tenant);
  if (!maps) return std::unexpected(std::move(maps.error()));
  auto agents = store::list_agent_instances(tx, tenant);
  if (!agents) return std::unexpected(std::move(agents.error()));

  const render::RendererTable& table =
      settings.renderers != nullptr ? *settings.renderers : render::builtin_renderers();
  // Used for an agent whose host is not in the map. Being static, it outlives any reference to it
  // that a context might keep.
  static const core::Labels no_labels;
  // Agents with equal render keys render once; each hash is stored once.
  std::map<std::string, std::optional<spec::RenderedConfig>, std::less<>> renders;
  // A second filter behind the render keys: agents with different keys can still render to the
  // same content, and then the digest is already in this set.
  std::set<core::Sha256Digest> stored;
  for (const auto& agent : *agents) {
    // The list holds the tenant's agents, not just the affected ones, so the others are passed
    // over before any rendering is done for them.
    if (!impacted.contains(agent.id)) continue;
    auto labels = hosts->find(agent.host_id);
    const auto context = render::build_agent_render_context(
        agent, labels == hosts->end() ? no_labels : labels->second, *maps);
    auto key = render::render_memo_key(*check.proposed, 0, context, tree_inputs);
    // With two agents that have the same key, the first misses here and renders, the second finds
    // that entry and is then stopped by the `stored` set, which leaves one artifact for both.
    auto found = renders.find(key);
    if (found == renders.end()) {
      auto rendered = render::render_for_agent_kind(*check.proposed, context, tree_inputs,
                                                    settings.agent_base_url, table);
      // A failed render is remembered as an empty entry, so the agents that share its key do not
      // try it again.
      found = renders
                  .emplace(std::move(key),
                           rendered ? std::optional(std::move(*rendered)) : std::nullopt)
                  .first;
    }
    // A render that failed does not fail the run here. Its agent just gets no artifact from this
    // loop, and impact_rows later drops any hash that the artifact table does not hold.
    if (!found->second) continue;
    const spec::RenderedConfig& rendered = *found->second;
    if (!stored.insert(rendered.digest).second) continue;
    auto inserted =
        store::insert_artifact(tx, tenant, agent.kind, rendered.content, rendered.secrets);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
  }
  return {};
}

// Impact rows keep only the hashes the artifact table holds.
store::StoreResult<std::vector<store::ImpactEntry>> impact_rows(store::Tx& tx,
                                                                const core::Uuid& tenant,
                                                                const ChangeCheck& check) {
  // Remembers both answers, found and not found, so a hash shared by many agents is looked up
  // once.
  std::map<core::Sha256Digest, bool> exists;
  // Gives the hash as bytes when its artifact is stored. An entry without a hash and a hash
  // without an artifact both end as none, which is not an error; only a failed look-up is.
  const auto kept = [&](const std::optional<core::Sha256Digest>& hash)
      -> store::StoreResult<std::optional<store::Bytes>> {
    if (!hash) return std::nullopt;
    auto known = exists.find(*hash);
    if (known == exists.end()) {
      auto found = store::artifact_exists(tx, tenant, bytes_of(*hash));
      if (!found) return std::unexpected(std::move(found.error()));
      known = exists.emplace(*hash, *found).first;
    }
    if (!known->second) return std::nullopt;
    return bytes_of(*hash);
  };
  std::vector<store::ImpactEntry> rows;
  rows.reserve(check.impact.size());
  for (const auto& entry : check.impact) {
    auto before = kept(entry.before);
    if (!before) return std::unexpected(std::move(before.error()));
    auto after = kept(entry.after);
    if (!after) return std::unexpected(std::move(after.error()));
    rows.push_back({entry.agent_id, std::move(*before), std::move(*after)});
  }
  return rows;
}

}  // namespace

// A change that fails its checks is still a completed run, with `ok` false in its result. An error
// comes back only when the run could not finish, and then the caller gets a text and no result
// object. Reading, checking and writing are separate transactions, so writers can change the
// change set while the checks work.
td::Result<ValidationRunOutcome, std::string> run_change_set_validation(
    const store::StorePool& pool, const core::Uuid& tenant, const core::Uuid& change_set,
    const ValidationRunOptions& options) {
  auto read = store::transact(
      pool, store::TxScope::tenant(tenant),
      [&](store::Tx& tx) -> store::StoreResult<std::optional<RunRead>> {
        auto row = store::select_change_set(tx, tenant, change_set);
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return std::nullopt;
        auto files = store::select_change_set_file_contents(tx, tenant, change_set);
        if (!files) return std::unexpected(std::move(files.error()));
        return RunRead{(*row)->digest, (*row)->base_revision_id, change_files_of(*files)};
      });
  if (!read) return std::unexpected(read.error().message);
  if (!*read) return std::unexpected(std::string("change set gone"));
  // Refers into `read`, which therefore has to live until the end of the function.
  const RunRead& first = **read;

  auto checked = store::transact(
      pool, store::TxScope::tenant(tenant), [&](store::Tx& tx) -> store::StoreResult<ChangeCheck> {
        return check_proposed_change(
            tx, ProposedChange{tenant, first.base_revision, first.files, change_set},
            options.check);
      });
  if (!checked) return std::unexpected(checked.error().message);
  // A pass whose script checks are still to be made stores nothing and
  // runs no outside validator: it is run again with their answers.
  if (runner::script_checks_pending())
    return std::unexpected(std::string("the script checks are still to be made"));
  // Not const, because the findings of the outside validators are added to the same check, and the
  // last transaction reads them from there.
  ChangeCheck* check = &*checked;

  // The agents' own validators only over a change without errors; their
  // downloads and runs take no transaction, and the look-ups before each
  // run one of their own.
  if (diagnostics_pass(check->diagnostics)) {
    std::vector<sandbox::RenderedArtifact> artifacts;
    // The content is passed as a view into check->rendered_artifacts, so that list must not change
    // until the validators have returned. An artifact without content gives an empty view.
    for (const auto& a : check->rendered_artifacts)
      artifacts.push_back({a.kind, a.agent_version, a.hash,
                           a.content ? std::string_view(*a.content) : std::string_view()});
    auto outside = sandbox::run_outside_validation(pool, store::TxScope::tenant(tenant),
                                                   {options.blobs.get(), options.validator_cache},
                                                   artifacts);
    // Validators that could not be run end the whole run with nothing stored; what they find wrong
    // with an artifact arrives as diagnostics instead.
    if (!outside) return std::unexpected(outside.error().message);
    for (auto& d : *outside) {
      // The finding has to be placed before it is moved into the list, as nothing can be relied on
      // in `d` afterwards.
      place_rendered_artifact_finding(*check, d);
      check->diagnostics.push_back(std::move(d));
    }
  }

  // What leaves the last transaction. `stored` stays false when the change set is gone or its
  // content has changed, and in both cases the run itself still succeeds.
  struct Outcome {
    bool ok = false;
    std::size_t diagnostics = 0;
    std::size_t impact = 0;
    bool stored = false;
    std::optional<store::Bytes> changed_to;
  };
  auto outcome = store::transact(
      pool, store::TxScope::tenant(tenant), [&](store::Tx& tx) -> store::StoreResult<Outcome> {
        Outcome out;
        // Judged again here and not taken from the test above, since an outside validator may have
        // added an error to a change that had none.
        out.ok = diagnostics_pass(check->diagnostics);
        out.diagnostics = check->diagnostics.size();
        out.impact = check->impact.size();

        // Comes before the change set's row is fetched, so a writer is not kept waiting while
        // agents are rendered. The artifacts stay stored even when the digest test below discards
        // the results.
        if (auto stored = store_impacted_artifacts(tx, tenant, change_set, *check, options.check);
            !stored)
          return std::unexpected(std::move(stored.error()));

        // Waits while a writer holds the row, so the digest compared next is the one that writer
        // left behind. With an unlocked read, content could change between the comparison and the
        // writes below.
        auto locked = store::fetch_change_set_rows(tx, tenant, change_set);
        if (!locked) return std::unexpected(std::move(locked.error()));
        // The change set was there at the first read and has gone since. The run ends normally
        // with `stored` false and asks for no follow-up.
        if (!*locked) return out;
        if ((*locked)->digest != first.digest) {
          const auto state = (*locked)->state;
          // Only a draft or a change set in review gets a follow-up. In any other state the new
          // content is left without one.
          if (state == core::ChangeSetState::draft || state == core::ChangeSetState::in_review)
            out.changed_to = (*locked)->digest;
          return out;
        }

        auto team_rows = store::list_teams(tx, tenant);
        if (!team_rows) return std::unexpected(std::move(team_rows.error()));
        const api::TeamSlugMap teams = api::build_team_slug_map(*team_rows);
        auto rows = impact_rows(tx, tenant, *check);
        if (!rows) return std::unexpected(std::move(rows.error()));
        // Also called with an empty list, which removes the rows an earlier run left.
        if (auto replaced = store::replace_change_set_impact(tx, tenant, change_set, *rows);
            !replaced)
          return std::unexpected(std::move(replaced.error()));
        const auto summary = summarize_validation_impact(*check, teams);
        const auto result = validation_result_of(check->diagnostics);
        boost::json::array requirements;
        for (const auto& req : check->requirements)
          requirements.push_back(core::to_json_value(req));
        // Gets the digest that was checked, together with `ok`, so that a failing run can record
        // its findings while the validated digest stays where an earlier passing run put it.
        if (auto written = store::store_change_set_validation(
                tx, tenant, change_set, core::to_json_value(result), core::to_json_value(summary),
                requirements, out.ok, first.digest);
            !written)
          return std::unexpected(std::move(written.error()));
        out.stored = true;
        return out;
      });
  if (!outcome) return std::unexpected(outcome.error().message);
  // Called after transact has returned: a listener told from inside the transaction could read the
  // change set before the results are visible. An empty callback is skipped.
  if (outcome->stored && options.on_stored) options.on_stored(tenant, change_set);

  boost::json::object result;
  result["ok"] = outcome->ok;
  result["diagnostics"] = outcome->diagnostics;
  result["impact"] = outcome->impact;
  // The digest this run checked, which is not the change set's current one when `changed_to` is
  // set.
  result["digest"] = hex(first.digest);
  result["stored"] = outcome->stored;
  return ValidationRunOutcome{boost::json::value(std::move(result)),
                              std::move(outcome->changed_to)};
}

namespace {

// The roles the recorded credential allows: none for a session (every
// role), a token without restriction likewise; a list that does not read
// allows no role.
std::optional<std::vector<authz::Role>> recorded_roles(const boost::json::value& params) {
  const auto* object = params.if_object();
  const boost::json::value* credential = object ? object->if_contains("credential") : nullptr;
  const auto* credential_object = credential ? credential->if_object() : nullptr;
  const boost::json::value* token =
      credential_object ? credential_object->if_contains("token") : nullptr;
  // {"session":true} has no token and {"token":null} has a null one; both end here with none,
  // which sets no limit on the roles.
  if (token == nullptr || token->is_null()) return std::nullopt;
  std::vector<authz::Role> roles;
  const auto* list = token->if_array();
  // An empty list is not the same as none: it allows no role at all. A token given as the plain
  // text "author" ends here.
  if (list == nullptr) return roles;
  for (const auto& item : *list) {
    const auto* text = item.if_string();
    // One bad item discards the roles already collected. ["author","nobody"] therefore gives an
    // empty list and not just the author role.
    if (text == nullptr) return std::vector<authz::Role>{};
    auto role = api::auth::parse_role(*text);
    if (!role) return std::vector<authz::Role>{};
    roles.push_back(*role);
  }
  return roles;
}

}  // namespace

// Dereferences both the tenant and the creator of the operation, so a caller must make sure that
// they are set; the handler tests them first. The inner lambda separates a verdict, which ends as
// acceptance or a 403, from a failure to reach one, which ends as a 500.
std::optional<boost::json::value> check_validation_creator(
    const authz::AuthzPackage* policies, const store::StorePool& pool,
    const store::ClaimedOperation& operation) {
  const core::Uuid& tenant = *operation.tenant_id;
  enum class Verdict { allowed, gone, no_role };
  auto verdict = [&]() -> td::Result<Verdict, std::string> {
    auto tx = store::begin_tenant_tx(pool, tenant);
    if (!tx) return std::unexpected(tx.error().message);
    auto user = store::find_user_by_id(*tx, *operation.created_by);
    if (!user) return std::unexpected(user.error().message);
    if (!*user) return Verdict::gone;
    api::auth::Principal principal;
    principal.user = **user;
    // Set before the bindings are loaded, because the load takes these roles to narrow what the
    // user holds.
    principal.allowed_roles = recorded_roles(operation.params);
    principal.scope = api::auth::PrincipalScope::of_tenant(tenant);
    auto access = api::auth::load_principal_teams_and_bindings(*tx, principal.allowed_roles,
                                                               principal, tenant);
    if (!access) return std::unexpected(access.error().detail.value_or(access.error().code));
    if (policies == nullptr) return std::unexpected(std::string("no authorization policies"));
    const auto decision = authz::authorize_request(
        *policies, *access, authz::TenantAction::tenant_read, authz::AuthzResource::tenant_data());
    switch (decision.kind) {
      case authz::AuthzDecision::allow: return Verdict::allowed;
      case authz::AuthzDecision::deny: return Verdict::no_role;
      // Leaves the switch for the error return below it, so a policy that could not be evaluated
      // is not reported as a denial.
      case authz::AuthzDecision::error: break;
    }
    return std::unexpected("authorization: " + decision.message);
  }();
  if (!verdict) {
    // The cause goes to the log only; the problem that fails the operation carries no detail.
    controller_log().error("authorization evaluation failed", {{"error", verdict.error()}});
    return problem("Internal Server Error", 500, "authz.evaluation_failed", std::nullopt);
  }
  switch (*verdict) {
    case Verdict::allowed: return std::nullopt;
    case Verdict::gone: return problem("Forbidden", 403, "authz.denied", "the creator is gone");
    case Verdict::no_role:
      return problem("Forbidden", 403, "authz.denied",
                     "the creator no longer has a role in the tenant");
  }
  return std::nullopt;
}

namespace {

// The script checks wait for a worker off the blocking pool, under the
// change set's tenant; while they are busy the run waits and tries again,
// and stores nothing.
boost::asio::awaitable<td::Result<ValidationRunOutcome, std::string>> validate_when_checks_free(
    const std::shared_ptr<api::state::AppState>& state, ControllerContext& context,
    const core::Uuid& tenant, const core::Uuid& change_set, const ValidationRunOptions& options) {
  const core::WorkFlow flow{tenant.to_string(), std::string(VALIDATION_SCRIPT_CHECK_CALLER)};
  auto executor = co_await boost::asio::this_coro::executor;
  for (std::size_t attempt = 1;; ++attempt) {
    // The lambda captures by reference, which holds because this coroutine and the handler
    // awaiting it stay suspended until the call is done. It can be called more than once in an
    // attempt, as a pass may first have to collect the script checks it needs.
    auto checked = co_await api::state::run_blocking_with_script_checks(
        *context.blocking, state->script_checks, flow,
        [&] { return run_change_set_validation(context.db, tenant, change_set, options); });
    // No value means that the checks were busy. A run that failed for a reason of its own is still
    // a value, so its error is returned at once and not tried again.
    if (checked) co_return std::move(*checked);
    if (attempt >= VALIDATION_SCRIPT_CHECK_ATTEMPTS)
      co_return std::unexpected(std::string(VALIDATION_SCRIPT_CHECKS_BUSY));
    // Suspends the coroutine without holding a thread during the wait.
    boost::asio::steady_timer wait(executor, VALIDATION_SCRIPT_CHECK_RETRY);
    co_await wait.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace

// Each early exit becomes a failure outcome with a problem object. A change that does not pass its
// checks is a success of the operation, and its reader has to look at "ok" in the result.
boost::asio::awaitable<store::OperationOutcome> validate_change_set_handler(
    std::shared_ptr<api::state::AppState> state, ControllerContext& context,
    const store::ClaimedOperation& operation) {
  if (!operation.tenant_id)
    co_return store::OperationOutcome::failure(validation_failure_problem("no tenant"));
  auto change_set = core::from_json<core::Uuid>(boost::json::value(operation.object_id));
  if (!change_set)
    co_return store::OperationOutcome::failure(
        validation_failure_problem(change_set.error().detail()));
  // Asked once, before the first attempt, and not again between attempts. An operation without a
  // creator goes on without this check.
  if (operation.created_by) {
    auto refused = co_await api::state::run_blocking(*context.blocking, [&] {
      return check_validation_creator(state->tenant_authz.get(), context.db, operation);
    });
    if (refused) co_return store::OperationOutcome::failure(std::move(*refused));
  }
  ValidationRunOptions options;
  options.check.agent_base_url = state->config.server.agent_url;
  options.blobs = state->blobs;
  options.validator_cache = state->config.catalog.cache_dir;
  // Holds its own reference to the state, so the state lives as long as the callback does.
  options.on_stored = [state](const core::Uuid& tenant, const core::Uuid& id) {
    api::common::publish_tenant_event_now(*state, tenant, "change-sets", "validated", id);
  };
  auto run = co_await validate_when_checks_free(state, context, *operation.tenant_id,
                                               *change_set, options);
  auto& result = run;
  if (!result) {
    controller_log().warn("change set validation failed to run",
                          {{"change_set", change_set->to_string()}, {"error", result.error()}});
    co_return store::OperationOutcome::failure(validation_failure_problem(result.error()));
  }
  controller_log().info("change set validated",
                        {{"change_set", change_set->to_string()},
                         {"ok", result->result.at("ok").as_bool()},
                         {"stored", result->result.at("stored").as_bool()}});
  // Moves the result object out, so the log call that reads it has to stay above. `changed_to` is
  // a separate field and is still intact below.
  auto outcome = store::OperationOutcome::success(std::move(result->result));
  if (result->changed_to) {
    // The same creator and credential; the digest the content has now.
    boost::json::object params;
    // Copying the params keeps the recorded credential, so the follow-up meets the creator check
    // with the same role limits. Only "digest" is replaced or added; params that are not an object
    // start out empty.
    if (const auto* given = operation.params.if_object()) params = *given;
    params["digest"] = hex(*result->changed_to);
    outcome.follow_up = boost::json::value(std::move(params));
  }
  co_return outcome;
}

}  // namespace td::controllers::changeset
