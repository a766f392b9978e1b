/*
 * Turns text into a TenantState by handing it to the shared enum parser.
 */
#include "td-core/types/tenant.hpp"

#include "td-core/enum_parse.hpp"

namespace td::core {

Result<TenantState> parse_tenant_state(std::string_view text) {
  return parse_enum<TenantState>(text);
}

}  // namespace td::core
