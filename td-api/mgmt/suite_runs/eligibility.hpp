#pragma once
// Which runners may take a case of a new suite run. The candidates are
// loaded once per request; each case narrows them in a fixed order of
// conditions, and the first condition that leaves none gives the reason.
// Pure functions of the candidates and the case.

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/selector.hpp"
#include "td-core/uuid.hpp"
#include "td-store/agents.hpp"
#include "td-store/runners.hpp"

namespace td::api::mgmt::suite_runs {

struct RunnerCandidate {
  store::AgentInstance agent;
  std::string host_name;
  core::Labels labels;
  bool may_explore = false;  // paired with the caller, or host.explore on its host
};

struct CaseRunnerNeeds {
  std::optional<core::Selector> selector;  // the Suite's, else the Test's
  // The Environment's name and runner selector, when it sets one.
  std::optional<std::pair<std::string, core::Selector>> environment;
  std::optional<std::string> desktop_app;  // desktop tests only
  bool unreviewed = false;                 // a change set or files
  std::optional<store::DesktopTrust> desktop_trust;
  std::vector<std::string> trusted_secrets;  // with `trusted`: sorted, each once
  std::optional<std::string> runner;         // the request's runner, trimmed, non-empty
};

// The reason a case gets when no candidate matches its selector (or there
// is no candidate at all).
inline constexpr std::string_view NO_MATCHING_RUNNER =
    "no runner that checked in within 24 hours matches the selector";

// The eligible runners' ids in candidate order, or the reason none is.
std::variant<std::vector<core::Uuid>, std::string> select_eligible_runners(
    const std::vector<RunnerCandidate>& candidates, const CaseRunnerNeeds& needs);

// A case refused with NO_MATCHING_RUNNER whose selectors match quarantined
// runners (seen within 24 hours, approved, of the caller's pairing) was
// refused because of the quarantine: the reason then names it and the first
// three such runners. Any other reason is returned unchanged.
std::string explain_quarantined_runners(std::string reason,
                                        const std::vector<RunnerCandidate>& quarantined,
                                        const CaseRunnerNeeds& needs);

// The runner's desktop record reads, is enabled and allows the app (by its
// name ignoring ASCII case, its lower-case stem without ".exe", or "*").
bool runner_runs_desktop_app(const boost::json::value& facts, std::string_view app);

// The host's labels JSON as a label map; non-string values are skipped.
core::Labels labels_from_json(const boost::json::value& labels);

}  // namespace td::api::mgmt::suite_runs
