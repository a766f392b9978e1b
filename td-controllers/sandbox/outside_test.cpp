/*
 * Pins the text handling around the validators: argument selection, Telegraf rewriting and Vector
 * output filtering. The expected strings are exact, so line breaks count too.
 */
#include "td-controllers/sandbox/outside.hpp"

#include <gtest/gtest.h>

namespace td::controllers::sandbox {
namespace {

TEST(OutsideValidation, ReadsAlloyStabilityAndCommunityLines) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(alloy_validator_arguments("logging {}\n"),
            (Args{"validate", "--stability.level=generally-available"}));
  // The carriage return must not end up in the level.
  EXPECT_EQ(alloy_validator_arguments("// stability: experimental\r\n// community components: enabled\n"),
            (Args{"validate", "--stability.level=experimental", "--feature.community-components.enabled"}));
  // The trailing space breaks the whole-line match, so the flag stays off.
  EXPECT_EQ(alloy_validator_arguments("// community components: enabled \n"),
            (Args{"validate", "--stability.level=generally-available"}));
}

TEST(OutsideValidation, PreparesTelegrafConfigurationsForTheirCheck) {
  // "# kept" ends the dropped block, so the key after it survives, and logfile outside [agent]
  // stays.
  const std::string text =
      "[agent]\n  logfile = \"/var/log/t.log\"\n  logfile_rotation_max_size = \"1MB\"\n"
      "[[secretstores.http]]\n  id = \"taldrin\"\n  url = \"x\"\n\n# kept\n  after = 1\n"
      "[[outputs.file]]\n  logfile = \"kept\"\n";
  EXPECT_EQ(prepare_telegraf_config_for_validation(text, "abc"),
            "[agent]\n  logfile_rotation_max_size = \"1MB\"\n# kept\n  after = 1\n"
            "[[outputs.file]]\n  logfile = \"kept\"\n");
}

TEST(OutsideValidation, SummarisesVectorOutputWithoutItsNoise) {
  EXPECT_EQ(summarize_vector_output("√ Loaded [\"x\"]\n-----\nx error: bad\nValidated\n"),
            "x error: bad");
  // Both lines are noise, so the trimmed input comes back.
  EXPECT_EQ(summarize_vector_output("  √ Loaded\n√ ok\n"), "√ Loaded\n√ ok");
}

}  // namespace
}  // namespace td::controllers::sandbox
