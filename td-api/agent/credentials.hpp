#pragma once
// The texts of agent-side bearer credentials: each family has its own
// four-character prefix, which is how an authenticator knows where to look
// a text up; only the SHA-256 digest of the whole text is ever stored.

#include <string>
#include <string_view>

#include "td-core/encoding.hpp"
#include "td-core/types/agent_kind.hpp"

namespace td::api::agent {

inline constexpr std::string_view CONNECTOR_TOKEN_PREFIX = "tdc_";
inline constexpr std::string_view ENROLLMENT_TOKEN_PREFIX = "tdn_";

// The credential prefix of an agent kind: tdt_, tde_, tda_, tdv_, tdl_, tdy_.
std::string_view agent_credential_prefix(core::AgentKind kind);

// A new credential: the prefix and 52 lower-case base32 characters of 32
// random bytes.
std::string generate_agent_credential(core::AgentKind kind);
std::string generate_connector_token();
std::string generate_enrollment_token();

// What is stored of a credential text.
core::Bytes credential_digest(std::string_view text);

}  // namespace td::api::agent
