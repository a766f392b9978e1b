/*
 * Screens what a registering client asks for, builds the one refusal that goes with it, and turns
 * approved roles into text; the checks only return a result, so sending the refusal is up to the
 * caller.
 */
#include "td-core/api/auth.hpp"

#include <algorithm>

#include "td-core/enum_text.hpp"

namespace td::api {

std::optional<std::string> keep_https_client_uri(const std::optional<std::string>& uri) {
  // Testing for an absent value first keeps the two dereferences after it valid.
  if (!uri || uri->size() > kMaxClientUriBytes || !uri->starts_with("https://")) {
    return std::nullopt;
  }
  return uri;
}

bool has_unsupported_grant_type(const std::optional<std::vector<std::string>>& grant_types) {
  if (!grant_types) return false;
  // The comparison is exact, so "Authorization_code" counts as unsupported.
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
  // An absent list stays absent, while an empty one gives an empty list.
  if (!roles) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(roles->size());
  for (core::Role role : *roles) names.emplace_back(core::enum_text(role));
  return names;
}

}  // namespace td::api
