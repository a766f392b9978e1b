#pragma once
// The compile stage of the script check: the script compiled as a global
// script under the file name "test.js" in a fresh global of the thread's
// engine context, never run.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace td::runner {

// The engine's memory limit while it compiles a script.
inline constexpr std::size_t SCRIPT_CHECK_MEMORY_LIMIT = 64u * 1024 * 1024;

// The file name that compile errors name.
inline constexpr std::string_view SCRIPT_FILE_NAME = "test.js";

// Why a script did not compile: the engine's error described, with the
// line it names when it names one.
struct CompileFailure {
  std::string text;
  std::optional<std::uint32_t> line;
  friend bool operator==(const CompileFailure&, const CompileFailure&) = default;
};

// Nothing when the script compiles. Every check of a user's script
// compiles it here, and every text the engine could not return from is
// answered here as the syntax error it is, before the engine sees it.
std::optional<CompileFailure> compile_script(std::string_view script);

// The line number right after the first "test.js:" in a stack text, when
// it fits 32 bits.
std::optional<std::uint32_t> stack_line_number(std::string_view stack);

// The text of a thrown error object: the message alone when the name is
// missing, empty or "Error", else "name: message".
std::string describe_error_text(std::string_view name, std::string_view message);

}  // namespace td::runner
