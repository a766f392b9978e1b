/*
 * Turns the error variant of test module scanning and linking into what a diagnostic needs: a
 * message, a stable code, a line and the module concerned. Each accessor visits the same variant
 * with a set of lambdas and keeps no state of its own. The message and the code name every
 * alternative, so a new one does not compile until both handle it, whereas the line and the origin
 * have a generic handler that picks up any alternative with a matching member.
 */
#include "td-spec/js_module/error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "td-core/text.hpp"

namespace td::spec {
namespace {

// Merges several lambdas into one callable, so that std::visit selects the handler by ordinary
// overload resolution. A handler for an exact type wins over a generic `const auto&` one.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

std::string TestModuleError::text() const {
  using core::debug_quote;
  return std::visit(
      Overload{
          [](const Syntax& e) { return fmt::format("line {}: {}", e.line, e.message); },
          [](const Specifier& e) {
            return fmt::format(
                "line {}: module specifier {} must be a TestModule name (not a path or URL)",
                e.line, debug_quote(e.specifier));
          },
          [](const Missing& e) {
            // The line is absent when the name came from a Test's `imports` entry; the message
            // then starts without a "line N: " prefix.
            if (e.line)
              return fmt::format("line {}: test module {} does not exist", *e.line,
                                 debug_quote(e.module));
            return fmt::format("test module {} does not exist", debug_quote(e.module));
          },
          [](const Cycle& e) {
            return fmt::format("circular test module import: {}", fmt::join(e.path, " -> "));
          },
          [](const ExportOutsideModule& e) {
            return fmt::format("line {}: export statements are only allowed in TestModule scripts",
                               e.line);
          },
          [](const DuplicateExport& e) {
            return fmt::format("line {}: duplicate export {}", e.line, debug_quote(e.name));
          },
          [](const MissingExport& e) {
            return fmt::format("line {}: test module {} does not export {}", e.line,
                               debug_quote(e.module), debug_quote(e.name));
          },
      },
      detail);
}

// The views refer to string literals, so they stay valid after the error is gone.
std::string_view TestModuleError::code() const {
  return std::visit(
      Overload{
          [](const Syntax&) -> std::string_view { return "test_module.syntax"; },
          [](const Specifier&) -> std::string_view { return "test_module.invalid_import"; },
          [](const Missing& e) -> std::string_view {
            // The same failure has two codes: with an origin the import stands in a TestModule,
            // without one it comes from the Test itself.
            return e.origin ? "test_module.missing_module" : "test.missing_module";
          },
          [](const Cycle&) -> std::string_view { return "test_module.cycle"; },
          [](const ExportOutsideModule&) -> std::string_view { return "test.script"; },
          [](const DuplicateExport&) -> std::string_view { return "test_module.duplicate_export"; },
          [](const MissingExport&) -> std::string_view { return "test_module.missing_export"; },
      },
      detail);
}

// Missing already holds an optional line and Cycle has none, so both need their own handler. The
// generic one wraps the plain number, because std::visit requires the same return type from every
// handler.
std::optional<std::uint32_t> TestModuleError::line() const {
  return std::visit(Overload{
                        [](const Missing& e) { return e.line; },
                        [](const Cycle&) { return std::optional<std::uint32_t>(); },
                        [](const auto& e) { return std::optional<std::uint32_t>(e.line); },
                    },
                    detail);
}

// The pointer refers into this object's own variant. It is valid only while the error lives and
// its detail is not replaced, so copy the origin to keep it longer.
const ModuleOrigin* TestModuleError::origin() const {
  return std::visit(
      Overload{
          [](const Cycle&) -> const ModuleOrigin* { return nullptr; },
          [](const ExportOutsideModule&) -> const ModuleOrigin* { return nullptr; },
          [](const auto& e) -> const ModuleOrigin* { return e.origin ? &*e.origin : nullptr; },
      },
      detail);
}

TestModuleError test_module_syntax_error(std::string_view message,
                                         const std::optional<ModuleOrigin>& origin,
                                         std::uint32_t line) {
  return TestModuleError{TestModuleError::Syntax{std::string(message), origin, line}};
}

}  // namespace td::spec
