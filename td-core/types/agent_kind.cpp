#include "td-core/types/agent_kind.hpp"

#include "td-core/enum_parse.hpp"

namespace td::core {

Result<AgentKind> parse_agent_kind(std::string_view text) { return parse_enum<AgentKind>(text); }

std::optional<AgentKind> agent_kind_of_settings_name(std::string_view name) {
  if (name == "tests") return AgentKind::taldrin_agent;
  // The host agent's settings live under "tests", not under its own text.
  if (name == enum_text(AgentKind::taldrin_agent)) return std::nullopt;
  return enum_from_text<AgentKind>(name);
}

}  // namespace td::core
