/*
 * Takes a credential row from pending to ready and later to retired, keeping the Cloud's policies
 * and tokens in step with the database. Making a row ready settles the policy and commits its id,
 * clears tokens left under the same name, creates a token, then seals it and marks the row in one
 * transaction. Retiring deletes the Cloud objects first and changes the row last. Both paths put a
 * policy through the same ownership check before deleting anything that belongs to it, and a
 * failure at any step returns at once.
 */
#include "td-api/connections/grafana_cloud_generations.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "td-api/connections/runs/limits.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/time.hpp"
#include "td-secrets/sealed.hpp"
#include "td-store/audit.hpp"
#include "td-store/secrets.hpp"

namespace td::api::connections {

namespace {

namespace json = boost::json;

std::unexpected<Error> store_failure(const store::StoreError& error) {
  return td::fail(error.message);
}
std::unexpected<Error> secrets_failure(const secrets::SecretsError& error) {
  return td::fail(error.text());
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Strict about type: a missing member or one that is not a string compares unequal, so a numeric
// 77 does not match "77".
bool string_equals(const json::object& object, std::string_view member, std::string_view want) {
  const auto* value = object.if_contains(member);
  return value != nullptr && value->is_string() && value->as_string() == want;
}

bool is_empty_array(const json::value& value) {
  return value.is_array() && value.as_array().empty();
}

// One short transaction whose commit ends the work.
template <class F>
td::Result<void> in_tenant_tx(state::AppState& state, const core::Uuid& tenant_id, F&& work) {
  auto tx = store::begin_tenant_tx(state.db, tenant_id);
  if (!tx) return store_failure(tx.error());
  // Failing work returns ahead of the commit, so several writes made in one call are committed
  // together or not at all.
  if (auto done = work(*tx); !done) return std::unexpected(std::move(done.error()));
  if (auto committed = tx->commit(); !committed) return store_failure(committed.error());
  return {};
}

std::string path_id(const core::Uuid& id) { return id.to_string(); }

bool has_control_character(std::string_view text) {
  // Code points below 32 and from 127 to 159; the last are two UTF-8
  // bytes 0xC2 0x80..0x9F.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 32 || byte == 127) return true;
    // The bound on i keeps a final 0xC2 from reading past the end. 0xC2 0x85 is refused, while
    // 0xC2 0xA9, a printable character, passes.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Passes on the ids, version and state held in the row, so callers change a full copy of it first;
// an id they have reset is passed as empty. Name and expiry are not part of the update.
store::StoreResult<void> write_row(store::Tx& tx, const core::Uuid& tenant_id,
                                   const store::GrafanaCloudResource& row) {
  return store::update_grafana_cloud_resource(tx, tenant_id, row.id, row.policy_id, row.token_id,
                                              row.value_id, row.secret_version, row.state);
}

}  // namespace

std::string grafana_cloud_value_owner(const core::Uuid& resource_id) {
  return "grafana/" + resource_id.to_string();
}

td::Result<std::int32_t> next_grafana_cloud_generation(
    std::span<const store::GrafanaCloudResource> rows, std::string_view signal,
    const std::optional<std::string>& secret_name) {
  // Empty until a row matches, which keeps a series with no rows (answer 0) apart from one whose
  // highest number is 0 (answer 1).
  std::optional<std::int32_t> highest;
  for (const auto& row : rows) {
    // An absent secret name equals only another absent one, so rows without a name form a series
    // of their own within their signal.
    if (row.signal != signal || row.secret_name != secret_name) continue;
    if (!highest || row.generation > *highest) highest = row.generation;
  }
  if (!highest) return 0;
  // Tested before adding, because overflow of a signed integer is undefined.
  if (*highest == std::numeric_limits<std::int32_t>::max()) return td::fail("Generation exhausted");
  return *highest + 1;
}

// Creation and the ownership check both read this list, so they agree on what a generation may do.
// Changing a list makes existing policies with the old scopes fail the check. An unknown signal
// gets an empty list.
std::vector<std::string> cloud_policy_scopes(std::string_view signal) {
  if (signal == store::GRAFANA_SIGNAL_MANAGEMENT)
    return {"stacks:read", "accesspolicies:read", "accesspolicies:write", "accesspolicies:delete"};
  if (signal == store::GRAFANA_SIGNAL_METRICS) return {"metrics:write"};
  if (signal == store::GRAFANA_SIGNAL_LOGS) return {"logs:write"};
  return {};
}

td::Result<void> check_owned_cloud_policy(const json::value& policy,
                                          const store::GrafanaCloudResource& row,
                                          const api::CloudTarget& target) {
  const auto differs = [] { return td::fail(std::string(OWNED_POLICY_DIFFERS)); };
  if (!policy.is_object()) return differs();
  const json::object& object = policy.as_object();
  std::vector<std::string> found;
  if (const auto* scopes = object.if_contains("scopes"); scopes != nullptr && scopes->is_array())
    for (const auto& scope : scopes->as_array())
      if (scope.is_string()) found.emplace_back(scope.as_string());
  std::vector<std::string> wanted = cloud_policy_scopes(row.signal);
  std::sort(found.begin(), found.end());
  std::sort(wanted.begin(), wanted.end());
  // Sorted lists compare with their duplicates: stacks:read twice plus two other management scopes
  // has the right length of four but still differs.
  if (found != wanted) return differs();
  if (!string_equals(object, "name", row.name)) return differs();
  const auto* realms = object.if_contains("realms");
  if (realms == nullptr || !realms->is_array() || realms->as_array().size() != 1) return differs();
  const json::value& realm = realms->as_array().front();
  if (!realm.is_object()) return differs();
  if (!string_equals(realm.as_object(), "type", "stack") ||
      !string_equals(realm.as_object(), "identifier", target.stack_id))
    return differs();
  if (const auto* labels = realm.as_object().if_contains("labelPolicies");
      labels != nullptr && labels->is_array() && !labels->as_array().empty())
    return differs();
  // Absent conditions pass, and so does an object whose members are all empty arrays; a list with
  // one subnet in it makes the policy differ.
  if (const auto* conditions = object.if_contains("conditions");
      conditions != nullptr && conditions->is_object())
    for (const auto& member : conditions->as_object())
      if (!is_empty_array(member.value())) return differs();
  return {};
}

// Numbers are tried first, so 42 becomes "42". Null, booleans, an empty string, a missing member
// and an answer that is not an object all end in the same failure.
td::Result<std::string> cloud_metadata_string(const json::value& answer, std::string_view member) {
  const json::value* value = answer.is_object() ? answer.as_object().if_contains(member) : nullptr;
  if (value != nullptr) {
    if (auto number = cloud_number_text(*value)) return std::move(*number);
    if (value->is_string() && !value->as_string().empty())
      return std::string(value->as_string());
  }
  return td::fail("Cloud response missing expected metadata");
}

td::Result<core::Uuid> cloud_resource_id(const json::value& answer) {
  auto text = cloud_metadata_string(answer, "id");
  if (!text) return std::unexpected(std::move(text.error()));
  auto id = core::Uuid::parse(*text);
  if (!id) return td::fail("Cloud returned an invalid resource ID");
  return *id;
}

store::StoreResult<void> record_grafana_cloud_credential_audit(
    store::Tx& tx, const core::Uuid& tenant_id, std::string_view action,
    const store::GrafanaCloudResource& row) {
  // Missing ids are written as JSON null, so both keys are present in each event, even for a row
  // retired before it had a token.
  const auto id_or_null = [](const std::optional<core::Uuid>& id) {
    return id ? json::value(id->to_string()) : json::value(nullptr);
  };
  store::NewAuditEvent event = store::default_audit_event();
  event.actor_kind = "system";
  event.actor_id.reset();
  event.action = std::string(action);
  event.object_kind = "connection";
  event.object_id = row.connection_id.to_string();
  event.details = json::object{{"resource", row.id.to_string()},
                               {"signal", row.signal},
                               {"generation", row.generation},
                               {"policy_id", id_or_null(row.policy_id)},
                               {"token_id", id_or_null(row.token_id)},
                               {"expires_at", core::format_rfc3339(row.expires_at)}};
  auto appended = store::append_audit_event(tx, tenant_id, event);
  if (!appended) return std::unexpected(std::move(appended.error()));
  return {};
}

td::Result<CloudClient> open_grafana_cloud_management_client(
    state::AppState& state, const core::Uuid& tenant_id,
    const store::ConnectionRecord& connection) {
  auto tx = store::begin_tenant_tx(state.db, tenant_id);
  if (!tx) return store_failure(tx.error());
  if (!connection.credential_id) return td::fail("Cloud management credential is required");
  if (!state.keys) return secrets_failure(secrets::SecretsError::wrong_key());
  auto opened = secrets::open_tenant_value(*tx, *state.keys, tenant_id, *connection.credential_id,
                                           format_connection_owner(connection.id));
  if (!opened) return secrets_failure(opened.error());
  // The opened bytes are copied to a wiping buffer before the commit, and the client is built
  // after it, so the transaction does not stay open while the client is set up.
  core::WipedText token(
      std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
  if (auto done = tx->commit(); !done) return store_failure(done.error());
  return open_cloud_client(state.config.egress.deny, state.config.grafana_cloud, std::move(token));
}

CloudClient cloud_client_with_token(const CloudClient& client, core::WipedText token) {
  return CloudClient(client.http(), client.base_url(), std::move(token));
}

td::Result<store::GrafanaCloudResource> ensure_grafana_cloud_generation(
    state::AppState& state, const core::Uuid& tenant_id, const CloudClient& client,
    const api::CloudTarget& target, const store::GrafanaCloudResource& given) {
  if (given.state == store::GRAFANA_STATE_RETIRED) return td::fail("This generation is retired");
  if (given.state == store::GRAFANA_STATE_READY) return given;
  // Progress is kept in a copy: the caller's row stays as it was even when the policy id has
  // already been committed, so a retry with that old row goes back to the lookup by name.
  store::GrafanaCloudResource row = given;

  json::value policy;
  if (row.policy_id) {
    auto found = cloud_get(client, "/api/v1/accesspolicies/" + path_id(*row.policy_id), target);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return td::fail("Owned policy was removed; reconcile before resuming");
    policy = std::move(**found);
  } else {
    // No id is stored yet, but an earlier attempt may have created the policy and stopped before
    // committing its id. One match by name is therefore adopted, none leads to creation, and
    // several are refused as ambiguous.
    auto listed = cloud_get(client, "/api/v1/accesspolicies", target, {{"name", row.name}});
    if (!listed) return std::unexpected(std::move(listed.error()));
    if (!*listed) return td::fail("Policy lookup failed");
    auto items = cloud_response_items(**listed);
    if (!items) return std::unexpected(std::move(items.error()));
    if (items->size() > 1) return td::fail("Ambiguous owned Cloud policy");
    if (items->size() == 1) {
      policy = std::move(items->front());
    } else {
      json::array scopes;
      for (auto& scope : cloud_policy_scopes(row.signal)) scopes.emplace_back(scope);
      const json::object body{
          {"name", row.name},
          {"scopes", std::move(scopes)},
          {"realms", json::array{json::object{{"type", "stack"}, {"identifier", target.stack_id}}}}};
      auto created = cloud_post(client, "/api/v1/accesspolicies", target, body);
      if (!created) return std::unexpected(std::move(created.error()));
      policy = std::move(*created);
    }
  }
  // Applies whether the policy was found by id, found by name or just created, so no id is stored
  // for a policy that does not match the row.
  if (auto owned = check_owned_cloud_policy(policy, row, target); !owned)
    return std::unexpected(std::move(owned.error()));
  auto policy_id = cloud_resource_id(policy);
  if (!policy_id) return std::unexpected(std::move(policy_id.error()));
  row.policy_id = *policy_id;
  // Committed before a token is created, so an attempt that stops further on resumes by id rather
  // than by name.
  if (auto stored = in_tenant_tx(state, tenant_id,
                                 [&](store::Tx& tx) -> td::Result<void> {
                                   if (auto w = write_row(tx, tenant_id, row); !w)
                                     return store_failure(w.error());
                                   return {};
                                 });
      !stored)
    return std::unexpected(std::move(stored.error()));

  const std::string policy_text = path_id(*row.policy_id);
  auto tokens = cloud_get(client, "/api/v1/tokens", target,
                          {{"accessPolicyId", policy_text}, {"name", row.name}});
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  if (!*tokens) return td::fail("Token lookup failed");
  auto leftovers = cloud_response_items(**tokens);
  if (!leftovers) return std::unexpected(std::move(leftovers.error()));
  // A token found here comes from an attempt that did not reach ready, so it is deleted and
  // replaced. Name and policy are checked on each item before its deletion, so an answer wider
  // than the query cannot cost another generation its token.
  for (const auto& item : *leftovers) {
    if (!item.is_object() || !string_equals(item.as_object(), "name", row.name) ||
        !string_equals(item.as_object(), "accessPolicyId", policy_text))
      return td::fail("Unexpected token in owned-name lookup");
    auto token_id = cloud_resource_id(item);
    if (!token_id) return std::unexpected(std::move(token_id.error()));
    if (auto gone = cloud_delete(client, "/api/v1/tokens/" + path_id(*token_id), target); !gone)
      return std::unexpected(std::move(gone.error()));
  }

  // The expiry is fixed in the row, so retries spread over time can run it down. More than an hour
  // must remain: with exactly 3600 seconds left the row is refused.
  if (row.expires_at <= core::now() + std::chrono::seconds(3600))
    return td::fail("Pending credential has reached its expiry; retire it before retrying");

  const json::object token_body{{"name", row.name},
                                {"accessPolicyId", policy_text},
                                {"expiresAt", core::format_rfc3339(row.expires_at)}};
  auto created = cloud_post(client, "/api/v1/tokens", target, token_body);
  if (!created) return std::unexpected(std::move(created.error()));
  auto token_id = cloud_resource_id(*created);
  if (!token_id) return std::unexpected(std::move(token_id.error()));
  if (!created->is_object() || !string_equals(created->as_object(), "accessPolicyId", policy_text) ||
      !string_equals(created->as_object(), "name", row.name))
    return td::fail("Cloud token metadata does not match its operation");
  auto token_text = cloud_metadata_string(*created, "token");
  if (!token_text) return std::unexpected(std::move(token_text.error()));
  core::WipedText token(*token_text);
  // The text now exists in the JSON answer, this string and the wiping buffer. The first two are
  // overwritten before the checks below, since each of those can return early.
  core::wipe_memory(token_text->data(), token_text->size());
  if (auto* member = created->as_object().if_contains("token"); member && member->is_string()) {
    auto& text = member->as_string();
    core::wipe_memory(text.data(), text.size());
  }
  if (token.size() > CLOUD_TOKEN_LIMIT || has_control_character(token.view()))
    return td::fail("Invalid Cloud token value");

  // A management token is tried against the Cloud before it is stored. The client gets a copy, as
  // the token is still needed for sealing.
  if (row.signal == store::GRAFANA_SIGNAL_MANAGEMENT)
    if (auto checked = verify_cloud_iam(cloud_client_with_token(client, token), target); !checked)
      return std::unexpected(std::move(checked.error()));

  if (!state.keys) return secrets_failure(secrets::SecretsError::wrong_key());
  store::GrafanaCloudResource ready = row;
  if (auto finished = in_tenant_tx(
          state, tenant_id,
          [&](store::Tx& tx) -> td::Result<void> {
            // Seal, row and audit event share one commit. If any of them fails the row stays
            // pending with its token in the Cloud, and the next attempt clears that token by name
            // and creates another.
            auto sealed = secrets::seal_tenant_value(tx, *state.keys, tenant_id,
                                                     grafana_cloud_value_owner(row.id),
                                                     bytes_of(token.view()));
            if (!sealed) return secrets_failure(sealed.error());
            ready.token_id = *token_id;
            ready.value_id = *sealed;
            ready.state = std::string(store::GRAFANA_STATE_READY);
            if (auto w = write_row(tx, tenant_id, ready); !w) return store_failure(w.error());
            if (auto a = record_grafana_cloud_credential_audit(tx, tenant_id,
                                                               GRAFANA_CREDENTIAL_CREATED, ready);
                !a)
              return store_failure(a.error());
            return {};
          });
      !finished)
    return std::unexpected(std::move(finished.error()));
  return ready;
}

td::Result<void> retire_grafana_cloud_generation(state::AppState& state,
                                                 const core::Uuid& tenant_id,
                                                 const CloudClient& client,
                                                 const api::CloudTarget& target,
                                                 const store::GrafanaCloudResource& given) {
  if (given.current) return td::fail("Cannot retire the current management credential");
  // Searched by name even when an id is stored, which also finds a policy whose id was not
  // recorded. An empty answer skips the loop, so a row with nothing left in the Cloud can still be
  // retired.
  auto listed = cloud_get(client, "/api/v1/accesspolicies", target, {{"name", given.name}});
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (!*listed) return td::fail("Policy lookup failed");
  auto items = cloud_response_items(**listed);
  if (!items) return std::unexpected(std::move(items.error()));
  for (const auto& policy : *items) {
    if (auto owned = check_owned_cloud_policy(policy, given, target); !owned)
      return std::unexpected(std::move(owned.error()));
    auto id = cloud_resource_id(policy);
    if (!id) return std::unexpected(std::move(id.error()));
    if (given.policy_id && *given.policy_id != *id) return td::fail("Owned Cloud policy ID differs");
    // The token goes before its policy. A row that was not made ready has no token id stored; then
    // the policy alone is deleted.
    if (given.token_id)
      if (auto gone = cloud_delete(client, "/api/v1/tokens/" + path_id(*given.token_id), target);
          !gone)
        return std::unexpected(std::move(gone.error()));
    if (auto gone = cloud_delete(client, "/api/v1/accesspolicies/" + path_id(*id), target); !gone)
      return std::unexpected(std::move(gone.error()));
  }
  store::GrafanaCloudResource retired = given;
  // Reached once the Cloud side is done: a failed deletion leaves the row unretired, so it is not
  // marked finished while its policy may still exist.
  return in_tenant_tx(state, tenant_id, [&](store::Tx& tx) -> td::Result<void> {
    if (retired.value_id) {
      if (auto d = store::delete_sealed_value(tx, tenant_id, *retired.value_id); !d)
        return store_failure(d.error());
      // Cleared in the same transaction as the deletion, so the row keeps no reference to a value
      // that is gone. Policy and token ids stay, which lets the audit event name them.
      retired.value_id.reset();
    }
    retired.state = std::string(store::GRAFANA_STATE_RETIRED);
    if (auto w = write_row(tx, tenant_id, retired); !w) return store_failure(w.error());
    if (auto a = record_grafana_cloud_credential_audit(tx, tenant_id, GRAFANA_CREDENTIAL_RETIRED,
                                                       retired);
        !a)
      return store_failure(a.error());
    return {};
  });
}

}  // namespace td::api::connections
