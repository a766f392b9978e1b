#include "td-api/common/field_checks.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "td-api/limits.hpp"
#include "td-core/text.hpp"
#include "td-core/unicode.hpp"
#include "td-core/web_url.hpp"

namespace td::api::common {
namespace {

td::Result<core::Uuid, ApiError> require_team(std::optional<core::Uuid> team, std::string_view slug,
                                              std::string_view code) {
  if (team) return *team;
  return std::unexpected(
      make_validation_error_with_detail(code, "no team " + std::string(slug), {}));
}

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

constexpr std::array<std::string_view, 4> LIMIT_NAMES = {"agents", "object_bytes", "chat_bytes",
                                                         "api_rate"};

ApiError invalid_limits(std::string detail) {
  return make_validation_error_with_detail("tenant.invalid_limits", std::move(detail), {});
}

// A code point below 32 or from 127 to 159; bytes that are no UTF-8 count
// as control characters too.
bool has_control_character(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  }
  return false;
}

bool url_has_wanted_shape(const core::WebUrl& u, std::string_view expected_path,
                          std::string_view domain) {
  if (u.scheme != "https" || u.host_kind != core::WebUrlHostKind::domain || !u.host) return false;
  const std::string& host = *u.host;
  const std::string suffix = "." + std::string(domain);
  if (host.size() <= suffix.size() || !host.ends_with(suffix)) return false;
  if (u.has_credentials()) return false;
  if (u.port) return false;  // the default one is dropped by reading
  if (u.query || u.fragment) return false;
  return u.path() == expected_path;
}

}  // namespace

td::Result<core::Uuid, ApiError> require_enrollment_token_team(std::optional<core::Uuid> team,
                                                               std::string_view slug) {
  return require_team(team, slug, "enrollment_token.unknown_team");
}

td::Result<core::Uuid, ApiError> require_role_binding_team(std::optional<core::Uuid> team,
                                                           std::string_view slug) {
  return require_team(team, slug, "role_binding.unknown_team");
}

td::Result<core::Uuid, ApiError> require_service_account_team(std::optional<core::Uuid> team,
                                                              std::string_view slug) {
  return require_team(team, slug, "service_account.unknown_team");
}

td::Result<core::Selector, ApiError> check_role_binding_selector(td::Result<core::Selector> read) {
  if (!read)
    return std::unexpected(make_validation_error_with_detail("role_binding.invalid_selector",
                                                             std::move(read.error().message), {}));
  return std::move(*read);
}

td::Result<void, ApiError> check_role_binding(std::optional<std::string> failure) {
  if (!failure) return {};
  return std::unexpected(
      make_validation_error_with_detail("role_binding.invalid", std::move(*failure), {}));
}

bool is_invalid_tenant_slug(std::optional<std::string_view> slug) {
  if (!slug) return false;
  const std::string_view s = *slug;
  if (s.empty() || s.size() > 32) return true;
  if (!is_lower_alnum(s.front()) || !is_lower_alnum(s.back())) return true;
  for (char c : s) {
    if (!is_lower_alnum(c) && c != '-') return true;
  }
  return false;
}

bool is_invalid_tenant_state(std::optional<std::string_view> state) {
  return state && *state != "active" && *state != "suspended";
}

std::optional<std::string> trim_optional_text(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(core::trim_white_space(*text));
}

td::Result<void, ApiError> check_tenant_update_fields(TenantUpdate& update) {
  if (is_invalid_tenant_slug(update.slug))
    return std::unexpected(make_validation_error(
        "tenant.invalid_slug", "slug must match ^[a-z0-9]([a-z0-9-]{0,30}[a-z0-9])?$", {}));
  if (update.display_name) {
    update.display_name = trim_optional_text(*update.display_name);
    if (update.display_name->empty())
      return std::unexpected(make_validation_error("tenant.invalid_display_name",
                                                   "display_name must not be empty", {}));
  }
  if (is_invalid_tenant_state(update.state))
    return std::unexpected(make_validation_error(
        "tenant.invalid_state", "state is active or suspended; deletion is DELETE", {}));
  return {};
}

td::Result<boost::json::object, ApiError> validate_tenant_limits(const boost::json::value& limits) {
  const auto* object = limits.if_object();
  if (object == nullptr) return std::unexpected(invalid_limits("limits must be an object"));
  for (const auto& member : *object) {
    const std::string_view name(member.key().data(), member.key().size());
    if (std::find(LIMIT_NAMES.begin(), LIMIT_NAMES.end(), name) == LIMIT_NAMES.end())
      return std::unexpected(invalid_limits("unknown limit " + std::string(name)));
    auto value = read_limit_value(member.value());
    if (!value || *value < 0)
      return std::unexpected(
          invalid_limits(fmt::format("limit {} must be a non-negative integer", name)));
  }
  return *object;
}

td::Result<void, ApiError> check_grafana_credential_text(std::string_view credential) {
  if (credential.empty() || credential.size() > GRAFANA_CREDENTIAL_MAX_BYTES ||
      has_control_character(credential))
    return std::unexpected(
        make_validation_error("grafana.credential", "provide an access policy token", {}));
  return {};
}

td::Result<std::string, ApiError> check_grafana_cloud_url(std::string_view url,
                                                          std::string_view expected_path,
                                                          std::string_view domain) {
  auto parsed = td::core::parse_web_url(url);
  if (!parsed)
    return std::unexpected(make_validation_error(
        "grafana.url", "copy the complete HTTPS service URL from Grafana Cloud", {}));
  const core::WebUrl& u = *parsed;
  if (!url_has_wanted_shape(u, expected_path, domain))
    return std::unexpected(make_validation_error_with_detail(
        "grafana.url",
        fmt::format("expected an HTTPS *.{} URL ending in {}, without credentials, query or "
                    "fragment",
                    domain, expected_path),
        {}));
  return u.serialize();
}

}  // namespace td::api::common
