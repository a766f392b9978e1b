/*
 * Guards the life of a Grafana Cloud connection: what may be saved, when its target may change,
 * when it may be deleted, and which stacks a token can reach. Settings that need Cloud's word are
 * verified over the network before the save's transaction, and the conditions that depend on the
 * database are tested again inside it. The verification looks the configured stack up in a fresh
 * discovery and compares its target and endpoints. Stored provider resources are the shared state
 * behind the guards: they pin the target and, until retired, block deletion.
 */
#include "td-api/connections/grafana_cloud.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "td-api/common/field_checks.hpp"
#include "td-api/connections/grafana_cloud_client.hpp"
#include "td-api/connections/grafana_cloud_config.hpp"
#include "td-api/connections/grafana_cloud_run.hpp"
#include "td-api/error_map.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/http_client.hpp"
#include "td-store/grafana_cloud.hpp"

namespace td::api::connections {

namespace {

namespace json = boost::json;

ApiError db(const store::StoreError& error) { return convert_db_error_to_api_error(error); }

// Turns the plain failure texts of discovery into the validation error that the save checks
// return.
ApiError management_failure(std::string text) {
  return make_validation_error_with_detail("grafana.management", std::move(text), {});
}

ApiError credential_error(std::string_view text) {
  return make_validation_error("grafana.credential", text, {});
}

// The result decides whether the text may be placed unescaped in a request path, so slashes, dots,
// percent signs and capitals are all refused. Widening the set would require escaping in
// discover_cloud_stacks.
bool is_org_slug(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Removes every slash at the end, so an address with and without one compare as equal; the view
// still points into the caller's text.
std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// The stored credential of the connection, in its own short transaction.
ApiResult<std::optional<std::string>> stored_credential(state::AppState& state,
                                                        const core::Uuid& tenant_id,
                                                        const store::ConnectionRecord& connection) {
  // A connection without a credential gives an empty value, not an error, and opens no
  // transaction.
  if (!connection.credential_id) return std::optional<std::string>();
  auto tx = store::begin_tenant_tx(state.db, tenant_id);
  if (!tx) return std::unexpected(db(tx.error()));
  auto opened = open_connection_credential(state, *tx, connection, tenant_id);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // When the commit fails the caller never receives the plain text, so it is wiped here. On
  // success the caller takes it over and has to wipe it.
  if (auto done = tx->commit(); !done) {
    if (*opened) core::wipe_memory((*opened)->data(), (*opened)->size());
    return std::unexpected(db(done.error()));
  }
  return opened;
}

// Holds a plain credential and wipes it when it goes.
struct WipedCredential {
  std::optional<std::string> text;
  // Runs on each way out of the scope, including early error returns.
  ~WipedCredential() {
    if (text) core::wipe_memory(text->data(), text->size());
  }
};

// Any recorded resource fixes the target, retired ones included, because only an empty list
// passes. This is stricter than check_delete, which lets retired resources go.
ApiResult<void> target_stays_fixed(store::Tx& tx, const core::Uuid& tenant_id,
                                   const core::Uuid& connection_id) {
  auto resources = store::list_grafana_cloud_resources(tx, tenant_id, connection_id);
  if (!resources) return std::unexpected(db(resources.error()));
  if (!resources->empty())
    return std::unexpected(make_api_error(409, "grafana.target_fixed",
                                          "provider ownership fixes this connection's target; "
                                          "create another connection for a different stack"));
  return {};
}

// Turning management on or off counts as a move too, since a present and an absent value differ.
// Changes to the metrics or logs endpoints alone do not.
bool stack_moves(const CloudConfig& next, const CloudConfig& stored) {
  return next.management != stored.management || next.grafana_url != stored.grafana_url;
}

// Most of the work lies in the split between check_before_save, which may call Cloud and so keeps
// no transaction open meanwhile, and check_save, which uses the caller's transaction and makes no
// Cloud call of its own.
class GrafanaCloudDriver final : public ConnectionDriver {
 public:
  ApiResult<json::value> check_settings(const SettingsInput& config,
                                        const SettingsPolicy&) const override {
    auto read = read_cloud_config(config);
    if (!read) return std::unexpected(std::move(read.error()));
    return canonical_cloud_config(*read);
  }

  std::optional<std::string_view> label_key_refusal() const override {
    return GRAFANA_CLOUD_LABEL_KEYS_REFUSAL;
  }

  bool checks_before_save() const override { return true; }

  // Verifies only what the change can affect. A new connection is verified in full; an update is
  // tested for a move first, then verified with the new credential if one was given, or with the
  // stored one if only the settings changed.
  ApiResult<void> check_before_save(const auth::TenantAuth& auth,
                                    const ChangeRequest& change) const override {
    state::AppState& state = *auth.state;
    const WorkFlow flow{auth.tenant_id().to_string(), auth.principal.id().to_string()};
    auto config = read_cloud_config(change.config);
    if (!config) return std::unexpected(std::move(config.error()));
    if (!change.existing) return verify_cloud_config(state, flow, *config, change.credential);
    // An update that touches neither settings nor credential needs no answer from Cloud, so it
    // also goes through while Cloud is unreachable.
    if (!change.config_given && !change.credential_given) return {};
    const store::ConnectionRecord& existing = *change.existing;
    auto stored = read_cloud_config(existing.config);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // A forbidden move is refused here before any network call. The short transaction is committed
    // before verification so that none stays open while Cloud answers.
    if (stack_moves(*config, *stored)) {
      auto tx = store::begin_tenant_tx(state.db, auth.tenant_id());
      if (!tx) return std::unexpected(db(tx.error()));
      if (auto fixed = target_stays_fixed(*tx, auth.tenant_id(), existing.id); !fixed)
        return fixed;
      if (auto done = tx->commit(); !done) return std::unexpected(db(done.error()));
    }
    // A given credential is verified even when the settings are unchanged, since the new token may
    // not reach the stack the old one did.
    if (change.credential_given) return verify_cloud_config(state, flow, *config, change.credential);
    // Settings whose identity is unchanged are not verified again, and the stored credential is
    // not opened.
    if (cloud_config_identity(*config) == cloud_config_identity(*stored)) return {};
    // Declared outside the call because verify_cloud_config gets only a view of the text; the wipe
    // happens after the result has been computed.
    WipedCredential credential;
    auto opened = stored_credential(state, auth.tenant_id(), existing);
    if (!opened) return std::unexpected(std::move(opened.error()));
    credential.text = std::move(*opened);
    return verify_cloud_config(state, flow, *config,
                               credential.text ? std::optional<std::string_view>(*credential.text)
                                               : std::nullopt);
  }

  // The verification ran before the transaction; under the row's lock the
  // target is checked again (a run may have created resources since) and a
  // new or removed credential unmarks the current management credential.
  ApiResult<void> check_save(const auth::TenantAuth& auth, store::Tx& tx,
                             const ConnectionSave& save) const override {
    // A new connection has no earlier target to compare and no earlier credential to unmark.
    if (!save.previous) return {};
    auto config = read_cloud_config(save.config);
    if (!config) return std::unexpected(std::move(config.error()));
    auto stored = read_cloud_config(save.previous->config);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (stack_moves(*config, *stored))
      if (auto fixed = target_stays_fixed(tx, auth.tenant_id(), save.connection_id); !fixed)
        return fixed;
    // Removal is derived from the row: it had a credential before and the save leaves it without
    // one.
    const bool credential_removed = save.previous->credential_id && !save.has_credential;
    if (save.credential_changed || credential_removed)
      if (auto cleared = store::promote_grafana_cloud_resource(tx, auth.tenant_id(),
                                                               save.connection_id, std::nullopt);
          !cleared)
        return std::unexpected(db(cleared.error()));
    return {};
  }

  // Tries the lock instead of waiting for it, so a request that meets a running provider operation
  // gets a 409 at once. A failed query is kept apart from a lock that is held elsewhere.
  ApiResult<void> lock_for_change(store::Tx& tx, const core::Uuid& tenant_id,
                                  const store::ConnectionRecord& connection) const override {
    auto locked = store::try_lock_grafana_cloud_provisioning(tx, tenant_id, connection.id);
    if (!locked) return std::unexpected(db(locked.error()));
    if (!*locked)
      return std::unexpected(make_api_error(
          409, "grafana.busy", "a Cloud provider operation is running; retry shortly"));
    return {};
  }

  // Passes when there are no resources or all are retired; the first one in any other state
  // refuses the deletion.
  ApiResult<void> check_delete(store::Tx& tx, const core::Uuid& tenant_id,
                               const store::ConnectionRecord& connection) const override {
    auto resources = store::list_grafana_cloud_resources(tx, tenant_id, connection.id);
    if (!resources) return std::unexpected(db(resources.error()));
    for (const auto& resource : *resources) {
      if (resource.state != store::GRAFANA_STATE_RETIRED)
        return std::unexpected(make_api_error(
            409, "grafana.resources_active",
            "remove the Secrets the connection sources, then disconnect its management, before "
            "deleting it"));
    }
    return {};
  }

  // A successful call yields a run record each time, never the empty value the interface permits.
  ApiResult<std::optional<store::ConnectionRunRecord>> run(
      state::AppState& state, const core::Uuid& tenant_id, const core::Uuid& connection_id,
      std::string_view trigger, const std::optional<core::Uuid>& started_by) const override {
    auto run = run_cloud_connection(state, tenant_id, connection_id, trigger, started_by);
    if (!run) return std::unexpected(std::move(run.error()));
    return std::optional<store::ConnectionRunRecord>(std::move(*run));
  }
};

const GrafanaCloudDriver grafana_cloud_driver;

}  // namespace

const ConnectionDriver& grafana_cloud_connection_driver() { return grafana_cloud_driver; }

td::Result<std::vector<CloudDiscovery>> discover_cloud_stacks(state::AppState& state,
                                                               const WorkFlow& flow,
                                                               std::string_view org_id,
                                                               std::string_view token) {
  // Checked before the permit is taken, so a malformed organisation neither uses up a permit nor
  // causes a request.
  if (!is_org_slug(org_id)) return td::fail("Invalid Cloud organization");
  // Despite its name, the call returns the permit on success and the busy error otherwise. The
  // local variable holds it until the function returns, so the IAM checks at the end are covered
  // as well.
  auto permit = cloud_busy_error(flow);
  if (!permit) return std::unexpected(std::move(permit.error()));
  auto client =
      open_cloud_client(state.config.egress.deny, state.config.grafana_cloud, core::WipedText(token));
  if (!client) return std::unexpected(std::move(client.error()));
  auto answer = cloud_get(*client, fmt::format("/api/orgs/{}/instances", org_id), std::nullopt);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // The outer result reports a failed request; a request that succeeded with an empty value is
  // read as an unknown organisation.
  if (!*answer) return td::fail("Cloud organization not found");
  auto items = cloud_response_items(**answer);
  if (!items) return std::unexpected(std::move(items.error()));
  auto stacks = read_cloud_stack_metadata(*items);
  if (!stacks) return std::unexpected(std::move(stacks.error()));
  return check_stacks_iam(*client, std::move(*stacks));
}

// The steps run from cheap to costly: presence and form of the credential first, then discovery,
// then the comparison with the one matching stack. The first step that fails decides the error.
ApiResult<void> verify_cloud_config(state::AppState& state, const WorkFlow& flow,
                                    const CloudConfig& config,
                                    std::optional<std::string_view> credential) {
  // Without management a supplied credential is refused rather than ignored, so the user learns
  // that it would not be used.
  if (!config.management) {
    if (credential)
      return std::unexpected(credential_error(
          "without management the writer Secrets hold tokens you store; enable management to "
          "store its credential"));
    return {};
  }
  if (!credential)
    return std::unexpected(credential_error("managed setup needs an access policy token"));
  // Badly formed credential text is refused before it is sent anywhere.
  if (auto text = common::check_grafana_credential_text(*credential); !text)
    return std::unexpected(std::move(text.error()));
  auto stacks = discover_cloud_stacks(state, flow, config.management->org_id, *credential);
  if (!stacks) return std::unexpected(management_failure(std::move(stacks.error().message)));
  // Holds pointers into the discovered list, which therefore must stay alive and unchanged until
  // the comparison is done.
  std::vector<const CloudDiscovery*> kept;
  const std::string_view wanted = without_trailing_slashes(config.grafana_url);
  for (const auto& stack : *stacks)
    if (without_trailing_slashes(stack.grafana_url) == wanted) kept.push_back(&stack);
  // Exactly one stack must carry the configured address. None means the token does not see it, and
  // two would leave the choice open, so both are refused.
  if (kept.size() != 1)
    return std::unexpected(management_failure("Selected stack did not match Cloud discovery"));
  const CloudDiscovery& stack = *kept.front();
  // Reported ahead of the comparison, so a token lacking access gets that reason and not a
  // mismatch message.
  if (stack.access_problem) return std::unexpected(management_failure(*stack.access_problem));
  // Metrics and logs are compared only when configured: with metrics set and logs absent, the
  // metrics url and username must match and the stack's logs endpoint is ignored. These
  // comparisons are exact, so a trailing slash matters here, unlike in the address match above.
  const bool matches =
      stack.target == *config.management &&
      (!config.metrics || (stack.metrics_url == config.metrics->write_url &&
                           stack.metrics_username == config.metrics->username)) &&
      (!config.logs ||
       (stack.logs_url == config.logs->push_url && stack.logs_username == config.logs->username));
  if (!matches)
    return std::unexpected(make_validation_error(
        "grafana.discovery", "selected target/endpoints do not match discovery", {}));
  return {};
}

}  // namespace td::api::connections
