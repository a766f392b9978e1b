/*
 * Turns text into a Role by handing it to the shared enum parser.
 */
#include "td-core/types/role.hpp"

#include "td-core/enum_parse.hpp"

namespace td::core {

Result<Role> parse_role(std::string_view text) { return parse_enum<Role>(text); }

}  // namespace td::core
