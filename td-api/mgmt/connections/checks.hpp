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
#include "td-api/error.hpp"
#include "td-core/json_read.hpp"
#include "td-core/record/object_paths.hpp"
#include "td-core/result.hpp"
#include "td-core/types/connection.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::mgmt::connections {

// The first key given twice within the settings of a body read as T, as
// the settings reader words it: "duplicate field `{key}`". The body
// reader lets the last value count there; the settings check refuses it.
template <class T>
std::optional<std::string> repeated_setting(std::string_view body) {
  bool in_settings = false;
  core::JsonReadOptions options;
  options.refuse_duplicate_keys = true;
  options.repeatable_at = [&](std::span<const core::PathSegment> path) {
    in_settings = core::object_in_strict_value<T>(path);
    return !in_settings;
  };
  auto value = core::read_json(body, options);
  if (value || !in_settings) return std::nullopt;
  return std::move(value.error().reason);
}

// A create or update body with the repeat its settings hold, if any.
template <core::Record T>
struct SettingsBody {
  static constexpr bool reads_body = true;
  T body;
  std::optional<std::string> repeated;

  static td::Result<SettingsBody, ApiError> extract(const http::Request& request) {
    auto record = common::extract_json_body<T>(request, common::BODY_KEY_LIMIT);
    if (!record) return std::unexpected(std::move(record.error()));
    return SettingsBody{std::move(*record), repeated_setting<T>(request.body)};
  }
};

// The settings to store as the kind checks them; a key given twice within
// them is refused first, as the kind's reader would: 422
// "connection.config" with the reader's message.
api::connections::ApiResult<boost::json::value> check_connection_settings(
    const api::connections::ConnectionDriver& driver, const boost::json::value& config,
    const std::optional<std::string>& repeated, const api::connections::SettingsPolicy& policy);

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
