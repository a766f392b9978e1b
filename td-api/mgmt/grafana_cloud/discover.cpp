/*
 * Finds the Grafana Cloud stacks that an access policy token can reach. The token comes either
 * with the request or from a managed connection's stored credential, and each source also yields
 * the organisation id the lookup needs. The stacks found are narrowed to the requested URL, if
 * there is one, and their URLs are checked before they are returned.
 */
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/field_checks.hpp"
#include "td-api/common/page.hpp"
#include "td-api/connections/driver.hpp"
#include "td-api/connections/grafana_cloud.hpp"
#include "td-api/connections/grafana_cloud_client.hpp"
#include "td-api/connections/grafana_cloud_config.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/connections/credential.hpp"
#include "td-api/mgmt/connections/lookup.hpp"
#include "td-api/mgmt/grafana_cloud/handlers.hpp"

namespace td::api::mgmt::grafana_cloud {

namespace {

ApiError credential_error(std::string_view text) {
  return make_validation_error("grafana.credential", text, {});
}

// The organisation and token of a discovery by a stored credential.
struct StoredToken {
  std::string org_id;
  // Set whenever stored_token succeeds, which lets the caller dereference it without a test.
  std::optional<std::string> token;
};

// Opens the token of a managed connection, taking the organisation from the connection's config
// and not from the token. A requested URL must equal the configured one exactly; leaving it out is
// accepted.
td::Result<StoredToken, ApiError> stored_token(auth::TenantAuth& auth,
                                               std::string_view connection_id,
                                               const std::optional<std::string>& grafana_url) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto connection = connections::load_connection_by_name(*tx, auth.tenant_id(), connection_id, false);
  if (!connection) return std::unexpected(std::move(connection.error()));
  // Built once because a connection of another kind, one without management and a differing URL
  // all get this same answer.
  const ApiError not_managed = make_validation_error(
      "grafana.discovery", "stored credentials can discover only their configured target", {});
  if (connection->kind != core::ConnectionKind::grafana_cloud) return std::unexpected(not_managed);
  auto config = api::connections::read_cloud_config(connection->config);
  if (!config) return std::unexpected(std::move(config.error()));
  if (!config->management || (grafana_url && *grafana_url != config->grafana_url))
    return std::unexpected(not_managed);
  if (!connection->credential_id)
    return std::unexpected(credential_error("supply an access policy token"));
  StoredToken out{.org_id = config->management->org_id};
  auto opened =
      api::connections::open_connection_credential(*auth.state, *tx, *connection, auth.tenant_id());
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return std::unexpected(credential_error("supply an access policy token"));
  out.token = std::move(*opened);
  // The transaction ends before the caller starts the stack lookup, so none stays open while that
  // runs.
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace

common::HandlerAnswer discover_grafana_cloud(auth::TenantAuth& auth, api::DiscoverRequest& request) {
  // Declared ahead of the first return, so it is in scope on every path out, refusals included.
  WipeOnExit wipe_supplied(request.credential);
  std::optional<std::string> grafana_url;
  if (request.grafana_url) {
    auto checked = common::check_grafana_cloud_url(*request.grafana_url, "/");
    if (!checked) return std::unexpected(std::move(checked.error()));
    grafana_url = std::move(*checked);
  }

  std::string org_id;
  std::optional<std::string> stored;
  // Bound while the string is still empty and filled further down. Being declared after it, this
  // object is destroyed first, while the string still exists.
  WipeOnExit wipe_stored(stored);
  // Exactly one source is accepted: a request with both a token and a connection, or with neither,
  // falls through to the last branch.
  if (request.credential && !request.connection_id) {
    if (auto text = common::check_grafana_credential_text(*request.credential); !text)
      return std::unexpected(std::move(text.error()));
    auto org = common::map_grafana_credential_error(
        api::connections::cloud_token_org_id(*request.credential));
    if (!org) return std::unexpected(std::move(org.error()));
    org_id = std::move(*org);
  } else if (!request.credential && request.connection_id) {
    auto found = stored_token(auth, *request.connection_id, grafana_url);
    if (!found) return std::unexpected(std::move(found.error()));
    org_id = std::move(found->org_id);
    stored = std::move(found->token);
  } else {
    return std::unexpected(
        credential_error("provide an access policy token or an existing managed connection"));
  }
  // A view into one of two strings that both outlive the lookup. Without a supplied token, the
  // branches above guarantee that the stored one is set.
  const std::string_view token = request.credential ? *request.credential : *stored;

  auto stacks = api::connections::discover_cloud_stacks(
      *auth.state, {auth.tenant_id().to_string(), auth.principal.id().to_string()}, org_id, token);
  if (!stacks)
    return std::unexpected(
        make_validation_error_with_detail("grafana.management", stacks.error().message, {}));

  api::CloudDiscoveryList answer;
  for (auto& stack : *stacks) {
    if (grafana_url && stack.grafana_url != *grafana_url) continue;
    answer.items.push_back(std::move(stack));
  }
  // Runs after the filter, so a stack that was dropped cannot fail the request, while one bad URL
  // in a kept stack refuses the whole answer.
  for (const auto& stack : answer.items) {
    if (auto url = common::check_grafana_cloud_url(stack.grafana_url, "/"); !url)
      return std::unexpected(std::move(url.error()));
    if (auto url = common::check_grafana_cloud_url(stack.metrics_url, "/api/prom/push"); !url)
      return std::unexpected(std::move(url.error()));
    if (auto url = common::check_grafana_cloud_url(stack.logs_url, "/loki/api/v1/push"); !url)
      return std::unexpected(std::move(url.error()));
  }
  return common::json_record_response(answer);
}

}  // namespace td::api::mgmt::grafana_cloud
