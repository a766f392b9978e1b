#pragma once
// Bodies of the rollout routes: starting one, and the actions on it.

#include <cstdint>
#include <optional>
#include <string>

#include "td-core/record/describe.hpp"
#include "td-core/types/agent_kind.hpp"

namespace td::api {

struct CreateRollout {
  core::AgentKind agent_kind = core::AgentKind::telegraf;
  std::int64_t to_revision = 0;
  std::optional<std::string> policy;  // unset: the policy for the agent kind
  static constexpr auto describe() {
    return core::record<CreateRollout>("CreateRollout", {},
                                       core::field("agent_kind", &CreateRollout::agent_kind),
                                       core::field("to_revision", &CreateRollout::to_revision),
                                       core::field("policy", &CreateRollout::policy));
  }
};

// The filters of the rollout list; `state` and `agent_kind` are
// comma-separated texts of their enumerations, empty for any.
struct RolloutListQuery {
  std::optional<std::string> state;
  std::optional<std::string> agent_kind;
  std::optional<std::int64_t> revision;  // delivered: from < revision <= to
  static constexpr auto describe() {
    return core::record<RolloutListQuery>("RolloutListQuery", {},
                                          core::field("state", &RolloutListQuery::state),
                                          core::field("agent_kind", &RolloutListQuery::agent_kind),
                                          core::field("revision", &RolloutListQuery::revision));
  }
};

// Pause, resume, advance, abort, approve and start-stage; whether an action
// needs a reason is the handler's decision.
struct Reason {
  std::optional<std::string> reason;
  static constexpr auto describe() {
    return core::record<Reason>("Reason", {}, core::field("reason", &Reason::reason));
  }
};

}  // namespace td::api
