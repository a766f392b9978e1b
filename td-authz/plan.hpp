#pragma once
// List filters: a principal's granting bindings for one action turned into
// an SQL condition over the listed rows, or into the owner teams it reaches,
// without evaluating policies per row.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-authz/engine.hpp"
#include "td-authz/principal.hpp"
#include "td-core/selector_sql.hpp"

namespace td::authz {

// An SQL condition over the rows aliased `alias`, which must have the
// columns tenant_id (uuid), owner_team_id (uuid) and labels (jsonb). Its bind
// values are appended to `args`. "FALSE" for actions on other resources than
// hosts and for a principal without granting bindings.
std::string authz_list_filter_sql(const Principal& principal, TenantAction action,
                                  std::string_view alias, core::SqlArgs& args);

// Absent: no restriction (a tenant-wide binding grants the action).
// Otherwise the owner teams whose objects the principal reaches, ascending,
// without duplicates; possibly empty.
std::optional<std::vector<Uuid>> authz_allowed_resource_ids(const Principal& principal,
                                                            TenantAction action);

}  // namespace td::authz
