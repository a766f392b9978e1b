#include "td-runner/check/answers.hpp"

#include <gtest/gtest.h>

namespace td::runner {
namespace {

const ScriptCheckContext kContext{{"user"}, {"logo.png"}};
const std::vector<ScriptFinding> kClik = {
    {"line 1: app.clik is not part of the test API", "test.script"}};

// Within a scope a check without an answer is recorded once and answered
// with a placeholder, and the pass counts as pending; with its answer the
// next pass gets that answer. A request differs by script, names and
// target. Outside a scope the check runs here.
TEST(ScriptCheckAnswers, APassRecordsWhatItNeedsAndTheNextGetsTheAnswers) {
  ScriptCheckAnswers answers;
  {
    ScriptCheckAnswersScope scope(answers);
    EXPECT_FALSE(script_checks_pending());
    EXPECT_TRUE(check_test_script("app.clik();", kContext, ScriptTarget::Browser).empty());
    EXPECT_TRUE(check_test_script("app.clik();", kContext, ScriptTarget::Browser).empty());
    EXPECT_TRUE(check_test_script("app.clik();", kContext, ScriptTarget::Desktop).empty());
    EXPECT_TRUE(check_test_script("app.clik();", std::nullopt, ScriptTarget::Browser).empty());
    EXPECT_TRUE(
        check_test_script("app.clik();", ScriptCheckContext{{"user2"}, {}}, ScriptTarget::Browser)
            .empty());
    EXPECT_TRUE(script_checks_pending());
  }
  EXPECT_FALSE(script_checks_pending());
  auto asked = answers.take_asked();
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0], (ScriptCheckRequest{"app.clik();", kContext, ScriptTarget::Browser}));
  for (const auto& request : asked)
    answers.answer(request, check_test_script_here(request.script, request.context, request.target));
  {
    ScriptCheckAnswersScope scope(answers);
    EXPECT_EQ(check_test_script("app.clik();", kContext, ScriptTarget::Browser), kClik);
    EXPECT_FALSE(script_checks_pending());
    // Another script in this pass: asked, and the pass pending again.
    EXPECT_TRUE(check_test_script("app.clik2();", kContext, ScriptTarget::Browser).empty());
    EXPECT_TRUE(script_checks_pending());
  }
  EXPECT_EQ(answers.take_asked().size(), 1u);
  EXPECT_EQ(check_test_script("app.clik();", kContext, ScriptTarget::Browser), kClik);
}

}  // namespace
}  // namespace td::runner
