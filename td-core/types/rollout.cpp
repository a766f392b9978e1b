/*
 * Turns text into a RolloutState by handing it to the shared enum parser.
 */
#include "td-core/types/rollout.hpp"

#include "td-core/enum_parse.hpp"

namespace td::core {

Result<RolloutState> parse_rollout_state(std::string_view text) {
  return parse_enum<RolloutState>(text);
}

}  // namespace td::core
