#pragma once
// The text of a new bearer token: a prefix and the lower-case base32 form
// (RFC 4648, no padding) of 32 random bytes.

#include <string>
#include <string_view>

namespace td::api::auth {

std::string generate_prefixed_token(std::string_view prefix);

// Lower-case RFC 4648 base32 without padding.
std::string base32_lower(std::string_view bytes);

}  // namespace td::api::auth
