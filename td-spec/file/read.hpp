#pragma once
// Reading one spec file: its path, its TOML within fixed limits, its typed
// object, the rules of that object alone and the size of its canonical
// text. Every way a spec file enters either program goes through here.

#include <string>
#include <string_view>
#include <variant>

#include "td-core/result.hpp"
#include "td-spec/check/diagnostics.hpp"
#include "td-spec/objects/tree.hpp"

namespace td::spec {

// Canonical texts longer than this are refused.
inline constexpr std::size_t kCanonicalMaxBytes = 1'048'576;

// The outcome of reading a file: the accepted file, or its findings (never
// empty; all errors at level "syntax" with `file` = the path given).
using SpecFileResult = td::Result<SpecObjectFile, Diagnostics>;

// Path, TOML, object, single-object rules, canonical size, in this order;
// the first failing stage ends the reading. The rule findings come sorted
// by message (stable).
SpecFileResult parse_spec_file(std::string_view path, std::string_view content);

// 5 to 1024 bytes, ends in ".toml", relative, no empty segment and none
// beginning with ".", no control character and no backslash.
bool is_valid_spec_path(std::string_view path);

// The canonical text of a file that reads cleanly, or its findings.
td::Result<std::string, Diagnostics> canonicalize_spec_file(std::string_view path,
                                                            std::string_view content);

}  // namespace td::spec
