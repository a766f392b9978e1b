/*
 * Applies a merge patch to one stored connection and answers with its new view. Control passes
 * through two transactions: a short first one reads the row without holding it, so that a driver
 * can run its slow checks outside any transaction, and a second one holds the row while settings,
 * limits, credential, driver checks and label keys are worked through in that order. What is
 * accepted gathers in one store change and one audit object. A refusal on the way returns before
 * append_audit_and_commit, where the writes take effect, and the tenant event follows that commit.
 */
#include "td-api/mgmt/connections/update.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "td-api/common/audit.hpp"
#include "td-api/common/page.hpp"
#include "td-api/connections/driver.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/connections/checks.hpp"
#include "td-api/mgmt/connections/credential.hpp"
#include "td-api/mgmt/connections/lookup.hpp"
#include "td-api/mgmt/connections/read.hpp"
#include "td-api/state/app_state.hpp"
#include "td-store/connections.hpp"
#include "td-store/reconcile.hpp"
#include "td-store/secrets.hpp"

namespace td::api::mgmt::connections {

namespace {

namespace json = boost::json;

json::array text_array(const std::vector<std::string>& texts) {
  json::array out;
  for (const auto& text : texts) out.emplace_back(text);
  return out;
}

}  // namespace

common::HandlerAnswer patch_connection(auth::TenantAuth& auth, std::string_view id,
                                       SettingsBody<ConnectionUpdate>& given) {
  ConnectionUpdate& body = given.body;
  // The plain credential goes, however the request ends.
  std::optional<std::string> credential_text = std::move(body.credential.value);
  // Declared after the text it guards, so it is destroyed first. From here on the code reads
  // credential_text, not the moved-from body value; body.credential.present still tells a null
  // (present, no text) from a member left out.
  WipeOnExit wipe(credential_text);
  const core::Uuid& tenant_id = auth.tenant_id();

  // A kind that asks an outside system does so on the row as read now,
  // before any transaction holds it.
  std::optional<store::ConnectionRecord> checked;
  {
    auto seen = open_connection_work(auth, id, false);
    if (!seen) return std::unexpected(std::move(seen.error()));
    if (auto done = db(seen->tx.commit()); !done) return std::unexpected(std::move(done.error()));
    const auto& driver = api::connections::driver_for_kind(seen->connection.kind);
    if (driver.checks_before_save()) {
      // Starts from the stored settings, so a patch of the credential alone is checked against the
      // config it will be used with. A null credential reaches the driver as credential_given with
      // no credential set.
      api::connections::ChangeRequest change{.config = seen->connection.config,
                                             .config_given = body.config.has_value(),
                                             .credential_given = body.credential.present,
                                             .existing = seen->connection};
      if (body.config) {
        auto settings = check_connection_settings(driver, *body.config, given.written,
                                                  api::connections::settings_policy(*auth.state));
        if (!settings) return std::unexpected(std::move(settings.error()));
        change.config = std::move(*settings);
      }
      if (credential_text) change.credential = *credential_text;
      if (auto verified = driver.check_before_save(auth, change); !verified)
        return std::unexpected(std::move(verified.error()));
      // Moved out only after the driver is done, since `change` was built from this record. For
      // kinds without such checks `checked` stays empty and the comparison below is skipped.
      checked = std::move(seen->connection);
    }
  }

  // The row stays locked until the commit: updates, deletes, pushes and
  // decisions of one connection take turns.
  auto work = open_connection_work(auth, id, true);
  if (!work) return std::unexpected(std::move(work.error()));
  store::Tx& tx = work->tx;
  // A copy of the row as it was before the update: the old credential id and the previous settings
  // are still needed after the row has changed.
  const store::ConnectionRecord loaded = work->connection;
  const auto& driver = api::connections::driver_for_kind(loaded.kind);
  // The id is compared too because the caller may have given a name, which another connection can
  // carry by now. Limits or enabled changed in the meantime do not cause the 409.
  if (checked && (checked->id != loaded.id || checked->config != loaded.config ||
                  checked->credential_id != loaded.credential_id))
    return std::unexpected(make_api_error(409, "connection.changed",
                                          "the connection changed while it was checked; retry"));

  std::optional<json::value> config;
  if (body.config) {
    // Checked again under the lock, whatever the first pass found; this inner `checked` hides the
    // record above.
    auto checked = check_connection_settings(driver, *body.config, given.written,
                                             api::connections::settings_policy(*auth.state));
    if (!checked) return std::unexpected(std::move(checked.error()));
    // Passes loaded.id so that a setting this connection already holds does not count as taken by
    // another.
    if (auto taken = driver.check_tenant_settings(auth, tx, {*checked, loaded.id}); !taken)
      return std::unexpected(std::move(taken.error()));
    config = std::move(*checked);
  }
  std::optional<json::value> limits;
  if (body.limits) {
    auto checked = check_connection_limits(*body.limits);
    if (!checked) return std::unexpected(std::move(checked.error()));
    limits = std::move(*checked);
  }

  json::object details;
  store::ConnectionUpdate change{.config = config, .limits = limits, .enabled = body.enabled};
  if (body.credential.present) {
    if (!credential_text) {
      details["credential"] = "removed";
      change.credential = store::CredentialChange::clear();
    } else {
      details["credential"] = "rotated";
      // Sealed in the same transaction, so a later refusal, such as a label key already taken,
      // leaves no sealed value behind.
      auto sealed = seal_connection_credential(tx, auth, loaded.id, *credential_text);
      if (!sealed) return std::unexpected(std::move(sealed.error()));
      change.credential = store::CredentialChange::set(*sealed);
    }
  }
  if (auto updated = db(store::update_connection(tx, tenant_id, loaded.id, change)); !updated)
    return std::unexpected(std::move(updated.error()));
  // After the row no longer refers to it.
  if (body.credential.is_null() && loaded.credential_id)
    if (auto deleted = db(store::delete_sealed_value(tx, tenant_id, *loaded.credential_id));
        !deleted)
      return std::unexpected(std::move(deleted.error()));

  // Describes the row as it will be: without a credential in the patch has_credential follows the
  // stored one, and with null it is false. Removal does not set credential_changed, which stands
  // for a new text.
  api::connections::ConnectionSave save{.connection_id = loaded.id,
                                        .config = config ? *config : loaded.config,
                                        .has_credential = body.credential.present
                                                              ? credential_text.has_value()
                                                              : loaded.credential_id.has_value(),
                                        .previous = loaded,
                                        .config_changed = config.has_value(),
                                        .credential_changed = credential_text.has_value()};
  if (credential_text) save.credential = *credential_text;
  if (auto checked = driver.check_save(auth, tx, save); !checked)
    return std::unexpected(std::move(checked.error()));

  if (body.label_keys) {
    auto keys = check_connection_label_keys(auth, tx, *body.label_keys, loaded.kind);
    if (!keys) return std::unexpected(std::move(keys.error()));
    // Returns the keys given up: owning env and rack and given rack, it yields env. With none
    // given up, hosts are left alone and no reconcile is asked for.
    auto released = replace_connection_label_keys(tx, tenant_id, loaded.id, *keys);
    if (!released) return std::unexpected(std::move(released.error()));
    if (!released->empty()) {
      auto hosts = db(store::remove_inventory_labels(tx, tenant_id, *released));
      if (!hosts) return std::unexpected(std::move(hosts.error()));
      if (auto notified = db(store::notify_reconcile(tx, tenant_id)); !notified)
        return std::unexpected(std::move(notified.error()));
      details["labels_removed"] =
          json::object{{"keys", text_array(*released)}, {"hosts", hosts->size()}};
    }
    details["label_keys"] = text_array(*keys);
  }
  if (config) details["config"] = *config;
  if (limits) details["limits"] = *limits;
  if (body.enabled) details["enabled"] = *body.enabled;

  // Read back inside the transaction, after the last write, because `tx` refers to work->tx and
  // must not be used once that is moved into the commit below.
  auto reread = load_connection_by_name(tx, tenant_id, loaded.id.to_string(), false);
  if (!reread) return std::unexpected(std::move(reread.error()));
  auto view = load_connection_view(tx, tenant_id, *reread);
  if (!view) return std::unexpected(std::move(view.error()));
  if (auto audited = common::append_audit_and_commit(std::move(work->tx), auth, "connection.update",
                                                     "connection", loaded.id, std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  // Sent after the commit, so a listener that reads the connection at once finds the change.
  common::publish_tenant_event_now(*auth.state, tenant_id, "connections", "connection.updated",
                                   loaded.id);
  return common::json_record_response(*view);
}

}  // namespace td::api::mgmt::connections
