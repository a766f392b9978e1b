#pragma once
// gmock matchers for td::Result, the areas' results and std::expected in
// general. A mismatch names the error, so a failing test says why:
//
//   EXPECT_THAT(read(text), IsOk());
//   EXPECT_THAT(parse("7"), IsOkAnd(7));
//   EXPECT_THAT(parse("x"), IsErrWith(Field(&Error::code, "syntax")));

#include <gmock/gmock.h>

#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

namespace td::testing {

namespace result_matchers_detail {

// The error as a reader wants it: code and message when it has them, its
// own text form when it has one, else as gtest prints it.
template <class E>
std::string error_text(const E& error) {
  if constexpr (requires {
                  std::string(error.code);
                  std::string(error.message);
                }) {
    std::string code(error.code);
    return code.empty() ? std::string(error.message) : code + ": " + std::string(error.message);
  } else if constexpr (requires { std::string(error.display()); }) {
    return error.display();
  } else if constexpr (requires { std::string(error.text()); }) {
    return error.text();
  } else if constexpr (requires { std::string(error.message); }) {
    return std::string(error.message);
  } else {
    return ::testing::PrintToString(error);
  }
}

template <class R>
using Plain = std::remove_cvref_t<R>;

template <class R>
class IsOkImpl : public ::testing::MatcherInterface<R> {
 public:
  bool MatchAndExplain(R result, ::testing::MatchResultListener* listener) const override {
    if (result.has_value()) return true;
    *listener << "which is an error: " << error_text(result.error());
    return false;
  }
  void DescribeTo(std::ostream* os) const override { *os << "is a value"; }
  void DescribeNegationTo(std::ostream* os) const override { *os << "is an error"; }
};

template <class R, class Inner>
class IsOkAndImpl : public ::testing::MatcherInterface<R> {
  using Value = typename Plain<R>::value_type;

 public:
  explicit IsOkAndImpl(const Inner& inner)
      : inner_(::testing::SafeMatcherCast<const Value&>(inner)) {}

  bool MatchAndExplain(R result, ::testing::MatchResultListener* listener) const override {
    if (!result.has_value()) {
      *listener << "which is an error: " << error_text(result.error());
      return false;
    }
    *listener << "which holds " << ::testing::PrintToString(*result);
    ::testing::StringMatchResultListener inner;
    bool matched = inner_.MatchAndExplain(*result, &inner);
    if (!inner.str().empty()) *listener << ", " << inner.str();
    return matched;
  }
  void DescribeTo(std::ostream* os) const override {
    *os << "is a value that ";
    inner_.DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const override {
    *os << "is an error or a value that ";
    inner_.DescribeNegationTo(os);
  }

 private:
  ::testing::Matcher<const Value&> inner_;
};

template <class R, class Inner>
class IsErrImpl : public ::testing::MatcherInterface<R> {
  using Error = typename Plain<R>::error_type;

 public:
  explicit IsErrImpl(const Inner& inner)
      : inner_(::testing::SafeMatcherCast<const Error&>(inner)) {}

  bool MatchAndExplain(R result, ::testing::MatchResultListener* listener) const override {
    if (result.has_value()) {
      *listener << "which is a value";
      return false;
    }
    *listener << "which is the error " << error_text(result.error());
    ::testing::StringMatchResultListener inner;
    bool matched = inner_.MatchAndExplain(result.error(), &inner);
    if (!inner.str().empty()) *listener << ", " << inner.str();
    return matched;
  }
  void DescribeTo(std::ostream* os) const override {
    *os << "is an error that ";
    inner_.DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const override {
    *os << "is a value or an error that ";
    inner_.DescribeNegationTo(os);
  }

 private:
  ::testing::Matcher<const Error&> inner_;
};

struct IsOkMatcher {
  template <class R>
  operator ::testing::Matcher<R>() const {
    return ::testing::Matcher<R>(new IsOkImpl<R>());
  }
};

template <class Inner>
struct IsOkAndMatcher {
  Inner inner;
  template <class R>
  operator ::testing::Matcher<R>() const {
    return ::testing::Matcher<R>(new IsOkAndImpl<R, Inner>(inner));
  }
};

template <class Inner>
struct IsErrMatcher {
  Inner inner;
  template <class R>
  operator ::testing::Matcher<R>() const {
    return ::testing::Matcher<R>(new IsErrImpl<R, Inner>(inner));
  }
};

}  // namespace result_matchers_detail

// Holds a value (any value; for Result<void>, success).
inline result_matchers_detail::IsOkMatcher IsOk() { return {}; }

// Holds a value that `matcher` (a matcher or a plain value) accepts.
template <class M>
result_matchers_detail::IsOkAndMatcher<M> IsOkAnd(M matcher) {
  return {std::move(matcher)};
}

// Holds an error, whichever.
inline auto IsErr() {
  return result_matchers_detail::IsErrMatcher<decltype(::testing::_)>{::testing::_};
}

// Holds an error that `matcher` (a matcher or a plain value) accepts.
template <class M>
result_matchers_detail::IsErrMatcher<M> IsErrWith(M matcher) {
  return {std::move(matcher)};
}

}  // namespace td::testing
