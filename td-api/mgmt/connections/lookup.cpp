/*
 * Turns a route's id text into a connection row, locked on request, and builds the view that
 * answers show. load_connection_by_name reads the row by id or by name and, for a change, then
 * asks the driver of the row's kind for its own lock. build_connection_view joins that row with
 * its label keys, its newest and held runs and the driver's export state. load_connection_view
 * fetches the tenant's runs first and passes them on, while a caller with many connections can
 * fetch them once and reuse them. Everything runs in the caller's transaction, which is not
 * committed here.
 */
#include "td-api/mgmt/connections/lookup.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "td-api/connections/driver.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"

namespace td::api::mgmt::connections {

td::Result<store::ConnectionRecord, ApiError> load_connection_by_name(store::Tx& tx,
                                                                      const core::Uuid& tenant_id,
                                                                      std::string_view text,
                                                                      bool for_update) {
  std::optional<store::ConnectionRecord> found;
  // The parse decides for good: there is no fall back to a name when the id matches nothing. A
  // connection named with 32 hex digits is therefore reached by its id alone.
  if (auto id = core::parse_uuid_any_form(text)) {
    auto row = for_update ? db(store::lock_connection_for_update(tx, tenant_id, *id))
                          : db(store::find_connection_by_id(tx, tenant_id, *id));
    if (!row) return std::unexpected(std::move(row.error()));
    found = std::move(*row);
  } else {
    auto row = db(store::find_connection_by_name(tx, tenant_id, text));
    if (!row) return std::unexpected(std::move(row.error()));
    found = std::move(*row);
    // Locked by its id: a rename in between still finds it.
    if (found && for_update) {
      auto locked = db(store::lock_connection_for_update(tx, tenant_id, found->id));
      if (!locked) return std::unexpected(std::move(locked.error()));
      // Replaces the first, unlocked read, so the caller sees the row as it stands under the lock.
      // If the row has gone meanwhile, the check below answers not found.
      found = std::move(*locked);
    }
  }
  if (!found) return std::unexpected(make_not_found_error("connection"));
  // Comes after the check for a row, because the row's kind selects the driver.
  if (for_update) {
    auto locked =
        api::connections::driver_for_kind(found->kind).lock_for_change(tx, tenant_id, *found);
    if (!locked) return std::unexpected(std::move(locked.error()));
  }
  return std::move(*found);
}

td::Result<ConnectionView, ApiError> build_connection_view(
    store::Tx& tx, const core::Uuid& tenant_id, const store::ConnectionRecord& connection,
    std::span<const store::ConnectionRunRecord> runs) {
  auto keys = db(store::list_connection_label_keys(tx, tenant_id, connection.id));
  if (!keys) return std::unexpected(std::move(keys.error()));

  std::vector<store::ConnectionRunRecord> own;
  for (const auto& run : runs)
    if (run.connection_id == connection.id) own.push_back(run);
  // Version 7 ids ascend with creation time: newest first.
  std::sort(own.begin(), own.end(), [](const auto& a, const auto& b) { return a.id > b.id; });
  auto shown = views::load_connection_run_views(tx, own);
  if (!shown) return std::unexpected(std::move(shown.error()));

  ConnectionView view;
  // The views follow the order of `own`, newest first, so the first held one is the newest held.
  // With a held run and a later applied one, held_run is the older and last_run the newer.
  for (const auto& run : *shown) {
    if (run.state == store::RunState::held) {
      view.held_run = run;
      break;
    }
  }
  if (!shown->empty()) view.last_run = shown->front();

  auto exported =
      api::connections::driver_for_kind(connection.kind).export_state(tx, tenant_id, connection);
  if (!exported) return std::unexpected(std::move(exported.error()));
  view.export_state = std::move(*exported);

  view.id = connection.id;
  view.name = connection.name;
  view.kind = connection.kind;
  view.config = connection.config;
  // Answers tell only whether a credential is set, not its id.
  view.credential_set = connection.credential_id.has_value();
  view.label_keys = std::move(*keys);
  view.limits = build_limits_view(connection.limits);
  view.enabled = connection.enabled;
  view.created_at = connection.created_at;
  view.updated_at = connection.updated_at;
  return view;
}

td::Result<ConnectionView, ApiError> load_connection_view(
    store::Tx& tx, const core::Uuid& tenant_id, const store::ConnectionRecord& connection) {
  auto runs = db(store::list_held_and_latest_connection_runs(tx, tenant_id));
  if (!runs) return std::unexpected(std::move(runs.error()));
  return build_connection_view(tx, tenant_id, connection, *runs);
}

}  // namespace td::api::mgmt::connections
