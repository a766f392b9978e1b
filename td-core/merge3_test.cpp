/*
 * Runs merge_texts over a table of small inputs and compares the merged text and conflict count,
 * then checks split_merge_lines and merge_hunks on their own. The table feeds one parameterized
 * test, and a row's name becomes the suffix of its test name, so names have to be unique and made
 * of letters and digits. Expected texts are exact bytes: a missing final line feed or a carriage
 * return counts.
 */
#include "td-core/merge3.hpp"

#include <gtest/gtest.h>

namespace td::core {
namespace {

// The views point at string literals, so the copies the test framework keeps stay valid. Rows fill
// the members by position: swapping ours and theirs would still compile.
struct MergeCase {
  const char* name;
  std::string_view base;
  std::string_view ours;
  std::string_view theirs;
  std::string_view merged;
  std::size_t conflicts;
};

class MergeTexts : public ::testing::TestWithParam<MergeCase> {};

// The labels passed here are the words after the markers in the expected texts. Both checks are
// non-fatal, so a wrong text and a wrong count show up in one run.
TEST_P(MergeTexts, MergesLineByLine) {
  const auto& c = GetParam();
  const auto result = merge_texts(c.base, c.ours, c.theirs, "ours", "theirs");
  EXPECT_EQ(result.text, c.merged);
  EXPECT_EQ(result.conflicts, c.conflicts);
}

// In TouchingChangesConflict ours replaces base lines [1, 2) and theirs [2, 3). No unchanged line
// lies between them, so they form one region [1, 3), shown as "X c" against "b Y". In
// ChangesMeetThroughATouchingHunk line c separates X from Z, so X merges, while Z at [3, 4)
// touches Y at [4, 5) and both land in one conflict.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeTexts,
    ::testing::Values(
        // Short cuts: a side comes back byte for byte, oddities included.
        MergeCase{"SameOnBothSides", "a\n", "b  \nc", "b  \nc", "b  \nc", 0},
        MergeCase{"OnlyOursChanged", "a\nb\n", "a \nb", "a\nb\n", "a \nb", 0},
        MergeCase{"OnlyTheirsChanged", "a\nb\n", "a\nb\n", "x\r\ny", "x\r\ny", 0},
        // Clean merges.
        MergeCase{"SeparateLines", "a\nb\nc\n", "A\nb\nc\n", "a\nb\nC\n", "A\nb\nC\n", 0},
        MergeCase{"SameChangeBothSides", "a\nb\nc\nd\n", "a\nX\nc\nD\n", "a\nX\nc\nd\n",
                  "a\nX\nc\nD\n", 0},
        MergeCase{"InsertionsApart", "a\nb\nc\n", "x\na\nb\nc\n", "a\nb\nc\ny\n", "x\na\nb\nc\ny\n",
                  0},
        MergeCase{"DeletionsApart", "a\nb\nc\nd\ne\n", "a\nc\nd\ne\n", "a\nb\nc\ne\n", "a\nc\ne\n",
                  0},
        MergeCase{"DeletionAndChangeApart", "a\nb\nc\nd\n", "a\nb\n", "A\nb\nc\nd\n", "A\nb\n", 0},
        // Conflicts.
        MergeCase{"TouchingChangesConflict", "a\nb\nc\n", "a\nX\nc\n", "a\nb\nY\n",
                  "a\n<<<<<<< ours\nX\nc\n=======\nb\nY\n>>>>>>> theirs\n", 1},
        MergeCase{"SameLineChangedDifferently", "a\nb\nc\n", "a\nX\nc\n", "a\nY\nc\n",
                  "a\n<<<<<<< ours\nX\n=======\nY\n>>>>>>> theirs\nc\n", 1},
        MergeCase{"DifferentInsertionsAtOnePlace", "a\nb\n", "a\nx\nb\n", "a\ny\nb\n",
                  "a\n<<<<<<< ours\nx\n=======\ny\n>>>>>>> theirs\nb\n", 1},
        MergeCase{"DeletedOnOneSideChangedOnTheOther", "a\nb\nc\n", "a\nc\n", "a\nB\nc\n",
                  "a\n<<<<<<< ours\n=======\nB\n>>>>>>> theirs\nc\n", 1},
        MergeCase{"TwoSeparateConflicts", "a\nb\nc\nd\ne\n", "A1\nb\nc\nd\nE1\n",
                  "A2\nb\nc\nd\nE2\n",
                  "<<<<<<< ours\nA1\n=======\nA2\n>>>>>>> theirs\nb\nc\nd\n"
                  "<<<<<<< ours\nE1\n=======\nE2\n>>>>>>> theirs\n",
                  2},
        MergeCase{"ChangesMeetThroughATouchingHunk", "a\nb\nc\nd\ne\nf\n", "a\nX\nc\nd\nY\nf\n",
                  "a\nb\nc\nZ\ne\nf\n",
                  "a\nX\nc\n<<<<<<< ours\nd\nY\n=======\nZ\ne\n>>>>>>> theirs\nf\n", 1},
        MergeCase{"EmptyBase", "", "a", "b", "<<<<<<< ours\na\n=======\nb\n>>>>>>> theirs\n", 1},
        // Final line feed and line endings.
        MergeCase{"NoFinalLineFeedAnywhereStaysSo", "a\nb\nc", "A\nb\nc", "a\nb\nC", "A\nb\nC", 0},
        MergeCase{"ConflictKeepsMarkerLineFeed", "a\nb", "a\nX", "a\nY",
                  "a\n<<<<<<< ours\nX\n=======\nY\n>>>>>>> theirs\n", 1},
        MergeCase{"OneSideAddsFinalLineFeed", "a\nb\nc", "A\nb\nc", "a\nb\nc\n", "A\nb\nc\n", 0},
        MergeCase{"LineFeedMissingOnlyInBaseIsEnded", "a\nb\nc", "a\nB\nc", "a\nb\nC\n",
                  "a\n<<<<<<< ours\nB\nc\n=======\nb\nC\n>>>>>>> theirs\n", 1},
        MergeCase{"CarriageReturnCountsAsAChange", "a\r\nm\nb\n", "a\nm\nb\n", "a\r\nm\nB\n",
                  "a\nm\nB\n", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Lines b and c, base range [1, 3), become three lines: the replacement may be longer than the
// range it replaces.
TEST(MergeHunks, AdjacentChangesOfOneSideFormOneHunk) {
  const auto base = split_merge_lines("a\nb\nc\nd\n");
  const auto hunks = merge_hunks(base, split_merge_lines("a\nX\nY\nZ\nd\n"));
  // Fatal, because the checks below index the first hunk.
  ASSERT_EQ(hunks.size(), 1u);
  EXPECT_EQ(hunks[0].base_start, 1u);
  EXPECT_EQ(hunks[0].base_end, 3u);
  EXPECT_EQ(hunks[0].lines, (std::vector<std::string_view>{"X\n", "Y\n", "Z\n"}));
}

// Joining the pieces gives the input back. An empty text has no lines at all, not one empty line.
TEST(MergeHunks, SplitKeepsLineFeedsAndTheUnendedLastLine) {
  EXPECT_EQ(split_merge_lines("a\r\nb\nc"), (std::vector<std::string_view>{"a\r\n", "b\n", "c"}));
  EXPECT_TRUE(split_merge_lines("").empty());
}

}  // namespace
}  // namespace td::core
