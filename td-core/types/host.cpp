/*
 * Turns text into a HostKind by handing it to the shared enum parser.
 */
#include "td-core/types/host.hpp"

#include "td-core/enum_parse.hpp"

namespace td::core {

Result<HostKind> parse_host_kind(std::string_view text) { return parse_enum<HostKind>(text); }

}  // namespace td::core
