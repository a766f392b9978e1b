#pragma once
// The read-side views of the fleet: the agents listing and its summary,
// one agent's detail, configuration, logs and status events, the test
// runners and the hosts that collect software usage.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "td-commands/cmds/table.hpp"

namespace td::commands {

CommandResult<> run_agents_command(const Matches& matches, CommandContext& ctx);
CommandResult<> run_runner_command(const Matches& matches, CommandContext& ctx);
CommandResult<> run_usage_command(const Matches& matches, CommandContext& ctx);

// `agent show`, `agent config`, `agent logs` and `agent events` on the
// agent record their host lists.
CommandResult<> run_agent_view(const std::string& view, const Matches& args,
                               const boost::json::value& agent, CommandContext& ctx);

// One row per agent: host, kind, version, health, sync, revisions, flags.
std::string render_agents_table(const boost::json::value& agents);
// Identity, health, sync, the three revisions, approval and quarantine.
std::string print_agent_detail(const boost::json::value& agent);
// "r42 0123456789ab", the hash alone without a revision, "-" for none.
std::string revision_ref_text(const boost::json::value* reference);

// The runner table, grouped into pools by a label when one is given.
std::string format_runner_table(const boost::json::value& items,
                                const std::optional<std::string>& group);
std::string format_runner_detail(const boost::json::value& agent);
// "draining runner …: … still holds N case(s) or session(s)" while the
// runner holds work, "drained runner …: it takes nothing new" otherwise.
std::string format_drain_result(const boost::json::value& answer, std::string_view host);

// The ranking of `agents pipelines`: HOST, KIND, HEALTH, VALUE, COMPONENT,
// then "history: …, agents: …".
std::string print_pipeline_ranking(const boost::json::value& ranking);

// The agents whose `runner` reports a `usage` that is not null, in order.
boost::json::array items_with_runner_usage(const boost::json::value& items);

}  // namespace td::commands
