/*
 * Reads TOML texts as whole configurations and checks the `backup` section in its table form and
 * its array form, then the exact refusals. Values are checked for type and range only; what a
 * schedule text means is not judged at this stage.
 */
#include "td-api/config/backup.hpp"

#include <gtest/gtest.h>

#include "testing/api_config.hpp"

namespace td::api {
namespace {

using td::testing::read_config_text;
using td::testing::refusal;

TEST(BackupSection, DefaultsAndValues) {
  auto absent = read_config_text("");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->backup, Backup{});
  // The reader leaves these unset and does not fill in the fallback directory or count, so code
  // that uses the section has to apply them.
  EXPECT_FALSE(absent->backup.schedule || absent->backup.dir || absent->backup.keep);

  auto given = read_config_text(
      "[backup]\nschedule = \"24h\"\nkeep = 0\ndir = \"/srv/backups\"\nrecipients = [\"age1a\", \"age1b\"]\n");
  ASSERT_TRUE(given) << given.error().config_text();
  EXPECT_EQ(given->backup.schedule, "24h");
  // Zero is a given value and stays distinct from an unset `keep`.
  EXPECT_EQ(given->backup.keep, 0u);
  EXPECT_EQ(given->backup.dir, std::filesystem::path("/srv/backups"));
  EXPECT_EQ(given->backup.recipients, (std::vector<std::string>{"age1a", "age1b"}));

  // The array form fills keys by position; the text is judged at start.
  auto positional = read_config_text("backup = [\"24\"]\n");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->backup.schedule, "24");
  // One element fills only `schedule`; the keys behind it may be missing because each is
  // defaulted.
  EXPECT_FALSE(positional->backup.dir || positional->backup.keep);
  EXPECT_TRUE(positional->backup.recipients.empty());
}

TEST(BackupSection, Refusals) {
  // The wording tells two failures apart: -1 is an integer outside the range of u32, an invalid
  // value, while "7" in quotes is an invalid type. The array with five elements fails because the
  // record has four fields, although its first four would fit.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"[backup]\nretention = 3",
       "unknown field `retention`, expected one of `schedule`, `dir`, `keep`, `recipients`\nin `backup`\n"},
      {"[backup]\nkeep = -1", "invalid value: integer `-1`, expected u32\nin `backup.keep`\n"},
      {"[backup]\nkeep = \"7\"", "invalid type: string \"7\", expected u32\nin `backup.keep`\n"},
      {"[backup]\nschedule = 24",
       "invalid type: integer `24`, expected a string\nin `backup.schedule`\n"},
      {"[backup]\nrecipients = \"age1\"",
       "invalid type: string \"age1\", expected a sequence\nin `backup.recipients`\n"},
      {"[backup]\nrecipients = [\"age1\", 2]",
       "invalid type: integer `2`, expected a string\nin `backup.recipients.1`\n"},
      {"[backup]\ndir = 1", "invalid type: integer `1`, expected path string\nin `backup.dir`\n"},
      {"backup = [\"24h\", \"/d\", 3, [], 5]",
       "invalid length 5, expected fewer elements in array\nin `backup`\n"},
      {"backup = 24", "invalid type: integer `24`, expected struct Backup\nin `backup`\n"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(refusal(text), expected) << text;
}

}  // namespace
}  // namespace td::api
