/*
 * Both functions reduce the bindings that grant an action to one restriction, and a tenant-wide
 * binding overrides the narrower ones. The list filter joins owner and selector scopes with OR
 * under a tenant condition, appending bind values to args as it makes their placeholders. The team
 * variant ignores selector scopes, so a principal with only those gets an empty list, not an
 * absent one.
 */
#include "td-authz/plan.hpp"

#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace td::authz {

std::string authz_list_filter_sql(const Principal& principal, TenantAction action,
                                  std::string_view alias, core::SqlArgs& args) {
  if (action_resource_kind(action) != ResourceKind::Host) return "FALSE";
  auto granting = granting_bindings(principal, action);
  if (granting.empty()) return "FALSE";
  std::string tenant_cond =
      fmt::format("{}.tenant_id = {}::uuid", alias,
                  core::push_sql_arg(args, core::SqlUuid{principal.tenant_id}));
  // Checked before selectors or teams are pushed, so args then gains only the tenant id.
  for (const RoleBinding* b : granting)
    if (std::holds_alternative<TenantWideScope>(b->scope)) return "(" + tenant_cond + ")";

  std::set<Uuid> teams;
  std::vector<std::string> conditions;
  std::string labels_column = std::string(alias) + ".labels";
  for (const RoleBinding* b : granting) {
    if (const auto* o = std::get_if<OwnerScope>(&b->scope))
      teams.insert(o->team);
    else if (const auto* s = std::get_if<SelectorScope>(&b->scope))
      conditions.push_back(core::selector_to_sql_predicate(s->selector, labels_column, args));
  }
  // Teams are pushed after the selectors but stand first in the text: with offset 3 and one
  // selector, the tenant is $4, the labels $5 and the teams $6.
  if (!teams.empty()) {
    core::SqlTextArray list;
    for (const Uuid& t : teams) list.values.push_back(t.to_string());
    std::string placeholder = core::push_sql_arg(args, std::move(list));
    conditions.insert(conditions.begin(),
                      fmt::format("{}.owner_team_id = ANY({}::uuid[])", alias, placeholder));
  }
  return fmt::format("({} AND ({}))", tenant_cond, fmt::join(conditions, " OR "));
}

std::optional<std::vector<Uuid>> authz_allowed_resource_ids(const Principal& principal,
                                                            TenantAction action) {
  std::set<Uuid> teams;
  for (const RoleBinding* b : granting_bindings(principal, action)) {
    if (std::holds_alternative<TenantWideScope>(b->scope)) return std::nullopt;
    if (const auto* o = std::get_if<OwnerScope>(&b->scope)) teams.insert(o->team);
  }
  return std::vector<Uuid>(teams.begin(), teams.end());
}

}  // namespace td::authz
