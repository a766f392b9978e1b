/*
 * Removes agents that have been silent for too long, one transaction per agent, and announces each
 * removal once it is committed. A first transaction picks candidates; each is then locked and
 * tested again, because it may have reported or been removed since. The removal, the reconcile
 * request and the audit events share a transaction, so they succeed or fail together. The log line
 * and the stream events come after it, so that nobody is told of a removal that was rolled back.
 */
#include "td-controllers/jobs/silent_agents.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "td-api/common/audit.hpp"
#include "td-controllers/pass.hpp"
#include "td-core/time.hpp"
#include "td-store/agents.hpp"
#include "td-store/audit.hpp"
#include "td-store/credentials.hpp"
#include "td-store/inventory.hpp"
#include "td-store/pg/notify.hpp"
#include "td-store/reconcile.hpp"
#include "td-store/retention.hpp"

namespace td::controllers {

namespace {

constexpr std::string_view SILENT_AGENTS_SETTING = "retention.silentAgents";

// Carries what the log line and the events need out of the transaction, since the rows can no
// longer be read then. host_deleted is set only when the host was removed along with the agent.
struct Forgotten {
  std::string host_name;
  std::optional<Uuid> host_deleted;
  std::string silence;
};

// Cuts the fraction: 1.9 seconds gives 1.
std::int64_t whole_seconds(std::chrono::microseconds span) {
  return std::chrono::duration_cast<std::chrono::seconds>(span).count();
}

// One agent in its own transaction; none when it is gone or reported again.
StoreResult<std::optional<Forgotten>> forget_one(store::Tx& tx, const Uuid& tenant,
                                                 const Uuid& agent_id, const SilentCutoff& cutoff,
                                                 const std::string& after_text) {
  // The lock keeps the row as it is from this check until the commit. A null result means there is
  // nothing to forget, which is no error.
  auto agent = store::lock_silent_agent(tx, tenant, agent_id, cutoff.floor);
  if (!agent) return store_fail(std::move(agent.error()));
  if (!*agent) return std::optional<Forgotten>();
  const auto& a = **agent;
  const Timestamp now = core::now();
  const auto after =
      std::chrono::duration_cast<std::chrono::microseconds>(cutoff.after.to_chrono());
  // Measured again with the current time and the locked row. The comparison is strict: silence
  // exactly as long as the limit does not yet count.
  if (!(a.silent_since + after < now)) return std::optional<Forgotten>();

  // Read before the deletions, because the host may be gone after them. A host that is not found
  // gives an empty name and does not stop the removal.
  auto host = store::find_host_by_id(tx, tenant, a.host_id);
  if (!host) return store_fail(std::move(host.error()));
  Forgotten out;
  out.host_name = *host ? (*host)->name : std::string();
  const auto silence = whole_seconds(now - a.silent_since);
  // The clamp comes before the cast, since a negative number of seconds would turn into a huge
  // unsigned one.
  out.silence =
      core::format_duration_compact(static_cast<std::uint64_t>(std::max<std::int64_t>(0, silence)));

  if (auto r =
          store::clear_credential_hash(tx, store::CredentialOwner::agent_instance, tenant, a.id);
      !r)
    return store_fail(std::move(r.error()));
  if (auto r = store::delete_agent_instance(tx, tenant, a.id); !r)
    return store_fail(std::move(r.error()));
  // Has to follow the deletion of the agent, whose own row refers to this host. A name comes back
  // only when the host was really deleted, and that name drives the second audit event below.
  auto host_name = store::delete_unheld_host(tx, tenant, a.host_id);
  if (!host_name) return store_fail(std::move(host_name.error()));
  if (*host_name) out.host_deleted = a.host_id;
  if (auto r = store::notify_reconcile(tx, tenant); !r) return store_fail(std::move(r.error()));

  store::NewAuditEvent event = store::default_audit_event();
  event.actor_kind = "system";
  event.action = "agent.forget";
  event.object_kind = "agent";
  event.object_id = a.id.to_string();
  // Records why the agent went: the setting's name, its value as text, and the silence measured in
  // this transaction.
  boost::json::object reason;
  reason["setting"] = SILENT_AGENTS_SETTING;
  reason["silent_agents"] = after_text;
  reason["silent_since"] = core::format_rfc3339_micros(a.silent_since);
  reason["silence"] = out.silence;
  boost::json::object details;
  details["host"] = out.host_name;
  details["kind"] = a.kind;
  details["external_id"] = a.external_id;
  details["unenroll"] = false;
  details["reason"] = std::move(reason);
  event.details = std::move(details);
  if (auto r = store::append_audit_event(tx, tenant, event); !r)
    return store_fail(std::move(r.error()));

  // Appended after the agent's event, so the audit trail shows the cause first. The deleted host
  // is described by the name its deletion returned.
  if (*host_name) {
    store::NewAuditEvent host_event = store::default_audit_event();
    host_event.actor_kind = "system";
    host_event.action = "host.forget";
    host_event.object_kind = "host";
    host_event.object_id = a.host_id.to_string();
    boost::json::object host_details;
    host_details["name"] = **host_name;
    host_details["agents"] = boost::json::array{boost::json::value(a.id.to_string())};
    host_details["reason"] = boost::json::object{{"setting", SILENT_AGENTS_SETTING}};
    host_event.details = std::move(host_details);
    if (auto r = store::append_audit_event(tx, tenant, host_event); !r)
      return store_fail(std::move(r.error()));
  }
  return std::optional<Forgotten>(std::move(out));
}

}  // namespace

void publish_agents_event(const store::StorePool& pool, const Uuid& tenant, std::string_view kind,
                          const Uuid& id) {
  // The time in the payload is taken before the transaction opens. The result is discarded on
  // purpose: the change being announced is already committed, and a lost event must not make the
  // caller fail.
  const std::string payload =
      api::common::change_event_payload(tenant, "agents", kind, id, core::now());
  (void)store::transact(pool, store::TxScope::tenant(tenant), [&](store::Tx& tx) {
    return store::publish_notification(tx, "td_events", payload);
  });
}

Result<void> forget_silent_agents(const store::StorePool& pool, const Uuid& tenant,
                                  const SilentCutoff& cutoff) {
  // Asks for one batch of SILENT_AGENT_BATCH, so a call need not cover a very large backlog.
  // Nothing stays locked for the loop, as this transaction ends before the first removal.
  auto candidates = store::transact(pool, store::TxScope::tenant(tenant), [&](store::Tx& tx) {
    return store::select_silent_agents(tx, tenant, static_cast<double>(cutoff.after.seconds),
                                       cutoff.floor, SILENT_AGENT_BATCH);
  });
  if (!candidates) return fail(candidates.error().message);
  const std::string after_text = core::format_duration_compact(cutoff.after.seconds);

  for (const auto& candidate : *candidates) {
    // A transaction for each agent keeps locks short and preserves the agents already forgotten
    // when a later one fails.
    auto forgotten = store::transact(pool, store::TxScope::tenant(tenant), [&](store::Tx& tx) {
      return forget_one(tx, tenant, candidate.id, cutoff, after_text);
    });
    if (!forgotten) return fail(forgotten.error().message);
    // The agent was spared on the second look, so it gets neither a log line nor an event.
    if (!*forgotten) continue;
    const auto& f = **forgotten;
    controller_log().info(FORGOT_SILENT_AGENT_MESSAGE, {{"tenant", tenant.to_string()},
                                                        {"agent", candidate.id.to_string()},
                                                        {"host", f.host_name},
                                                        {"silence", f.silence}});
    publish_agents_event(pool, tenant, "agent.forgotten", candidate.id);
    if (f.host_deleted) publish_agents_event(pool, tenant, "host.forgotten", *f.host_deleted);
  }
  return {};
}

}  // namespace td::controllers
