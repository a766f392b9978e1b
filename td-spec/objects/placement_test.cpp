/*
 * Checks the records of placement.hpp through TOML and JSON, and the functions that work on them.
 * Most texts are TOML; JSON is used where the array form of a record matters. Reading tests
 * compare the written JSON with a literal and often read it back to an equal record, while refusal
 * tests compare exact messages with their field paths. The last test works the removal limit
 * through with numbers, including its rounding and its upper end.
 */
#include "td-spec/objects/placement.hpp"

#include <gtest/gtest.h>

#include "td-core/json_read.hpp"
#include "td-core/record/toml.hpp"
#include "td-core/toml_library.hpp"
#include "testing/spec_text.hpp"

namespace td::spec {
namespace {

using td::testing::read_json_text;
using td::testing::read_toml;

// Returns an empty string when the text is accepted, so a case that unexpectedly reads fails its
// comparison instead of touching an error that isn't there.
template <class T>
std::string refusal(std::string_view text) {
  auto r = read_toml<T>(text);
  return r ? std::string() : r.error().spec_detail();
}

TEST(UsableByRecord, TeamsInTheirOrder) {
  auto u = read_toml<UsableBy>("teams = ['ops', 'dev']");
  ASSERT_TRUE(u.has_value()) << u.error().spec_detail();
  // Teams keep the order of the text; they are not sorted.
  EXPECT_EQ(u->teams, (std::vector<std::string>{"ops", "dev"}));
  EXPECT_EQ(core::to_json(*u), R"({"teams":["ops","dev"]})");
  // The only field has a default, so an empty document is a complete record.
  auto none = read_toml<UsableBy>("");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // The list is written even when empty. Leaving it out is up to the record that holds the
  // UsableBy, through omit_empty.
  EXPECT_EQ(core::to_json(*none), R"({"teams":[]})");
  EXPECT_EQ(refusal<UsableBy>("team = []"), "unknown field `team`, expected `teams`");
  // A list element appears in the path by its index, counted from 0.
  EXPECT_EQ(refusal<UsableBy>("teams = [1]"),
            "teams.0: invalid type: integer `1`, expected a string");
  // The outer array is the record by position and the inner one its teams field.
  EXPECT_EQ(read_json_text<UsableBy>(R"([["a"]])")->teams, std::vector<std::string>{"a"});
  EXPECT_TRUE(read_json_text<UsableBy>("[]").has_value());
}

TEST(SelectorField, ReadsFromJsonAndTomlSourcesAlike) {
  auto table = toml::parse(
      "selector = { matchLabels = { os = 'linux' }, matchExpressions = [{ key = 'zone', operator = 'Glob', values = ['eu-*'] }] }");
  auto from_toml = core::from_toml<HostsSource>(table);
  ASSERT_TRUE(from_toml.has_value()) << from_toml.error().spec_detail();
  // Converts the same parsed table, so a difference between the two records could only come from
  // the two ways of reading.
  auto from_json = core::from_json<HostsSource>(core::toml_to_json(table));
  ASSERT_TRUE(from_json.has_value()) << from_json.error().spec_detail();
  EXPECT_EQ(*from_toml, *from_json);
  // Both conditions must hold. The os label is the same in the two checks, so the zone decides:
  // "eu-west" fits the glob "eu-*" and "us-east" does not.
  EXPECT_TRUE(
      core::selector_matches_labels(from_toml->selector, {{"os", "linux"}, {"zone", "eu-west"}}));
  EXPECT_FALSE(
      core::selector_matches_labels(from_toml->selector, {{"os", "linux"}, {"zone", "us-east"}}));
  EXPECT_EQ(
      core::from_toml<HostsSource>(toml::parse("selector = 'os=linux'")).error().spec_detail(),
      "selector: selector must be a table");
  // The fault is the operator deep inside matchExpressions, but the path stops at the field that
  // holds the selector.
  EXPECT_EQ(core::from_toml<HostsSource>(
                toml::parse("selector = { matchExpressions = [{ key = 'a', operator = 'Near' }] }"))
                .error()
                .path.spec_text(),
            "selector");
}

TEST(PlacementRecord, ReadsAndWritesBack) {
  auto p = read_toml<Placement>(
      "among = { matchLabels = { os = 'linux' } }\ncount = 2\nspread = 'zone'\ngrace = '10m'\n"
      "[label]\nrole = 'collector'\n");
  ASSERT_TRUE(p.has_value()) << p.error().spec_detail();
  EXPECT_EQ(p->count, 2u);
  EXPECT_EQ(p->spread, "zone");
  EXPECT_EQ(placement_label(*p), (std::pair<std::string, std::string>{"role", "collector"}));
  // "10m" is 10 × 60 = 600 seconds. The record itself keeps the text, which is why the JSON below
  // still says "10m".
  EXPECT_EQ(placement_grace(*p), (core::Duration{600, 0}));
  EXPECT_EQ(
      core::to_json(*p),
      R"({"among":{"matchLabels":{"os":"linux"}},"count":2,"spread":"zone","label":{"role":"collector"},)"
      R"("grace":"10m"})");
  EXPECT_EQ(core::from_json<Placement>(core::to_json_value(*p)), *p);

  // The reader accepts a count of 0 and two labels; it does not enforce the single label that
  // placement_label expects.
  auto minimal = read_toml<Placement>("among = {}\ncount = 0\nlabel = { b = '2', a = '1' }\n");
  ASSERT_TRUE(minimal.has_value()) << minimal.error().spec_detail();
  EXPECT_EQ(placement_grace(*minimal), (core::Duration{900, 0}));
  // "b" is first in the text, but the map is sorted by key, so the first entry is "a".
  EXPECT_EQ(placement_label(*minimal)->first, "a");
  // The absent spread and grace are left out rather than written as null.
  EXPECT_EQ(core::to_json(*minimal), R"({"among":{},"count":0,"label":{"a":"1","b":"2"}})");
}

TEST(PlacementRecord, GraceAndLabelFallbacks) {
  // Filled by hand rather than read, which allows a state the reader refuses: no label field at
  // all.
  Placement p;
  // Not a duration, so the default of 900 seconds applies and no error is reported.
  p.grace = "soon";
  EXPECT_EQ(placement_grace(p), (core::Duration{900, 0}));
  p.grace = "1.5s";
  // The fraction goes into the second member as nanoseconds: 0.5 s is 500,000,000.
  EXPECT_EQ(placement_grace(p), (core::Duration{1, 500'000'000}));
  // An unvalidated placement without a label is an internal error, never a
  // made-up label.
  auto label = placement_label(p);
  ASSERT_FALSE(label.has_value());
  EXPECT_EQ(label.error().code, "internal");
}

TEST(PlacementRecord, Refusals) {
  // The count must fit 32 bits without a sign: 4294967296 is 2^32, one above the largest.
  // Out-of-range integers are an "invalid value", while 2.5 is an "invalid type" and is not
  // rounded.
  const std::pair<std::string_view, std::string> cases[] = {
      {"among = {}\nlabel = { a = 'b' }\n", "missing field `count`"},
      {"among = {}\ncount = 1\n", "missing field `label`"},
      {"count = 1\nlabel = { a = 'b' }\n", "missing field `among`"},
      {"among = {}\ncount = -1\nlabel = { a = 'b' }\n",
       "count: invalid value: integer `-1`, expected u32"},
      {"among = {}\ncount = 2.5\nlabel = { a = 'b' }\n",
       "count: invalid type: floating point `2.5`, expected u32"},
      {"among = {}\ncount = 4294967296\nlabel = { a = 'b' }\n",
       "count: invalid value: integer `4294967296`, expected u32"},
      {"among = {}\ncount = 1\nlabel = { a = 1 }\n",
       "label.a: invalid type: integer `1`, expected a string"},
      {"among = 'os=linux'\ncount = 1\nlabel = { a = 'b' }\n", "among: selector must be a table"},
      {"among = {}\ncount = 1\nlabel = { a = 'b' }\nlabels = {}\n",
       "unknown field `labels`, expected one of `among`, `count`, `spread`, `label`, `grace`"},
  };
  for (const auto& [text, detail] : cases) EXPECT_EQ(refusal<Placement>(text), detail) << text;
  // Two elements end at count. The spread that follows could default, but label has no default, so
  // the array is too short; the message gives the full number of fields, not the fewest allowed.
  EXPECT_EQ(read_json_text<Placement>(R"([{}, 1])").error().message,
            "invalid length 2, expected struct Placement with 5 elements");
  // By position, null stands for an absent spread and lets the label follow; the trailing grace
  // may simply be missing.
  auto array = read_json_text<Placement>(R"([{}, 1, null, {"a": "b"}])");
  ASSERT_TRUE(array.has_value()) << array.error().spec_detail();
  EXPECT_FALSE(array->spread.has_value());
}

TEST(TargetsRecord, DefaultsAndMinimalForm) {
  auto t = read_toml<Targets>("[source]\nconnection = 'ipam'\n");
  ASSERT_TRUE(t.has_value()) << t.error().spec_detail();
  EXPECT_TRUE(t->usable_by.teams.empty());
  EXPECT_EQ(t->key, TargetKey::address);
  EXPECT_TRUE(t->attrs.empty());
  EXPECT_EQ(t->max, 1000u);
  EXPECT_TRUE(t->limits.empty());
  // max is written even at its default of 1000 because it has no omit rule, unlike key, attrs and
  // limits.
  EXPECT_EQ(core::to_json(*t), R"({"max":1000,"source":{"connection":"ipam"}})");
  // Empty teams, the default key, empty limits and empty query lists are
  // all left out.
  auto quiet = read_toml<Targets>(
      "usableBy = { teams = [] }\nkey = 'address'\nlimits = {}\n[source]\nnetworks = []\nnetworkAttrs = {}\n");
  ASSERT_TRUE(quiet.has_value()) << quiet.error().spec_detail();
  // source is required and stays as an empty object even when everything inside it is left out.
  EXPECT_EQ(core::to_json(*quiet), R"({"max":1000,"source":{}})");
}

TEST(TargetsRecord, FullFormWritesBack) {
  // The [source] table comes last because in TOML the keys after a table header belong to that
  // table.
  auto t = read_toml<Targets>(R"(
usableBy = { teams = ["net"] }
key = "name"
max = 50
attrs = { site = "extattrs.Site", dc = "network.extattrs.DC" }
limits = { removedMin = 5 }
[source]
connection = "infoblox"
object = "ipv4address"
networkView = "default"
networks = ["10.0.0.0/24", "10.0.1.0/24"]
networkAttrs = { Site = "fra" }
)");
  ASSERT_TRUE(t.has_value()) << t.error().spec_detail();
  EXPECT_EQ(t->key, TargetKey::name);
  EXPECT_EQ(t->source.object, WapiObject::ipv4address);
  // The attrs map is written sorted, "dc" before "site", while networks keeps its list order. Only
  // the given removedMin appears under limits; the default percentage is applied when the limit is
  // computed, not stored in the record.
  EXPECT_EQ(
      core::to_json(*t),
      R"({"usableBy":{"teams":["net"]},"key":"name","attrs":{"dc":"network.extattrs.DC","site":"extattrs.Site"},)"
      R"("max":50,"limits":{"removedMin":5},"source":{"connection":"infoblox","object":"ipv4address",)"
      R"("networkView":"default","networks":["10.0.0.0/24","10.0.1.0/24"],"networkAttrs":{"Site":"fra"}}})");
  EXPECT_EQ(core::from_json<Targets>(core::to_json_value(*t)), *t);

  auto hosts = read_toml<Targets>(
      "[source]\nobject = 'record:host'\nname = 'web*'\ndnsView = 'v'\nhosts = { selector = { matchLabels = { a = 'b' } } }\n");
  ASSERT_TRUE(hosts.has_value()) << hosts.error().spec_detail();
  // The text holds a colon, so it differs from the enumerator's name; EnumText ties the two
  // together by position.
  EXPECT_EQ(hosts->source.object, WapiObject::record_host);
  EXPECT_EQ(
      core::to_json(hosts->source),
      R"({"object":"record:host","name":"web*","dnsView":"v","hosts":{"selector":{"matchLabels":{"a":"b"}}}})");
  EXPECT_EQ(core::from_json<Targets>(core::to_json_value(*hosts)), *hosts);
}

TEST(TargetsRecord, Refusals) {
  // Paths join nested fields with dots, down to an index as in "source.networks.1". The array
  // given for usableBy has two elements for a record of one field; too many elements get a
  // different message from too few.
  const std::pair<std::string_view, std::string> cases[] = {
      {"max = 5\n", "missing field `source`"},
      {"key = 'ip'\nsource = {}\n", "key: unknown variant `ip`, expected `address` or `name`"},
      {"key = 'host'\nsource = {}\n", "key: unknown variant `host`, expected `address` or `name`"},
      {"source = { object = 'record:a' }\n",
       "source.object: unknown variant `record:a`, expected `ipv4address` or `record:host`"},
      {"source = { hosts = {} }\n", "source.hosts: missing field `selector`"},
      {"source = { hosts = { selector = {}, labels = {} } }\n",
       "source.hosts: unknown field `labels`, expected `selector`"},
      {"source = { hosts = { selector = 'a=b' } }\n",
       "source.hosts.selector: selector must be a table"},
      {"source = { networks = ['a', 1] }\n",
       "source.networks.1: invalid type: integer `1`, expected a string"},
      {"source = { query = 1 }\n",
       "source: unknown field `query`, expected one of `connection`, `object`, `networkView`, `networks`, "
       "`networkAttrs`, `name`, `dnsView`, `hosts`"},
      {"max = -1\nsource = {}\n", "max: invalid value: integer `-1`, expected u32"},
      {"limits = { removedPercent = 1.5 }\nsource = {}\n",
       "limits.removedPercent: invalid type: floating point `1.5`, expected u32"},
      {"usableBy = [['a'], 1]\nsource = {}\n",
       "usableBy: invalid length 2, expected fewer elements in array"},
      {"usableBy = { teams = 'a' }\nsource = {}\n",
       "usableBy.teams: invalid type: string \"a\", expected a sequence"},
      {"source = 'hosts'\n",
       "source: invalid type: string \"hosts\", expected struct TargetSource"},
  };
  for (const auto& [text, detail] : cases) EXPECT_EQ(refusal<Targets>(text), detail) << text;
  // The array ends at key, before source, which has no default.
  EXPECT_EQ(read_json_text<Targets>(R"([{"teams": []}, "name"])").error().message,
            "invalid length 2, expected struct Targets with 6 elements");
  EXPECT_EQ(read_json_text<HostsSource>("[]").error().message,
            "invalid length 0, expected struct HostsSource with 1 element");
  // The elements are usableBy, key, attrs, max, limits and source. The nested [5] is a record by
  // position too: it sets removedPercent and leaves removedMin absent.
  auto array = read_json_text<Targets>(R"([{"teams": ["a"]}, "name", {}, 10, [5], {}])");
  ASSERT_TRUE(array.has_value()) << array.error().spec_detail();
  EXPECT_EQ(array->max, 10u);
  EXPECT_EQ(array->limits.removed_percent, 5u);
  // An empty array is enough where every field has a default, as in these two records; HostsSource
  // above needs its selector.
  EXPECT_TRUE(read_json_text<TargetLimits>("[]").has_value());
  EXPECT_TRUE(read_json_text<TargetSource>("[]").has_value());
}

TEST(TargetRemovalLimit, ShareOrMinimum) {
  struct Case {
    TargetLimits limits;
    std::uint64_t count;
    std::uint64_t limit;
  };
  // With the defaults, 14 targets give 14 × 20 / 100 = 2 after rounding down, so the minimum of 3
  // wins. At 50 percent, 9 targets give 4. Explicit zeros are not the same as absent values: {0,
  // 0} allows no removal, while {} still allows 3 of an empty set. The last case has a share far
  // beyond 64 bits and expects the largest value, not a wrapped one.
  const Case cases[] = {
      {{}, 100, 20},
      {{}, 14, 3},
      {{}, 1000, 200},
      {{}, 0, 3},
      {{0, 0}, 100, 0},
      {{50, std::nullopt}, 7, 3},
      {{50, std::nullopt}, 9, 4},
      {{std::nullopt, 40}, 100, 40},
      {{100, 0}, 20000, 20000},
      {{UINT32_MAX, 0}, UINT64_MAX, UINT64_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(target_removal_limit(c.limits, c.count), c.limit) << c.count;
  }
}

}  // namespace
}  // namespace td::spec
