#pragma once
// The blocks every Telegraf artifact carries for the server's own use: the
// [agent] table with the host-tag rules, the health input, the host-name
// processor, the secret store, the usage input, the telemetry pipeline and
// the heartbeat output. Their aliases and tags are how the topology, the
// instance list and the heartbeat's status expressions recognise them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "td-core/diagnostic.hpp"
#include "td-core/selector.hpp"
#include "td-spec/compose/render.hpp"
#include "td-spec/objects/settings.hpp"

namespace td::telegraf {

// Values every block derives from the agent once per rendering.
struct BlockContext {
  std::string base;            // agent API base URL without trailing "/"
  std::string identity_lines;  // the client-certificate lines, or empty
  bool module_streams = false;
};

// The agent API base URL without its trailing slashes.
std::string api_base(std::string_view url);
std::string identity_lines(bool client_identity);

struct AgentTable {
  std::optional<boost::json::object> table;
  bool host_processor = false;
};

AgentTable prepare_agent_table(const spec::TelegrafSettings& settings,
                               const boost::json::object* agent_options, const core::Labels& labels,
                               const std::optional<std::string>& class_id);

void write_agent_table(std::string& out, const boost::json::object& table);
void write_secret_store_block(std::string& out, const spec::SecretVersions& versions,
                              const BlockContext& ctx);
void write_health_input(std::string& out, const spec::TelegrafSettings& settings);
void write_host_processor(std::string& out, bool module_streams);
// `usage` is the host's Usage configuration (`object`, `port`).
void write_usage_input(std::string& out, const boost::json::object& usage);
void write_telemetry_blocks(std::string& out, const spec::TelegrafSettings& settings,
                            const BlockContext& ctx);
void write_heartbeat_block(std::string& out, const spec::TelegrafSettings& settings,
                           const std::optional<std::string>& class_id, const BlockContext& ctx);

// The telemetry interval in whole seconds, bounded to 15..300.
std::uint64_t telemetry_seconds(const spec::TelegrafSettings& settings);

// Default heartbeat status expressions.
extern const std::string_view default_fail_expression;
extern const std::string_view default_warn_expression;

}  // namespace td::telegraf
