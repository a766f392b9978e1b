#pragma once
// The scheme words of an `Authorization` header that carry a credential:
// every credential the server reads from that header (API and MCP access
// tokens, enrollment tokens, the keys of agents, connectors and the Fleet
// protocol) is taken after any of them, compared without regard to letter
// case. The API document declares each such credential under each word.

#include <array>
#include <string_view>

namespace td::api::http {

inline constexpr std::array<std::string_view, 3> CREDENTIAL_SCHEME_WORDS = {"Bearer", "Token",
                                                                             "ApiKey"};

}  // namespace td::api::http
