#pragma once
// Sign-in through the installation's OpenID Connect provider: the start,
// which keeps a pending login under a fresh state and sends the browser to
// the provider, and the callback, which spends it, redeems the code,
// verifies the ID token and signs the user in.
//
// The pending login is tied to the browser that started it: the start sets
// a short-lived HttpOnly cookie holding the SHA-256 of the state, and the
// callback refuses a state whose digest that browser does not hold, so a
// link with somebody else's code and state cannot sign a victim in.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-api/auth/login/service.hpp"
#include "td-api/common/views.hpp"

namespace td::api::auth::login {

inline constexpr std::string_view OIDC_BROWSER_COOKIE = "td_oidc_state";
inline constexpr std::string_view OIDC_PENDING_PREFIX = "oidc:";
inline constexpr std::int64_t OIDC_PENDING_SECONDS = 600;

// A path on this server ("/", or starting with "/" but not "//", without
// backslashes or control characters U+0000-U+001F, U+007F-U+009F);
// anything else, and nothing, gives "/".
std::string validate_return_to(const std::optional<std::string>& return_to);

// server.public_url without its trailing slashes, then the callback path.
std::string oidc_redirect_uri(std::string_view public_url);

// The stored pending login: one JSON object with the four texts, white
// space after it at most; none otherwise.
std::optional<OidcPending> parse_pending_login(std::string_view data);

// Group names of the groups claim: a text is one, an array gives its
// texts, an object its keys; anything else none.
std::vector<std::string> claim_to_groups(const boost::json::value* claim);

// Claims that OpenID Connect itself defines (iss, sub, email, name, ...).
bool is_standard_claim(std::string_view name);

// 302 to the location, or 500 without a body when the location holds a
// control byte other than tab.
http::Response found_redirect(std::string_view location);

LoginAnswer start_oidc_login(LoginService& service, const OidcLoginQuery& query);

LoginAnswer finish_oidc_login(LoginService& service, const http::Request& request,
                              const OidcCallbackQuery& query);

}  // namespace td::api::auth::login
