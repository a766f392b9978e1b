/*
 * Syncs the Secrets that draw on one connection from its store into the tenant's stored versions.
 * A first transaction reads the connection, its Secrets and the versions now held, and is
 * committed before the store is contacted. The store is then asked Secret by Secret, and new
 * values wait in memory. A second transaction seals and inserts them, with audit events, the run
 * record and notifications, so they appear together or not at all. A failed login or Secret is
 * recorded in the run; a database or sealing error is returned instead.
 */
#include "td-api/connections/secret_source_run.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "td-api/agent/delivery.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/common/spec_tree.hpp"
#include "td-api/connections/runs/decide.hpp"
#include "td-api/connections/secret_source_client.hpp"
#include "td-api/error_map.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/time.hpp"
#include "td-secrets/sealed.hpp"
#include "td-spec/objects/secret_value.hpp"
#include "td-store/audit.hpp"
#include "td-store/pg/notify.hpp"
#include "td-store/reconcile.hpp"
#include "td-store/secrets.hpp"

namespace td::api::connections {

namespace {

namespace json = boost::json;

ApiError db(const store::StoreError& error) { return convert_db_error_to_api_error(error); }

// A Secret of the head spec whose source names the connection.
struct SourcedSecret {
  std::string name;
  // The team whose prefixes decide whether the source path may be read.
  std::string owner;
  SourcedPath source;
  std::optional<spec::SecretConstraints> constraints;
};

struct CurrentVersion {
  store::SecretVersionRow row;
  // Opened only for versions without a source version; none when it did
  // not open.
  std::optional<secrets::SecretBytes> plaintext;
};

// A value accepted from the store, waiting for the second transaction to give it a version number
// and seal it.
struct PendingVersion {
  std::string name;
  core::WipedText value;
  // None when the store names no version. A later run then has to compare the values themselves.
  std::optional<std::string> source_version;
};

// Everything the first transaction reads.
struct RunInput {
  store::ConnectionRecord connection;
  std::vector<SourcedSecret> secrets;
  std::optional<core::WipedText> credential;
  // Keyed by the Secret's name. A Secret without a stored version has no entry, and its first
  // value is written as new.
  std::map<std::string, CurrentVersion> current;
};

// Looks at whole segments: "a/../b" is caught at its second piece, while "a..b" and "..." pass.
// The last piece has no slash after it and is tested before the loop ends.
bool has_dot_segment(std::string_view path) {
  while (true) {
    const auto slash = path.find('/');
    const auto piece = path.substr(0, slash);
    if (piece == "." || piece == "..") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

store::NewAuditEvent sync_audit_event(const core::Uuid& connection_id, const std::string& name,
                                      std::int32_t version,
                                      const std::optional<std::string>& source_version) {
  store::NewAuditEvent event = store::default_audit_event();
  event.actor_kind = "system";
  event.action = "secret.sync";
  event.object_kind = "connection";
  event.object_id = connection_id.to_string();
  // An unknown source version is written as an explicit null, so the member is present in each
  // event.
  event.details = json::object{
      {"secret", name},
      {"version", version},
      {"source_version", source_version ? json::value(*source_version) : json::value(nullptr)}};
  return event;
}

ApiResult<RunInput> read_run_input(state::AppState& state, const core::Uuid& tenant_id,
                                   const core::Uuid& connection_id) {
  auto tx = store::begin_tenant_tx(state.db, tenant_id);
  if (!tx) return std::unexpected(db(tx.error()));
  auto found = store::find_connection_by_id(*tx, tenant_id, connection_id);
  if (!found) return std::unexpected(db(found.error()));
  // The outer result tells a database error and the inner one a missing row, which is the caller's
  // 404.
  if (!*found) return std::unexpected(make_not_found_error("connection"));
  RunInput input;
  input.connection = std::move(**found);

  auto tree = common::load_head_spec_tree(*tx, tenant_id);
  if (!tree) return std::unexpected(db(tree.error()));
  for (const auto& [path, file] : tree->objects) {
    const auto* secret = std::get_if<spec::Secret>(&file->object.spec);
    // Specs refer to a connection by its name, not its id, so the connection has to be loaded
    // before this filter can run.
    if (secret == nullptr || !secret->source || secret->source->connection != input.connection.name)
      continue;
    input.secrets.push_back(SourcedSecret{file->object.metadata.name,
                                          file->object.metadata.owner,
                                          {secret->source->path, secret->source->key},
                                          secret->constraints});
  }

  auto credential = open_connection_credential(state, *tx, input.connection, tenant_id);
  if (!credential) return std::unexpected(std::move(credential.error()));
  if (*credential) {
    input.credential.emplace(**credential);
    // The credential now lives in a wiped buffer, so the opened original is overwritten instead of
    // being left in freed memory.
    core::wipe_memory((*credential)->data(), (*credential)->size());
  }

  for (const auto& secret : input.secrets) {
    // Two objects with the same Secret name share one stored version, so it is read once.
    if (input.current.contains(secret.name)) continue;
    auto row = store::find_current_secret_version(*tx, tenant_id, secret.name);
    if (!row) return std::unexpected(db(row.error()));
    if (!*row) continue;
    CurrentVersion current{std::move(**row), std::nullopt};
    // A held version that has a source version can be compared by that number, so its value stays
    // sealed. Without one the bytes are the sole means of comparison. With no keys nothing is
    // opened, and the store's value then counts as new.
    if (!current.row.source_version && state.keys) {
      // The owner text is built from the name and version number, and must match the one used when
      // the value was sealed.
      auto opened = secrets::open_tenant_value(
          *tx, *state.keys, tenant_id, current.row.value_id,
          agent::format_secret_value_owner(secret.name, current.row.version));
      // A value that does not open is compared with nothing.
      if (opened) current.plaintext.emplace(std::move(*opened));
    }
    input.current.emplace(secret.name, std::move(current));
  }
  // Ends the transaction before the caller contacts the store, whose slow answers would otherwise
  // hold it open.
  if (auto done = tx->commit(); !done) return std::unexpected(db(done.error()));
  return input;
}

bool same_bytes(const secrets::SecretBytes& stored, std::string_view value) {
  // The length is compared first because std::equal reads as many bytes from the value as the
  // stored one has, and would run past the end of a shorter value.
  return stored.size() == value.size() &&
         std::equal(stored.begin(), stored.end(),
                    reinterpret_cast<const std::uint8_t*>(value.data()));
}

}  // namespace

bool secret_path_admitted(std::span<const PathPrefix> prefixes, std::string_view owner,
                          std::string_view path) {
  // This comes before the prefix test because "ops/db/../../apps/x" does start with "ops/db" and
  // would otherwise be admitted for that team.
  if (has_dot_segment(path)) return false;
  for (const auto& entry : prefixes) {
    // An empty prefix would match every path, and has no last character for the test below. It
    // therefore admits nothing.
    if (entry.team != owner || entry.prefix.empty() || !path.starts_with(entry.prefix)) continue;
    // The match must end at a segment boundary. For prefix "apps", "apps" has equal length and
    // "apps/x" has a slash at index 4, but "apps-old" has "-" there. The length test comes first
    // and keeps that index inside the path.
    if (path.size() == entry.prefix.size() || entry.prefix.back() == '/' ||
        path[entry.prefix.size()] == '/')
      return true;
  }
  return false;
}

SecretResult make_secret_result(std::string secret, std::string_view state,
                                std::optional<std::string> detail,
                                std::optional<std::string> source_version) {
  return SecretResult{std::move(secret), std::string(state), std::move(detail),
                      std::move(source_version)};
}

ApiResult<store::ConnectionRunRecord> run_secret_source_connection(
    state::AppState& state, const core::Uuid& tenant_id, const core::Uuid& connection_id,
    std::string_view trigger_text, const std::optional<core::Uuid>& created_by) {
  // An unknown trigger text is recorded as a scheduled run instead of failing the run.
  const store::RunTrigger trigger =
      core::enum_from_text<store::RunTrigger>(trigger_text).value_or(store::RunTrigger::schedule);
  auto input = read_run_input(state, tenant_id, connection_id);
  if (!input) return std::unexpected(std::move(input.error()));
  const store::ConnectionRecord& connection = input->connection;

  auto config = parse_secret_source_config(core::enum_text(connection.kind), connection.config);
  if (!config)
    return std::unexpected(
        make_validation_error_with_detail("connection.config", std::move(config.error()), {}));
  // The stated return type makes this a reference into the configuration. Without it the lambda
  // would return a copy of the list.
  const auto& prefixes = std::visit(
      [](const auto& c) -> const std::vector<PathPrefix>& { return c.prefixes; }, *config);

  const SecretSourceEnvironment env{state.config.egress.deny, state.config.secrets.token_paths};
  Effect effect;
  std::optional<std::string> error;
  std::vector<PendingVersion> pending;
  auto session = login_secret_source(env, *config, input->credential);
  if (!session) {
    // A failed login is not returned. It is kept as the run's error, and the run is still recorded
    // below, with no results for single Secrets.
    error = session.error().detail.value_or(session.error().title);
  } else {
    for (const auto& secret : input->secrets) {
      // The prefixes are checked before the store is asked, so a refused path does not appear in
      // any request for a value or version.
      if (!secret_path_admitted(prefixes, secret.owner, secret.source.path)) {
        effect.secret_results.push_back(make_secret_result(
            secret.name, "refused",
            fmt::format("{} is outside the prefixes of team {}", secret.source.path, secret.owner),
            std::nullopt));
        continue;
      }
      // Notes the failure for this Secret alone. The callers then continue with the next one, so
      // one bad path does not stop the others.
      auto failed = [&](const ApiError& e) {
        effect.secret_results.push_back(
            make_secret_result(secret.name, "failed", e.detail.value_or(e.title), std::nullopt));
      };
      auto version = read_source_version(*session, secret.source);
      if (!version) {
        failed(version.error());
        continue;
      }
      const auto current = input->current.find(secret.name);
      const CurrentVersion* held = current == input->current.end() ? nullptr : &current->second;
      // Equal numbers mean the same value just within one connection: version 3 of another store
      // says nothing about version 3 here, hence the id test. When all parts hold, the value is
      // not fetched at all. A store that names no version goes past this test.
      if (*version && held != nullptr && held->row.connection_id == connection.id &&
          held->row.source_version == *version) {
        effect.secret_results.push_back(
            make_secret_result(secret.name, "unchanged", std::nullopt, *version));
        continue;
      }
      // Passing on the version just read ties the value to the number that is stored with it.
      auto value = read_source_value(*session, secret.source, *version);
      if (!value) {
        failed(value.error());
        continue;
      }
      // The plaintext is there only for a held version without a source version. Equal bytes then
      // save a new version on each run, as with the Central Credential Provider.
      if (held != nullptr && held->plaintext && same_bytes(*held->plaintext, value->view())) {
        effect.secret_results.push_back(
            make_secret_result(secret.name, "unchanged", std::nullopt, *version));
        continue;
      }
      // Constraints are tested after the comparisons, so they apply to values about to be written.
      // A refused value leaves the held version in place.
      if (secret.constraints)
        if (auto refusal = spec::check_secret_value(*secret.constraints, value->view())) {
          effect.secret_results.push_back(make_secret_result(
              secret.name, "failed",
              fmt::format("the value breaks the Secret's constraints: {}", *refusal), *version));
          continue;
        }
      pending.push_back(PendingVersion{secret.name, std::move(*value), *version});
      // This is noted before anything is written. It holds because any failure in the second
      // transaction returns before the commit, and these results are then not recorded.
      effect.secret_results.push_back(
          make_secret_result(secret.name, "written", std::nullopt, *version));
    }
  }
  // The session's client and token end here, before the writes.
  session = std::unexpected(ApiError{});

  // Opened even when the login failed or nothing changed, since the run itself is recorded here.
  auto tx = store::begin_tenant_tx(state.db, tenant_id);
  if (!tx) return std::unexpected(db(tx.error()));
  for (auto& version : pending) {
    // The number is needed before sealing, because it is part of the owner text the value is
    // sealed under.
    auto number = store::next_secret_version(*tx, tenant_id, version.name);
    if (!number) return std::unexpected(db(number.error()));
    // Checked inside the loop, so a run with nothing to write can finish without keys.
    if (!state.keys)
      return std::unexpected(
          convert_secrets_error_to_api_error(secrets::SecretsError::wrong_key()));
    auto sealed = secrets::seal_tenant_value(
        *tx, *state.keys, tenant_id, agent::format_secret_value_owner(version.name, *number),
        std::span(reinterpret_cast<const std::uint8_t*>(version.value.view().data()),
                  version.value.size()));
    // Wiped before the result is looked at, so the plain value is cleared whether or not sealing
    // worked.
    version.value.wipe();
    if (!sealed) return std::unexpected(convert_secrets_error_to_api_error(sealed.error()));
    // The connection id and source version stored here are what the next run compares to skip an
    // unchanged Secret.
    auto row = store::insert_secret_version(*tx, tenant_id, version.name, *number, *sealed,
                                            connection.id, version.source_version);
    if (!row) return std::unexpected(db(row.error()));
    if (auto audited = store::append_audit_event(
            *tx, tenant_id,
            sync_audit_event(connection.id, version.name, *number, version.source_version));
        !audited)
      return std::unexpected(db(audited.error()));
  }
  effect.secrets_written = pending.size();
  // Reconciling is asked for just when new versions exist; a run that found no change wakes
  // nothing.
  if (!pending.empty())
    if (auto sent = store::notify_reconcile(*tx, tenant_id); !sent)
      return std::unexpected(db(sent.error()));

  json::array failed_names;
  for (const auto& result : effect.secret_results)
    if (result.state != "written" && result.state != "unchanged")
      failed_names.emplace_back(result.secret);
  const json::object payload{{"written", effect.secrets_written},
                             {"failed", std::move(failed_names)}};
  auto run =
      finish_connection_run(*tx, tenant_id, connection.id, trigger, effect, error, std::nullopt,
                            created_by, payload, system_run_audit(connection.id));
  if (!run) return std::unexpected(db(run.error()));
  // Sent on the run's transaction: the event goes out with the versions and
  // the run at the commit, or not at all.
  if (!pending.empty())
    if (auto sent = store::publish_notification(
            *tx, common::CHANGE_EVENT_CHANNEL,
            common::change_event_payload(tenant_id, "secrets", "secret.version_created",
                                         connection.id, core::now()));
        !sent)
      return std::unexpected(db(sent.error()));
  // Until this commit nothing written since the second transaction began can be seen by others,
  // and an earlier return leaves no part of it.
  if (auto done = tx->commit(); !done) return std::unexpected(db(done.error()));
  return std::move(*run);
}

}  // namespace td::api::connections
