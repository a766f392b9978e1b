#pragma once
// The kinds of telemetry agent the control plane configures.

#include <array>
#include <optional>
#include <string_view>

#include "td-core/enum_text.hpp"
#include "td-core/result.hpp"

namespace td::core {

enum class AgentKind { telegraf, elastic_agent, taldrin_agent, vector, logstash, alloy };
template <>
struct EnumText<AgentKind> {
  static constexpr std::string_view name = "AgentKind";
  static constexpr std::string_view schema = "AgentKind";
  static constexpr std::array<std::string_view, 6> texts = {
      "telegraf", "elastic-agent", "taldrin-agent", "vector", "logstash", "alloy"};
};

Result<AgentKind> parse_agent_kind(std::string_view text);

// The agent kind whose section a Settings object of this name holds:
// "telegraf", "elastic-agent", "vector", "logstash", "alloy" map to their
// kind and "tests" to taldrin-agent; every other name to nothing.
std::optional<AgentKind> agent_kind_of_settings_name(std::string_view name);

}  // namespace td::core
