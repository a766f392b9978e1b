/*
 * Reads a route's spec table step by step, stopping at the first error: the permitted keys, the
 * agent kind, the teams, then the output table. The order decides which message a spec with
 * several mistakes gets. The result is built in a local value, so a caller sees either a complete
 * route or an error.
 */
#include "td-spec/objects/route.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "td-core/record/core.hpp"
#include "td-spec/objects/envelope.hpp"

namespace td::spec {

Result<UsableBy> read_usable_by(const boost::json::object& spec) {
  UsableBy usable_by;
  const auto* value = spec.if_contains("usableBy");
  if (value == nullptr) return usable_by;
  static constexpr std::array<std::string_view, 1> kKeys = {"teams"};
  auto table = check_allowed_keys(*value, kKeys);
  if (!table) return std::unexpected(std::move(table.error()));
  if (const auto* teams = (*table)->if_contains("teams")) {
    // The reader's message only knows the position inside the list, so the key is put in front. A
    // 7 as the second team gives "usableBy.teams: [1]: invalid type: ...".
    auto read = read_record_with_path<std::vector<std::string>>(*teams);
    if (!read) return fail(fmt::format("usableBy.teams: {}", read.error().message));
    usable_by.teams = std::move(*read);
  }
  return usable_by;
}

Result<RouteSpec> read_route_spec(const boost::json::value& value) {
  static constexpr std::array<std::string_view, 3> kKeys = {"agentKind", "usableBy", "output"};
  auto checked = check_allowed_keys(value, kKeys);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const auto& spec = **checked;
  RouteSpec route;
  auto kind = read_agent_kind_key(spec);
  if (!kind) return std::unexpected(std::move(kind.error()));
  route.agent_kind = *kind;
  auto usable_by = read_usable_by(spec);
  if (!usable_by) return std::unexpected(std::move(usable_by.error()));
  route.usable_by = std::move(*usable_by);
  // A missing output and one that is not a table get the same message; an empty table is accepted.
  const auto* output = spec.if_contains("output");
  if (output == nullptr || !output->is_object()) return fail("route needs an [spec.output] table");
  route.output = output->get_object();
  return route;
}

}  // namespace td::spec
