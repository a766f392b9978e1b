/*
 * Decides which Secrets an agent may be given and opens their values within the caller's
 * transaction. The helpers turn reference texts and artifact rows into names and versions, find
 * the names desktop tests use, and pick the artifact to serve. resolve_deliverable_secrets gathers
 * the facts that hold for the whole agent once, then takes each requested name through policy,
 * version choice, opening and, if asked, recording. A refused or valueless name is skipped, while
 * a database, policy evaluation or opening failure ends the call without any values.
 */
#include "td-api/agent/delivery.hpp"

#include <array>
#include <charconv>

#include <boost/json.hpp>

#include "td-api/common/spec_tree.hpp"
#include "td-api/error_map.hpp"
#include "td-api/metrics.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/json_read.hpp"
#include "td-core/unicode.hpp"
#include "td-secrets/sealed.hpp"
#include "td-spec/objects/secret.hpp"
#include "td-spec/objects/tree.hpp"
#include "td-store/agents_enrollment.hpp"
#include "td-store/runners.hpp"
#include "td-store/secrets.hpp"

namespace td::api::agent {

namespace {

// Same order as the values that count() passes to with().
inline constexpr std::array<std::string_view, 3> DELIVERY_LABELS = {"kind", "channel", "result"};
inline constexpr MetricDesc SECRET_DELIVERIES{
    "taldrin_secret_deliveries_total",
    "Secrets delivered to agents, and refused by policy, per agent kind and channel.",
    DELIVERY_LABELS};

using DeliveryResult = td::Result<DeliveredSecrets, ApiError>;

DeliveryResult db_failure(const store::StoreError& error) {
  return std::unexpected(convert_db_error_to_api_error(error));
}

void count(const store::AgentInstance& agent, std::string_view channel, std::string_view result) {
  metrics_handle()
      .counter(SECRET_DELIVERIES)
      .with({std::string(core::enum_text(agent.kind)), std::string(channel), std::string(result)})
      .inc();
}

// The newest enabled version when the requested one is missing or
// disabled; none when every version is disabled.
store::StoreResult<std::optional<store::SecretVersionRow>> deliverable_version(
    store::Tx& tx, const core::Uuid& tenant, const std::string& name, std::int32_t version) {
  auto requested = store::find_secret_version(tx, tenant, name, version);
  if (!requested) return store::store_fail(std::move(requested.error()));
  if (*requested && !(*requested)->disabled_at) return requested;
  auto all = store::list_secret_versions(tx, tenant, name);
  if (!all) return store::store_fail(std::move(all.error()));
  // Takes the first enabled row, so it relies on the list coming newest first. If version 3 is
  // requested but disabled, and the list is 5 (disabled), 4, 3, the result is 4.
  for (auto& row : *all)
    if (!row.disabled_at) return std::optional<store::SecretVersionRow>(std::move(row));
  // An empty optional inside a success: having no usable version is not a store failure.
  return std::optional<store::SecretVersionRow>();
}

}  // namespace

std::optional<std::pair<std::string, std::int32_t>> parse_secret_ref(std::string_view text) {
  // Searching from the end lets a name contain "@v" itself: "a@v1@v2" is name "a@v1", version 2.
  const auto at = text.rfind("@v");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view tail = text.substr(at + 2);
  // One optional sign, then digits only.
  std::string_view digits = tail;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  // std::from_chars accepts a minus but not a plus, so the plus is dropped here. The digits check
  // above has already refused "+-3", which would otherwise now read as -3.
  if (tail.starts_with('+')) tail.remove_prefix(1);
  std::int32_t version = 0;
  auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), version);
  // Digits alone do not ensure a fit: 2147483648 overflows the 32-bit version and gives nullopt.
  if (ec != std::errc() || end != tail.data() + tail.size()) return std::nullopt;
  return std::pair{std::string(text.substr(0, at)), version};
}

