#pragma once
// The agent status step of a tenant pass: agents that stopped reporting
// become not_reporting, agents that do not fetch or apply their desired
// artifact in time become out_of_sync (watcher_stalled, reload_failed;
// an Alloy collector's reload fails only by its own report), and
// out_of_sync agents whose reason no longer holds go back to updating.
// Each change is written with its status event.

#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "td-controllers/context.hpp"
#include "td-core/duration.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-spec/objects/tree.hpp"

namespace td::controllers {

inline constexpr std::string_view NOT_REPORTING_MESSAGE = "nothing received for 3 report intervals";

// How often an agent of the kind reports.
core::Duration agent_report_interval(const spec::SpecTree& tree, core::AgentKind kind);
// How often it fetches its configuration; none for kinds that are pushed to.
std::optional<core::Duration> agent_poll_interval(const spec::SpecTree& tree, core::AgentKind kind);

// The agents whose changes one transaction of the step writes.
inline constexpr std::size_t agent_changes_per_transaction = 64;

// Blocking: the agents read in one transaction, their changes written in
// transactions of at most agent_changes_per_transaction agents each.
Result<void> run_agent_status_step_now(ControllerContext& context, const Uuid& tenant);

boost::asio::awaitable<Result<void>> run_agent_status_step(ControllerContext& context,
                                                           const Uuid& tenant);

}  // namespace td::controllers
