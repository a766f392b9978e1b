#pragma once
// Checks of single request fields that several management handlers share.
// Each is a pure function: it passes the (possibly normalised) value
// through or gives the 422 that the handler answers before it changes
// anything. None of these answers carries diagnostics.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-api/error.hpp"
#include "td-core/api/tenant_update.hpp"
#include "td-core/result.hpp"
#include "td-core/selector.hpp"
#include "td-core/uuid.hpp"

namespace td::api::common {

// Owner teams, as find_principal_team_by_slug found them: the id, or 422
// with the operation's code and "no team <quoted slug>".
td::Result<core::Uuid, ApiError> require_enrollment_token_team(std::optional<core::Uuid> team,
                                                               std::string_view slug);
td::Result<core::Uuid, ApiError> require_role_binding_team(std::optional<core::Uuid> team,
                                                           std::string_view slug);
td::Result<core::Uuid, ApiError> require_service_account_team(std::optional<core::Uuid> team,
                                                              std::string_view slug);

// A binding's selector as its reader gave it: the selector, or 422
// "role_binding.invalid_selector" with the reader's message.
td::Result<core::Selector, ApiError> check_role_binding_selector(td::Result<core::Selector> read);

// The message of a failed binding rule, if any: 422 "role_binding.invalid".
td::Result<void, ApiError> check_role_binding(std::optional<std::string> failure);

// Present and not 1 to 32 characters of a-z, 0-9 and "-" that begin and
// end with a letter or digit.
bool is_invalid_tenant_slug(std::optional<std::string_view> slug);
// Present and neither "active" nor "suspended" (deletion has its own
// operation).
bool is_invalid_tenant_state(std::optional<std::string_view> state);
std::optional<std::string> trim_optional_text(std::optional<std::string_view> text);

// The slug, display name and state a tenant update carries, in that order;
// the first failure answers. The display name is left trimmed. Limits are
// checked once merged with the stored ones (validate_tenant_limits).
td::Result<void, ApiError> check_tenant_update_fields(TenantUpdate& update);

// An object of the quotas agents, object_bytes, chat_bytes and api_rate,
// each a non-negative integer or size text (read_limit_value); the first
// failing member decides (422 "tenant.invalid_limits"). The copy keeps the
// members as written.
td::Result<boost::json::object, ApiError> validate_tenant_limits(const boost::json::value& limits);

// The service domain of Grafana Cloud URLs: hosts end with "." and it.
inline constexpr std::string_view GRAFANA_CLOUD_DOMAIN = "grafana.net";
inline constexpr std::size_t GRAFANA_CREDENTIAL_MAX_BYTES = 16 * 1024;

// 1 to 16 KiB without control characters, else 422 "grafana.credential"
// "provide an access policy token".
td::Result<void, ApiError> check_grafana_credential_text(std::string_view credential);

// The token-shape check's result: its value, or 422 "grafana.credential"
// with its message.
template <class T>
td::Result<T, ApiError> map_grafana_credential_error(td::Result<T> checked) {
  if (!checked)
    return std::unexpected(make_api_error(422, "grafana.credential", checked.error().message));
  return std::move(*checked);
}

// An absolute HTTPS URL on a host under the service domain, with no
// credentials, no port but the default, no query or fragment, and exactly
// `expected_path`: its normalised text, else 422 "grafana.url".
td::Result<std::string, ApiError> check_grafana_cloud_url(
    std::string_view url, std::string_view expected_path,
    std::string_view domain = GRAFANA_CLOUD_DOMAIN);

}  // namespace td::api::common
