/*
 * Compares whole status lines for given counts, then checks the length limit at exactly 140 bytes,
 * one byte above it, and with a multi-byte character at the cut.
 */
#include "td-controllers/suite_status.hpp"

#include <gtest/gtest.h>

#include "td-core/unicode.hpp"

namespace td::controllers {
namespace {

// The result defaults to "failed", which is why that word appears even in lines where each case
// passed.
SuiteRunNotification run(std::string suite, SuiteRunCounts counts, std::string result = "failed") {
  return SuiteRunNotification{std::move(suite), std::move(result), counts};
}

TEST(SuiteStatusDescription, NamesTheSuiteResultAndNonZeroCounts) {
  struct Case {
    SuiteRunCounts counts;
    const char* want;
  };
  // The second case sets cancelled to 4 and unknown to 7, yet neither appears in the wanted line.
  const std::vector<Case> cases = {
      {{.cases = 5, .passed = 5}, "Suite smoke failed: 5/5 passed"},
      {{.cases = 9,
        .passed = 3,
        .failed = 2,
        .error = 1,
        .cancelled = 4,
        .unknown = 7,
        .flaky = 1,
        .quarantined = 2},
       "Suite smoke failed: 3/9 passed, 2 failed, 1 error, 1 flaky, 2 quarantined"},
      // Counts of zero or less leave their part out; passed always shows.
      {{.cases = 0, .passed = 0, .failed = -1, .error = 0, .flaky = -3, .quarantined = 0},
       "Suite smoke failed: 0/0 passed"},
      {{.cases = 4, .passed = 1, .quarantined = 3},
       "Suite smoke failed: 1/4 passed, 3 quarantined"},
  };
  for (const auto& c : cases) EXPECT_EQ(suite_status_description(run("smoke", c.counts)), c.want);
}

TEST(SuiteStatusDescription, LongLinesAreCutTo140BytesOnACharacterBoundary) {
  const SuiteRunCounts counts{.cases = 1, .passed = 1};
  const std::string fixed = "Suite  passed: 1/1 passed";  // 25 bytes around the name
  // 140 - 25 leaves a name of 115 bytes, which makes the longest line that is returned uncut.
  const std::string exact(140 - fixed.size(), 'a');
  EXPECT_EQ(suite_status_description(run(exact, counts, "passed")).size(), 140u);
  EXPECT_EQ(suite_status_description(run(exact, counts, "passed")),
            "Suite " + exact + " passed: 1/1 passed");

  // One byte more gives 141, so the line is cut to 137 bytes and the dots bring it back to 140.
  const std::string longer = exact + "b";
  const auto cut = suite_status_description(run(longer, counts, "passed"));
  EXPECT_EQ(cut.size(), 140u);
  EXPECT_EQ(cut, ("Suite " + longer + " passed: 1/1 passed").substr(0, 137) + "...");

  // A two-byte character straddling byte 137 is dropped whole.
  const std::string name = std::string(130, 'a') + "é" + std::string(20, 'z');
  const auto kept = suite_status_description(run(name, counts));
  // "Suite " and 130 letters fill bytes 0 to 135, so the two-byte character sits at 136 and 137.
  // The cut at 137 moves back to 136, and the result is 139 bytes.
  EXPECT_EQ(kept, "Suite " + std::string(130, 'a') + "...");
  EXPECT_LE(kept.size(), 140u);
  EXPECT_TRUE(core::is_valid_utf8(kept));
}

}  // namespace
}  // namespace td::controllers
