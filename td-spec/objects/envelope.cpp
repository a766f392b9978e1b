#include "td-spec/objects/envelope.hpp"

#include <fmt/format.h>

namespace td::spec {

std::string record_error_line(const core::ReadError& error) { return error.detail(); }

Result<const boost::json::object*> check_allowed_keys(const boost::json::value& value,
                                                      std::span<const std::string_view> allowed) {
  const auto* table = value.if_object();
  if (table == nullptr) return fail("expected a table");
  for (const auto& member : *table) {
    std::string_view key(member.key().data(), member.key().size());
    bool known = false;
    for (auto a : allowed) known = known || a == key;
    if (!known) return fail(fmt::format("unknown field {}", key));
  }
  return table;
}

Result<core::AgentKind> read_agent_kind_key(const boost::json::object& table) {
  const auto* value = table.if_contains("agentKind");
  if (value == nullptr || !value->is_string()) return fail("missing agentKind");
  const auto& text = value->get_string();
  auto kind = core::parse_agent_kind(std::string_view(text.data(), text.size()));
  if (!kind) return std::unexpected(kind.error());
  if (*kind == core::AgentKind::taldrin_agent) {
    return fail("agentKind taldrin-agent is configured by Test, Monitor and Usage objects");
  }
  return *kind;
}

}  // namespace td::spec
