/*
 * Turns text into a SpecKind by handing it to the shared enum parser.
 */
#include "td-core/types/spec_kind.hpp"

#include "td-core/enum_parse.hpp"

namespace td::core {

Result<SpecKind> parse_spec_kind(std::string_view text) { return parse_enum<SpecKind>(text); }

}  // namespace td::core
