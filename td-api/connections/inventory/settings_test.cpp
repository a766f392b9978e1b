/*
 * Table-driven tests of the match parser, the lenient readers, the label rules and the strict
 * config check. Each table pairs an input with its exact outcome, so the wording of a refusal is
 * pinned along with the decision. Configs are written as JSON text and parsed by json_value;
 * accepted ones are turned back into text for comparison. The tests share no state and can run in
 * any order.
 */
#include "td-api/connections/inventory/settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "td-core/json_write.hpp"
#include "testing/api_records.hpp"

namespace td::api::connections {
namespace {

using testing::json_value;

// Flattens a parse result into one string, so that a table row can state a mode, a path or a
// refusal in the same column. The "error: " prefix keeps a refusal from being taken for a mode
// name.
std::string match_text(const td::Result<InventoryMatch, std::string>& r) {
  if (!r) return "error: " + r.error();
  switch (r->mode) {
    case InventoryMatchMode::name: return "name";
    case InventoryMatchMode::short_name: return "short_name";
    case InventoryMatchMode::fact: return "fact " + r->fact_path;
  }
  // Reached only if mode holds a value outside the three enumerators; without it the function
  // could end without returning.
  return "?";
}

TEST(InventoryMatchText, ModesAndRefusals) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The match is exact: a capital letter or a leading space is refused, not normalised. "fact::"
  // shows that the path starts right after the first colon, and the last row that quotes and tabs
  // are escaped in the message.
  const std::vector<Case> cases = {
      {"name", "name"},
      {"short_name", "short_name"},
      {"fact:os.id", "fact os.id"},
      {"fact:x", "fact x"},
      {"fact::", "fact :"},
      {"fact:", R"(error: match is name, short_name or fact:<fact>, not "fact:")"},
      {"fact", R"(error: match is name, short_name or fact:<fact>, not "fact")"},
      {"Name", R"(error: match is name, short_name or fact:<fact>, not "Name")"},
      {" name", R"(error: match is name, short_name or fact:<fact>, not " name")"},
      {"", R"(error: match is name, short_name or fact:<fact>, not "")"},
      {"a\"b\tc", R"(error: match is name, short_name or fact:<fact>, not "a\"b\tc")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(match_text(parse_inventory_match(c.text)), c.expected) << c.text;
}

TEST(InventoryMatchText, StoredConfigReadsLenientlyAsName) {
  struct Case {
    std::string config;
    std::string expected;
  };
  // Three kinds of fallback are covered: a text the parser refuses, a member that is no string,
  // and a config that is no object. In the row with ["short_name"] the valid text does not count,
  // since it is an array element and not the member "match".
  const std::vector<Case> cases = {
      {R"({})", "name"},
      {R"({"match":"short_name"})", "short_name"},
      {R"({"match":"fact:host.serial"})", "fact host.serial"},
      {R"({"match":"fact:"})", "name"},
      {R"({"match":"SHORT_NAME"})", "name"},
      {R"({"match":7})", "name"},
      {R"({"match":null})", "name"},
      {R"(["short_name"])", "name"},
      {R"(null)", "name"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(match_text(read_inventory_match(json_value(c.config))), c.expected) << c.config;
}

TEST(InventorySettings, OwnersCountOnlyAsTrueAndHostKindDefaultsToServer) {
  EXPECT_TRUE(inventory_sets_owners(json_value(R"({"owners":true})")));
  // Near misses of true: the text "true", the number 1, and a bare or array-wrapped true that has
  // no "owners" member around it.
  for (const char* config : {R"({"owners":false})", R"({"owners":"true"})", R"({"owners":1})",
                             R"({})", R"([true])", R"(true)"})
    EXPECT_FALSE(inventory_sets_owners(json_value(config))) << config;

  EXPECT_EQ(inventory_host_kind(json_value(R"({"host_kind":"pod"})")), "pod");
  // Passed on unchanged: the database refuses what is no host kind.
  EXPECT_EQ(inventory_host_kind(json_value(R"({"host_kind":"Router"})")), "Router");
  EXPECT_EQ(inventory_host_kind(json_value(R"({"host_kind":3})")), "server");
  EXPECT_EQ(inventory_host_kind(json_value(R"({})")), "server");
  EXPECT_EQ(inventory_host_kind(json_value(R"(null)")), "server");
}

// Lower-casing reaches beyond ASCII, as "ÄRGER.local" gives "ärger". A name that starts with a dot
// has nothing before it, so its short name is empty, and callers must expect that.
TEST(InventorySettings, HostShortNameIsTheFirstLabelLowerCased) {
  EXPECT_EQ(host_short_name("Web1.Example.COM"), "web1");
  EXPECT_EQ(host_short_name("DB"), "db");
  EXPECT_EQ(host_short_name("ÄRGER.local"), "ärger");
  EXPECT_EQ(host_short_name(".hidden"), "");
  EXPECT_EQ(host_short_name(""), "");
}

TEST(LabelRules, KeyRule) {
  struct Case {
    std::string key;
    bool valid;
  };
  // 128 and 129 characters sit on either side of the length limit. Separators are accepted inside
  // a key but refused at its ends, so "team/app" passes and "a/" fails; the last row is a
  // lower-case letter outside a-z.
  const std::vector<Case> cases = {
      {"a", true},
      {"0", true},
      {"env", true},
      {"team/app", true},
      {"a-b.c_d/e9", true},
      {std::string(128, 'k'), true},
      {std::string(129, 'k'), false},
      {"", false},
      {"Env", false},
      {"-a", false},
      {"a-", false},
      {"_a", false},
      {"a/", false},
      {"a b", false},
      {"a:b", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(label_key_is_valid(c.key), c.valid) << c.key;
}

TEST(LabelRules, ValueHasAtMost256CharactersAndNoControls) {
  // Holds 256 characters in 512 bytes. Its acceptance proves that the limit counts characters; a
  // limit on bytes would refuse it. One more "x" makes 257 characters and tips it over.
  std::string two_byte_256;
  for (int i = 0; i < 256; ++i) two_byte_256 += "\xc3\xa9";
  struct Case {
    std::string key;
    std::string value;
    bool valid;
  };
  // The explicit length 3 keeps the NUL inside the string, as building it from the literal alone
  // would stop after "a". U+009F and U+00A0 mark the upper edge of the second control range. The
  // last row fails through its key although the value is fine.
  const std::vector<Case> cases = {
      {"env", "", true},
      {"env", std::string(256, 'v'), true},
      {"env", two_byte_256, true},
      {"env", std::string(257, 'v'), false},
      {"env", two_byte_256 + "x", false},
      {"env", "a\tb", false},
      {"env", std::string("a\0b", 3), false},
      {"env", "a\x7f", false},
      {"env", "a\xc2\x85", false},   // U+0085
      {"env", "a\xc2\x9f", false},   // U+009F
      {"env", "a\xc2\xa0 b", true},  // U+00A0 is no control character
      {"Env", "prod", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_valid_label(c.key, c.value), c.valid) << c.key << "=" << c.value;
}

TEST(CheckInventoryConfig, AcceptedConfigsComeBackUnchanged) {
  for (const char* config :
       {R"({})", R"({"match":"name"})", R"({"owners":true,"match":"fact:os.id","host_kind":"pod"})",
        R"({"host_kind":"client","owners":false})"}) {
    auto checked = check_inventory_config(json_value(config));
    ASSERT_TRUE(checked.has_value()) << config;
    // Compared as text, so a reordered member, an added default or a dropped member would fail the
    // test.
    EXPECT_EQ(core::to_json_text(*checked), config);
  }
}

// A key written twice counts once, with its last value, as the body reader
// keeps it.
TEST(CheckInventoryConfig, AKeyWrittenTwiceCountsWithItsLastValue) {
  struct Case {
    std::string text;
    std::string kept;
    std::string detail;  // empty: accepted
  };
  // In the second row "match" keeps its first position but takes its last value, hence it still
  // stands before "host_kind". The last two rows show that an earlier value neither spoils a good
  // last one ("yes", then true) nor rescues a bad one (true, then 1).
  const Case cases[] = {
      {R"({"owners":true,"owners":false})", R"({"owners":false})", ""},
      {R"({"match":"name","host_kind":"pod","match":"short_name"})",
       R"({"match":"short_name","host_kind":"pod"})", ""},
      {R"({"owners":"yes","owners":true})", R"({"owners":true})", ""},
      {R"({"owners":true,"owners":1})", "",
       R"(inventory config takes match, host_kind and owners; "owners" is invalid)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto written = common::WrittenJson::read(c.text);
    // Stops the test here on unreadable text, because written is dereferenced below.
    ASSERT_TRUE(written);
    const boost::json::value value = json_value(c.text);
    auto checked = check_inventory_config(common::SettingsInput(value, &*written));
    if (c.detail.empty()) {
      ASSERT_TRUE(checked.has_value()) << checked.error().detail.value_or("");
      EXPECT_EQ(core::to_json_text(*checked), c.kept);
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().detail, c.detail);
    }
  }
}

// Whatever the cause, status and code stay the same and the detail alone tells refusals apart. The
// rows with two offending members swap their order to show that the reported one follows the
// object's order, not a fixed order of checks.
TEST(CheckInventoryConfig, RefusalsAnswer422ConnectionConfig) {
  struct Case {
    std::string config;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {R"([])", "config is an object"},
      {R"(null)", "config is an object"},
      {R"("name")", "config is an object"},
      {R"({"match":"Name"})", R"(match is name, short_name or fact:<fact>, not "Name")"},
      {R"({"match":"fact:"})", R"(match is name, short_name or fact:<fact>, not "fact:")"},
      {R"({"match":1})",
       R"(inventory config takes match, host_kind and owners; "match" is invalid)"},
      {R"({"host_kind":"router"})",
       R"(inventory config takes match, host_kind and owners; "host_kind" is invalid)"},
      {R"({"host_kind":"Server"})",
       R"(inventory config takes match, host_kind and owners; "host_kind" is invalid)"},
      {R"({"owners":"true"})",
       R"(inventory config takes match, host_kind and owners; "owners" is invalid)"},
      {R"({"owners":null})",
       R"(inventory config takes match, host_kind and owners; "owners" is invalid)"},
      // The first offending member in the object's order is named.
      {R"({"owners":true,"color":"red","match":"x"})",
       R"(inventory config takes match, host_kind and owners; "color" is invalid)"},
      {R"({"match":"x","color":"red"})", R"(match is name, short_name or fact:<fact>, not "x")"},
      {R"({"a\"b":1})", R"(inventory config takes match, host_kind and owners; "a\"b" is invalid)"},
  };
  for (const auto& c : cases) {
    auto checked = check_inventory_config(json_value(c.config));
    // Has to stop the test, not just record a failure: the lines below read error(), which a
    // result holding a value does not have.
    ASSERT_FALSE(checked.has_value()) << c.config;
    EXPECT_EQ(checked.error().status, 422) << c.config;
    EXPECT_EQ(checked.error().code, "connection.config") << c.config;
    EXPECT_EQ(checked.error().detail.value_or(""), c.detail) << c.config;
  }
}

}  // namespace
}  // namespace td::api::connections