store::StoreResult<RequestedSecrets> load_artifact_secret_refs(
    store::Tx& tx, const core::Uuid& tenant, const std::optional<core::Bytes>& hash) {
  RequestedSecrets out;
  if (!hash) return out;
  auto row = tx.query_opt("SELECT secret_refs FROM artifact WHERE tenant_id = $1 AND hash = $2",
                          tenant, *hash);
  if (!row) return store::store_fail(std::move(row.error()));
  if (!*row) return out;
  auto refs = (*row)->get<std::vector<std::string>>(0);
  if (!refs) return store::store_fail(std::move(refs.error()));
  // A text that does not parse is left out and does not fail the load.
  for (const auto& text : *refs)
    if (auto ref = parse_secret_ref(text)) out.insert_or_assign(ref->first, ref->second);
  return out;
}

// Content that is not JSON, or not of the expected shape, gives no names instead of an error; a
// monitor that does not fit is passed over and the rest are still read.
std::set<std::string> collect_desktop_secret_names(std::string_view content) {
  std::set<std::string> names;
  auto doc = core::read_json(content);
  if (!doc || !doc->is_object()) return names;
  const auto* monitors = doc->as_object().if_contains("monitors");
  if (!monitors || !monitors->is_array()) return names;
  for (const auto& monitor : monitors->as_array()) {
    const auto* test = monitor.is_object() ? monitor.as_object().if_contains("test") : nullptr;
    if (!test || !test->is_object()) continue;
    const auto* desktop = test->as_object().if_contains("desktop");
    // An explicit null counts as no desktop section.
    if (!desktop || desktop->is_null()) continue;
    const auto* secrets = test->as_object().if_contains("secrets");
    if (!secrets || !secrets->is_object()) continue;
    for (const auto& [alias, value] : secrets->as_object()) {
      if (!value.is_string()) continue;
      std::string_view text = value.as_string();
      const auto at = text.rfind("@v");
      // Unlike parse_secret_ref, this does not check the tail: "db@vx" yields "db", and a text
      // without "@v" is taken whole as the name.
      names.emplace(at == std::string_view::npos ? text : text.substr(0, at));
    }
  }
  return names;
}

// The result refers into `agent` and is valid only as long as that instance;
// choose_deliverable_artifact returns a copy. It may be empty when no artifact has been set.
const std::optional<core::Bytes>& deliverable_artifact_of(const store::AgentInstance& agent) {
  if (agent.quarantined_at) return agent.served_artifact;
  if (agent.desired_artifact) return agent.desired_artifact;
  return agent.served_artifact;
}

std::optional<core::Bytes> choose_deliverable_artifact(const store::AgentInstance& agent) {
  return deliverable_artifact_of(agent);
}

bool agent_reports_admin_desktop(const store::AgentInstance& agent) {
  return store::agent_reports_admin_desktop(agent.facts);
}

std::string undeliverable_secret_text(std::string_view reference) {
  return "secret " + std::string(reference) + " is not deliverable to this agent";
}

// Name "db" with version 4 gives "secret/db/4". The text has to equal the one the value was sealed
// under, so a change of format affects values already stored.
std::string format_secret_value_owner(std::string_view name, std::int32_t version) {
  return "secret/" + std::string(name) + "/" + std::to_string(version);
}

