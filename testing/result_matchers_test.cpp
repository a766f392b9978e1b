/*
 * Exercises the matchers on td::Result, a store result and bare std::expected: which results they
 * accept, what they explain on a mismatch and how they describe themselves. Acceptance goes
 * through EXPECT_THAT. For explanations, the explain helper runs a matcher by hand and returns the
 * text it wrote, while descriptions come from gmock's DescribeMatcher.
 */
#include "testing/result_matchers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <expected>
#include <string>

#include "td-core/result.hpp"
#include "td-store/pg/error.hpp"

namespace td::testing {
namespace {

using ::testing::DescribeMatcher;
using ::testing::Field;
using ::testing::Gt;
using ::testing::HasSubstr;
using ::testing::Not;

// An error that writes itself.
struct Displayed {
  std::string display() const { return "outer: inner"; }
};

// Binding to const R& makes the matcher template convert to a concrete Matcher. The verdict is
// dropped, so a match that writes nothing gives an empty string.
template <class R, class M>
std::string explain(const M& matcher, const R& result) {
  ::testing::StringMatchResultListener listener;
  ::testing::Matcher<const R&>(matcher).MatchAndExplain(result, &listener);
  return listener.str();
}

TEST(ResultMatchers, MatchValuesAndErrorsOfAnyExpected) {
  const td::Result<int> seven = 7;
  const td::Result<int> failed = td::fail("spec.schema", "missing field `name`");
  // Default construction is success. IsOk asks only has_value(), so it works where there is no
  // value to read.
  const td::Result<void> done;
  const store::StoreResult<std::string> conflict =
      std::unexpected(store::StoreError::conflict("duplicate key"));
  const std::expected<int, std::string> plain = std::unexpected(std::string("bad"));

  EXPECT_THAT(seven, IsOk());
  EXPECT_THAT(seven, IsOkAnd(7));
  EXPECT_THAT(seven, IsOkAnd(Gt(3)));
  EXPECT_THAT(seven, Not(IsOkAnd(8)));
  EXPECT_THAT(seven, Not(IsErr()));
  EXPECT_THAT(done, IsOk());
  EXPECT_THAT(failed, Not(IsOk()));
  // The matcher returns false before it dereferences the result, so an error is never read as a
  // value.
  EXPECT_THAT(failed, Not(IsOkAnd(7)));
  EXPECT_THAT(failed, IsErr());
  EXPECT_THAT(failed, IsErrWith(Field(&td::Error::code, "spec.schema")));
  EXPECT_THAT(failed, Not(IsErrWith(Field(&td::Error::code, "other"))));
  EXPECT_THAT(conflict,
              IsErrWith(Field(&store::StoreError::kind, store::StoreError::Kind::Conflict)));
  EXPECT_THAT(plain, IsErrWith("bad"));
  EXPECT_THAT(plain, Not(IsOk()));
}

TEST(ResultMatchers, AMismatchNamesTheError) {
  const td::Result<int> coded = td::fail("spec.schema", "missing field `name`");
  // With an empty code, error_text leaves out the "code: " prefix.
  const td::Result<int> uncoded = td::fail("no such file");
  const store::StoreResult<int> store_error =
      std::unexpected(store::StoreError::internal("pool closed"));
  // Displayed has no code or message, so error_text falls through to display().
  const std::expected<int, Displayed> displayed = std::unexpected(Displayed{});
  // An int has none of the members error_text looks for, so gtest prints it.
  const std::expected<int, int> number = std::unexpected(42);

  EXPECT_EQ(explain(IsOk(), coded), "which is an error: spec.schema: missing field `name`");
  EXPECT_EQ(explain(IsOk(), uncoded), "which is an error: no such file");
  EXPECT_EQ(explain(IsOk(), store_error), "which is an error: pool closed");
  EXPECT_EQ(explain(IsOkAnd(1), displayed), "which is an error: outer: inner");
  EXPECT_EQ(explain(IsOk(), number), "which is an error: 42");
  // Only a substring, because the Field matcher may add its own explanation after a comma.
  EXPECT_THAT(explain(IsErrWith(Field(&td::Error::code, "x")), coded),
              HasSubstr("which is the error spec.schema: missing field `name`"));
  EXPECT_EQ(explain(IsErr(), td::Result<int>(3)), "which is a value");
  // The inner equality matcher explains nothing, so no comma follows the value.
  EXPECT_EQ(explain(IsOkAnd(4), td::Result<int>(3)), "which holds 3");
}

TEST(ResultMatchers, DescriptionsSayWhatWasWanted) {
  using R = td::Result<int>;
  EXPECT_EQ(DescribeMatcher<const R&>(IsOk()), "is a value");
  EXPECT_EQ(DescribeMatcher<const R&>(IsOkAnd(Gt(3))), "is a value that is > 3");
  // IsErr wraps the wildcard matcher, whose own description is "is anything".
  EXPECT_EQ(DescribeMatcher<const R&>(IsErr()), "is an error that is anything");
  // The second argument asks for the negated description.
  EXPECT_EQ(DescribeMatcher<const R&>(IsOk(), true), "is an error");
}

}  // namespace
}  // namespace td::testing
