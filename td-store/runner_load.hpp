#pragma once
// What the system knows of its test runners (taldrin-agent host agents):
// how many cases and sessions each holds, the browser its host agent
// reported, the online runners of an Environment, and the short texts that
// say why a suite case still waits for one.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/api/agent_wire.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/selector.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/error.hpp"
#include "td-store/runners.hpp"

namespace td::store {

// Open suite cases (dispatched, running, cancelling) plus open exploration
// sessions of each of the given runners, in one statement. Runners with
// neither have no entry; an empty list costs no query.
StoreResult<std::map<Uuid, std::int64_t>> count_open_cases_per_runner(
    Tx& tx, const Uuid& tenant_id, const std::vector<Uuid>& runner_ids);

// Why one runner cannot take a waiting case, as the wait explanation hands
// it over.
struct RunnerWaitReason {
  std::string label;  // the runner's display label
  std::optional<std::string> detail;
  std::optional<Timestamp> last_seen;
  std::string code;  // busy, drained, offline, excluded, trusted, untrusted, no_browser,
                     // desktop_unusable, too_old; anything else takes it at its next poll
};

// One line per reason, in their order.
std::vector<std::string> format_runner_wait_reasons(std::span<const RunnerWaitReason> reasons);

// A case a runner holds, as the explanation names it: "case {test name} of this
// run", or "case {test name} of run {first 8 of its run id}…".
std::string format_held_case_label(const Uuid& explained_run, const HeldCase& held);

// The browser capability of a runner: the member "browser" of its host
// agent's facts, in the host agent's own wire record.
using BrowserProduct = api::BrowserProduct;
using TaldrinAgentBrowser = api::TaldrinAgentBrowser;

// Reads the browser capability from a facts document; absent when the
// member is missing or does not read (it never fails the caller).
std::optional<TaldrinAgentBrowser> read_runner_browser(const boost::json::value& facts);

// What collect_environment_runners needs of a row of the agent list: the
// agent's id and facts, its host's name and labels (a JSON object of texts).
struct EnvironmentRunnerRow {
  Uuid agent_id;
  boost::json::value facts;
  std::string host_name;
  boost::json::value host_labels;
};

// The conditions under which the environments API reads the candidate rows
// with the agent list (agent instance alias "a"): online, approved, not
// quarantined runners that are not computers paired for exploration.
std::vector<std::string> environment_runner_conditions();
inline constexpr std::int64_t ENVIRONMENT_RUNNER_LIMIT = 10000;

// One online runner of an Environment.
struct EnvironmentRunner {
  Uuid agent_id;
  std::string host;
  core::Labels labels;
  std::optional<TaldrinAgentBrowser> browser;
};

// The runners of the rows whose host labels match the selector (every row
// without one), ordered by host name, then agent id (byte-wise both).
std::vector<EnvironmentRunner> collect_environment_runners(
    std::span<const EnvironmentRunnerRow> rows, const core::Selector* selector);

}  // namespace td::store
