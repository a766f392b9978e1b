#pragma once
// Why a queued suite case still waits for a runner: a state for each of its
// eligible runners, the runners ordered by how soon they could take it, and
// the one-line reason shown to users. A computation over records that the
// caller supplies; nothing here reads the database. Also the readers of the
// facts runners report about themselves.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/enum_text.hpp"
#include "td-store/agents.hpp"

namespace td::store {

enum class DesktopTrust { trusted, untrusted };

enum class RunnerWaitState {
  ready,
  busy,
  no_browser,
  desktop_unusable,
  offline,
  drained,
  excluded,
  too_old,
  trusted,
  untrusted,
};

struct WaitingSuiteCase {
  std::vector<Uuid> eligible;  // runner ids, in order
  bool desktop = false;        // a desktop test
  std::optional<DesktopTrust> desktop_trust;
};

struct WaitRunner {
  AgentInstance agent;
  std::string host_name;
};

// The agent's columns and its host's name (`h`).
template <>
struct RowShape<WaitRunner> {
  using T = WaitRunner;
  static constexpr auto columns =
      row_columns<T>(nest(&T::agent), col("host_name", &T::host_name).computed("h.name"));
};

// A case a runner holds now.
struct HeldCase {
  std::string test_name;
  Uuid run_id;
  bool desktop = false;
};

struct RunnerWaitInputs {
  WaitingSuiteCase suite_case;
  Uuid run_id;  // the run the case belongs to
  std::map<Uuid, WaitRunner> runners;
  std::map<Uuid, std::vector<HeldCase>> busy_cases;
  std::map<Uuid, std::string> desktop_holders;  // what holds a runner's desktop
  std::uint32_t test_api = 0;                   // the server's test API level
  Timestamp now;
};

struct SuiteRunWaitRunner {
  Uuid runner_id;
  std::string runner_name;  // the runner's host name
  RunnerWaitState state = RunnerWaitState::ready;
  std::optional<std::string> detail;
  std::optional<Timestamp> since;
};

struct SuiteRunCaseWaiting {
  std::string reason = "runners";
  std::string message;
  std::vector<SuiteRunWaitRunner> runners;  // at most 10, soonest first
  std::uint64_t more = 0;                   // explained runners not listed
};

inline constexpr std::size_t runner_wait_listed = 10;
// A runner not seen for this long is offline.
inline constexpr std::int64_t runner_offline_seconds = 180;

SuiteRunCaseWaiting explain_suite_case_runner_wait(const RunnerWaitInputs& inputs);

// last_seen_at set and fewer than 180 whole seconds ago (the future counts
// as recent).
bool runner_seen_recently(const AgentInstance& agent, Timestamp now);
// The facts' test_api: a non-negative integer, capped at 2^32-1; 0 when
// missing or of another type.
std::uint32_t runner_test_api(const AgentInstance& agent);
// Nothing when the runner's level is at least the server's.
std::optional<std::string> runner_too_old_message(const AgentInstance& agent,
                                                  std::string_view host_name,
                                                  std::uint32_t test_api);
std::optional<std::string> describe_desktop_holder(const AgentInstance& agent);
std::optional<std::string> desktop_unusable_reason(const AgentInstance& agent);
// The one rule of an untrusted desktop, for every reader of the mark: the
// runner explores desktop apps now (/explore/desktop is the boolean true)
// or did since it was enrolled (the lasting mark untrusted_desktop, set at
// its first such check-in, is the boolean true). A later report that it
// does not explore them never lifts the mark.
bool agent_allows_untrusted_desktop(const AgentInstance& agent);
// The same rule over an agent's facts alone.
bool agent_allows_untrusted_desktop(const boost::json::value& facts);
// The same rule as an SQL boolean over an agent_instance row's facts.
inline constexpr std::string_view UNTRUSTED_DESKTOP_SQL =
    "(coalesce(facts #> '{explore,desktop}' = 'true', false) "
    "OR coalesce(facts -> 'untrusted_desktop' = 'true', false))";
// The one rule of a desktop whose user is an administrator: the facts'
// top-level "admin_desktop" is the boolean true, or else /desktop/admin is.
bool agent_reports_admin_desktop(const boost::json::value& facts);
// The same rule as an SQL boolean over an agent_instance row's facts.
inline constexpr std::string_view ADMIN_DESKTOP_SQL =
    "(coalesce(facts -> 'admin_desktop' = 'true', false) "
    "OR coalesce(facts #> '{desktop,admin}' = 'true', false))";

// The member `key` of a runner's facts as answers show it: a capability
// the runner reports (browser, desktop, usage, explore, load) with its
// members, nested ones too, in its record's order whatever order the store
// keeps (members the record does not name follow in their stored order);
// nothing is added or dropped. Any other member as stored. None when the
// facts have no such member.
std::optional<boost::json::value> runner_fact(const boost::json::value& facts,
                                              std::string_view key);

// The host name of a runner, or none when it or its host is gone.
StoreResult<std::optional<std::string>> select_runner_host_name(Tx& tx, const Uuid& tenant,
                                                                const Uuid& agent_id);

}  // namespace td::store

namespace td::core {
template <>
struct EnumText<store::RunnerWaitState> {
  static constexpr std::string_view name = "RunnerWaitState";
  static constexpr std::array<std::string_view, 10> texts = {
      "ready",   "busy",     "no_browser", "desktop_unusable", "offline",
      "drained", "excluded", "too_old",    "trusted",          "untrusted"};
};
template <>
struct EnumText<store::DesktopTrust> {
  static constexpr std::string_view name = "DesktopTrust";
  static constexpr std::array<std::string_view, 2> texts = {"trusted", "untrusted"};
};
}  // namespace td::core
