#pragma once
// Failures are values: operations return td::Result<T>.

#include <expected>
#include <string>
#include <type_traits>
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

// std::expected that the compiler will not let a caller drop unseen (an
// alias cannot carry [[nodiscard]]). It converts both ways with the
// std::expected of the same types, so code written against either keeps
// working.
template <class T, class E = Error>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
  constexpr Result(const std::expected<T, E>& other) : std::expected<T, E>(other) {}
  constexpr Result(std::expected<T, E>&& other) : std::expected<T, E>(std::move(other)) {}
};

namespace result_detail {
template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};
template <class T, class E>
struct is_expected<Result<T, E>> : std::true_type {};
template <class T>
struct is_unexpected : std::false_type {};
template <class E>
struct is_unexpected<std::unexpected<E>> : std::true_type {};

template <class T, class E>
constexpr const std::expected<T, E>& base(const std::expected<T, E>& r) {
  return r;
}
}  // namespace result_detail

// Comparisons that take precedence over std::expected's own: its
// "expected == any value" form would otherwise also match a Result on the
// right and recurse.
template <class T1, class E1, class T2, class E2>
constexpr bool operator==(const Result<T1, E1>& x, const Result<T2, E2>& y) {
  return result_detail::base(x) == result_detail::base(y);
}
template <class T1, class E1, class T2, class E2>
constexpr bool operator==(const Result<T1, E1>& x, const std::expected<T2, E2>& y) {
  return result_detail::base(x) == y;
}
template <class T, class E, class E2>
constexpr bool operator==(const Result<T, E>& x, const std::unexpected<E2>& y) {
  return result_detail::base(x) == y;
}
template <class T, class E, class U>
requires(!result_detail::is_expected<U>::value &&
         !result_detail::is_unexpected<U>::value) constexpr bool
operator==(const Result<T, E>& x, const U& y) {
  return result_detail::base(x) == y;
}

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{{}, std::move(message)});
}
inline std::unexpected<Error> fail(std::string code, std::string message) {
  return std::unexpected(Error{std::move(code), std::move(message)});
}

}  // namespace td
