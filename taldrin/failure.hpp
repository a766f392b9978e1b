#pragma once
// The error value of the server program's commands: a message and the chain
// of causes below it, outermost first after the message. Each step that
// passes an error up adds a short context in front ("reading {path}").

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "td-core/result.hpp"

namespace td::taldrin {

struct Failure {
  std::string message;
  std::vector<std::string> causes;

  Failure() = default;
  explicit Failure(std::string message_, std::vector<std::string> causes_ = {})
      : message(std::move(message_)), causes(std::move(causes_)) {}
  // A library error becomes a failure without causes.
  static Failure from(const td::Error& error) { return Failure(error.message); }

  // This failure as the cause of a new, outer message.
  Failure context(std::string outer) const&;
  Failure context(std::string outer) &&;

  friend bool operator==(const Failure&, const Failure&) = default;
};

// What a command ends with.
using Outcome = td::Result<void, Failure>;

inline std::unexpected<Failure> failure(std::string message) {
  return std::unexpected(Failure(std::move(message)));
}

// The report written to standard error when a command fails:
//   Error: <message>
//   <blank line>
//   Caused by:
//       <cause>            (one cause)
//       0: <cause>         (two or more, numbered from 0)
// Every line ends with a newline; without causes only the first line.
std::string error_report(const Failure& failure);

// Ends the process at once on a broken internal invariant: a diagnostic on
// standard error and exit status 101.
[[noreturn]] void internal_error(std::string_view what);

}  // namespace td::taldrin
