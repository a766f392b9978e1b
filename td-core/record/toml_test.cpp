/*
 * Checks how records are filled from TOML and how refusals are worded. One record tree is shaped
 * like a configuration, with defaulted sections, and goes through load(); a second is shaped like
 * a spec file and goes through from_toml directly. Both take the same reading path but render
 * errors differently: config_text() adds the path as a closing line, spec_detail() puts it in
 * front. The last tests also convert TOML nodes to JSON, to compare the text and to read a record
 * from it.
 */
#include "td-core/record/toml.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "td-core/json_write.hpp"
#include "td-core/types/agent_kind.hpp"

namespace td::core {
namespace {

// A configuration-shaped record tree: strict records, every section and
// key defaulted.
struct Server {
  // Member initialisers serve as the defaults: reading starts from a value-initialised record, and
  // a defaulted key that is missing leaves its member as it was.
  std::string public_url = "https://localhost:8443";
  bool management_tls = true;
  static constexpr auto describe() {
    return record<Server>("Server", {.strict = true},
                          field("public_url", &Server::public_url).defaulted(),
                          field("management_tls", &Server::management_tls).defaulted());
  }
};
struct Database {
  std::uint32_t pool_size = 20;
  std::map<std::string, std::string> postgres;
  static constexpr auto describe() {
    return record<Database>("Database", {.strict = true},
                            field("pool_size", &Database::pool_size).defaulted(),
                            field("postgres", &Database::postgres).defaulted());
  }
};
struct Controllers {
  std::int32_t shards = 16;
  std::size_t workers = 4;
  static constexpr auto describe() {
    // The expects("usize") call sets the type name used in refusals of workers, so -1 is refused
    // with "expected usize"; shards has no such call and is reported as i32.
    return record<Controllers>(
        "Controllers", {.strict = true}, field("shards", &Controllers::shards).defaulted(),
        field("workers", &Controllers::workers).defaulted().expects("usize"));
  }
};
// Both keys are required once the table is present, although Secrets lets the table itself be left
// out.
struct Transit {
  std::string address;
  std::string key;
  static constexpr auto describe() {
    return record<Transit>("TransitConfig", {.strict = true}, field("address", &Transit::address),
                           field("key", &Transit::key));
  }
};
struct Secrets {
  std::string key_file = "/etc/taldrin/secret.key";
  std::optional<Transit> transit;
  static constexpr auto describe() {
    return record<Secrets>("Secrets", {.strict = true},
                           field("key_file", &Secrets::key_file).defaulted(),
                           field("transit", &Secrets::transit).defaulted());
  }
};
struct Backup {
  std::optional<std::string> schedule;
  std::optional<std::uint32_t> keep;
  std::vector<std::string> recipients;
  // The order of these fields matters: an array given in place of the table fills schedule first,
  // then keep, then recipients.
  static constexpr auto describe() {
    return record<Backup>("Backup", {.strict = true},
                          field("schedule", &Backup::schedule).defaulted(),
                          field("keep", &Backup::keep).defaulted(),
                          field("recipients", &Backup::recipients).defaulted());
  }
};
struct Tenants {
  boost::json::object default_limits = {{"agents", 10000}, {"object_bytes", "50GiB"}};
  static constexpr auto describe() {
    return record<Tenants>("Tenants", {.strict = true},
                           field("default_limits", &Tenants::default_limits).defaulted());
  }
};
struct Config {
  Server server;
  Database database;
  Tenants tenants;
  Controllers controllers;
  Secrets secrets;
  Backup backup;
  // The refusal of an unknown root key lists the sections in this order, so reordering them
  // changes the expected text below.
  static constexpr auto describe() {
    return record<Config>("Config", {.strict = true}, field("server", &Config::server).defaulted(),
                          field("database", &Config::database).defaulted(),
                          field("tenants", &Config::tenants).defaulted(),
                          field("controllers", &Config::controllers).defaulted(),
                          field("secrets", &Config::secrets).defaulted(),
                          field("backup", &Config::backup).defaulted());
  }
};

// The parsed table has to stay alive while from_toml runs, because TomlSource holds just a pointer
// to its node; the returned Config owns its values. Bad TOML syntax is reported by toml::parse,
// not as a ReadError.
std::expected<Config, ReadError> load(std::string_view text) {
  auto table = toml::parse(text);
  return from_toml<Config>(table);
}

TEST(TomlRecord, EmptyDocumentGivesDefaults) {
  auto c = load("");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->server.public_url, "https://localhost:8443");
  EXPECT_TRUE(c->server.management_tls);
  EXPECT_EQ(c->database.pool_size, 20u);
  EXPECT_EQ(c->controllers.workers, 4u);
  EXPECT_FALSE(c->secrets.transit.has_value());
}

// Defaults apply key by key within a record but are not merged into a map or JSON object: key_file
// keeps its default beside the given transit table, whereas default_limits loses object_bytes once
// agents alone is given.
TEST(TomlRecord, KeysGivenReplaceTheirDefaultsWhole) {
  auto c = load(R"(
[secrets.transit]
address = "https://vault:8200"
key = "k"
[tenants.default_limits]
agents = 5
[database.postgres]
b = "2"
a = "1"
)");
  ASSERT_TRUE(c.has_value()) << c.error().config_text();
  EXPECT_EQ(c->secrets.key_file, "/etc/taldrin/secret.key");
  ASSERT_TRUE(c->secrets.transit.has_value());
  EXPECT_EQ(c->secrets.transit->key, "k");
  EXPECT_EQ(to_json_text(c->tenants.default_limits), R"({"agents":5})");
  EXPECT_EQ(c->database.postgres.size(), 2u);
}

// A record may be given as an array whose elements fill its fields by position. A short array is
// accepted if the remaining fields are defaulted, as with ["24h"]. The inner array for transit
// supplies address but not the required key, so it fails with length 1, and the path names the
// position, secrets.1, instead of the key. Backup has three fields, so a fourth element is
// refused.
TEST(TomlRecord, ArrayFormFillsKeysInOrder) {
  auto c = load(R"(backup = ["24h"])");
  ASSERT_TRUE(c.has_value()) << c.error().config_text();
  EXPECT_EQ(c->backup.schedule, "24h");
  EXPECT_FALSE(c->backup.keep.has_value());
  auto t = load(R"(secrets = ["/k", ["https://v"]])");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().config_text(),
            "invalid length 1, expected struct TransitConfig with 2 elements\nin `secrets.1`\n");
  EXPECT_EQ(load(R"(backup = ["a", 1, [], 4])").error().config_text(),
            "invalid length 4, expected fewer elements in array\nin `backup`\n");
}

// The same unquoted date-time is accepted by a string field and refused by a boolean one, with
// found() naming it a datetime.
TEST(TomlRecord, DateTimeIsTextWhereTextIsExpected) {
  auto c = load("[server]\npublic_url = 1979-05-27T07:32:00Z\n");
  ASSERT_TRUE(c.has_value()) << c.error().config_text();
  EXPECT_EQ(c->server.public_url, "1979-05-27T07:32:00Z");
  auto b = load("[server]\nmanagement_tls = 1979-05-27T07:32:00Z\n");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message, "invalid type: datetime `1979-05-27T07:32:00Z`, expected a boolean");
}

