#pragma once
// What differs between the kinds of connection, behind one interface: the
// connection handlers pick the kind's driver and call its operations
// instead of branching on the kind themselves. Each driver is a constant
// that lives as long as the process and holds no mutable state, so any
// request may use it at once.
//
// Operations, in order, with what the base class does when a kind keeps
// the default:
//   check_settings    the settings to store, or 422 "connection.config"; no default
//   check_tenant_settings
//                     checks of the settings against the tenant's other
//                     connections, in the transaction, before the limits
//                     and anything written; nothing
//   label_key_refusal none (the kind may own label keys) or the refusal text
//   check_before_save checks calling outside systems, before the create or
//                     update transaction opens; nothing
//   check_save        checks needing the tenant's data, after the row is written
//   lock_for_change   nothing
//   check_delete      nothing
//   export_state      none
//   run               no default
//   apply_held_run    logs "this kind holds no runs", 500 "internal"
//
// The operations run on the blocking pool with the caller's tenant
// transaction, as every handler's database work does.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/written_settings.hpp"
#include "td-api/error.hpp"
#include "td-core/api/connections.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/result.hpp"
#include "td-core/types/connection.hpp"
#include "td-store/connections.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::connections {

template <class T>
using ApiResult = td::Result<T, ApiError>;

// The export state of a Git connection: the spec revision exported up to
// and the commit it was pushed as (both null before the first export), and
// how many revisions are not exported yet.
struct GitExport {
  std::optional<std::int64_t> revision;
  std::optional<std::string> commit;
  std::int64_t lag = 0;

  friend bool operator==(const GitExport&, const GitExport&) = default;

  static constexpr auto describe() {
    using core::field;
    return core::record<GitExport>(
        "GitExport", {}, field("revision", &GitExport::revision).always(),
        field("commit", &GitExport::commit).always(), field("lag", &GitExport::lag));
  }
};

// What a create or update wrote, for the kind's save check.
struct ConnectionSave {
  core::Uuid connection_id;
  // The settings as stored.
  boost::json::value config;
  // The credential text this request gave, none when it gave none.
  std::optional<std::string_view> credential;
  // The connection holds a credential once the request is done.
  bool has_credential = false;
  // The record before the request; none on create.
  std::optional<store::ConnectionRecord> previous;
  bool config_changed = false;
  // A credential was sealed in this request.
  bool credential_changed = false;
};

// Settings a create or update stores, as the kind checks them against the
// tenant's data before anything is written.
struct SettingsCheck {
  // The settings as check_settings answered them.
  const boost::json::value& config;
  // The connection updated; none on create.
  std::optional<core::Uuid> connection_id;
};

// A create or update as the kind sees it before its transaction opens.
struct ChangeRequest {
  // The settings the request stores: the new ones as check_settings
  // answered them, else the stored ones.
  boost::json::value config;
  bool config_given = false;
  // The request's credential: not given, given as null (removed) or text.
  bool credential_given = false;
  std::optional<std::string_view> credential;
  // The stored record on update, read without a lock; none on create.
  std::optional<store::ConnectionRecord> existing;
};

// What the server's configuration lets a connection's settings name.
struct SettingsPolicy {
  // Files that secret-source logins may read as their token besides the
  // service-account token.
  std::span<const std::string> token_paths;
};
SettingsPolicy settings_policy(const state::AppState& state);

// The decision on a held run, asked once its effect has been worked out
// again against the present state and before anything is written: nothing
// when the caller may apply that effect, else the refusal.
using RunAcceptance = std::function<ApiResult<void>(const Effect&)>;

class ConnectionDriver {
 public:
  virtual ~ConnectionDriver() = default;

  // The settings come with their text as written when they hold a key
  // twice: the kind's reader refuses the repeat where it meets it.
  virtual ApiResult<boost::json::value> check_settings(const SettingsInput& config,
                                                       const SettingsPolicy& policy) const = 0;

  // Only called when the request gives settings.
  virtual ApiResult<void> check_tenant_settings(const auth::TenantAuth& auth, store::Tx& tx,
                                                const SettingsCheck& check) const;

  virtual std::optional<std::string_view> label_key_refusal() const { return std::nullopt; }

  // Kinds that check with an outside system say so: an update then reads
  // the row first and refuses with 409 "connection.changed" when it
  // changed before its lock was taken.
  virtual bool checks_before_save() const { return false; }
  virtual ApiResult<void> check_before_save(const auth::TenantAuth& auth,
                                            const ChangeRequest& change) const;

  virtual ApiResult<void> check_save(const auth::TenantAuth& auth, store::Tx& tx,
                                     const ConnectionSave& save) const = 0;

  virtual ApiResult<void> lock_for_change(store::Tx& tx, const core::Uuid& tenant_id,
                                          const store::ConnectionRecord& connection) const;

  virtual ApiResult<void> check_delete(store::Tx& tx, const core::Uuid& tenant_id,
                                       const store::ConnectionRecord& connection) const;

  virtual ApiResult<std::optional<GitExport>> export_state(
      store::Tx& tx, const core::Uuid& tenant_id, const store::ConnectionRecord& connection) const;

  // One run outside any caller transaction; none when there was nothing
  // to do and no run was stored.
  virtual ApiResult<std::optional<store::ConnectionRunRecord>> run(
      state::AppState& state, const core::Uuid& tenant_id, const core::Uuid& connection_id,
      std::string_view trigger, const std::optional<core::Uuid>& started_by) const = 0;

  // Applies a held run that belongs to no target set, whatever the
  // limits: its effect worked out again, accepted by the caller, then
  // written on the caller's transaction; the effect applied.
  virtual ApiResult<Effect> apply_held_run(state::AppState& state, store::Tx& tx,
                                           const core::Uuid& tenant_id,
                                           const store::ConnectionRecord& connection,
                                           const store::ConnectionRunRecord& held,
                                           const RunAcceptance& accept) const;
};

// Every kind has one.
const ConnectionDriver& driver_for_kind(core::ConnectionKind kind);

// The connection's credential in plain text; none when it has none (then
// nothing is read). Fails when the sealed value is missing, belongs to
// another owner than "connection/<id>", or does not open.
ApiResult<std::optional<std::string>> open_connection_credential(
    state::AppState& state, store::Tx& tx, const store::ConnectionRecord& connection,
    const core::Uuid& tenant_id);

}  // namespace td::api::connections

TD_RECORD_EXTERN(td::api::connections::GitExport)
