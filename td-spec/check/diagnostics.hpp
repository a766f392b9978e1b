#pragma once
// Building the findings of spec-file checks. Every single-object rule makes
// an error at level "syntax" naming the file; rules that point at a value
// add its key path ("spec.tap.maxSeconds").

#include <string>
#include <string_view>
#include <vector>

#include "td-core/diagnostic.hpp"

namespace td::spec {

using core::Diagnostic;
using Diagnostics = std::vector<core::Diagnostic>;

// An error finding: severity "error", the given level, code and message,
// no line and every optional field absent.
core::Diagnostic error_diagnostic(core::Level level, std::string_view code, std::string message);

// The same finding with `path` (key path inside the file) replaced.
core::Diagnostic diagnostic_with_path(core::Diagnostic diagnostic, std::string_view key_path);

// The same finding with `file` (repository path of the spec file) replaced.
core::Diagnostic diagnostic_with_file(core::Diagnostic diagnostic, std::string_view file);

// Single-object rule findings: error, level "syntax", `file` = the spec
// file's path; the second form also sets the key path.
core::Diagnostic syntax_error(std::string_view file, std::string_view code, std::string message);
core::Diagnostic syntax_error(std::string_view file, std::string_view code, std::string message,
                              std::string_view key_path);

// Appends a single-object rule finding to `out`.
void push_syntax_error(Diagnostics& out, std::string_view file, std::string_view code,
                       std::string message);
void push_syntax_error(Diagnostics& out, std::string_view file, std::string_view code,
                       std::string message, std::string_view key_path);

}  // namespace td::spec
