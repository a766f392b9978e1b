/*
 * Tests the secret views on hand-built rows and on TOML parsed from string literals, with no store
 * behind them. Value checks and version states run as tables of cases, each pairing an input with
 * its expected result. The reference test uses the two helpers above it to write and parse small
 * Layer files, then checks the order and the folding of the index.
 */
#include "td-api/mgmt/secrets/views.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "td-spec/file/read.hpp"

namespace td::api::mgmt::secrets {
namespace {

TEST(SecretValueCheck, ChecksCharsetBeforeLengthInScalarValues) {
  using spec::Charset;
  // No length limit here, so the cases using it can fail on characters alone.
  const spec::SecretConstraints printable{Charset::printable, std::nullopt};
  const spec::SecretConstraints three{Charset::any, 3};
  const spec::SecretConstraints both{Charset::printable, 3};
  const std::string charset_text = "value contains characters outside the printable charset";
  struct Case {
    spec::SecretConstraints constraints;
    std::string value;
    std::optional<std::string> refusal;
  };
  // Default constraints accept the empty value and control bytes. The printable set reaches past
  // ASCII: U+00A0 passes while the control U+0085 is refused, as are the quote and the backslash.
  // Four characters of four bytes each exceed a limit of three by characters, not by their 16
  // bytes. The last case breaks both rules, with a quote and five characters, and must report the
  // charset.
  const Case cases[] = {
      {{}, "", std::nullopt},
      {{}, std::string("\t\n\"\\\x01", 5), std::nullopt},
      {printable, "a tab\there", charset_text},
      {printable, "new\nline", charset_text},
      {printable, "quote\"", charset_text},
      {printable, "back\\slash", charset_text},
      {printable, "del\x7f", charset_text},
      {printable, "c1 \xc2\x85 next line", charset_text},
      {printable, "caf\xc3\xa9 \xf0\x9f\x94\x91 \xc2\xa0", std::nullopt},
      {three, "abc", std::nullopt},
      {three, "abcd", "value longer than 3 characters"},
      // Three characters of two bytes each: six bytes, three characters.
      {three, "\xc3\xa9\xc3\xa9\xc3\xa9", std::nullopt},
      {three, "\xf0\x9f\x94\x91\xf0\x9f\x94\x91\xf0\x9f\x94\x91\xf0\x9f\x94\x91",
       "value longer than 3 characters"},
      {both, "ab\"cd", charset_text},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_secret_value(c.constraints, c.value), c.refusal) << c.value;
}

TEST(SecretViews, VersionStatesFollowTheHighestEnabledVersion) {
  // The time itself does not matter, only that disabled_at is set. created_by stays unset, so an
  // empty actor map is enough for building the views.
  auto row = [](std::int32_t version, bool disabled) {
    store::SecretVersionRow r;
    r.secret_name = "db";
    r.version = version;
    if (disabled) r.disabled_at = core::now();
    return r;
  };
  struct Case {
    std::vector<store::SecretVersionRow> rows;  // newest first
    std::optional<std::int32_t> current;
    std::vector<VersionState> states;
  };
  using enum VersionState;
  const Case cases[] = {
      {{}, std::nullopt, {}},
      {{row(3, false), row(2, true), row(1, false)}, 3, {active, disabled, superseded}},
      {{row(3, true), row(2, false), row(1, false)}, 2, {disabled, active, superseded}},
      {{row(2, true), row(1, true)}, std::nullopt, {disabled, disabled}},
  };
  // The states are built from the expected current version, not from the computed one, so a
  // mistake in current_version_of does not also upset the state check.
  for (const auto& c : cases) {
    EXPECT_EQ(current_version_of(c.rows), c.current);
    std::vector<VersionState> states;
    for (const auto& r : c.rows)
      states.push_back(build_secret_version_view(r, c.current, {}).state);
    EXPECT_EQ(states, c.states);
  }
  // No current version given: every enabled row is superseded.
  EXPECT_EQ(build_secret_version_view(row(1, false), std::nullopt, {}).state, superseded);
}

TEST(SecretViews, UnknownCreatorIsAHumanNamedByItsId) {
  const core::Uuid known = core::Uuid::v7();
  const core::Uuid unknown = core::Uuid::v7();
  // Only the first id enters the map, which makes the second a miss.
  const ActorMap actors =
      views::actor_map_from_names({store::UserDisplayName{known, "service", "deployer"}});
  const ActorRef a = views::resolve_actor(actors, known);
  EXPECT_EQ(a.kind, "service");
  EXPECT_EQ(a.display_name, "deployer");
  // A miss is no error: the fallback fills both kind and display name, so a creator without a name
  // record still has text to show.
  const ActorRef b = views::resolve_actor(actors, unknown);
  EXPECT_EQ(b.kind, "human");
  EXPECT_EQ(b.display_name, unknown.to_string());
}

TEST(SecretViews, NamesAreIdentifiers) {
  for (std::string_view name : {"db", "DB_password_2", "_"}) EXPECT_TRUE(is_secret_name(name));
  // The accented name fails on the first byte of its two-byte last character.
  for (std::string_view name : {"", "db-password", "db.password", "d b", "caf\xc3\xa9"})
    EXPECT_FALSE(is_secret_name(name)) << name;
}

// Goes through the real parser and returns the shared const pointer that tree.objects stores.
std::shared_ptr<const spec::SpecObjectFile> file(std::string_view path, std::string_view text) {
  auto parsed = spec::parse_spec_file(path, text);
  EXPECT_TRUE(parsed.has_value()) << path;
  return std::make_shared<const spec::SpecObjectFile>(std::move(*parsed));
}

// The instances text lands after the keys of [spec], so it has to open with its own table header;
// bare keys would become part of [spec].
std::string layer(std::string_view name, std::string_view instances) {
  return "apiVersion = \"v1\"\nkind = \"Layer\"\n\n[metadata]\nname = \"" + std::string(name) +
         "\"\nowner = \"web\"\n\n[spec]\nprecedence = 5\nagentKind = \"vector\"\n"
         "selector = { matchLabels = { role = \"web\" } }\n" +
         std::string(instances);
}

TEST(SecretViews, ReferencesListEachObjectOnceInPathOrder) {
  spec::SpecTree tree;
  // Written out of order: the index follows the paths.
  tree.objects.emplace(
      "layers/b.toml",
      file("layers/b.toml", layer("b",
                                  "[spec.instances.\"sources.x\"]\n"
                                  "options = { a = { secretRef = \"TOKEN\" } }\n")));
  tree.objects.emplace(
      "layers/a.toml",
      file("layers/a.toml",
           layer("a",
                 "[spec.instances.\"sources.x\"]\n"
                 "options = { a = { secretRef = \"TOKEN\" }, b = { secretRef = \"TOKEN\" }, "
                 "c = [{ secretRef = \"LISTED\" }] }\n")));
  spec::rebuild_spec_object_index(tree);
  // Layer a names TOKEN twice and Layer b once, yet each label appears once. LISTED sits inside an
  // array, which shows that the search descends into lists.
  const auto index = index_secret_references(tree);
  ASSERT_TRUE(index.contains("TOKEN"));
  EXPECT_EQ(index.at("TOKEN"), (std::vector<std::string>{"Layer/a", "Layer/b"}));
  ASSERT_TRUE(index.contains("LISTED"));
  EXPECT_EQ(index.at("LISTED"), (std::vector<std::string>{"Layer/a"}));
}

}  // namespace
}  // namespace td::api::mgmt::secrets
