/*
 * Carries out the operator's changes on agents: approval, quarantine, forgetting, credential
 * revocation and draining, singly or in bulk. A change opens a tenant transaction, loads the agent
 * as the caller may see it, checks the caller's right, writes, and commits together with its audit
 * entry. Cached agent data is dropped and the tenant event published after that commit, so neither
 * happens for a change that failed. The instance functions return a bare result that the single
 * routes and the bulk route share; the handlers turn it into an HTTP answer.
 */
#include "td-api/mgmt/agents/actions.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "td-api/agent/auth.hpp"
#include "td-api/auth/checks.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/common/filters.hpp"
#include "td-api/common/page.hpp"
#include "td-api/common/views.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/views/agent_instances.hpp"
#include "td-core/api/change_sets.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/unicode.hpp"
#include "td-store/agents.hpp"
#include "td-store/agents_actions.hpp"
#include "td-store/credentials.hpp"
#include "td-store/inventory.hpp"
#include "td-store/reconcile.hpp"
#include "td-store/runner_load.hpp"

namespace td::api::mgmt::agents {

namespace {

using auth::Action;
using auth::TenantAuth;
using common::HandlerAnswer;

constexpr std::string_view TOPIC = "agents";
// Counted in code points after trimming, not in bytes.
constexpr std::size_t DRAIN_REASON_LIMIT = 256;
// The API description of the bulk body states the same number in its text.
constexpr std::size_t BULK_LIMIT = 1000;
// The comparison is strict: an agent last seen 599 seconds ago is within the window, one seen
// exactly 600 seconds ago is not.
constexpr auto ONLINE_WINDOW = std::chrono::seconds(600);

http::Response no_content() { return http::Response{.status = 204}; }

// One wording for the single quarantine and the bulk one, which both refuse a reason that is empty
// after trimming.
ApiError empty_reason_error() {
  return make_api_error(400, "invalid_body", "reason must not be empty");
}

// The agent of the id text when the caller may see it and may perform
// `action` on its host.
td::Result<store::AgentPageRow, ApiError> load_for(const TenantAuth& auth, store::Tx& tx,
                                                   std::string_view id, Action action) {
  // The load comes first because the permission check needs the host resource built from the row.
  // It also means that an agent the caller cannot see gives the loader's error, not a refusal that
  // would confirm it exists.
  auto row = views::load_agent_instance_for_caller(auth, tx, id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (auto allowed = auth::authorize_or_forbid(auth, action, views::agent_host_resource(*row));
      !allowed)
    return std::unexpected(std::move(allowed.error()));
  return row;
}

// The test runner of the id text, operated by the caller.
td::Result<store::AgentPageRow, ApiError> load_runner_for_caller(const TenantAuth& auth,
                                                                 store::Tx& tx,
                                                                 std::string_view id) {
  auto row = load_for(auth, tx, id, Action::host_operate);
  if (!row) return row;
  // The kind is checked after the permission, so a caller who may not operate the host gets that
  // refusal and learns nothing of the agent's kind.
  if (row->agent.kind != core::AgentKind::taldrin_agent)
    return std::unexpected(make_api_error(409, "agent.not_a_runner",
                                          "only a Taldrin Agent instance (a test runner) is "
                                          "drained"));
  return row;
}

// Quarantine and release in one: a reason sets the quarantine, an empty optional lifts it. The
// reason is stored as given, so callers have to trim it and refuse an empty one first.
OperationResult set_quarantine(TenantAuth& auth, std::string_view id,
                               const std::optional<std::string>& reason) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto row = load_for(auth, *tx, id, Action::host_operate);
  if (!row) return std::unexpected(std::move(row.error()));
  const core::Uuid agent = row->agent.id;
  if (auto set = db(store::set_agent_quarantine(*tx, auth.tenant_id(), agent, reason)); !set)
    return std::unexpected(std::move(set.error()));
  // Announced inside the transaction and before the commit, so a failure here stops the quarantine
  // or release as well.
  if (auto sent = db(store::notify_reconcile(*tx, auth.tenant_id())); !sent)
    return std::unexpected(std::move(sent.error()));
  boost::json::object details;
  if (reason) {
    details["reason"] = *reason;
  } else if (row->agent.quarantine_reason) {
    // The row was read before the write and so still holds the old reason. Releasing an agent
    // quarantined for "stolen" records `previous_reason` "stolen"; releasing one that had no
    // reason records null.
    details["previous_reason"] = *row->agent.quarantine_reason;
  } else {
    details["previous_reason"] = nullptr;
  }
  // The transaction is moved away here, so nothing after this point can use it. A failed audit
  // entry fails the whole change, which keeps changes and audit in step.
  if (auto done = common::append_audit_and_commit(std::move(*tx), auth,
                                                  reason ? "agent.quarantine" : "agent.release",
                                                  "agent", agent, std::move(details));
      !done)
    return std::unexpected(std::move(done.error()));
  // This replica's next poll of the agent sees the change at once; the
  // others when the announcement of the commit reaches them.
  agent::forget_agent_serving(*auth.state, agent);
  // Sent after the commit, so that a listener who reads the agent on this event finds the new
  // state.
  common::publish_tenant_event_now(*auth.state, auth.tenant_id(), TOPIC,
                                   reason ? "agent.quarantined" : "agent.released", agent);
  return {};
}

}  // namespace

// A reason of white space alone becomes empty, which quarantine refuses and drain treats as no
// reason given.
std::string trim_reason(std::string_view reason) {
  return std::string(core::trim_white_space(reason));
}

// Decides whether forgetting can go through the agent itself. Each test has to pass: the kind, an
// approval, a health that shows it reports, and a recent contact. An agent never seen counts as
// offline.
bool is_online_elastic_agent(const store::AgentInstance& agent, core::Timestamp now) {
  if (agent.kind != core::AgentKind::elastic_agent) return false;
  if (!agent.approved_at) return false;
  if (agent.health == core::Health::not_reporting || agent.health == core::Health::pending)
    return false;
  if (!agent.last_seen_at) return false;
  // `now` is passed in, so the result depends on the arguments alone. A `last_seen_at` slightly
  // ahead of `now` gives a negative difference and counts as online.
  return now - *agent.last_seen_at < ONLINE_WINDOW;
}

OperationResult quarantine_agent_instance(TenantAuth& auth, std::string_view id,
                                          const std::string& reason) {
  return set_quarantine(auth, id, reason);
}

// The empty optional is what makes `set_quarantine` lift the quarantine instead of setting it.
OperationResult release_agent_instance(TenantAuth& auth, std::string_view id) {
  return set_quarantine(auth, id, std::nullopt);
}

OperationResult approve_agent_instance(TenantAuth& auth, std::string_view id,
                                       const std::map<std::string, std::string>& labels) {
  // The labels are checked before a transaction is opened, so bad ones cost no database work and
  // leave the agent pending.
  if (auto valid = common::validate_label_filters("labels", labels); !valid)
    return std::unexpected(std::move(valid.error()));
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Uses the loader directly instead of `load_for`, because approval depends on the caller's role
  // and not on an action on the host. Visibility is still settled before the role.
  auto row = views::load_agent_instance_for_caller(auth, *tx, id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (auto admin = auth::require_role_for_action(auth); !admin)
    return std::unexpected(std::move(admin.error()));
  const core::Uuid agent = row->agent.id;
  auto approved = db(store::approve_pending_agent(*tx, auth.tenant_id(), agent));
  if (!approved) return std::unexpected(std::move(approved.error()));
  // The store call itself reports whether a pending agent was approved, so the decision does not
  // rest on the row read earlier. An agent that is already approved ends here with 409, before
  // labels or audit are written.
  if (!*approved)
    return std::unexpected(
        make_api_error(409, "agent.not_pending", "the agent is not awaiting approval"));
  // The labels belong to the host, not to the agent instance. Bulk approval passes none and skips
  // this write. Since it shares the transaction with the approval, a failure here undoes neither
  // half alone: neither is committed.
  if (!labels.empty()) {
    if (auto written = db(store::patch_host_labels(*tx, auth.tenant_id(), row->agent.host_id,
                                                   "manual", labels, {}));
        !written)
      return std::unexpected(std::move(written.error()));
  }
  if (auto sent = db(store::notify_reconcile(*tx, auth.tenant_id())); !sent)
    return std::unexpected(std::move(sent.error()));
  boost::json::object label_object;
  for (const auto& [key, value] : labels) label_object[key] = value;
  boost::json::object details;
  details["host"] = row->host_name;
  details["labels"] = std::move(label_object);
  if (auto done = common::append_audit_and_commit(std::move(*tx), auth, "agent.approve", "agent",
                                                  agent, std::move(details));
      !done)
    return std::unexpected(std::move(done.error()));
  agent::forget_agent_serving(*auth.state, agent);
  common::publish_tenant_event_now(*auth.state, auth.tenant_id(), TOPIC, "agent.approved", agent);
  return {};
}

// Has two outcomes. An online Elastic Agent gets an UNENROLL action and keeps its row and
// credential, which it needs to fetch that action; another instance loses both at once. The audit
// entry and event are written in either case.
OperationResult forget_agent_instance(TenantAuth& auth, std::string_view id) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto row = load_for(auth, *tx, id, Action::host_delete);
  if (!row) return std::unexpected(std::move(row.error()));
  const core::Uuid agent = row->agent.id;
  const core::Uuid tenant = auth.tenant_id();
  // The system clock may tick finer than the microseconds the stored times use, so the value is
  // cast before they are compared.
  const bool online = is_online_elastic_agent(
      row->agent, std::chrono::time_point_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now()));
  if (online) {
    auto pending = db(store::list_pending_agent_actions(*tx, tenant, agent));
    if (!pending) return std::unexpected(std::move(pending.error()));
    // Forgetting an online agent twice must not queue a second UNENROLL. If one is still pending,
    // the call goes on to the audit entry and succeeds.
    const bool queued = std::any_of(pending->begin(), pending->end(),
                                    [](const auto& action) { return action.type == "UNENROLL"; });
    if (!queued) {
      if (auto inserted = db(store::insert_agent_action(*tx, tenant, agent, "UNENROLL",
                                                        boost::json::object(),
                                                        auth.principal.id()));
          !inserted)
        return std::unexpected(std::move(inserted.error()));
    }
  } else {
    // The credential is cleared while the row still exists, then the row is deleted in the same
    // transaction.
    if (auto cleared = db(store::clear_credential_hash(*tx, store::CredentialOwner::agent_instance,
                                                       tenant, agent));
        !cleared)
      return std::unexpected(std::move(cleared.error()));
    // The delete tells every replica to drop what it caches of the agent.
    if (auto deleted = db(store::delete_agent_instance(*tx, tenant, agent)); !deleted)
      return std::unexpected(std::move(deleted.error()));
    if (auto sent = db(store::notify_reconcile(*tx, tenant)); !sent)
      return std::unexpected(std::move(sent.error()));
  }
  boost::json::object details;
  details["host"] = row->host_name;
  details["kind"] = core::enum_text(row->agent.kind);
  details["external_id"] = row->agent.external_id;
  // Tells the two outcomes apart in the audit: true means the agent was asked to unenroll, false
  // that the instance was deleted here.
  details["unenroll"] = online;
  if (auto done = common::append_audit_and_commit(std::move(*tx), auth, "agent.forget", "agent",
                                                  agent, std::move(details));
      !done)
    return std::unexpected(std::move(done.error()));
  // Done only after a deletion. An online agent still has its row and credential, so its cached
  // entries remain valid until it unenrolls.
  if (!online) agent::evict_agent_cache_entries(*auth.state, agent);
  common::publish_tenant_event_now(*auth.state, tenant, TOPIC, "agent.forgotten", agent);
  return {};
}

