#pragma once
// Changing a TOML document's text in place: the parts the change does not
// touch (comments, layout, quoting, key order) stay as written.

#include <string>
#include <string_view>

#include "td-core/result.hpp"
#include "td-core/toml_library.hpp"

namespace td::core {

// Sets `key = value` in `table`, an inline table of the document that `text`
// was parsed into (read_toml), and gives the document's new text. An entry
// of that name has its value replaced (one made by dotted keys, `key.a = 1`,
// has no value of its own to replace: the table is then written anew, in
// the library's layout, with the entry in its place); otherwise the entry
// is added after the table's last one. `key` is written as a bare key and `value` as the
// TOML text given. Fails when the table is not an inline table of the text
// (its place in the text is unknown) or when `key` is no bare key.
td::Result<std::string> set_inline_table_entry(std::string_view text, const toml::table& table,
                                               std::string_view key, std::string_view value);

}  // namespace td::core
