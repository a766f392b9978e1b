/*
 * Checks how settings readers treat an object key written twice, which a parsed JSON value alone
 * may not show. A table puts the readers of several kinds of settings behind one signature that
 * turns each outcome into a string, so whole answers can be compared. One helper parses a text
 * twice, as a value and as a written form, and hands both to a reader. The first two tests run
 * through that table, with repeats and without; the third covers how a request body's settings are
 * kept as written and for how long.
 */
#include "td-api/common/written_settings.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <string_view>
#include <vector>

#include "td-api/connections/git_config.hpp"
#include "td-api/connections/grafana_cloud_config.hpp"
#include "td-api/connections/infoblox/config.hpp"
#include "td-api/connections/inventory/settings.hpp"
#include "td-api/connections/secret_sources.hpp"
#include "td-api/directory/config.hpp"
#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"

namespace td::api::connections {
namespace {

using Reader = std::function<std::string(const SettingsInput&)>;

// Flattens a reader's result to one string. Success becomes the bare word "read", so the tests see
// that settings were accepted but not what was read from them. A failure becomes its message, or
// its code and detail joined by a space; an absent detail leaves the code with a trailing space.
template <class R>
std::string said(const R& read, std::string_view prefix = {}) {
  if (read) return "read";
  // The choice has to be made at compile time: a plain string error has no `code` or `detail`, so
  // the other branch would not compile for it.
  if constexpr (std::is_same_v<std::decay_t<decltype(read.error())>, std::string>)
    return std::string(prefix) + read.error();
  else
    return std::string(prefix) + read.error().code + " " + read.error().detail.value_or("");
}

const std::vector<std::pair<std::string, Reader>>& readers() {
  // Built once, on the first call, and kept until the program ends, which is why `reader` can hand
  // out references into it. Vault and cyberark go through the same parser and differ only in the
  // kind passed to it.
  static const std::vector<std::pair<std::string, Reader>> all = {
      {"git", [](const SettingsInput& s) { return said(read_git_config(s)); }},
      {"grafana", [](const SettingsInput& s) { return said(read_grafana_config(s)); }},
      {"vault", [](const SettingsInput& s) { return said(parse_secret_source_config("vault", s)); }},
      {"cyberark",
       [](const SettingsInput& s) { return said(parse_secret_source_config("cyberark", s)); }},
      {"infoblox", [](const SettingsInput& s) { return said(check_infoblox_config(s)); }},
      {"directory", [](const SettingsInput& s) { return said(directory::read_directory_config(s)); }},
      {"inventory", [](const SettingsInput& s) { return said(check_inventory_config(s)); }},
      {"grafana-cloud", [](const SettingsInput& s) { return said(read_cloud_config(s)); }},
  };
  return all;
}

// Finds a reader by its exact kind. A kind missing from the table throws, so a mistyped one in a
// test case fails the test instead of being passed over.
const Reader& reader(std::string_view kind) {
  for (const auto& [name, read] : readers())
    if (name == kind) return read;
  throw std::invalid_argument(std::string(kind));
}

// What a reader answers for settings given as text, as a request gives
// them: the value the body reader makes of the text, and the text as
// written.
std::string read_written(const Reader& read, std::string_view text) {
  auto value = core::read_json(text);
  auto written = WrittenJson::read(text);
  // No expected answer in the first test is "not JSON", so a text that either parser refuses shows
  // there as a mismatch.
  if (!value || !written) return "not JSON";
  // The input gets a pointer to the local `written`, so the reader has to finish with it before
  // this returns. The answer is a string of its own and can leave.
  return read(SettingsInput(*value, &*written));
}

TEST(WrittenSettings, EachReaderMeetsARepeatWhereItsReadingDoes) {
  // The answer is the full text of the refusal, so a change of wording, or of the order in which
  // fields are listed, breaks a case here.
  struct Case {
    std::string kind;
    std::string text;
    std::string answer;
  };
  // Most cases hold a repeat and a second fault, and the answer tells which one wins. With
  // `page_size` given as -1 and then 5, the -1 is refused as a u32 before the second key is
  // reached; with git's two http urls, the repeat is named and the scheme is not.
  const std::vector<Case> cases = {
      {"git", R"({"url":"https://g/r","url":"https://g/s"})", "git config: duplicate field `url`"},
      // Before what is settled once every key is read: required members,
      // then the checks.
      {"git", R"({"branch":"a","branch":"b"})", "git config: duplicate field `branch`"},
      {"git", R"({"url":"http://g/r","url":"http://g/s"})", "git config: duplicate field `url`"},
      // After what the reading meets first.
      {"git", R"({"nope":1,"url":"https://g/r","url":"https://g/s"})",
       "git config: unknown field `nope`, expected one of `url`, `branch`, `username`, `path`, "
       "`interval`, `ca_pem`"},
      {"git", R"({"url":null,"url":"https://g/s"})",
       "git config: invalid type: null, expected a string"},
      {"git", R"({"url":"https://g/r","path":{"a":1,"a":2}})",
       "git config: invalid type: map, expected a string"},
      // A key written with an escape is the same key.
      {"git", R"({"url":"https://g/r","u\u0072l":"https://g/s"})",
       "git config: duplicate field `url`"},
      {"grafana", R"({"url":"https://g","datasource":"a","datasource":"b"})",
       "grafana config: duplicate field `datasource`"},
      {"vault", R"({"nope":1,"url":"https://v","url":"https://w","auth":{"method":"jwt","role":"r"}})",
       "unknown field `nope`, expected one of `url`, `namespace`, `mount`, `auth`, `ca_pem`, "
       "`interval`, `prefixes`"},
      {"vault", R"({"url":"https://v","auth":{"method":"jwt","method":"approle","role_id":"r"}})",
       "duplicate field `method`"},
      {"vault", R"({"url":"https://v","auth":{"role":"r","role":"s","method":"jwt"}})",
       "duplicate field `role`"},
      {"vault", R"({"url":"https://v","auth":{"method":"nope","role":"r","role":"s"}})",
       "unknown variant `nope`, expected one of `approle`, `jwt`, `kubernetes`"},
      // The tag is looked for first; the repeat is met where the rest is read.
      {"vault", R"({"url":"https://v","auth":{"role":"a","role":"b"}})", "missing field `method`"},
      {"vault", R"({"url":"https://v","auth":{"role":"a","role":"b","method":"token"}})",
       "unknown variant `token`, expected one of `approle`, `jwt`, `kubernetes`"},
      {"vault", R"({"url":"https://v","auth":{"role":5,"mount":"a","mount":"b","method":"jwt"}})",
       "invalid type: integer `5`, expected a string"},
      {"vault",
       R"({"url":"https://v","auth":{"method":"jwt","role":"r"},"prefixes":[{"team":"a","prefix":"p"},)"
       R"({"team":"b","team":"c","prefix":"q"}]})",
       "duplicate field `team`"},
      {"cyberark", R"({"url":"https://c","flavor":{"kind":"ccp","app_id":"a","app_id":"b"}})",
       "duplicate field `app_id`"},
      {"cyberark", R"({"url":"https://c","flavor":{"login":"x","app_id":"a","app_id":"b","kind":"ccp"}})",
       "unknown field `login`, expected `app_id`"},
      {"infoblox", R"({"url":"https://gm/wapi/v2","username":"u","nope":1,"page_size":0,"page_size":5})",
       "unknown field `nope`, expected one of `url`, `username`, `ca_pem`, `interval`, `page_size`, "
       "`grants`"},
      {"infoblox", R"({"url":"https://gm/wapi/v2","username":"u","page_size":-1,"page_size":5})",
       "invalid value: integer `-1`, expected u32"},
      {"infoblox", R"({"url":"https://gm/wapi/v2","grants":[{"team":"ops","names":[],"names":[]}]})",
       "duplicate field `names`"},
      // A map takes its keys once too.
      {"directory", R"({"url":"ldaps://d","inventory":{"base":"b","attributes":{"env":"a","env":"b"}}})",
       "duplicate field `env`"},
      // An inventory's settings keep a key's last value.
      {"inventory", R"({"owners":true,"owners":false})", "read"},
      {"inventory", R"({"match":"x","owners":true,"owners":false})",
       "connection.config match is name, short_name or fact:<fact>, not \"x\""},
      {"inventory", R"({"match":{"a":1,"a":2}})",
       "connection.config inventory config takes match, host_kind and owners; \"match\" is invalid"},
      {"grafana-cloud", R"({"grafana_url":"https://s.grafana.net","owner":"ops","owner":"dev"})",
       "grafana.config expected stack identity, owner, allowed teams and service endpoints; "
       "export choices belong to Layers"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_written(reader(c.kind), c.text), c.answer) << c.kind << " " << c.text;
}

// Without a repeat, the text as written reads as the value does: what
// passes, and every refusal with its words and place.
TEST(WrittenSettings, WithoutARepeatTheTextReadsAsTheValue) {
  // No object here repeats a key; a text that did could make the two readings differ and would
  // belong in the test above. The shapes include arrays in place of objects, bare scalars, a
  // number in exponent form, 18446744073709551616, which is one more than 64 unsigned bits hold,
  // and escapes in both a key and a value.
  const std::vector<std::string> texts = {
      R"({"url":"https://g/r"})",
      R"({"url":"https://g.example","datasource":"prom","folder":"a","interval":"1m","ca_pem":null})",
      R"(["https://g/r","main"])",
      R"([])",
      R"("text")",
      R"(12)",
      R"(null)",
      R"({"url":"https://g/r","branch":5})",
      R"({"url":"https://g/r","path":[1,{"a":2}]})",
      R"({"url":"https://v","auth":{"method":"kubernetes","role":"r"},"interval":"30s"})",
      R"({"url":"https://v","auth":["jwt","r"],"prefixes":[{"team":"t","prefix":"p"}]})",
      R"({"url":"https://v","auth":{"method":"jwt"}})",
      R"({"url":"https://c","flavor":{"kind":"conjur","account":"a","login":"l"}})",
      R"({"url":"https://gm/wapi/v2","username":"u","page_size":1e3})",
      R"({"url":"https://gm/wapi/v2","username":"u","page_size":18446744073709551616})",
      R"({"url":"https://gm/wapi/v2","username":"u","grants":[{"team":"ops","networks":["10.0.0.0/8"]}]})",
      R"({"url":"ldaps://d","bind_dn":"cn=a","user_base":"dc=x","inventory":{"base":"b",)"
      R"("attributes":{"env":"e"},"groups":[{"group":"g","labels":{"k":"v"}}]}})",
      R"({"match":"fact:os.name","owners":true,"host_kind":"pod"})",
      R"({"grafana_url":"https://s.grafana.net","owner":"ops","metrics":{"write_url":)"
      R"("https://p.grafana.net/api/prom/push","username":"12"}})",
      R"({"u\u0072l":"https:\/\/g\/r","ca_pem":"a\nb"})",
  };
  for (const auto& text : texts) {
    auto value = core::read_json(text);
    // Asserted, since the value is dereferenced below. The text `null` passes too: what counts is
    // that it parsed, not what it holds.
    ASSERT_TRUE(value) << text;
    // Each text goes to every reader, not only the one it is shaped for, so many of the pairs
    // compare refusals. The expected side is the same reader given the value alone, so this pins
    // that the two agree, not what they say.
    for (const auto& [kind, read] : readers())
      EXPECT_EQ(read_written(read, text), read(SettingsInput(*value))) << kind << " " << text;
  }
}

TEST(WrittenSettings, ARequestsSettingsAreKeptAsWrittenOnlyWhenAKeyRepeats) {
  struct Case {
    std::string body;
    bool kept;
  };
  const std::vector<Case> cases = {
      {R"({"name":"x","config":{"a":1,"a":2}})", true},
      {R"({"config":{"a":{"b":[{"c":1,"c":1}]}},"name":"x"})", true},
      {R"({"config":{"a\u0062":1,"ab":2}})", true},
      {R"({"name":"x","config":{"a":1,"b":{"a":2}}})", false},
      {R"({"name":"x","limits":{"a":1,"a":2}})", false},
      {R"({"name":"x","config":null})", false},
      {R"({"name":"x"})", false},
  };
  for (const auto& c : cases) {
    auto written = WrittenJson::repeating_member(c.body, "config");
    EXPECT_EQ(written.has_value(), c.kept) << c.body;
    // The result is empty for the cases not kept, so it may only be looked into when present.
    if (written) {
      EXPECT_TRUE(written->holds_repeat());
      EXPECT_TRUE(written->root().value.is_object());
    }
  }
  // The settings hold their own text, so they outlive the body.
  std::optional<WrittenJson> kept;
  {
    std::string body = R"({"config":{"url":"https://g/r","url":"https://g/s","branch":"b"}})";
    kept = WrittenJson::repeating_member(body, "config");
    // Overwrites the characters before the string goes away. Settings that still pointed into the
    // body would then read as x's, rather than pass by chance on memory left intact.
    body.assign(body.size(), 'x');
  }
  ASSERT_TRUE(kept);
  // This value has one `url`, so the refusal below can only come from the kept text.
  const auto value = core::read_json(R"({"url":"https://g/s","branch":"b"})");
  EXPECT_EQ(said(read_git_config(SettingsInput(*value, &*kept))),
            "git config: duplicate field `url`");
  // Both `url` members are kept in written order, so index 1 is the second one, ahead of `branch`.
  // Its text is the raw JSON, quotes included.
  EXPECT_EQ(kept->root().members.at(1).value.text, R"("https://g/s")");
}

}  // namespace
}  // namespace td::api::connections
