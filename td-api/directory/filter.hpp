#pragma once
// Texts sent to a directory: filter values escaped so that a user name or
// a group DN can never change the shape of a filter, the filters built
// from a connection's settings, and the path form of a DN.

#include <string>
#include <string_view>

namespace td::api::directory {

// The in-chain matching rule: the server follows nested group membership.
inline constexpr std::string_view IN_CHAIN_RULE = "1.2.840.113556.1.4.1941";

// `value` as an assertion value of a search filter: "*", "(", ")", "\" and
// NUL become "\2a", "\28", "\29", "\5c" and "\00"; every other byte, control
// bytes and bytes outside ASCII included, passes unchanged.
std::string escape_filter_value(std::string_view value);

// `user_filter` with every "{username}" replaced by the escaped user name.
// Replacements are not searched again, so a user name that itself reads
// "{username}" stays literal.
std::string build_user_filter(std::string_view user_filter, std::string_view username);

// `user_filter` with every "{username}" replaced by "*" (any user).
std::string build_all_users_filter(std::string_view user_filter);

// "(memberOf=<escaped group DN>)", with the in-chain matching rule
// (":1.2.840.113556.1.4.1941:") after "memberOf" when `nested`.
std::string format_member_of_filter(bool nested, std::string_view group_dn);

// The DN split at every ",", the pieces reversed and joined with "/"; no
// trimming, empty pieces kept.
std::string dn_to_path(std::string_view dn);

}  // namespace td::api::directory
