// The codes an answer's description gives causes for, and how a line of
// causes joins a description.

#include "td-api/openapi/answer_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace td::api::openapi {
namespace {

TEST(AnswerCodes, AreTheCodesAColonFollows) {
  EXPECT_EQ(labelled_codes("Invalid body.\n`invalid_json`, `invalid_body`: the body; "
                           "`enroll.hostname`: the host name (`max_header_bytes`), a `Host` "
                           "field; `X-Name`: no code; `tail.`: no code either.\n"
                           "`too_large`: twice; `too_large`: twice."),
            (std::vector<std::string>{"invalid_json", "invalid_body", "enroll.hostname",
                                      "too_large", "too_large"}));
  EXPECT_EQ(labelled_codes("The tenant's agent limit is reached (`tenant.limit_exceeded`)."),
            std::vector<std::string>{});
}

TEST(AnswerCodes, ALineOfTheSameCodesJoinsItsLine) {
  struct Case {
    std::string description;
    std::string line;
    std::string joined;
  };
  const std::vector<Case> cases = {
      {"", "`a.b`: one.", "`a.b`: one."},
      {"Sentence.\n`a.b`: one;\n`c`: two.", "`a.b`: three;",
       "Sentence.\n`a.b`: one; or three;\n`c`: two."},
      {"Sentence.\n`c`: two.", "`c`: three.", "Sentence.\n`c`: two; or three."},
      // Other codes, or a list that is not the same, make a line of their own.
      {"`c`: two.", "`d`: three.", "`c`: two.\n`d`: three."},
      {"`c`, `d`: two.", "`c`: three.", "`c`, `d`: two.\n`c`: three."},
      {"`c`: two.", "No code here.", "`c`: two.\nNo code here."},
  };
  for (const auto& c : cases) {
    std::string description = c.description;
    join_answer_line(description, c.line);
    EXPECT_EQ(description, c.joined) << c.description << " + " << c.line;
  }
}

}  // namespace
}  // namespace td::api::openapi
