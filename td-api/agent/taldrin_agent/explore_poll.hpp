#pragma once
// A runner's exploration poll apart from the route: which Secrets an
// exploration request asks for and how their values and the reasons for
// the withheld ones join its body, the desktop fact, the live views in the
// answer, and one pass over the database.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "td-api/error.hpp"
#include "td-core/api/runner_explore.hpp"
#include "td-core/result.hpp"
#include "td-core/uuid.hpp"
#include "td-store/agents.hpp"
#include "td-store/explore.hpp"
#include "td-store/live.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::agent::taldrin_agent {

inline constexpr int EXPLORE_POLL_WAIT_SECONDS = 25;

// The answer of every pending desktop request on a runner that explores
// with its browser only.
inline constexpr std::string_view DESKTOP_EXPLORE_REFUSAL =
    "desktop exploration needs a runner with explore_desktop = true (or one paired with "
    "--desktop): this runner explores with its browser only, and its desktop runs desktop tests "
    "with secrets";

// True only when the facts hold the boolean true at /explore/desktop.
bool agent_explores_desktop(const store::AgentInstance& agent);

// The Secrets an "open" or a "try" request names: key (the script's alias)
// to Secret name, members whose value is a text only; whether its code runs
// on the desktop; the context its deliveries are recorded under.
struct ExploreSecretAsk {
  std::map<std::string, std::string> names;
  bool desktop = false;
  std::string_view context;
};

// None for another op, and for a request that names no Secret.
std::optional<ExploreSecretAsk> explore_secret_ask(std::string_view op,
                                                   const boost::json::object& body);

// Joins what the delivery rule gave to the body: for "try" `secrets` (name
// to value) and `secrets_withheld` (name to reason); for "open"
// `secret_values` and `secrets_withheld` by the request's keys. Each is set
// only when it holds something, in key order, replacing a member of that
// name.
void add_explore_secrets(std::string_view op, boost::json::object& body,
                         const ExploreSecretAsk& ask,
                         const std::map<std::string, std::string>& values,
                         const std::map<std::string, std::string>& reasons);

// The body of a claimed request with the Secrets it may have, resolved by
// the rule for unreviewed code in its own tenant transaction; other
// requests unchanged. 401 when the runner's host is gone. Blocks.
td::Result<boost::json::object, ApiError> fill_request_secrets(state::AppState& state,
                                                               const store::AgentInstance& agent,
                                                               bool assurance_high,
                                                               std::string_view op,
                                                               boost::json::object body);

// A view as the runner is told to serve it; a target that does not read as
// the id its kind needs names nothing.
TaldrinAgentLiveWatch live_watch(const store::LiveView& view);

// Whether the runner's views differ from those it reported serving.
bool live_views_differ(const std::set<core::Uuid>& reported,
                       const std::vector<store::LiveView>& views);

// What one pass found: the requests it claimed and, when the runner reports
// live views, its watched ones.
struct ExplorePass {
  std::vector<store::ExploreRequest> requests;
  std::vector<store::LiveView> views;
};

// One pass in its own tenant transaction: the desktop requests this runner
// cannot take answered with an error and their sessions failed, then a
// claim within the capacity (none while the runner is drained), then its
// live views. Nothing yet when it has nothing to hand out and `final` is
// not set. Blocks.
td::Result<std::optional<ExplorePass>, ApiError> run_explore_pass(
    state::AppState& state, const store::AgentInstance& agent, std::uint32_t capacity,
    const std::optional<std::set<core::Uuid>>& live, bool final);

}  // namespace td::api::agent::taldrin_agent