HandlerAnswer quarantine_agent(TenantAuth& auth, std::string_view id,
                               const api::QuarantineBody& body) {
  // Trimmed and checked before the instance function runs, which relies on a reason that is not
  // empty.
  const std::string reason = trim_reason(body.reason);
  if (reason.empty()) return std::unexpected(empty_reason_error());
  if (auto done = quarantine_agent_instance(auth, id, reason); !done)
    return std::unexpected(std::move(done.error()));
  return no_content();
}

HandlerAnswer release_agent(TenantAuth& auth, std::string_view id) {
  if (auto done = release_agent_instance(auth, id); !done)
    return std::unexpected(std::move(done.error()));
  return no_content();
}

HandlerAnswer approve_agent(TenantAuth& auth, std::string_view id, const api::ApproveBody& body) {
  if (auto done = approve_agent_instance(auth, id, body.labels); !done)
    return std::unexpected(std::move(done.error()));
  return no_content();
}

HandlerAnswer forget_agent(TenantAuth& auth, std::string_view id) {
  if (auto done = forget_agent_instance(auth, id); !done)
    return std::unexpected(std::move(done.error()));
  return no_content();
}

HandlerAnswer revoke_agent_credential(TenantAuth& auth, std::string_view id) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto row = load_for(auth, *tx, id, Action::host_operate);
  if (!row) return std::unexpected(std::move(row.error()));
  // Such a pod has no credential to clear, so it gets a 409 instead of a success that changed
  // nothing.
  if (row->agent.connector_id)
    return std::unexpected(make_api_error(
        409, "agent.connector_pod",
        "a pod enrolled through a Kubernetes connector holds no credential"));
  const core::Uuid agent = row->agent.id;
  auto revoked = db(store::clear_credential_hash(*tx, store::CredentialOwner::agent_instance,
                                                 auth.tenant_id(), agent));
  if (!revoked) return std::unexpected(std::move(revoked.error()));
  boost::json::object details;
  // Records what the store call reported. The answer is 204 whatever that was, so the audit entry
  // is where the difference shows.
  details["revoked"] = *revoked;
  if (auto done = common::append_audit_and_commit(std::move(*tx), auth, "agent.revoke_credential",
                                                  "agent", agent, std::move(details));
      !done)
    return std::unexpected(std::move(done.error()));
  // These entries were made while the credential still held, so they are dropped once the commit
  // is through.
  agent::evict_agent_cache_entries(*auth.state, agent);
  common::publish_tenant_event_now(*auth.state, auth.tenant_id(), TOPIC,
                                   "agent.credential_revoked", agent);
  return no_content();
}

