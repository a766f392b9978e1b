#pragma once
// The small name rules applied to names that users supply.

#include <string_view>

#include "td-core/types/spec_kind.hpp"

namespace td::core {

// Team slugs, connection names: 1 to 63 bytes of a-z, 0-9 and "-", not
// starting with "-".
bool is_valid_dns_label(std::string_view text);

// Label values: at most 256 characters, no control characters (U+0000 to
// U+001F, U+007F to U+009F). The empty text is valid.
bool is_valid_label_text(std::string_view text);

// metadata.name of a spec object: an identifier for Secrets; otherwise 1 to
// 253 bytes of a-z, 0-9, "-" and ".", beginning and ending with a letter or
// digit.
bool is_valid_object_name(SpecKind kind, std::string_view text);

// Secret names: non-empty, only ASCII letters, digits and "_".
bool is_identifier(std::string_view text);

}  // namespace td::core
