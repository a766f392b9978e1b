#pragma once
// Raw text: TOML that an author writes into one component's own table.
// It may set keys (dotted keys included) that the typed options and the
// instance key leave free, and nothing else.

#include <optional>
#include <string>
#include <string_view>

#include "td-core/toml_library.hpp"
#include <boost/json/object.hpp>

namespace td::vector {

// Why the raw text may not join a component with these options, or
// nothing when it may.
std::optional<std::string> check_raw_text(std::string_view raw, const boost::json::object& options);

// The dotted path of the first table header or array-of-tables header in
// the document, in document order; tables made by dotted keys are
// searched, inline tables are values.
std::optional<std::string> find_table_header(const toml::table& document);

}  // namespace td::vector
