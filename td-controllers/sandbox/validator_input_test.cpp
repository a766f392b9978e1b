/*
 * Checks the noise filter against a table of lines, and runs the fixed resolver through
 * expand_secret_placeholders as a caller would.
 */
#include "td-controllers/sandbox/validator_input.hpp"

#include <gtest/gtest.h>

#include "td-core/secret_placeholder.hpp"

namespace td::controllers::sandbox {
namespace {

TEST(ValidatorNoise, DropsOnlyTheLinesThatSayNothing) {
  // Near misses stand beside the matches: "Loaded" counts only with its capital, and "- a" is no
  // line of dashes.
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"    ", true},
      {"----------", true},
      {"Validated", true},
      {"  Validated \t", true},
      {"Validated:", false},
      {"Validated 3 plugins", false},
      {"Loaded inputs: cpu mem", true},
      {"loaded inputs", false},
      {"\u221a ok", true},
      {"~ note", true},
      {"- a", false},
      {"E! [inputs.cpu] invalid", false},
  };
  for (const auto& [line, noise] : cases) EXPECT_EQ(is_validator_noise_line(line), noise) << line;
}

TEST(ValidationPlaceholders, EveryReferenceIsFilledAlike) {
  // Two references of different shape, one with a slash and one with a dot, must both give the
  // same word.
  const std::string text = "password = \"" + core::secret_placeholder("db/password") +
                           "\"\ntoken = \"" + core::secret_placeholder("api.token") + "\"\n";
  auto filled = core::expand_secret_placeholders(text, fill_placeholder_for_validation);
  ASSERT_TRUE(filled) << filled.error();
  EXPECT_EQ(*filled, "password = \"dummy\"\ntoken = \"dummy\"\n");
  EXPECT_EQ(*core::expand_secret_placeholders("plain = 1\n", fill_placeholder_for_validation),
            "plain = 1\n");
  // The resolver has no failing path, so the error for an unclosed placeholder comes from the
  // expansion itself.
  EXPECT_FALSE(
      core::expand_secret_placeholders("x = \"@{taldrin:open", fill_placeholder_for_validation));
}

}  // namespace
}  // namespace td::controllers::sandbox
