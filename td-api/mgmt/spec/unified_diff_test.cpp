/*
 * Checks render_unified_diff in three ways: against expected texts written out by hand, by
 * counting hunks while the distance between two changes grows, and against the output of
 * /usr/bin/diff for the same pair. The two header lines are cut from both sides before a
 * comparison with GNU diff, so the hand-written cases are what pins the header. Fixed pairs must
 * match GNU diff exactly, while random pairs are compared by their number of changed lines. The
 * GNU comparisons need the diff program at that path and write their inputs to a temporary
 * directory.
 */
#include "td-api/mgmt/spec/unified_diff.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "testing/files.hpp"
#include "testing/run_program.hpp"

namespace td::api::mgmt::spec {
namespace {

// Ends every item with a line feed, the last one too, so a text without a final newline has to be
// written as a plain literal. An empty item gives an empty line.
std::string lines(std::initializer_list<std::string_view> items) {
  std::string out;
  for (auto item : items) out.append(item).append("\n");
  return out;
}

TEST(UnifiedDiff, ExactTexts) {
  struct Case {
    std::string name, old_text, new_text, expected;
  };
  const std::string a_to_h = lines({"a", "b", "c", "d", "e", "f", "g", "h"});
  const std::vector<Case> cases = {
      {"equal texts", "x\ny\n", "x\ny\n", ""},
      {"two empty texts", "", "", ""},
      {"added file", "", "x\ny\n",
       "--- a/layers/a.toml\n+++ b/layers/a.toml\n@@ -0,0 +1,2 @@\n+x\n+y\n"},
      {"deleted file", "x\n", "", "--- a/layers/a.toml\n+++ b/layers/a.toml\n@@ -1 +0,0 @@\n-x\n"},
      {"one changed line in the middle", a_to_h, lines({"a", "b", "c", "d", "E", "f", "g", "h"}),
       "--- a/layers/a.toml\n+++ b/layers/a.toml\n@@ -2,7 +2,7 @@\n b\n c\n d\n-e\n+E\n f\n g\n h\n"},
      {"new text without final newline", "x\n", "x\ny",
       "--- a/layers/a.toml\n+++ b/layers/a.toml\n@@ -1 +1,2 @@\n x\n+y\n\\ No newline at end of "
       "file\n"},
      {"final newline removed", "x\ny\n", "x\ny",
       "--- a/layers/a.toml\n+++ b/layers/a.toml\n@@ -1,2 +1,2 @@\n x\n-y\n+y\n\\ No newline at "
       "end of file\n"},
      {"old text without final newline, unchanged last line", "a\nb\nc\nd\ne\nf",
       "A\nb\nc\nd\ne\nf",
       "--- a/layers/a.toml\n+++ b/layers/a.toml\n@@ -1,4 +1,4 @@\n-a\n+A\n b\n c\n d\n"},
      {"line endings only", "a\nb\n", "a\r\nb\r\n",
       "--- a/layers/a.toml\n+++ b/layers/a.toml\n@@ -1,2 +1,2 @@\n-a\n-b\n+a\r\n+b\r\n"},
      {"a lone carriage return is no line break", "a\rb\n", "a\rc\n",
       "--- a/layers/a.toml\n+++ b/layers/a.toml\n@@ -1 +1 @@\n-a\rb\n+a\rc\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_unified_diff("layers/a.toml", c.old_text, c.new_text), c.expected) << c.name;
  }
}

// Two changes with `gap` unchanged lines between them, and 3 more lines
// around them.
std::pair<std::string, std::string> two_changes(int gap) {
  std::string old_text, new_text;
  // The numbered names make every unchanged line unique, so no other pairing of lines can shorten
  // or move the two changes.
  auto both = [&](const std::string& line) {
    old_text += line + "\n";
    new_text += line + "\n";
  };
  for (int i = 0; i < 3; ++i) both("head" + std::to_string(i));
  old_text += "one\n";
  new_text += "ONE\n";
  for (int i = 0; i < gap; ++i) both("mid" + std::to_string(i));
  old_text += "two\n";
  new_text += "TWO\n";
  for (int i = 0; i < 3; ++i) both("tail" + std::to_string(i));
  return {old_text, new_text};
}

// The search includes the line feed before the marker, which the +++ header line supplies for the
// first hunk. Lines of the texts carry a prefix character, so one that itself starts with @@ is
// not counted.
std::size_t count_hunks(const std::string& diff) {
  std::size_t n = 0;
  for (std::size_t at = diff.find("\n@@ "); at != std::string::npos;
       at = diff.find("\n@@ ", at + 1))
    ++n;
  return n;
}

// Six unchanged lines are 3 of trailing and 3 of leading context, which touch, so the changes
// share a hunk. With 7, one line lies outside both contexts and a second hunk starts.
TEST(UnifiedDiff, UnchangedRunsOfMoreThanSixLinesSplitHunks) {
  for (auto [gap, hunks] :
       std::vector<std::pair<int, std::size_t>>{{0, 1}, {5, 1}, {6, 1}, {7, 2}, {20, 2}}) {
    auto [old_text, new_text] = two_changes(gap);
    EXPECT_EQ(count_hunks(render_unified_diff("p", old_text, new_text)), hunks) << "gap " << gap;
  }
}

// GNU diff's output of the same pair, without its two header lines.
std::string gnu_diff_body(const testing::TempDir& dir, const std::string& old_text,
                          const std::string& new_text, bool minimal) {
  testing::spit(dir.path() / "old", old_text);
  testing::spit(dir.path() / "new", new_text);
  std::vector<std::string> args = {"-u"};
  if (minimal) args.push_back("--minimal");
  args.push_back((dir.path() / "old").string());
  args.push_back((dir.path() / "new").string());
  auto run = testing::run_program(dir.path(), "/usr/bin/diff", args, {});
  // diff exits with 0 for equal files and 1 for different ones; a higher status means that it
  // failed.
  EXPECT_LE(run.status, 1) << run.err;
  auto body = run.out;
  // GNU's header lines hold file names and times, which cannot match ours. Equal texts give no
  // output at all, and the empty check then ends the loop.
  for (int i = 0; i < 2 && !body.empty(); ++i) body.erase(0, body.find('\n') + 1);
  return body;
}

std::string ours_body(const std::string& old_text, const std::string& new_text) {
  auto body = render_unified_diff("p", old_text, new_text);
  for (int i = 0; i < 2 && !body.empty(); ++i) body.erase(0, body.find('\n') + 1);
  return body;
}

TEST(UnifiedDiff, AgreesWithGnuDiff) {
  testing::TempDir dir("td-udiff-");
  struct Case {
    std::string name, old_text, new_text;
  };
  // The duplicate lines case has two equally short scripts: drop the first a and append b, or put
  // b in front and drop the last a. It therefore also pins which of them is picked.
  const std::vector<Case> cases = {
      {"insert at start", lines({"b", "c"}), lines({"a", "b", "c"})},
      {"insert at end", lines({"a", "b"}), lines({"a", "b", "c"})},
      {"delete in the middle", lines({"a", "b", "c", "d", "e"}), lines({"a", "b", "d", "e"})},
      {"replace everything", lines({"a", "b", "c"}), lines({"x", "y"})},
      {"empty to text", "", lines({"a", "b", "c"})},
      {"text to empty", lines({"a", "b", "c"}), ""},
      {"changes far apart",
       lines(
           {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15", "16"}),
       lines(
           {"1", "2", "X", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "Y", "15", "16"})},
      {"adjacent changes", lines({"a", "b", "c", "d"}), lines({"a", "B", "C", "d"})},
      {"no newline at end of both, last line changed", "a\nb\nc", "a\nb\nd"},
      {"no newline at end of old", "a\nb", "a\nb\n"},
      {"no newline at end of new", "a\nb\n", "a\nb"},
      {"duplicate lines", lines({"a", "b", "a", "b", "a"}), lines({"b", "a", "b", "a", "b"})},
      {"toml edit",
       lines({"apiVersion = \"v1\"", "kind = \"Layer\"", "", "[metadata]", "name = \"web\"",
              "owner = \"ops\"", "", "[spec]", "precedence = 10"}),
       lines({"apiVersion = \"v1\"", "kind = \"Layer\"", "", "[metadata]", "name = \"web\"",
              "owner = \"platform\"", "description = \"Web hosts\"", "", "[spec]",
              "precedence = 20"})},
      {"line endings only", "a\nb\n", "a\r\nb\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ours_body(c.old_text, c.new_text), gnu_diff_body(dir, c.old_text, c.new_text, false))
        << c.name;
  }
}

// On ambiguous inputs both tools find a shortest edit script, but they may
// pick different lines to keep; the number of changed lines is the same.
TEST(UnifiedDiff, AsShortAsGnuMinimalDiffOnRandomTexts) {
  testing::TempDir dir("td-udiff-");
  // The fixed seed gives the same texts on every run, so a failing round can be repeated.
  std::mt19937 random(20240611);
  // Gives 0 to 39 lines drawn from four letters, so lines repeat often and many pairs have several
  // shortest scripts.
  auto random_text = [&] {
    std::string text;
    const int n = static_cast<int>(random() % 40);
    for (int i = 0; i < n; ++i)
      text += std::string(1, static_cast<char>('a' + random() % 4)) + "\n";
    return text;
  };
  // Expects a body without its header, since the --- and +++ lines would count as changes. Hunk
  // headers, context lines and the missing newline note start with other characters.
  auto changed_lines = [](const std::string& body) {
    std::size_t n = 0;
    std::size_t start = 0;
    while (start < body.size()) {
      if (body[start] == '-' || body[start] == '+') ++n;
      start = body.find('\n', start);
      if (start == std::string::npos) break;
      ++start;
    }
    return n;
  };
  for (int round = 0; round < 60; ++round) {
    auto old_text = random_text();
    auto new_text = random_text();
    // Uses --minimal because GNU diff may otherwise settle for a longer script to save time, and
    // the counts would differ without an error on our side.
    EXPECT_EQ(changed_lines(ours_body(old_text, new_text)),
              changed_lines(gnu_diff_body(dir, old_text, new_text, true)))
        << old_text << "----\n"
        << new_text;
  }
}

}  // namespace
}  // namespace td::api::mgmt::spec
