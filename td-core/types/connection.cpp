/*
 * Turns text into a ConnectionKind by handing it to the shared enum parser.
 */
#include "td-core/types/connection.hpp"

#include "td-core/enum_parse.hpp"

namespace td::core {

Result<ConnectionKind> parse_connection_kind(std::string_view text) {
  return parse_enum<ConnectionKind>(text);
}

}  // namespace td::core
