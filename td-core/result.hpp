#pragma once
// Failures are values: operations return td::Result<T>.

#include <expected>
#include <string>
#include <utility>

namespace td {

// A plain failure: a stable dotted code where one exists ("spec.schema")
// and the human-readable message. Areas with richer failures use their own
// error types.
struct Error {
  std::string code;
  std::string message;

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T, class E = Error>
using Result = std::expected<T, E>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{{}, std::move(message)});
}
inline std::unexpected<Error> fail(std::string code, std::string message) {
  return std::unexpected(Error{std::move(code), std::move(message)});
}

}  // namespace td
