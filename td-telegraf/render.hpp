#pragma once
// The Telegraf renderer: one agent's composed configuration checked against
// Telegraf's configuration model and written as one TOML artifact (header,
// [agent], [global_tags], the module-owned secret store, the plugins section
// by section, then the module-owned usage, telemetry, tap and heartbeat
// blocks); and the operations on a stored artifact: the served text, the
// instance list for the catalog checks.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "td-core/diagnostic.hpp"
#include "td-core/result.hpp"
#include "td-core/selector.hpp"
#include "td-spec/check/render_instance.hpp"
#include "td-spec/compose/effective.hpp"
#include "td-spec/compose/render.hpp"
#include "td-spec/objects/settings.hpp"

namespace td::telegraf {

using Diagnostics = std::vector<core::Diagnostic>;

// The host's Usage configuration (`object`, `port`), nothing, or the
// findings of its selection.
using UsageSelection = td::Result<std::optional<boost::json::object>, Diagnostics>;

// What one rendering knows of the agent.
struct RenderContext {
  spec::TelegrafSettings settings;
  core::Labels labels;
  std::optional<std::string> class_id;  // set for members of an enrollment class
  std::string agent_base_url;
  bool client_identity = false;  // the agent presents its identity certificate
  UsageSelection usage = std::optional<boost::json::object>();
};

inline constexpr std::string_view artifact_header =
    "# Rendered by Taldrin. Do not edit; changes are made in the spec.";

td::Result<std::string, Diagnostics> render_telegraf_config(const spec::EffectiveConfig& config,
                                                            const RenderContext& context,
                                                            const spec::SecretVersions& versions);

Diagnostics telegraf_raw_errors(std::string_view key, std::string_view detail);

// The artifact as served: the empty artifact header values filled with the
// hash (inserted verbatim), invalid UTF-8 replaced.
std::string fill_telegraf_artifact_placeholders(std::string_view artifact, std::string_view hash);
std::string telegraf_served_text(std::string_view artifact, std::string_view hash);

// The user's plugins and instances of an artifact, for the catalog checks.
td::Result<std::vector<spec::RenderInstance>, std::string> telegraf_render_instances(
    std::string_view artifact, std::string_view agent_version);

// False for the module-owned plugins, recognised by one identifying option.
bool is_user_plugin(std::string_view section, std::string_view plugin,
                    const boost::json::object& instance);

}  // namespace td::telegraf
