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
#include "td-core/result.hpp"

namespace td::api::common {

// Present and not 1 to 32 characters of a-z, 0-9 and "-" that begin and
// end with a letter or digit.
bool is_invalid_tenant_slug(std::optional<std::string_view> slug);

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
