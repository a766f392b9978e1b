#pragma once
// Reading diagnostics from the JSON text they travel in.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/diagnostic.hpp"
#include "td-core/result.hpp"

namespace td::core {

// The diagnostics of the list that `text` (one JSON value, such as an
// answer) holds under the member keys `at`, from the root, each read as
// the record reads it. No member there, or null, gives none. A text that
// is no JSON fails with the JSON reader's message, a key given twice in
// one of the diagnostics with "duplicate field `code`" and where reading
// stopped, a list that is no array or an element that does not read with
// the record reader's message after its place:
// "diagnostics[1]: missing field `code`".
td::Result<std::vector<Diagnostic>, std::string> read_diagnostic_list(
    std::string_view text, std::initializer_list<std::string_view> at);

}  // namespace td::core
