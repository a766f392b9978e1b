#pragma once
// A runner's cases poll apart from the route: the notes of held cases as
// they are stored, and one claim attempt.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-api/error.hpp"
#include "td-core/api/runner_cases.hpp"
#include "td-core/result.hpp"
#include "td-store/agents.hpp"
#include "td-store/runner_cases.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::agent::taldrin_agent {

// None for a started case, a missing note or one of only white space;
// otherwise its first 256 characters, untrimmed.
std::optional<std::string> stored_held_note(const HeldCase& held);
std::vector<store::HeldCaseReport> held_reports(const std::vector<HeldCase>& held);

// Renews the held cases in a transaction of their own; then, when some case
// started now, reads the runs of those cases in another and announces each
// (`suite_run.changed`, in run id order; an announcement that cannot be
// sent is dropped). A failure after the renewal's commit leaves it
// committed. True when some case started now. Blocks.
td::Result<bool, ApiError> renew_held(state::AppState& state, const store::AgentInstance& agent,
                                      const std::vector<store::HeldCaseReport>& held);

// One attempt in its own tenant transaction: the held cases to stop, then
// a claim within the capacity. Nothing yet when it has nothing to say and
// `final` is not set. Blocks.
td::Result<std::optional<TaldrinAgentCasePoll>, ApiError> poll_runner_cases(
    state::AppState& state, const store::AgentInstance& agent,
    const std::vector<store::HeldCaseReport>& held, const CaseCapacity& capacity,
    bool assurance_high, bool final);

}  // namespace td::api::agent::taldrin_agent
