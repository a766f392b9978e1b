#pragma once
// Reading TOML text from outside (configuration files, spec files,
// environment values, imports, stored layers) through toml++, guarded
// against nesting that would make the library recurse without bound and
// against the forms it cannot read safely. This is the one way into the
// library's parser: no other code parses TOML text with it, since the
// library aborts the process, or reads past what it assumes, on text the
// guard refuses. Kept apart from the headers most code includes, since
// toml++ is heavy.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "td-core/result.hpp"
#include "td-core/toml_library.hpp"

namespace td::core {

// Why a TOML text was refused. Only syntax errors carry a position: their
// line and column (1-based, the column in characters) and the byte offset
// in the text where the error is.
struct TomlReadError {
  std::string message;
  std::optional<std::uint32_t> line;
  std::optional<std::uint32_t> column;
  std::optional<std::size_t> offset;

  friend bool operator==(const TomlReadError&, const TomlReadError&) = default;
};

// How deep read_toml lets TOML text nest (the TOML library's own limit on
// nested values).
inline constexpr std::size_t kTomlReaderMaxDepth = 256;

// Parses TOML text from outside. Texts nested deeper than
// kTomlReaderMaxDepth (through dotted keys and table headers as well as
// arrays and inline tables) are refused with "nesting deeper than 256"
// before the TOML library sees them, since it would recurse over them
// without bound. A syntax error gives the library's short description (or
// the guard's, for a form the guard refuses) and its position. No size
// limit.
td::Result<toml::table, TomlReadError> read_toml(std::string_view text);

// The same, for readers with a tighter nesting limit of their own: the
// refusal names `reported_depth` instead ("nesting deeper than 32"), since
// a text the guard refuses is deeper than that limit as well.
td::Result<toml::table, TomlReadError> read_toml_guarded(std::string_view text,
                                                         std::size_t reported_depth);

}  // namespace td::core