// The answer shows the state after the write, so the agent is written, read again and counted
// within one transaction before the audit entry commits it.
HandlerAnswer drain_agent(TenantAuth& auth, std::string_view id, const api::DrainBody& body) {
  std::optional<std::string> reason;
  if (body.reason) {
    std::string trimmed = trim_reason(*body.reason);
    // Measured in code points after trimming: 256 letters "é" pass although they take 512 bytes in
    // UTF-8, and spaces around the text do not count. 257 letters are refused before a transaction
    // is opened.
    if (core::count_code_points(trimmed) > DRAIN_REASON_LIMIT)
      return std::unexpected(
          make_api_error(400, "invalid_body", "reason has at most 256 characters"));
    // A blank reason leaves the optional empty, the same as a body without one.
    if (!trimmed.empty()) reason = std::move(trimmed);
  }
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto runner = load_runner_for_caller(auth, *tx, id);
  if (!runner) return std::unexpected(std::move(runner.error()));
  const core::Uuid agent = runner->agent.id;
  const core::Uuid tenant = auth.tenant_id();
  if (auto set = db(store::set_agent_drain(*tx, tenant, agent,
                                           store::DrainRequest{reason, auth.principal.id()}));
      !set)
    return std::unexpected(std::move(set.error()));
  // `runner` was loaded before the write and lacks the new drain, so the view needs this second
  // read. The agent may be missing from it, which answers as not found.
  auto reread = db(store::find_agent_instance_by_id(*tx, tenant, agent));
  if (!reread) return std::unexpected(std::move(reread.error()));
  if (!*reread) return std::unexpected(make_not_found_error("agent"));
  auto holds = db(store::count_open_cases_per_runner(*tx, tenant, {agent}));
  if (!holds) return std::unexpected(std::move(holds.error()));
  const auto held = holds->find(agent);
  // A runner that holds no open cases may be missing from the map, which counts as 0.
  const std::int64_t count = held == holds->end() ? 0 : held->second;
  auto drain = common::build_agent_drain_view(**reread, count);
  // The view is empty when the row shows no drain. Right after setting one that is an internal
  // error, and returning here keeps it from being committed.
  if (!drain) return std::unexpected(make_internal_error("drain not recorded"));
  boost::json::object details;
  if (reason)
    details["reason"] = *reason;
  else
    details["reason"] = nullptr;
  details["holds"] = count;
  if (auto done = common::append_audit_and_commit(std::move(*tx), auth, "agent.drain", "agent",
                                                  agent, std::move(details));
      !done)
    return std::unexpected(std::move(done.error()));
  common::publish_tenant_event_now(*auth.state, tenant, TOPIC, "agent.drained", agent);
  return common::json_record_response(*drain);
}

