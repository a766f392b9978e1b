#pragma once
// The checks that creating or changing a connection runs in its tenant
// transaction before the row is written (the guard limits, the label keys
// it asks to own), and the move of label-key ownership once the row
// exists. A key has at most one owning connection in a tenant.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/connections/driver.hpp"
#include "td-api/common/written_settings.hpp"
#include "td-api/error.hpp"
#include "td-core/result.hpp"
#include "td-core/types/connection.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::mgmt::connections {

// A create or update body, with its settings as written when a key repeats
// within them (the body reader keeps the last value there).
template <core::Record T>
struct SettingsBody {
  static constexpr bool reads_body = true;
  T body;
  std::optional<api::connections::WrittenJson> written;

  static const http::BodyReading* body_reading() { return common::JsonBody<T>::body_reading(); }

  static td::Result<SettingsBody, ApiError> extract(const http::Request& request) {
    auto record = common::extract_json_body<T>(request, common::BODY_KEY_LIMIT);
    if (!record) return std::unexpected(std::move(record.error()));
    return SettingsBody{std::move(*record),
                        api::connections::WrittenJson::repeating_member(request.body, "config")};
  }
};

// The settings to store as the kind checks them. Settings written with a
// key twice go to the kind's reader as written, which refuses the repeat
// where its reading meets it, in its own words.
api::connections::ApiResult<boost::json::value> check_connection_settings(
    const api::connections::ConnectionDriver& driver, const boost::json::value& config,
    const std::optional<api::connections::WrittenJson>& written,
    const api::connections::SettingsPolicy& policy);

// Label keys no connection may own: what the server sets on hosts itself.
inline constexpr std::array<std::string_view, 7> RESERVED_LABEL_KEYS = {
    "os", "arch", "owner", "browser", "host.name", "host.kind", "host.availability"};

// A copy of the limits object to store, or 422 "connection.limits".
td::Result<boost::json::value, ApiError> check_connection_limits(const boost::json::value& limits);

// The keys, ascending and each once, that a connection of `kind` may own:
// the kind must take keys at all, each key must be a valid, unreserved
// label key, and no Placement of the tenant's latest spec may set it.
td::Result<std::vector<std::string>, ApiError> check_connection_label_keys(
    const auth::TenantAuth& auth, store::Tx& tx, std::span<const std::string> keys,
    core::ConnectionKind kind);

// Makes the connection own exactly `keys`; the keys it owned before and no
// longer does. 409 "connection.key_taken" when another connection owns one.
td::Result<std::vector<std::string>, ApiError> replace_connection_label_keys(
    store::Tx& tx, const core::Uuid& tenant_id, const core::Uuid& connection_id,
    std::span<const std::string> keys);

}  // namespace td::api::mgmt::connections
