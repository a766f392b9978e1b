/*
 * Builds new bearer credential texts by handing each family's prefix to one shared generator, and
 * reduces a text to its digest.
 */
#include "td-api/agent/credentials.hpp"

#include <array>

#include "td-api/auth/token_text.hpp"
#include "td-core/hash.hpp"

namespace td::api::agent {

std::string_view agent_credential_prefix(core::AgentKind kind) {
  static constexpr std::array<std::string_view, 6> prefixes = {"tdt_", "tde_", "tda_",
                                                               "tdv_", "tdl_", "tdy_"};
  // The kind's numeric value is the index, so the table must keep the enum's order; at() throws
  // for a value of six or more.
  return prefixes.at(static_cast<std::size_t>(kind));
}

std::string generate_agent_credential(core::AgentKind kind) {
  return auth::generate_prefixed_token(agent_credential_prefix(kind));
}

std::string generate_connector_token() {
  return auth::generate_prefixed_token(CONNECTOR_TOKEN_PREFIX);
}

std::string generate_enrollment_token() {
  return auth::generate_prefixed_token(ENROLLMENT_TOKEN_PREFIX);
}

core::Bytes credential_digest(std::string_view text) {
  const auto digest = core::sha256(text);
  return core::Bytes(digest.begin(), digest.end());
}

}  // namespace td::api::agent