HandlerAnswer resume_agent(TenantAuth& auth, std::string_view id) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto runner = load_runner_for_caller(auth, *tx, id);
  if (!runner) return std::unexpected(std::move(runner.error()));
  // Resuming a runner that is not drained changes nothing: the transaction ends with a plain
  // commit, and no audit entry or event is written.
  if (!runner->agent.drained_at) {
    if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
    return no_content();
  }
  const core::Uuid agent = runner->agent.id;
  // The empty optional lifts the drain, where `drain_agent` passes a request with the reason and
  // the principal.
  if (auto set = db(store::set_agent_drain(*tx, auth.tenant_id(), agent, std::nullopt)); !set)
    return std::unexpected(std::move(set.error()));
  boost::json::object details;
  // Taken from the row loaded before the drain was lifted, so it still holds the reason being
  // removed.
  if (runner->agent.drain_reason)
    details["previous_reason"] = *runner->agent.drain_reason;
  else
    details["previous_reason"] = nullptr;
  if (auto done = common::append_audit_and_commit(std::move(*tx), auth, "agent.resume", "agent",
                                                  agent, std::move(details));
      !done)
    return std::unexpected(std::move(done.error()));
  common::publish_tenant_event_now(*auth.state, auth.tenant_id(), TOPIC, "agent.resumed", agent);
  return no_content();
}

