#include "td-api/mgmt/connections/create.hpp"

#include <span>
#include <string>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/common/page.hpp"
#include "td-api/connections/driver.hpp"
#include "td-api/connections/runs/limits.hpp"
#include "td-api/error_map.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/connections/checks.hpp"
#include "td-api/mgmt/connections/credential.hpp"
#include "td-api/mgmt/connections/lookup.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/enum_text.hpp"
#include "td-store/connection_admin.hpp"

namespace td::api::mgmt::connections {

namespace {

namespace json = boost::json;

ApiError insert_error(const store::StoreError& error) {
  if (error.is_check_violation())
    return make_validation_error("connection.name",
                                 "a name is lowercase letters, digits and dashes", {});
  return convert_db_error_to_api_error(error);
}

}  // namespace

common::HandlerAnswer create_connection(auth::TenantAuth& auth, SettingsBody<CreateBody>& given) {
  CreateBody& body = given.body;
  WipeOnExit wipe(body.credential);
  const core::Uuid& tenant_id = auth.tenant_id();
  const auto& driver = api::connections::driver_for_kind(body.kind);
  // Outside systems are asked before any transaction opens.
  if (driver.checks_before_save()) {
    auto settings = check_connection_settings(driver, body.config, given.written,
                                              api::connections::settings_policy(*auth.state));
    if (!settings) return std::unexpected(std::move(settings.error()));
    api::connections::ChangeRequest change{.config = std::move(*settings),
                                           .config_given = true,
                                           .credential_given = body.credential.has_value()};
    if (body.credential) change.credential = *body.credential;
    if (auto checked = driver.check_before_save(auth, change); !checked)
      return std::unexpected(std::move(checked.error()));
  }
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));

  auto config = check_connection_settings(driver, body.config, given.written,
                                          api::connections::settings_policy(*auth.state));
  if (!config) return std::unexpected(std::move(config.error()));
  if (auto taken = driver.check_tenant_settings(auth, *tx, {*config, std::nullopt}); !taken)
    return std::unexpected(std::move(taken.error()));
  auto limits = check_connection_limits(body.limits);
  if (!limits) return std::unexpected(std::move(limits.error()));
  auto keys = check_connection_label_keys(auth, *tx, body.label_keys, body.kind);
  if (!keys) return std::unexpected(std::move(keys.error()));

  const core::Uuid id = core::Uuid::v7();
  std::optional<core::Uuid> credential_id;
  if (body.credential) {
    auto sealed = seal_connection_credential(*tx, auth, id, *body.credential);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    credential_id = *sealed;
  }
  auto row = store::insert_connection(*tx, tenant_id,
                                      store::NewConnection{.id = id,
                                                           .name = body.name,
                                                           .kind = body.kind,
                                                           .config = *config,
                                                           .credential_id = credential_id,
                                                           .limits = *limits,
                                                           .created_by = auth.principal.id()});
  if (!row) return std::unexpected(insert_error(row.error()));
  if (auto owned = replace_connection_label_keys(*tx, tenant_id, id, *keys); !owned)
    return std::unexpected(std::move(owned.error()));

  api::connections::ConnectionSave save{.connection_id = id,
                                        .config = *config,
                                        .has_credential = credential_id.has_value(),
                                        .config_changed = true,
                                        .credential_changed = credential_id.has_value()};
  if (body.credential) save.credential = *body.credential;
  if (auto checked = driver.check_save(auth, *tx, save); !checked)
    return std::unexpected(std::move(checked.error()));

  auto view = load_connection_view(*tx, tenant_id, *row);
  if (!view) return std::unexpected(std::move(view.error()));

  json::object details;
  details["name"] = row->name;
  details["kind"] = core::enum_text(row->kind);
  details["config"] = row->config;
  json::array owned;
  for (const auto& key : *keys) owned.emplace_back(key);
  details["label_keys"] = std::move(owned);
  details["limits"] = row->limits;
  details["credential_set"] = credential_id.has_value();
  if (auto audited = common::append_audit_and_commit(std::move(*tx), auth, "connection.create",
                                                     "connection", id, std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  common::publish_tenant_event_now(*auth.state, tenant_id, "connections", "connection.created", id);
  return common::json_record_response(*view, 201);
}

}  // namespace td::api::mgmt::connections
