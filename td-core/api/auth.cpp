#include "td-core/api/auth.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "td-core/enum_text.hpp"
#include "td-core/url.hpp"

namespace td::api {
namespace {

bool iequals_ascii(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool is_loopback_host(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4: {
      auto bytes = url.host_ipv4_address().to_bytes();
      return bytes[0] == 127 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 1;
    }
    case boost::urls::host_type::ipv6: return url.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name: return iequals_ascii(url.host(), "localhost");
    default: return false;
  }
}

}  // namespace

bool is_allowed_redirect_uri(std::string_view uri) {
  if (uri.size() > kMaxClientUriBytes) return false;
  auto parsed = td::core::parse_uri(uri);
  if (!parsed) return false;
  const boost::urls::url_view& url = *parsed;
  if (url.has_fragment() || !url.has_authority()) return false;
  if (iequals_ascii(url.scheme(), "https")) return !url.encoded_host().empty();
  if (iequals_ascii(url.scheme(), "http")) return is_loopback_host(url);
  return false;
}

std::optional<std::string> keep_https_client_uri(const std::optional<std::string>& uri) {
  if (!uri || uri->size() > kMaxClientUriBytes || !uri->starts_with("https://")) {
    return std::nullopt;
  }
  return uri;
}

bool has_unsupported_grant_type(const std::optional<std::vector<std::string>>& grant_types) {
  if (!grant_types) return false;
  return std::ranges::any_of(*grant_types, [](const std::string& g) {
    return g != "authorization_code" && g != "refresh_token";
  });
}

bool has_unsupported_response_type(const std::optional<std::vector<std::string>>& response_types) {
  if (!response_types) return false;
  return std::ranges::any_of(*response_types, [](const std::string& r) { return r != "code"; });
}

OAuthErrorAnswer invalid_client_metadata_answer() {
  return {400,
          {"invalid_client_metadata",
           "grant types authorization_code and refresh_token, response type code"}};
}

std::optional<std::vector<std::string>> role_names(
    const std::optional<std::vector<core::Role>>& roles) {
  if (!roles) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(roles->size());
  for (core::Role role : *roles) names.emplace_back(core::enum_text(role));
  return names;
}

}  // namespace td::api
