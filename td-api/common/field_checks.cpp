/*
 * Checks a tenant slug, a Grafana credential and a Grafana Cloud URL without keeping any state
 * between calls. The slug check only answers yes or no, while the other two build the validation
 * error to be returned. A URL is parsed, its parts are held against the wanted shape, and the
 * parsed form is written out again, so callers get normalised text and not their own input.
 */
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

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A code point below 32 or from 127 to 159; bytes that are no UTF-8 count
// as control characters too.
bool has_control_character(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // U8_NEXT sets c to a negative value for an ill-formed sequence, so the first comparison
    // refuses broken UTF-8 together with the low controls.
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  }
  return false;
}

bool url_has_wanted_shape(const core::WebUrl& u, std::string_view expected_path,
                          std::string_view domain) {
  if (u.scheme != "https" || u.host_kind != core::WebUrlHostKind::domain || !u.host) return false;
  const std::string& host = *u.host;
  // The leading dot makes the match start at a label border: "agrafana.net" fails for the domain
  // "grafana.net", and so does the bare domain.
  const std::string suffix = "." + std::string(domain);
  if (host.size() <= suffix.size() || !host.ends_with(suffix)) return false;
  if (u.has_credentials()) return false;
  if (u.port) return false;  // the default one is dropped by reading
  if (u.query || u.fragment) return false;
  return u.path() == expected_path;
}

}  // namespace

bool is_invalid_tenant_slug(std::optional<std::string_view> slug) {
  if (!slug) return false;
  const std::string_view s = *slug;
  if (s.empty() || s.size() > 32) return true;
  // front() and back() need the non-empty text that the line above ensures.
  if (!is_lower_alnum(s.front()) || !is_lower_alnum(s.back())) return true;
  for (char c : s) {
    if (!is_lower_alnum(c) && c != '-') return true;
  }
  return false;
}

td::Result<void, ApiError> check_grafana_credential_text(std::string_view credential) {
  // The size is tested before the scan, which keeps the cast to a 32-bit length in
  // has_control_character in range.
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
