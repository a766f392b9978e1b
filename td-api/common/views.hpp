#pragma once
// Small values that management handlers of several areas show: the
// redirect back to the login page after a refused browser login, the drain
// view of a runner agent, and which revision an agent's configurations are
// of.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "td-api/http/message.hpp"
#include "td-core/api/agents.hpp"
#include "td-core/api/queries.hpp"
#include "td-core/enum_text.hpp"
#include "td-store/agents.hpp"

namespace td::api::common {

// Why a browser login could not complete, as the login page reads it.
enum class LoginErrorCode { oidc_expired, oidc_refused, oidc_failed, account_disabled };

}  // namespace td::api::common

namespace td::core {
template <>
struct EnumText<::td::api::common::LoginErrorCode> {
  static constexpr std::string_view name = "LoginErrorCode";
  static constexpr std::array<std::string_view, 4> texts = {"oidc_expired", "oidc_refused",
                                                            "oidc_failed", "account_disabled"};
};
}  // namespace td::core

namespace td::api::common {

// 302 to "/login?error=<code>" on this server, no body.
http::Response login_error_redirect(LoginErrorCode code);

// None when no drain is recorded for the agent; "draining" while it still
// holds anything, "drained" once it holds nothing.
std::optional<AgentDrainState> build_agent_drain_view(const store::AgentInstance& agent,
                                                      std::int64_t holds);

// No revision is stored for the served configuration: it is the desired
// revision when the served artifact is the desired one byte for byte.
std::optional<std::int64_t> served_config_revision(const store::AgentInstance& agent);
// The stored revision for desired and applied, the rule above for served.
std::optional<std::int64_t> config_revision(const store::AgentInstance& agent, ConfigWhich which);

}  // namespace td::api::common
