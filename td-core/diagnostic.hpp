#pragma once
// One finding about the user's spec or about a rendering made from it.
//
// JSON form: the keys in field order; the four required keys always
// written, every other key only when set (never as null; a `line` of 0 is
// set and written). Reading is
// lenient: unknown keys are skipped, and an optional key given as null is
// absent. The array form lists the fields in order; the four required ones
// must be there, the others may be null or left off at the end.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "td-core/enum_text.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/result.hpp"
#include "td-core/types/agent_kind.hpp"

namespace td::core {

// The validation stage that made the finding.
enum class Level { syntax, spec, schema, sandbox };
template <>
struct EnumText<Level> {
  static constexpr std::string_view name = "Level";
  static constexpr std::string_view schema = "Level";
  static constexpr std::string_view description =
      "Validation levels (docs/getting-started.md §14); serialized by name.";
  static constexpr std::array<std::string_view, 4> texts = {"syntax", "spec", "schema", "sandbox"};
};

enum class Severity { error, warning, info };
template <>
struct EnumText<Severity> {
  static constexpr std::string_view name = "Severity";
  static constexpr std::string_view schema = "Severity";
  static constexpr std::array<std::string_view, 3> texts = {"error", "warning", "info"};
};

struct Diagnostic {
  Level level = Level::syntax;
  Severity severity = Severity::error;
  std::string code;  // area and reason in snake case: "spec.unknown_field"
  std::string message;
  std::optional<std::string> file;
  std::optional<std::string> path;  // key path inside the file
  std::optional<std::uint32_t> line;
  // Set when the finding concerns one agent's rendered configuration.
  std::optional<std::string> host;
  // An agent kind's name ("vector"); read as any text.
  std::optional<std::string> agent_kind;
  std::optional<std::string> agent_version;
  std::optional<std::string> artifact_hash;
  std::optional<std::string> secret;  // the Secret a render.secret_* finding is about

  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;

  static constexpr auto describe() {
    return record<Diagnostic>(
        "Diagnostic", {.omit_absent = true}, field("level", &Diagnostic::level).text_only_enum(),
        field("severity", &Diagnostic::severity).text_only_enum(), field("code", &Diagnostic::code),
        field("message", &Diagnostic::message), field("file", &Diagnostic::file).defaulted(),
        field("path", &Diagnostic::path).defaulted(), field("line", &Diagnostic::line).defaulted(),
        field("host", &Diagnostic::host).defaulted(),
        field("agent_kind", &Diagnostic::agent_kind).defaulted(),
        field("agent_version", &Diagnostic::agent_version).defaulted(),
        field("artifact_hash", &Diagnostic::artifact_hash).defaulted(),
        field("secret", &Diagnostic::secret).defaulted());
  }
};

// A finding with no place yet: callers add the file, path or agent.
inline Diagnostic make_diagnostic(Level level, Severity severity, std::string code,
                                  std::string message) {
  Diagnostic d;
  d.level = level;
  d.severity = severity;
  d.code = std::move(code);
  d.message = std::move(message);
  return d;
}

// Compiled once in diagnostic.cpp.
extern template td::Result<Diagnostic, ReadError> from_json<Diagnostic>(const boost::json::value&);
extern template void write_json<Diagnostic>(std::string&, const Diagnostic&);
extern template std::string to_json<Diagnostic>(const Diagnostic&);
extern template boost::json::value to_json_value<Diagnostic>(const Diagnostic&);

}  // namespace td::core