DeliveryResult resolve_deliverable_secrets(state::AppState& state, store::Tx& tx,
                                           const SecretDeliveryRequest& request) {
  const store::AgentInstance& agent = *request.agent;
  const core::Uuid& tenant = agent.tenant_id;
  DeliveredSecrets delivered;
  // An unapproved agent gets an empty success, before any query is made.
  if (!agent.approved_at) return delivered;

  std::set<std::string, std::less<>> referenced;
  // Names from both artifacts count, so one that only the applied artifact uses stays referenced
  // while another is desired. Versions are ignored: a reference is by name.
  for (const auto& hash : {agent.desired_artifact, agent.applied_artifact}) {
    auto refs = load_artifact_secret_refs(tx, tenant, hash);
    if (!refs) return db_failure(refs.error());
    for (const auto& [name, version] : *refs) referenced.insert(name);
  }
  if (request.count_requested_as_referenced)
    for (const auto& [name, version] : request.requested) referenced.insert(name);

  auto tree = common::load_head_spec_tree(tx, tenant);
  if (!tree) return std::unexpected(convert_store_error_to_api_error(tree.error()));

  bool class_instance = false;
  if (agent.enrollment_token_id) {
    auto token = store::find_enrollment_token_by_id(tx, tenant, *agent.enrollment_token_id);
    if (!token) return db_failure(token.error());
    // A token row that is no longer found leaves class_instance false and is not an error.
    class_instance = *token && (*token)->mode == "class";
  }
  const bool admin_desktop = agent_reports_admin_desktop(agent);
  const bool untrusted_desktop = store::agent_allows_untrusted_desktop(agent);
  const auto request_assurance =
      request.request_assurance_high ? core::Assurance::high : core::Assurance::low;

  for (const auto& [name, version] : request.requested) {
    // Points into `tree`, which must therefore outlive the loop; stays null if no such object
    // exists or its body is not a Secret.
    const spec::Secret* secret = nullptr;
    if (const auto* file = spec::find_spec_object_body(*tree, core::SpecKind::Secret, name))
      secret = std::get_if<spec::Secret>(&file->object.spec);
    authz::SecretDeliveryFacts facts;
    facts.tenant = tenant;
    facts.agent = agent.id;
    facts.referenced = referenced.contains(name);
    facts.secret_exists = secret != nullptr;
    // A missing Secret still goes to the policy, with the strictest facts: no grant match, high
    // minimum assurance and no unreviewed use.
    facts.grant_matches =
        secret && core::selector_matches_labels(secret->grant, request.host_labels);
    facts.request_assurance = request_assurance;
    facts.min_assurance = secret ? secret->min_assurance : core::Assurance::high;
    facts.quarantined = agent.quarantined_at.has_value();
    facts.class_instance = class_instance;
    facts.admin_desktop = admin_desktop;
    facts.untrusted_desktop = untrusted_desktop;
    facts.desktop_run = request.desktop_names.contains(name);
    facts.allow_in_unreviewed = secret && secret->allow_in_unreviewed;
    const auto decision = authz::decide_secret_delivery(*state.tenant_authz, facts);
    // Failing to evaluate the policy ends the whole call, whereas a refusal below drops only this
    // name, counted but without a delivery row.
    if (decision.kind == authz::AuthzDecision::error)
      return std::unexpected(make_authz_evaluation_error(decision.message));
    if (!decision.allowed()) {
      if (request.record) count(agent, request.channel, "denied");
      continue;
    }

    auto chosen = deliverable_version(tx, tenant, name, version);
    if (!chosen) return db_failure(chosen.error());
    if (!*chosen) continue;  // no current value
    // From here on the version found is used, not the one requested: if 0 was asked for and 4
    // found, the value is opened as version 4 and the row says 4.
    const std::int32_t delivered_version = (*chosen)->version;

    // Checked only once a value has to be opened, so a call where every name is refused or
    // valueless succeeds without keys.
    if (!state.keys)
      return std::unexpected(
          convert_secrets_error_to_api_error(secrets::SecretsError::wrong_key()));
    auto plain = secrets::open_tenant_value(tx, *state.keys, tenant, (*chosen)->value_id,
                                            format_secret_value_owner(name, delivered_version));
    if (!plain) return std::unexpected(convert_secrets_error_to_api_error(plain.error()));
    // A view of the opened buffer, valid only while `plain` lives, that is, within this iteration.
    const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
    // Bytes that are not UTF-8 are reported as a decryption failure.
    if (!core::is_valid_utf8(text))
      return std::unexpected(convert_secrets_error_to_api_error(
          secrets::SecretsError{secrets::SecretsError::Kind::Decrypt, {}, {}}));

    if (request.record) {
      store::NewSecretDelivery row;
      row.secret_name = name;
      row.version = delivered_version;
      row.agent_instance_id = agent.id;
      row.channel = request.channel;
      row.assurance = request_assurance;
      row.identity_subject = agent.identity_subject;
      // The row is written before the metric is counted and the value added, so a failed write
      // does neither.
      if (auto recorded = store::record_secret_delivery(tx, tenant, row); !recorded)
        return db_failure(recorded.error());
      count(agent, request.channel, "delivered");
    }
    delivered.emplace(name, secrets::SecretText(text));
  }
  return delivered;
}

}  // namespace td::api::agent