HandlerAnswer bulk_agents(TenantAuth& auth, const api::AgentBulk& body) {
  // The count is checked for the request as a whole, so 0 or 1001 ids give one 400 and no agent is
  // touched.
  if (body.ids.empty() || body.ids.size() > BULK_LIMIT)
    return std::unexpected(
        make_api_error(400, "invalid_body", "ids must name 1 to 1000 objects"));
  const std::string reason = body.reason ? trim_reason(*body.reason) : std::string();
  // Checked once ahead of the loop; otherwise a missing reason would come back as the same problem
  // for each agent. The other actions ignore the reason.
  if (body.action == api::AgentBulkAction::quarantine && reason.empty())
    return std::unexpected(empty_reason_error());
  api::BulkAnswer answer;
  answer.items.reserve(body.ids.size());
  // Each agent runs in its own transaction with its own audit entry. A failure is noted and the
  // loop goes on, and agents changed earlier stay changed. If an id stands twice in an approval,
  // the first item succeeds and the second reports `agent.not_pending`.
  for (const auto& id : body.ids) {
    // The instance functions take the id as text, as the single routes pass it.
    const std::string text = id.to_string();
    OperationResult done;
    switch (body.action) {
      case api::AgentBulkAction::approve:
        done = approve_agent_instance(auth, text, {});
        break;
      case api::AgentBulkAction::quarantine:
        done = quarantine_agent_instance(auth, text, reason);
        break;
      case api::AgentBulkAction::release:
        done = release_agent_instance(auth, text);
        break;
      case api::AgentBulkAction::forget:
        done = forget_agent_instance(auth, text);
        break;
    }
    // A null problem means success. Items follow the order of the ids in the request, one for
    // each.
    api::BulkResult item{id, nullptr};
    if (!done) item.problem = serialize_problem_to_value(done.error());
    answer.items.push_back(std::move(item));
  }
  // The answer is a success even if every item failed, so clients have to look at the problem of
  // each item.
  return common::json_record_response(answer);
}

}  // namespace td::api::mgmt::agents
