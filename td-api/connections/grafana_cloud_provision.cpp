/*
 * Keeps a connection's management credential and its writer credentials up to date, using numbered
 * generation rows in the database. A row is committed first and then made ready through the
 * client; after that its sealed token becomes either the connection's credential or a new version
 * of a Secret. Provisioning refreshes the management credential first, because the client that
 * step returns does all the later work, then goes through the writers, and last retires the rows
 * that are left over. Progress is kept in the rows between transactions, so a run that stopped
 * midway is taken up from them by a later one.
 */
#include "td-api/connections/grafana_cloud_provision.hpp"

#include <utility>

#include <boost/json/object.hpp>

#include "td-api/agent/delivery.hpp"
#include "td-api/connections/grafana_cloud_config.hpp"
#include "td-api/connections/grafana_cloud_generations.hpp"
#include "td-api/connections/runs/limits.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/time.hpp"
#include "td-secrets/sealed.hpp"
#include "td-store/audit.hpp"
#include "td-store/reconcile.hpp"
#include "td-store/secrets.hpp"

namespace td::api::connections {

namespace {

namespace json = boost::json;
using store::GrafanaCloudResource;

// Store and secrets errors are both reduced to their text here, because the functions below answer
// with one common Error type.
std::unexpected<Error> store_failure(const store::StoreError& error) {
  return td::fail(error.message);
}
std::unexpected<Error> secrets_failure(const secrets::SecretsError& error) {
  return td::fail(error.text());
}

// Gives a snapshot that callers filter by signal and state themselves. It goes stale as soon as a
// generation is promoted or retired, which is why the management refresh calls this twice.
td::Result<std::vector<GrafanaCloudResource>> read_rows(state::AppState& state,
                                                        const core::Uuid& tenant_id,
                                                        const core::Uuid& connection_id) {
  auto tx = store::begin_tenant_tx(state.db, tenant_id);
  if (!tx) return store_failure(tx.error());
  auto rows = store::list_grafana_cloud_resources(*tx, tenant_id, connection_id);
  if (!rows) return store_failure(rows.error());
  if (auto done = tx->commit(); !done) return store_failure(done.error());
  return std::move(*rows);
}

// The comparison is strict. The window is 604800 seconds, or seven days, so a credential with
// exactly seven days left is no longer fresh, while one with a second more still is.
bool fresh(const GrafanaCloudResource& row, core::Timestamp now) {
  return row.expires_at > now + CLOUD_RENEWAL_WINDOW;
}

// The highest generation among the rows that pass; equal numbers: the later.
template <class Keep>
const GrafanaCloudResource* newest(const std::vector<GrafanaCloudResource>& rows, Keep keep) {
  // The answer points into the caller's vector, so it is valid only while that vector lives and is
  // not changed. Null means that no row passed, and callers must test for it. If generations 2, 5
  // and 4 pass, it points at 5.
  const GrafanaCloudResource* chosen = nullptr;
  for (const auto& row : rows)
    if (keep(row) && (chosen == nullptr || row.generation >= chosen->generation)) chosen = &row;
  return chosen;
}

// A view without a copy: the text must outlive the span. The caller below passes the view of a
// token that stays in scope until the sealing is done.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Opens a generation's sealed token in a short transaction.
td::Result<core::WipedText> open_generation_token(state::AppState& state,
                                                  const core::Uuid& tenant_id,
                                                  const GrafanaCloudResource& row) {
  // Both checks come before the transaction is opened, so a row without a sealed value or a state
  // without keys fails without any database work.
  if (!row.value_id) return td::fail("sealed writer missing");
  if (!state.keys) return secrets_failure(secrets::SecretsError::wrong_key());
  auto tx = store::begin_tenant_tx(state.db, tenant_id);
  if (!tx) return store_failure(tx.error());
  auto opened = secrets::open_tenant_value(*tx, *state.keys, tenant_id, *row.value_id,
                                           grafana_cloud_value_owner(row.id));
  if (!opened) return secrets_failure(opened.error());
  // The plain bytes are copied into the wiped text while the opened value is still in scope; the
  // token returned does not depend on it.
  core::WipedText token(
      std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
  if (auto done = tx->commit(); !done) return store_failure(done.error());
  return token;
}

}  // namespace

std::optional<std::string> check_grafana_cloud_writer(std::string_view connection_name,
                                                      const json::value& config,
                                                      std::string_view owner,
                                                      std::string_view signal) {
  // A config that is not a JSON object makes each member lookup answer null, so it ends in the
  // management refusal below instead of an exception.
  const json::object* object = config.if_object();
  const auto member = [&](std::string_view name) -> const json::value* {
    return object == nullptr ? nullptr : object->if_contains(name);
  };
  const json::value* management = member("management");
  if (management == nullptr || !management->is_object())
    return "connection " + std::string(connection_name) +
           " has no management credential to create writers";
  // Only "logs" and "metrics" are looked up in the config. Any other signal, "management"
  // included, counts as having no endpoint even when the config has a member of that name.
  const json::value* endpoint =
      signal == "logs" || signal == "metrics" ? member(signal) : nullptr;
  if (endpoint == nullptr || !endpoint->is_object())
    return "connection " + std::string(connection_name) + " provides no " + std::string(signal) +
           " writer";
  // Access comes from being the owner or from being listed in usable_by, where "*" admits every
  // team. With owner "ops" and usable_by ["web"], ops and web pass and db is refused. Members of
  // the wrong JSON type, such as a number among the teams, grant nothing and raise no error.
  bool allowed = false;
  if (const json::value* own = member("owner"); own != nullptr && own->is_string())
    allowed = own->as_string() == owner;
  if (const json::value* usable = member("usable_by"); !allowed && usable && usable->is_array())
    for (const auto& team : usable->as_array())
      if (team.is_string() && (team.as_string() == owner || team.as_string() == "*"))
        allowed = true;
  if (!allowed)
    return "team " + std::string(owner) + " may not use connection " +
           std::string(connection_name);
  return std::nullopt;
}

td::Result<GrafanaCloudResource> start_grafana_cloud_generation(
    state::AppState& state, const core::Uuid& tenant_id, const store::ConnectionRecord& connection,
    const CloudClient& client, const api::CloudTarget& target, std::string_view signal,
    const std::optional<std::string>& secret_name, const std::optional<std::string>& owner,
    std::int32_t generation) {
  // The row is committed before the client is used, so it outlasts a failure in the call that
  // makes it ready. The management refresh can then find it as its candidate and continue with the
  // same generation number.
  auto tx = store::begin_tenant_tx(state.db, tenant_id);
  if (!tx) return store_failure(tx.error());
  auto row = store::ensure_grafana_cloud_resource(*tx, tenant_id, connection.id, signal, generation,
                                                  secret_name, owner);
  if (!row) return store_failure(row.error());
  if (auto done = tx->commit(); !done) return store_failure(done.error());
  return ensure_grafana_cloud_generation(state, tenant_id, client, target, *row);
}

td::Result<CloudClient> refresh_grafana_cloud_management(CloudClient client,
                                                         state::AppState& state,
                                                         const core::Uuid& tenant_id,
                                                         const store::ConnectionRecord& connection,
                                                         bool rotate) {
  // The target and the check of the present client come before any row is read. If either fails,
  // no generation is started and the stored credential stays as it was.
  auto target = read_managed_cloud_target(connection);
  if (!target) return std::unexpected(std::move(target.error()));
  if (auto checked = verify_cloud_iam(client, *target); !checked)
    return std::unexpected(std::move(checked.error()));
  auto rows = read_rows(state, tenant_id, connection.id);
  if (!rows) return std::unexpected(std::move(rows.error()));

  const GrafanaCloudResource* current = nullptr;
  for (const auto& row : *rows)
    if (row.current && row.state == store::GRAFANA_STATE_READY) {
      current = &row;
      break;
    }
  // A missing current generation, one inside the renewal window and an explicit rotation all lead
  // to the same replacement path.
  const bool keep = !rotate && current != nullptr && fresh(*current, core::now());
  if (!keep) {
    // An unfinished successor is preferred to a new number. With generation 4 current and 5
    // neither current nor retired, 5 is taken up again; a leftover 3 is passed over here and
    // retired at the end. Without a current generation, any management row that is not retired
    // qualifies, and the highest wins.
    const GrafanaCloudResource* candidate = newest(*rows, [&](const GrafanaCloudResource& row) {
      return row.signal == store::GRAFANA_SIGNAL_MANAGEMENT &&
             row.state != store::GRAFANA_STATE_RETIRED && !row.current &&
             (current == nullptr || row.generation > current->generation);
    });
    // The initial failure is only a placeholder, since a result needs some value before the two
    // branches; both of them overwrite it.
    td::Result<GrafanaCloudResource> ready = td::fail("no generation");
    if (candidate != nullptr) {
      ready = ensure_grafana_cloud_generation(state, tenant_id, client, *target, *candidate);
    } else {
      auto number =
          next_grafana_cloud_generation(*rows, store::GRAFANA_SIGNAL_MANAGEMENT, std::nullopt);
      if (!number) return std::unexpected(std::move(number.error()));
      ready = start_grafana_cloud_generation(state, tenant_id, connection, client, *target,
                                             store::GRAFANA_SIGNAL_MANAGEMENT, std::nullopt,
                                             std::nullopt, *number);
    }
    if (!ready) return std::unexpected(std::move(ready.error()));
    auto token = open_generation_token(state, tenant_id, *ready);
    if (!token) return std::unexpected(std::move(token.error()));
    // The new token is tried through a client of its own before anything is stored. If the check
    // fails, the connection keeps its old credential and the generation stays unpromoted.
    CloudClient renewed = cloud_client_with_token(client, *token);
    if (auto checked = verify_cloud_iam(renewed, *target); !checked)
      return std::unexpected(std::move(checked.error()));
    if (!state.keys) return secrets_failure(secrets::SecretsError::wrong_key());
    // The credential, the current mark and the audit event are committed together. Split up, a
    // failure in between could leave the connection holding one generation's token while another
    // is marked as current.
    auto tx = store::begin_tenant_tx(state.db, tenant_id);
    if (!tx) return store_failure(tx.error());
    // The token is sealed a second time because the owner text differs: the generation's value is
    // opened under the row's own owner, the connection's credential is sealed under the
    // connection's.
    auto sealed = secrets::seal_tenant_value(*tx, *state.keys, tenant_id,
                                             format_connection_owner(connection.id),
                                             bytes_of(token->view()));
    if (!sealed) return secrets_failure(sealed.error());
    store::ConnectionUpdate update;
    update.credential = store::CredentialChange::set(*sealed);
    if (auto u = store::update_connection(*tx, tenant_id, connection.id, update); !u)
      return store_failure(u.error());
    if (auto p = store::promote_grafana_cloud_resource(*tx, tenant_id, connection.id, ready->id);
        !p)
      return store_failure(p.error());
    // This copy was read before the promotion, so it is corrected by hand before the audit record
    // is built from it.
    ready->current = true;
    if (auto a = record_grafana_cloud_credential_audit(*tx, tenant_id,
                                                       GRAFANA_MANAGEMENT_PROMOTED, *ready);
        !a)
      return store_failure(a.error());
    if (auto done = tx->commit(); !done) return store_failure(done.error());
    // The switch waits for the commit. From here on the new credential does the work, including
    // the retirement of the generation it replaces.
    client = std::move(renewed);
  }

  // A second read is needed because the promotion has changed which row is current; with the first
  // snapshot the loop would pass over the old generation and try to retire the new one.
  auto again = read_rows(state, tenant_id, connection.id);
  if (!again) return std::unexpected(std::move(again.error()));
  // This runs even when the credential was kept, so a newer generation that was never promoted is
  // retired too: with 4 current and fresh, a pending 5 goes. A failure here comes after the
  // promotion was committed, so the connection already has its new credential, and the next
  // refresh looks at the remaining rows again.
  for (const auto& row : *again) {
    if (row.signal != store::GRAFANA_SIGNAL_MANAGEMENT ||
        row.state == store::GRAFANA_STATE_RETIRED || row.current)
      continue;
    if (auto retired = retire_grafana_cloud_generation(state, tenant_id, client, *target, row);
        !retired)
      return std::unexpected(std::move(retired.error()));
  }
  return client;
}

td::Result<void> write_grafana_cloud_writer_secret(state::AppState& state,
                                                   const core::Uuid& tenant_id,
                                                   const store::ConnectionRecord& connection,
                                                   const GrafanaCloudResource& given) {
  if (!given.secret_name) return td::fail("writer without a Secret");
  const std::string& name = *given.secret_name;
  auto tx = store::begin_tenant_tx(state.db, tenant_id);
  if (!tx) return store_failure(tx.error());
  if (!given.value_id) return td::fail("sealed writer missing");
  if (!state.keys) return secrets_failure(secrets::SecretsError::wrong_key());
  auto opened = secrets::open_tenant_value(*tx, *state.keys, tenant_id, *given.value_id,
                                           grafana_cloud_value_owner(given.id));
  if (!opened) return secrets_failure(opened.error());
  // The version number is taken before sealing because it is part of the owner text the value is
  // sealed under. The same number must then go into the inserted version.
  auto version = store::next_secret_version(*tx, tenant_id, name);
  if (!version) return store_failure(version.error());
  auto sealed = secrets::seal_tenant_value(*tx, *state.keys, tenant_id,
                                           agent::format_secret_value_owner(name, *version),
                                           std::span(opened->data(), opened->size()));
  if (!sealed) return secrets_failure(sealed.error());
  auto inserted = store::insert_secret_version(*tx, tenant_id, name, *version, *sealed,
                                               connection.id, std::to_string(given.generation));
  if (!inserted) return store_failure(inserted.error());
  // The generation remembers which Secret version it was written as; its other fields are passed
  // on unchanged. If generation 2 becomes version 5, the version has "2" as its source version and
  // the row has 5 as its secret version. Provisioning compares that 5 with the Secret's current
  // version to see that nothing needs doing.
  GrafanaCloudResource row = given;
  row.secret_version = *version;
  if (auto w = store::update_grafana_cloud_resource(*tx, tenant_id, row.id, row.policy_id,
                                                    row.token_id, row.value_id,
                                                    row.secret_version, row.state);
      !w)
    return store_failure(w.error());
  store::NewAuditEvent event = store::default_audit_event();
  event.actor_kind = "system";
  event.action = "secret.sync";
  event.object_kind = "connection";
  event.object_id = connection.id.to_string();
  // The details identify the Secret, version and generation; the token itself must stay out of
  // them.
  event.details = json::object{{"secret", name},
                               {"version", *version},
                               {"resource", row.id.to_string()},
                               {"generation", row.generation}};
  if (auto a = store::append_audit_event(*tx, tenant_id, event); !a)
    return store_failure(a.error());
  if (auto n = store::notify_reconcile(*tx, tenant_id); !n) return store_failure(n.error());
  if (auto done = tx->commit(); !done) return store_failure(done.error());
  return {};
}

td::Result<CloudProvisionOutcome> provision_grafana_cloud(
    CloudClient given, state::AppState& state, const core::Uuid& tenant_id,
    const store::ConnectionRecord& connection, const std::vector<CloudWriterSecret>& writers) {
  // Management comes first because writers are created and retired with the client it returns. If
  // it fails, no writer is touched and the caller gets an error instead of per-writer results.
  auto refreshed =
      refresh_grafana_cloud_management(std::move(given), state, tenant_id, connection, false);
  if (!refreshed) return std::unexpected(std::move(refreshed.error()));
  const CloudClient& client = *refreshed;
  auto target = read_managed_cloud_target(connection);
  if (!target) return std::unexpected(std::move(target.error()));

  CloudProvisionOutcome outcome;
  const auto result = [&](const CloudWriterSecret& writer, std::string_view state_text,
                          std::optional<std::string> detail) {
    outcome.results.push_back(
        SecretResult{writer.name, std::string(state_text), std::move(detail), std::nullopt});
  };
  for (const auto& writer : writers) {
    // A refusal is recorded as this writer's result and the loop goes on, so one Secret without
    // access does not hold up the others.
    if (auto refusal =
            check_grafana_cloud_writer(connection.name, connection.config, writer.owner,
                                       writer.signal)) {
      result(writer, "refused", std::move(*refusal));
      continue;
    }
    // The rows are listed again for each writer, so the generations added for earlier writers in
    // this run are among those the next number is worked out from.
    std::vector<GrafanaCloudResource> rows;
    std::optional<std::int32_t> current_version;
    {
      auto tx = store::begin_tenant_tx(state.db, tenant_id);
      if (!tx) return store_failure(tx.error());
      auto listed = store::list_grafana_cloud_resources(*tx, tenant_id, connection.id);
      if (!listed) return store_failure(listed.error());
      rows = std::move(*listed);
      auto current = store::find_current_secret_version(*tx, tenant_id, writer.name);
      if (!current) return store_failure(current.error());
      if (*current) current_version = (*current)->version;
      if (auto done = tx->commit(); !done) return store_failure(done.error());
    }
    const auto now = core::now();
    const GrafanaCloudResource* newest_row = newest(rows, [&](const GrafanaCloudResource& row) {
      return row.secret_name == writer.name && row.signal == writer.signal &&
             row.state != store::GRAFANA_STATE_RETIRED;
    });
    std::optional<GrafanaCloudResource> chosen;
    if (newest_row != nullptr) {
      const GrafanaCloudResource& g = *newest_row;
      const bool ready = g.state == store::GRAFANA_STATE_READY;
      // Nothing is done only if the Secret still holds what this generation wrote. With secret
      // version 3 on the row and 3 current, the writer is unchanged. If the Secret has moved on to
      // 4, this test fails, the reuse test below fails as well, and a new generation is made.
      if (ready && fresh(g, now) && g.secret_version && current_version &&
          *current_version == *g.secret_version) {
        result(writer, "unchanged", std::nullopt);
        continue;
      }
      // Two kinds of unfinished work are resumed: a fresh ready generation that was never written
      // into the Secret, and a pending one. Anything else leaves the choice empty, for instance a
      // ready row that is close to expiry.
      if ((ready && !g.secret_version && fresh(g, now)) || g.state == store::GRAFANA_STATE_PENDING)
        chosen = g;
    }
    if (!chosen) {
      const std::optional<std::string> secret_name = writer.name;
      auto number = next_grafana_cloud_generation(rows, writer.signal, secret_name);
      if (!number) return std::unexpected(std::move(number.error()));
      auto tx = store::begin_tenant_tx(state.db, tenant_id);
      if (!tx) return store_failure(tx.error());
      auto row = store::ensure_grafana_cloud_resource(*tx, tenant_id, connection.id, writer.signal,
                                                      *number, secret_name, writer.owner);
      if (!row) return store_failure(row.error());
      if (auto done = tx->commit(); !done) return store_failure(done.error());
      chosen = std::move(*row);
    }
    // New and resumed generations meet here. A failure counts against this writer alone, whereas
    // the database failures around it end the whole call.
    auto ready = ensure_grafana_cloud_generation(state, tenant_id, client, *target, *chosen);
    if (!ready) {
      result(writer, "failed", ready.error().message);
      continue;
    }
    if (auto written = write_grafana_cloud_writer_secret(state, tenant_id, connection, *ready);
        !written)
      return std::unexpected(std::move(written.error()));
    ++outcome.written;
    result(writer, "written", std::nullopt);
  }

  // Writer generations nothing needs any more.
  std::vector<GrafanaCloudResource> marked;
  {
    auto tx = store::begin_tenant_tx(state.db, tenant_id);
    if (!tx) return store_failure(tx.error());
    auto rows = store::list_grafana_cloud_resources(*tx, tenant_id, connection.id);
    if (!rows) return store_failure(rows.error());
    // A row stays while agents use its Secret version, whether or not the spec still asks for it.
    // Otherwise an unwanted row is marked, and a wanted one only if it is ready and does not hold
    // the Secret's current version. With the Secret at version 4, a ready row for version 3 is
    // marked once no agent uses version 3; a pending row of a wanted writer is kept so that a
    // later run can finish it.
    for (const auto& row : *rows) {
      if (row.signal == store::GRAFANA_SIGNAL_MANAGEMENT ||
          row.state == store::GRAFANA_STATE_RETIRED)
        continue;
      bool wanted = false;
      for (const auto& writer : writers)
        if (row.secret_name == writer.name && row.signal == writer.signal) wanted = true;
      auto current =
          store::find_current_secret_version(*tx, tenant_id, row.secret_name.value_or(""));
      if (!current) return store_failure(current.error());
      if (row.secret_version) {
        auto users = store::count_agents_using_secret(
            *tx, tenant_id, row.secret_name.value_or("") + "@v" + std::to_string(*row.secret_version));
        if (!users) return store_failure(users.error());
        if (*users > 0) continue;
      }
      if (wanted) {
        const bool holds_current =
            row.secret_version && *current && (*current)->version == *row.secret_version;
        if (holds_current || row.state != store::GRAFANA_STATE_READY) continue;
      }
      // Rows are copied out rather than retired on the spot, so the client is used only after this
      // transaction has ended.
      marked.push_back(row);
    }
    if (auto done = tx->commit(); !done) return store_failure(done.error());
  }
  for (const auto& row : marked)
    if (auto retired = retire_grafana_cloud_generation(state, tenant_id, client, *target, row);
        !retired)
      return std::unexpected(std::move(retired.error()));
  return outcome;
}

}  // namespace td::api::connections
