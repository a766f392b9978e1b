#pragma once
// The query of a rollout's agent list: only the agents of one stage. The
// page keys (`limit`, `cursor`) are read beside it as a PageQuery.

#include <cstdint>
#include <optional>

#include "td-core/record/describe.hpp"

namespace td::api {

struct RolloutAgentsQuery {
  std::optional<std::int32_t> stage;  // the stage's idx

  friend bool operator==(const RolloutAgentsQuery&, const RolloutAgentsQuery&) = default;
  static constexpr auto describe() {
    return core::record<RolloutAgentsQuery>("RolloutAgentsQuery", {},
                                            core::field("stage", &RolloutAgentsQuery::stage));
  }
};

}  // namespace td::api
