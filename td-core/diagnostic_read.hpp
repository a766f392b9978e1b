#pragma once
// Reading a diagnostic from the JSON text it travels in.

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/diagnostic.hpp"
#include "td-core/result.hpp"

namespace td::core {

// The diagnostic that `text` (one JSON value) holds, read as the record
// reads it; a key given twice in it fails with "duplicate field `code`"
// and where reading stopped, a text that is no JSON with the JSON
// reader's message, a record that does not read with the record reader's.
td::Result<Diagnostic, std::string> read_diagnostic_json(std::string_view text);

// The diagnostics of an already read list that read as records; the others
// are skipped, and anything but an array (or none) gives none.
std::vector<Diagnostic> read_diagnostic_list(const boost::json::value* list);

}  // namespace td::core
