/*
 * Records an agent's self-reported version, health, applied artifact and source address, and
 * offers comparisons that tell beforehand whether a report holds anything new. The version, health
 * and artifact recorders run one guarded UPDATE on the caller's transaction and add a status event
 * only when that UPDATE hit a row. A failed store call comes back as an ApiError, and an event
 * that cannot be written fails the recorder too, so the caller must not commit after an error. The
 * comparisons work purely on the row passed in, which may be stale. Two pure helpers prepare label
 * values and operating system facts without touching the store.
 */
#include "td-api/agent/status.hpp"

#include "td-api/agent/enroll_checks.hpp"
#include "td-api/error_map.hpp"
#include "td-core/encoding.hpp"
#include "td-core/types/names.hpp"
#include "td-store/agents_actions.hpp"
#include "td-store/agents_enroll.hpp"

namespace td::api::agent {

namespace {

// The default type lets recorders that return nothing call this without a template argument; those
// that return bool must name it, since std::unexpected alone does not fix the result type.
template <class T = void>
StatusResult<T> db_failure(const store::StoreError& error) {
  return std::unexpected(convert_db_error_to_api_error(error));
}

// Only the from value can be null. A value that was cleared is therefore written as an empty to
// text, as happens when a version text cannot be parsed.
StatusResult<void> event(store::Tx& tx, const store::AgentInstance& agent, std::string_view field,
                         const std::optional<std::string>& from, std::string_view to) {
  auto n = store::insert_agent_status_event(tx, agent.tenant_id, agent.id, field, from, to,
                                            std::nullopt);
  if (!n) return db_failure(n.error());
  return {};
}

// Changes only the bytes A to Z, so the result does not depend on the locale and multi-byte
// characters pass through untouched.
std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

StatusResult<bool> record_agent_version(store::Tx& tx, const store::AgentInstance& agent,
                                        const std::optional<std::string>& raw) {
  // The parsed version may be missing while the raw text is kept: "nightly" stores a null version
  // beside its raw text.
  const auto version = parse_agent_version_text(raw);
  // The guarded UPDATE decides against the stored row, not against the one
  // this request read: a concurrent report of the same agent may have
  // changed it since. The event starts from the stored version for the
  // same reason.
  auto old = tx.query_opt(
      "UPDATE agent_instance a SET version = $3, version_raw = $4 "
      "FROM agent_instance old WHERE old.id = a.id AND a.tenant_id = $1 AND a.id = $2 "
      "AND (a.version IS DISTINCT FROM $3 OR a.version_raw IS DISTINCT FROM $4) "
      "RETURNING old.version",
      agent.tenant_id, agent.id, version, raw);
  if (!old) return db_failure<bool>(old.error());
  // No row came back: either both columns already hold these values, or the tenant has no such
  // agent. IS DISTINCT FROM counts two nulls as equal, so a repeated missing version ends here as
  // well.
  if (!*old) return false;
  auto from = (*old)->get<std::optional<std::string>>(0);
  if (!from) return db_failure<bool>(from.error());
  // Another text of the same version ("v0.58.0" for "0.58.0", a banner
  // around it) is a change too: its event has equal from and to values, as
  // a change of the health message alone has.
  if (auto e = event(tx, agent, "version", *from, version.value_or("")); !e)
    return std::unexpected(std::move(e.error()));
  return true;
}

// Joins the row to itself as "old", because RETURNING on the updated row alone would give the new
// health. State and message are compared together: the same state with another message still
// updates and leaves an event with equal from and to.
StatusResult<void> set_agent_health(store::Tx& tx, const store::AgentInstance& agent,
                                    core::Health health,
                                    const std::optional<std::string>& message) {
  const std::string to(core::enum_text(health));
  auto old = tx.query_opt(
      "UPDATE agent_instance a SET health = $3::agent_health, health_message = $4 "
      "FROM agent_instance old WHERE old.id = a.id AND a.tenant_id = $1 AND a.id = $2 "
      "AND (a.health::text <> $3 OR a.health_message IS DISTINCT FROM $4) "
      "RETURNING old.health::text",
      agent.tenant_id, agent.id, to, message);
  if (!old) return db_failure(old.error());
  if (!*old) return {};
  auto from = (*old)->get<std::string>(0);
  if (!from) return db_failure(from.error());
  return event(tx, agent, "health", *from, to);
}

StatusResult<bool> record_applied_artifact(store::Tx& tx, const store::AgentInstance& agent,
                                           const core::Bytes& hash) {
  // Anything but 32 bytes cannot name an artifact, so it is turned down before a query is spent on
  // it.
  if (hash.size() != 32) return false;
  auto stored = tx.query_opt("SELECT 1 FROM artifact WHERE tenant_id = $1 AND hash = $2",
                             agent.tenant_id, hash);
  if (!stored) return db_failure<bool>(stored.error());
  if (!*stored) return false;
  // The expressions in SET all read the row as it was before the UPDATE. With sync out_of_sync,
  // reporting the desired hash gives in_sync and clears the reason; with in_sync, reporting
  // another hash gives updating and a null applied revision. A render_error survives either
  // report.
  auto n = tx.execute(
      "UPDATE agent_instance SET applied_artifact = $3, applied_at = now(), "
      "applied_revision_id = CASE WHEN $3 IS NOT NULL AND $3 = desired_artifact "
      "THEN desired_revision_id END, "
      "sync = CASE WHEN sync = 'render_error' THEN sync "
      "WHEN $3 IS NOT NULL AND $3 = desired_artifact THEN 'in_sync'::agent_sync "
      "WHEN sync = 'in_sync' THEN 'updating'::agent_sync ELSE sync END, "
      "sync_reason = CASE WHEN $3 IS NOT NULL AND $3 = desired_artifact THEN NULL "
      "ELSE sync_reason END "
      "WHERE tenant_id = $1 AND id = $2 AND applied_artifact IS DISTINCT FROM $3",
      agent.tenant_id, agent.id, hash);
  if (!n) return db_failure<bool>(n.error());
  // Zero rows means the stored row already had this hash. The artifact is known, so the answer is
  // still true, but no event is written.
  if (*n != 1) return true;
  std::optional<std::string> from;
  if (agent.applied_artifact) from = core::hex_encode(*agent.applied_artifact);
  if (auto e = event(tx, agent, "applied", from, core::hex_encode(hash)); !e)
    return std::unexpected(std::move(e.error()));
  // Only a real change of state is an event: a render error stays one.
  if (agent.desired_artifact && *agent.desired_artifact == hash &&
      agent.sync != core::Sync::in_sync && agent.sync != core::Sync::render_error) {
    if (auto e = event(tx, agent, "sync", std::string(core::enum_text(agent.sync)), "in_sync"); !e)
      return std::unexpected(std::move(e.error()));
  }
  return true;
}

// Both parts are compared, as in the recorder's guard: "v1.2" after "1.2.0" parses to the same
// version yet differs in its raw text.
bool agent_version_differs(const store::AgentInstance& agent,
                           const std::optional<std::string>& raw) {
  return parse_agent_version_text(raw) != agent.version || raw != agent.version_raw;
}

bool applied_artifact_differs(const store::AgentInstance& agent, const core::Bytes& hash) {
  // An agent that has applied nothing holds an empty optional, which is unequal to any hash.
  return agent.applied_artifact != hash;
}

bool agent_source_differs(const store::AgentInstance& agent,
                          const std::optional<store::InetAddress>& source) {
  const auto& last = agent.last_source_ip;
  // With one side missing the sources differ; with both missing they are the same.
  if (!source || !last) return source.has_value() != last.has_value();
  if (source->family != last->family) return true;
  // Only the bytes the family uses are compared, 4 for family 4 and 16 otherwise, so leftover
  // bytes behind an IPv4 address cannot make two equal addresses differ.
  const std::size_t n = source->family == 4 ? 4 : 16;
  return !std::equal(source->addr.begin(), source->addr.begin() + static_cast<std::ptrdiff_t>(n),
                     last->addr.begin());
}

StatusResult<bool> record_agent_source_zone(store::Tx& tx, const store::AgentInstance& agent,
                                            const std::optional<store::InetAddress>& source) {
  if (!agent_source_differs(agent, source)) return false;
  auto changed =
      store::update_host_zone_labels(tx, agent.tenant_id, agent.host_id, agent.id, source);
  if (!changed) return db_failure<bool>(changed.error());
  return *changed;
}

std::map<std::string, std::string> agent_labels_that_fit(std::map<std::string, std::string> labels) {
  std::erase_if(labels, [](const auto& label) { return !core::is_valid_label_text(label.second); });
  return labels;
}

// An absent input gives no key at all, while an empty text gives a key with an empty value.
// Lower-casing comes first, so "MacOS" and "X86_64" match the spellings tested below; unknown
// names such as "riscv64" pass through in lower case.
std::map<std::string, std::string> normalize_os_arch_facts(const std::optional<std::string>& os,
                                                           const std::optional<std::string>& arch) {
  std::map<std::string, std::string> facts;
  if (os) {
    std::string value = lower_ascii(*os);
    facts["os"] = value == "macos" ? "darwin" : value;
  }
  if (arch) {
    std::string value = lower_ascii(*arch);
    if (value == "x86_64") value = "amd64";
    if (value == "aarch64") value = "arm64";
    facts["arch"] = value;
  }
  return facts;
}

}  // namespace td::api::agent
