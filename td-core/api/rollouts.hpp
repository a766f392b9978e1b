#pragma once
// Records of the rollout, pin and release routes: starting a rollout, the
// actions on it, pinning agents and the release of each agent kind.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/record/describe.hpp"
#include "td-core/record/instances.hpp"
#include "td-core/time.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-core/uuid.hpp"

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

// The revision an agent kind runs outside rollouts and pins.
struct Release {
  core::AgentKind agent_kind = core::AgentKind::telegraf;
  std::int64_t revision = 0;
  std::optional<core::Uuid> rollout_id;  // the rollout that set it
  core::Timestamp set_at{};
  friend bool operator==(const Release&, const Release&) = default;
  static constexpr auto describe() {
    return core::record<Release>("Release", {}, core::field("agent_kind", &Release::agent_kind),
                                 core::field("revision", &Release::revision),
                                 core::field("rollout_id", &Release::rollout_id),
                                 core::field("set_at", &Release::set_at));
  }
};

// Holding agents at a revision: either `agent_id` alone, or `selector`
// with `agent_kinds`. Which combinations stand is the handler's check, so
// that its refusals can name the rule; the reader only refuses other keys.
struct PinCreate {
  std::int64_t revision = 0;
  std::string reason;
  std::optional<core::Timestamp> starts_at;  // unset: the time of creation
  std::optional<core::Timestamp> expires_at;
  std::optional<boost::json::value> selector;  // long form, read by the handler
  std::optional<std::vector<core::AgentKind>> agent_kinds;
  std::optional<core::Uuid> agent_id;
  static constexpr auto describe() {
    using core::field;
    using P = PinCreate;
    return core::record<P>("PinCreate", {.strict = true}, field("revision", &P::revision),
                           field("reason", &P::reason), field("starts_at", &P::starts_at),
                           field("expires_at", &P::expires_at), field("selector", &P::selector),
                           field("agent_kinds", &P::agent_kinds), field("agent_id", &P::agent_id));
  }
};

}  // namespace td::api

TD_RECORD_EXTERN(td::api::PinCreate)
