/*
 * Turns text into a ChangeSetState by handing it to the shared enum parser.
 */
#include "td-core/types/change_set.hpp"

#include "td-core/enum_parse.hpp"

namespace td::core {

Result<ChangeSetState> parse_change_set_state(std::string_view text) {
  return parse_enum<ChangeSetState>(text);
}

}  // namespace td::core
