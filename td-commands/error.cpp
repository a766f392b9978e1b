/*
 * Builds command errors, wraps them in context and turns them into the printed line and the exit
 * status. Wrapping changes only message and causes, so the kind, API answer and hint survive it
 * and still decide what is printed and returned.
 */
#include "td-commands/error.hpp"

#include <fmt/format.h>

namespace td::commands {

std::string api_error_message(const ApiError& error) {
  std::string text = fmt::format("{} {}", error.status, error.detail ? *error.detail : error.title);
  if (!error.code.empty()) text += fmt::format(" ({})", error.code);
  return text;
}

std::string CommandError::text() const {
  std::string out = message;
  for (const auto& cause : causes) out.append(": ").append(cause);
  return out;
}

std::string error_line_text(const CommandError& error) {
  return error.api ? api_error_message(*error.api) : error.text();
}

std::unexpected<CommandError> command_error(std::string message) {
  return std::unexpected(CommandError{CommandError::Kind::plain, std::move(message), {}, {}, {}});
}

std::unexpected<CommandError> usage_error(std::string message) {
  return std::unexpected(CommandError{CommandError::Kind::usage, std::move(message), {}, {}, {}});
}

CommandError api_command_error(ApiError error) {
  // Formatted first, because the next line moves the error away.
  std::string message = api_error_message(error);
  return CommandError{CommandError::Kind::api, std::move(message), {}, std::move(error), {}};
}

// The old message becomes the first cause, ahead of its own: "b: c" wrapped in "a" reads "a: b:
// c".
CommandError with_context(CommandError error, std::string message) {
  error.causes.insert(error.causes.begin(), std::move(error.message));
  error.message = std::move(message);
  return error;
}

int exit_code_for_error(const CommandError& error) {
  if (error.kind == CommandError::Kind::usage) return 2;
  if (error.api) {
    const auto status = error.api->status;
    if (status == 409 || status == 412 || status == 422) return 3;
  }
  return 1;
}

}  // namespace td::commands