// The path line is absent when the failure is at the root, as for sever. Wrong type and wrong
// range are worded differently: 3000000000 is an integer but exceeds the int32 maximum of
// 2147483647, so it is an invalid value, while the string "20" is an invalid type. Unknown and
// missing keys are reported at the table concerned, a bad list element at its index, as in
// recipients.1.
TEST(TomlRecord, RefusalTextsWithTheirPathLine) {
  const std::pair<std::string_view, std::string> cases[] = {
      {"sever = 1",
       "unknown field `sever`, expected one of `server`, `database`, `tenants`, `controllers`, `secrets`, "
       "`backup`\n"},
      {"server = 5", "invalid type: integer `5`, expected struct Server\nin `server`\n"},
      {"[secrets]\nkeyfile = \"x\"",
       "unknown field `keyfile`, expected `key_file` or `transit`\nin `secrets`\n"},
      {"[controllers]\nshards = 3000000000",
       "invalid value: integer `3000000000`, expected i32\nin `controllers.shards`\n"},
      {"[controllers]\nworkers = -1",
       "invalid value: integer `-1`, expected usize\nin `controllers.workers`\n"},
      {"[database]\npool_size = \"20\"",
       "invalid type: string \"20\", expected u32\nin `database.pool_size`\n"},
      {"[server]\nmanagement_tls = \"true\"",
       "invalid type: string \"true\", expected a boolean\nin `server.management_tls`\n"},
      {"[backup]\nrecipients = \"a\"",
       "invalid type: string \"a\", expected a sequence\nin `backup.recipients`\n"},
      {"[backup]\nrecipients = [\"a\", 2]",
       "invalid type: integer `2`, expected a string\nin `backup.recipients.1`\n"},
      {"[secrets.transit]\naddress = \"a\"", "missing field `key`\nin `secrets.transit`\n"},
      {"[tenants]\ndefault_limits = 1",
       "invalid type: integer `1`, expected a map\nin `tenants.default_limits`\n"},
      // Keys are met in ascending byte order, whatever the file's order.
      {"[secrets]\nzz = 1\naa = 2",
       "unknown field `aa`, expected `key_file` or `transit`\nin `secrets`\n"},
  };
  for (const auto& [text, expected] : cases) {
    auto c = load(text);
    ASSERT_FALSE(c.has_value()) << text;
    EXPECT_EQ(c.error().config_text(), expected) << text;
  }
}

