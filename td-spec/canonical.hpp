#pragma once
// The one canonical TOML text of a spec object: fixed key orders per kind,
// fixed choices between sections, arrays of tables and inline tables, one
// spelling per scalar, and the user's comments carried over by key path.
// Writing the canonical text of a canonical text gives the same bytes.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-core/types/spec_kind.hpp"

namespace td::spec {

// Keys from the document root, plus the decimal index of each element of
// an array of tables ("spec", "cases", "2", "name").
using CommentPath = std::vector<std::string>;

// The comments of one source text. Comment lines are trimmed and begin
// with "#".
struct SpecComments {
  std::vector<std::string> trailing;                        // after the last item
  std::map<CommentPath, std::vector<std::string>> leading;  // lines before an item
  std::map<CommentPath, std::string> inline_comments;       // after an item's value on its line

  bool empty() const { return trailing.empty() && leading.empty() && inline_comments.empty(); }
};

// The canonical text of one spec document (apiVersion, kind, metadata,
// spec; other members are not written). `kind` picks the key order of the
// spec table. Cannot fail.
std::string write_canonical_object(const boost::json::object& document, core::SpecKind kind,
                                   const SpecComments& comments = {});

// The comments of a TOML source text, by the key paths of the items they
// stand before or after. Empty when the text does not scan as TOML.
// Linear in the text; nothing recurses.
SpecComments collect_spec_comments(std::string_view source);

// The inline TOML text of a value (the right-hand side of a key line). A
// null is written as an empty string.
std::string canonical_inline_value(const boost::json::value& value);

// A multi-line literal string where the text allows one, else a basic string.
std::string canonical_string_value(std::string_view text);
// A TOML basic string with escapes (\b \t \n \f \r \" \\, other controls as \uXXXX).
std::string quote_toml_basic_string(std::string_view text);
// A bare key when it is only letters, digits, "-" and "_"; else quoted.
std::string toml_key_text(std::string_view key);
// Shortest round-trip digits: 1.0, 0.0001, -0.0, 1e16, 1.5e-7.
std::string canonical_float_text(double value);

// Drops null object members and null array elements at every depth.
boost::json::value strip_json_nulls(boost::json::value value);

// Renames repeated paths in place: each path equal to an earlier one loses
// its ".toml" and gets "-2.toml" until it is unique (a.toml, a-2.toml,
// a-2-2.toml).
void make_import_paths_unique(std::vector<std::string>& paths);

}  // namespace td::spec
