/*
 * Builds diagnostics as plain values passed through small wrappers. A base finding is made first,
 * then a copy with the file or key path filled in comes back, so calls nest and field order does
 * not matter. The push forms only append what the matching syntax_error form returns.
 */
#include "td-spec/check/diagnostics.hpp"

#include <utility>

namespace td::spec {

core::Diagnostic error_diagnostic(core::Level level, std::string_view code, std::string message) {
  core::Diagnostic d;
  d.level = level;
  d.severity = core::Severity::error;
  d.code = std::string(code);
  d.message = std::move(message);
  return d;
}

// Replaces an earlier path, so in nested calls the outermost one wins.
core::Diagnostic diagnostic_with_path(core::Diagnostic diagnostic, std::string_view key_path) {
  diagnostic.path = std::string(key_path);
  return diagnostic;
}

core::Diagnostic diagnostic_with_file(core::Diagnostic diagnostic, std::string_view file) {
  diagnostic.file = std::string(file);
  return diagnostic;
}

core::Diagnostic syntax_error(std::string_view file, std::string_view code, std::string message) {
  return diagnostic_with_file(error_diagnostic(core::Level::syntax, code, std::move(message)),
                              file);
}

core::Diagnostic syntax_error(std::string_view file, std::string_view code, std::string message,
                              std::string_view key_path) {
  // Builds on the shorter overload so that both forms agree on level, severity and file.
  return diagnostic_with_path(syntax_error(file, code, std::move(message)), key_path);
}

void push_syntax_error(Diagnostics& out, std::string_view file, std::string_view code,
                       std::string message) {
  out.push_back(syntax_error(file, code, std::move(message)));
}

void push_syntax_error(Diagnostics& out, std::string_view file, std::string_view code,
                       std::string message, std::string_view key_path) {
  out.push_back(syntax_error(file, code, std::move(message), key_path));
}

}  // namespace td::spec
