#pragma once
// Failures of client commands. A failure is a message with the causes
// that led to it; two kinds are recognised again when the exit status is
// chosen: a usage error (how the command was used) and an API error (a
// non-success answer of the management API), both also when wrapped in
// further context.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/diagnostic.hpp"
#include "td-core/result.hpp"

namespace td::commands {

// A non-success answer of the management API, read from its problem body.
struct ApiError {
  std::uint16_t status = 0;
  std::string code;   // empty when the answer has none
  std::string title;  // "HTTP {status}" when the answer has none
  std::optional<std::string> detail;
  std::vector<core::Diagnostic> diagnostics;
  // Why the answer's diagnostics could not be read; empty when they were.
  std::string diagnostics_unread;
  boost::json::value body;
};

// "{status} {detail or title}" and " ({code})" when there is a code.
std::string api_error_message(const ApiError& error);

struct CommandError {
  enum class Kind { plain, usage, api };
  Kind kind = Kind::plain;
  std::string message;
  std::vector<std::string> causes;  // outermost first
  std::optional<ApiError> api;      // set for Kind::api, also once wrapped
  // What to do about it, a line of its own after the error; empty when
  // there is nothing to say.
  std::string hint;

  // The message followed by each cause after ": ".
  std::string text() const;
};

// What a failed command prints after "error: ": an API error's own message
// (api_error_message), also once wrapped in further context; any other
// error's message followed by its causes.
std::string error_line_text(const CommandError& error);

template <class T = void>
using CommandResult = td::Result<T, CommandError>;

std::unexpected<CommandError> command_error(std::string message);
std::unexpected<CommandError> usage_error(std::string message);
CommandError api_command_error(ApiError error);

// The error as the cause of a new message: "message: old text".
CommandError with_context(CommandError error, std::string message);

// 2 for a usage error, 3 for an API error of status 409, 412 or 422, else 1.
int exit_code_for_error(const CommandError& error);

}  // namespace td::commands
