#pragma once
// What the server answers a host agent's enrollment and check-in: the
// runner's credential (shown once), the artifact it should run and when to
// come again, and the drain it is under. The bodies the runner sends are
// EnrollRequest and CheckinRequest (agent_wire.hpp).

#include <cstdint>
#include <optional>
#include <string>

#include "td-core/record/describe.hpp"
#include "td-core/time.hpp"

namespace td::api {

// Seconds between check-ins a runner is told to keep.
inline constexpr std::uint64_t RUNNER_CHECKIN_SECONDS = 60;

struct TaldrinAgentEnrollResponse {
  std::string instance_id;
  std::string token;  // tda_…; shown once
  bool pending_approval = false;

  static constexpr auto describe() {
    using R = TaldrinAgentEnrollResponse;
    return core::record<R>("TaldrinAgentEnrollResponse", {},
                           core::field("instance_id", &R::instance_id),
                           core::field("token", &R::token),
                           core::field("pending_approval", &R::pending_approval));
  }
  friend bool operator==(const TaldrinAgentEnrollResponse&,
                         const TaldrinAgentEnrollResponse&) = default;
};

// A drain of the runner: it takes no new cases, sessions or trial runs.
struct TaldrinAgentDrained {
  std::optional<std::string> reason;
  std::optional<core::Timestamp> since;

  static constexpr auto describe() {
    using R = TaldrinAgentDrained;
    return core::record<R>("TaldrinAgentDrained", {.omit_absent = true},
                           core::field("reason", &R::reason), core::field("since", &R::since));
  }
  friend bool operator==(const TaldrinAgentDrained&, const TaldrinAgentDrained&) = default;
};

struct TaldrinAgentCheckinResponse {
  // 64 lower-case hexadecimal characters; null while there is none to run.
  std::optional<std::string> desired_artifact;
  std::uint64_t next_checkin_s = RUNNER_CHECKIN_SECONDS;
  std::optional<TaldrinAgentDrained> drained;

  static constexpr auto describe() {
    using R = TaldrinAgentCheckinResponse;
    return core::record<R>("TaldrinAgentCheckinResponse", {},
                           core::field("desired_artifact", &R::desired_artifact).always(),
                           core::field("next_checkin_s", &R::next_checkin_s),
                           core::field("drained", &R::drained).omit_absent());
  }
  friend bool operator==(const TaldrinAgentCheckinResponse&,
                         const TaldrinAgentCheckinResponse&) = default;
};

}  // namespace td::api
