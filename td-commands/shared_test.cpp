/*
 * Checks the shared row and path helpers together with the environment line filters, using literal
 * inputs and no files or network. JSON rows are parsed from text by `json_of` and passed straight
 * to the helper under test. The cases lean towards near misses, such as another letter case, a
 * number in place of text or a stray carriage return, because these fix where each rule stops.
 */
#include "td-commands/shared.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "td-commands/args.hpp"
#include "td-commands/env_filters.hpp"
#include "td-core/json_read.hpp"

namespace td::commands {
namespace {

// The result is dereferenced directly, so the literals given here must be well-formed JSON.
boost::json::value json_of(std::string_view text) { return *core::read_json(text); }

TEST(MemberMatchesName, AsciiCaseOnly) {
  const auto row = json_of(R"({"subject":7,"email":"Ann@Example.com","display_name":"\u00c9va"})");
  EXPECT_TRUE(member_matches_name(row, "ann@example.COM"));
  EXPECT_TRUE(member_matches_name(row, "\xc3\x89va"));
  EXPECT_FALSE(member_matches_name(row, "\xc3\xa9va"));  // non-ASCII case differs
  EXPECT_FALSE(member_matches_name(row, "ann@example.co"));
  // A number is not compared by its printed form.
  EXPECT_FALSE(member_matches_name(row, "7"));
  EXPECT_FALSE(member_matches_name(json_of(R"(["ann"])"), "ann"));
}

TEST(BundleVersionForKind, ExactKindAndTextVersion) {
  EXPECT_EQ(bundle_version_for_kind(json_of(R"({"agent_kind":"vector","version":"0.40.1"})"),
                                    core::AgentKind::vector),
            "0.40.1");
  EXPECT_EQ(bundle_version_for_kind(json_of(R"({"agent_kind":"Vector","version":"0.40.1"})"),
                                    core::AgentKind::vector),
            std::nullopt);
  EXPECT_EQ(bundle_version_for_kind(json_of(R"({"agent_kind":"vector","version":1})"),
                                    core::AgentKind::vector),
            std::nullopt);
  // The text form has a hyphen where the enumerator has an underscore.
  EXPECT_EQ(bundle_version_for_kind(json_of(R"({"agent_kind":"elastic-agent","version":"8"})"),
                                    core::AgentKind::elastic_agent),
            "8");
}

TEST(PathText, InvalidUtf8IsRefused) {
  EXPECT_EQ(path_to_utf8_string("a/b.toml"), "a/b.toml");
  // The byte FF cannot occur in valid UTF-8.
  auto bad = path_to_utf8_string("a/\xff.toml");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(
      make_path_error("x.json", std::make_error_code(std::errc::no_such_file_or_directory)).text(),
      "x.json: No such file or directory");
}

TEST(EnvironmentFilters, DropOnlyTheBootstrapsVariables) {
  // Pairs of input and expected output. A kept last line gains a "\n", names match after leading
  // blanks but with exact case, and a name inside a comment or a value does not count.
  const std::pair<std::string_view, std::string_view> alloy[] = {
      {"", ""},
      {"A=1", "A=1\n"},
      {"A=1\r\nCONFIG_FILE=/x\r\nB=2\r\n", "A=1\nB=2\n"},
      {"  CUSTOM_ARGS=--x\n\tCONFIG_FILE=y\n#CONFIG_FILE=z\nX=CONFIG_FILE=\n",
       "#CONFIG_FILE=z\nX=CONFIG_FILE=\n"},
      {"config_file=lower\n  KEEP=1\n", "config_file=lower\n  KEEP=1\n"},
      // A "\r" is a line end only before "\n": one ending the last line stays.
      {"A=1\r\nB=2\r", "A=1\nB=2\r\n"},
      {"A=\r1\n", "A=\r1\n"},
  };
  for (const auto& [in, out] : alloy) EXPECT_EQ(filter_alloy_environment_lines(in), out) << in;
  // Each filter has its own names: CONFIG_FILE, dropped above, is kept here.
  EXPECT_EQ(filter_vector_environment_lines("VECTOR_CONFIG=/a\nCONFIG_FILE=/b\n"),
            "CONFIG_FILE=/b\n");
}

}  // namespace
}  // namespace td::commands
