#pragma once
// The one error type of scanning and linking JavaScript test modules.
//
// Callers turn an error into a diagnostic with text(), code() and line(),
// and place it on a file through origin() (absent: the Test's own script).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace td::spec {

// How many import cycles one link or one cycle search reports. Each cycle
// names up to every module of the graph, and a graph whose modules import
// one another has cycles for nearly every import, so the names of all
// cycles grow with the cube of the module count: a few hundred modules of a
// few kilobytes each would take gigabytes. Later cycles are not reported.
inline constexpr std::size_t kMaxReportedCycles = 1000;

// The TestModule whose source an error concerns.
struct ModuleOrigin {
  std::string name;
  std::string path;  // its spec file

  friend bool operator==(const ModuleOrigin&, const ModuleOrigin&) = default;
};

struct TestModuleError {
  struct Syntax {
    std::string message;
    std::optional<ModuleOrigin> origin;
    std::uint32_t line = 0;
    friend bool operator==(const Syntax&, const Syntax&) = default;
  };
  // A module specifier that is no TestModule name (a path, a URL, ...).
  struct Specifier {
    std::string specifier;
    std::optional<ModuleOrigin> origin;
    std::uint32_t line = 0;
    friend bool operator==(const Specifier&, const Specifier&) = default;
  };
  struct Missing {
    std::string module;
    std::optional<ModuleOrigin> origin;
    std::optional<std::uint32_t> line;  // absent for a Test's `imports` entry
    friend bool operator==(const Missing&, const Missing&) = default;
  };
  // Module names, the first one repeated at the end.
  struct Cycle {
    std::vector<std::string> path;
    friend bool operator==(const Cycle&, const Cycle&) = default;
  };
  struct ExportOutsideModule {
    std::uint32_t line = 0;
    friend bool operator==(const ExportOutsideModule&, const ExportOutsideModule&) = default;
  };
  struct DuplicateExport {
    std::string name;
    std::optional<ModuleOrigin> origin;
    std::uint32_t line = 0;
    friend bool operator==(const DuplicateExport&, const DuplicateExport&) = default;
  };
  struct MissingExport {
    std::string module;
    std::string name;
    std::optional<ModuleOrigin> origin;
    std::uint32_t line = 0;
    friend bool operator==(const MissingExport&, const MissingExport&) = default;
  };

  using Detail = std::variant<Syntax, Specifier, Missing, Cycle, ExportOutsideModule,
                              DuplicateExport, MissingExport>;
  Detail detail;

  // The message users see: "line 3: unterminated string",
  // "circular test module import: a -> b -> a", ...
  std::string text() const;
  // The diagnostic code: "test_module.syntax", "test.missing_module", ...
  std::string_view code() const;
  // 1-based; absent for a cycle and for a missing module without a line.
  std::optional<std::uint32_t> line() const;
  // The module the error concerns, or nullptr (the Test's own script, a
  // cycle, an export in a Test script).
  const ModuleOrigin* origin() const;

  friend bool operator==(const TestModuleError&, const TestModuleError&) = default;
};

TestModuleError test_module_syntax_error(std::string_view message,
                                         const std::optional<ModuleOrigin>& origin,
                                         std::uint32_t line);

}  // namespace td::spec
