#pragma once
// The pipeline.conf of one Logstash agent: one plugin block per instance of
// the composed configuration, every filter and output routed by the input
// its events came through, plus the blocks the system owns (the heartbeat
// and, when switched on, the taps). The text is parsed again before it is
// returned. It holds placeholders for the token, the artifact id and
// secrets, never their values: serving fills them per agent.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/result.hpp"
#include "td-lscl/ast.hpp"
#include "td-spec/check/render_instance.hpp"
#include "td-spec/compose/effective.hpp"
#include "td-spec/compose/render.hpp"
#include "td-spec/objects/settings.hpp"

namespace td::logstash {

inline constexpr std::string_view kInputField = "[@metadata][taldrin][input]";
inline constexpr std::string_view kHeartbeatField = "[@metadata][taldrin][heartbeat]";
inline constexpr std::string_view kReservedIdPrefix = "taldrin";
inline constexpr std::string_view kHeaderLine =
    "Rendered by Taldrin. Do not edit; changes are made in the spec.";
inline constexpr std::string_view kClientCertPath = "/etc/logstash/taldrin/cert.pem";
inline constexpr std::string_view kClientKeyPath = "/etc/logstash/taldrin/key.pem";

// What one rendering knows beyond the composed configuration.
struct LogstashRenderInput {
  std::string agent_base_url;
  spec::LogstashSettings settings;  // the Settings object "logstash"
  bool certificate_bound = false;   // the agent presents a bound client certificate
};

// `secrets`: the resolved secret references; only their names are used.
spec::RenderOutcome render_logstash(const spec::EffectiveConfig& config,
                                    const LogstashRenderInput& input,
                                    const spec::SecretVersions& secrets);

// The routing condition of a filter or output: events of its inputs (of
// any managed input without them), narrowed by its own condition.
std::string input_condition(const std::optional<std::vector<std::string>>& inputs,
                            const std::optional<std::string>& when);

// `item` as the only item of a one-clause branch.
lscl::LsItem wrap_in_branch(std::string condition, lscl::LsItem item);

// The plugins of a stored pipeline that came from the spec, and their codec
// blocks, for the catalog checks; the system's own plugins are left out.
// Fails with "rendered config does not parse: " and the parse error.
td::Result<std::vector<spec::RenderInstance>, std::string> read_logstash_instances(
    std::string_view artifact, std::string_view version);

}  // namespace td::logstash
