#pragma once
// The job of a claimed suite case: the Test read from its frozen file,
// its parameters, the secrets the delivery rule admits (recorded on the
// channel "case"), the script with its modules linked in, the evidence
// mode and the run's bounds. A case whose job cannot be built for a reason
// of its Test gets that reason as a message instead, and is finished by
// the caller; only faults of the system are API errors.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "td-api/error.hpp"
#include "td-core/api/runner_cases.hpp"
#include "td-core/result.hpp"
#include "td-spec/objects/test.hpp"
#include "td-store/agents.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/suite_runs.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::agent::taldrin_agent {

using CaseJob = std::variant<TaldrinAgentCase, std::string>;

// Runs in the claim's transaction, which holds its delivery records.
td::Result<CaseJob, ApiError> build_case_job(store::Tx& tx, state::AppState& state,
                                             const store::AgentInstance& agent,
                                             bool assurance_high,
                                             const store::SuiteRunCaseRecord& suite_case);

// The Test's mode, raised to the run's when the run asks for more and the
// Test keeps any evidence; a run mode that does not read is ignored.
spec::EvidenceMode combine_evidence_mode(spec::EvidenceMode test,
                                         const std::optional<std::string>& run);

// The run-on-request bounds with the Test's timeout text: at most 600 s,
// 600 s when it does not read.
TaldrinAgentBounds case_bounds(std::string_view timeout);

}  // namespace td::api::agent::taldrin_agent
