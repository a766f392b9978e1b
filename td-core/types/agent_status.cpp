/*
 * Defines the status parsers through parse_enum, so code that includes only their header does not
 * need that template.
 */
#include "td-core/types/agent_status.hpp"

#include "td-core/enum_parse.hpp"

namespace td::core {

Result<Sync> parse_agent_sync(std::string_view text) { return parse_enum<Sync>(text); }
Result<SyncReason> parse_sync_reason(std::string_view text) { return parse_enum<SyncReason>(text); }
Result<Health> parse_agent_health(std::string_view text) { return parse_enum<Health>(text); }

}  // namespace td::core