// A spec-file shaped record: strict, camel-case keys, enumerations.
struct Notify {
  std::string url;
  static constexpr auto describe() {
    return record<Notify>("SuiteNotify", {.strict = true}, field("url", &Notify::url));
  }
};
// Both fields are defaulted, so an empty spec table is enough, but SpecFile requires the spec key
// itself.
struct SpecBody {
  std::optional<AgentKind> agent_kind;
  std::vector<Notify> notify;
  static constexpr auto describe() {
    return record<SpecBody>("Suite", {.strict = true, .omit_absent = true},
                            field("agentKind", &SpecBody::agent_kind).defaulted(),
                            field("notify", &SpecBody::notify).defaulted());
  }
};
struct SpecFile {
  SpecBody spec;
  static constexpr auto describe() {
    return record<SpecFile>("File", {.strict = true}, field("spec", &SpecFile::spec));
  }
};

// List positions appear as dotted numbers here, spec.notify.1.url being the second entry. An
// enumeration can be a string or a table with one entry whose value is an empty table; { alloy = 1
// } therefore names a known variant but fails on its value, and the path extends to
// spec.agentKind.alloy.
TEST(TomlRecord, SpecFileRecordsUseTheDottedPathForm) {
  const std::pair<std::string_view, std::string> cases[] = {
      {"[spec]\nagentKind = \"Alloy\"",
       "spec.agentKind: unknown variant `Alloy`, expected one of `telegraf`, `elastic-agent`, `taldrin-agent`, "
       "`vector`, `logstash`, `alloy`"},
      {"[spec]\nagentKind = 3",
       "spec.agentKind: invalid type: integer `3`, expected string or map"},
      {"[spec]\nagentKind = { alloy = 1 }",
       "spec.agentKind.alloy: invalid type: integer `1`, expected unit"},
      {"[[spec.notify]]\nurl = \"a\"\n[[spec.notify]]\nurl = 5",
       "spec.notify.1.url: invalid type: integer `5`, expected a string"},
      {"[[spec.notify]]\nuri = \"a\"", "spec.notify.0: unknown field `uri`, expected `url`"},
  };
  for (const auto& [text, expected] : cases) {
    auto r = from_toml<SpecFile>(toml::parse(text));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().spec_detail(), expected) << text;
  }
  // Combines the table form of an enumeration with the array form of a record: the inner ["u"]
  // fills url by position. Writing below gives the plain forms, a string and an object with keys.
  auto table = toml::parse("[spec]\nagentKind = { telegraf = {} }\nnotify = [[\"u\"]]\n");
  auto r = from_toml<SpecFile>(table);
  ASSERT_TRUE(r.has_value()) << r.error().spec_detail();
  EXPECT_EQ(r->spec.agent_kind, AgentKind::telegraf);
  // The JSON form of a TOML value reads the same way.
  auto j = from_json<SpecFile>(
      toml_to_json(toml::parse("[spec]\nagentKind = \"telegraf\"\nnotify = [[\"u\"]]\n")));
  ASSERT_TRUE(j.has_value()) << j.error().spec_detail();
  EXPECT_EQ(to_json(*j), R"({"spec":{"agentKind":"telegraf","notify":[{"url":"u"}]}})");
}

// The keys are written b before a and y before x, yet come out sorted because the conversion
// follows the table's own order; array elements keep theirs. The integer 1 and the float 2.5 keep
// their kinds, and the bare date becomes a string.
TEST(TomlRecord, ConvertsNodesToJson) {
  auto table = toml::parse("b = [1, 2.5, true]\na = { y = \"s\", x = 1979-05-27 }\n");
  EXPECT_EQ(to_json_text(toml_to_json(table)),
            R"({"a":{"x":"1979-05-27","y":"s"},"b":[1,2.5,true]})");
}

}  // namespace
}  // namespace td::core
