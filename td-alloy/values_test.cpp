/*
 * Runs options given as JSON text through the lowering and compares both the rendered Alloy text
 * and the diagnostics, so that each case shows what is written and what is reported. The tables of
 * cases share one helper that builds the context, lowers the body and renders it. The later tests
 * call the key parser, the classification and the label function directly. Text and messages are
 * compared exactly, down to tabs, blank lines and the order of the diagnostics.
 */
#include "td-alloy/values.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "td-alloy-syntax/write.hpp"

namespace td::alloy {
namespace {

namespace json = boost::json;

// Pairs the two results because they are independent: an entry can be written and reported at
// once, or be dropped without a message.
struct Lowered {
  std::string text;
  std::vector<std::string> messages;  // "code|level|message"
};

// By default there is neither an attachment target nor a known component, so a case that needs one
// must pass it.
Lowered lower(std::string_view options, std::optional<std::string> attachment = {},
              std::set<std::string, std::less<>> components = {}) {
  AlloyLowering ctx;
  ctx.instance = "prometheus.scrape.x";
  ctx.attachment_target = std::move(attachment);
  // Captures the set by value, so the predicate does not depend on the lifetime of the parameter.
  // The transparent comparator std::less<> lets a string_view be looked up without building a
  // string.
  ctx.component_exists = [components](std::string_view id) { return components.contains(id); };
  // The empty path marks the top of the options, where the entry blocks has its special meaning.
  // The parsed JSON lives only until the end of this statement, so the statements must own their
  // text.
  auto body = lower_alloy_body(ctx, "", json::parse(options).as_object());
  Lowered out{render_alloy_body(body, 0), {}};
  for (const auto& d : ctx.diagnostics)
    out.messages.push_back(d.code + "|" + std::string(core::enum_text(d.level)) + "|" + d.message);
  return out;
}

// An empty list of messages is itself an expectation: the case must lower without a diagnostic.
struct Case {
  const char* name;
  const char* options;
  const char* text;
  std::vector<std::string> messages;
};

TEST(AlloyLowering, BodiesFromSpecTables) {
  // The pairs of similar inputs mark the borders between block and attribute: a list of two tables
  // gives two blocks, and the same list with a number in it one attribute. The unsigned number is
  // 2^64 - 1, which no signed 64-bit integer holds, and 1.0 must not turn into 1. In the case of
  // secretRef without a string, e stays a list since its element is no block table, and the block
  // listed under blocks is refused for the same reason.
  const Case cases[] = {
      {"attributes before blocks, in table order",
       R"({"url":"http://x","clustering":{"enabled":true},"retries":3})",
       "url = \"http://x\"\nretries = 3\n\nclustering {\n\tenabled = true\n}\n",
       {}},
      {"a direct null entry is dropped, a null element is kept",
       R"({"a":null,"b":[1,null]})",
       "b = [1, null]\n",
       {}},
      {"an array of tables is a block per element",
       R"({"endpoint":[{"url":"a"},{"url":"b"}]})",
       "endpoint {\n\turl = \"a\"\n}\n\nendpoint {\n\turl = \"b\"\n}\n",
       {}},
      {"an array of a table and a number is one attribute",
       R"({"endpoint":[{"url":"a"},2]})",
       "endpoint = [\n\t{ url = \"a\" },\n\t2,\n]\n",
       {}},
      {"an empty array is an attribute", R"({"endpoint":[]})", "endpoint = []\n", {}},
      {"numbers keep their kind",
       R"({"i":-3,"u":18446744073709551615,"f":0.25,"w":1.0})",
       "i = -3\nu = 18446744073709551615\nf = 0.25\nw = 1.0\n",
       {}},
      {"a literal table is an object, a plain table a block",
       R"({"x":{"literal":{"a":1}},"y":{"a":1}})",
       "x = { a = 1 }\n\ny {\n\ta = 1\n}\n",
       {}},
      {"keys that are no identifiers are quoted inside objects",
       R"({"labels":{"literal":{"host.name":"a","ok":true}}})",
       "labels = { \"host.name\" = \"a\", ok = true }\n",
       {}},
      {"a secret becomes its placeholder",
       R"({"password":{"secretRef":"db"}})",
       "password = \"@{taldrin:db}\"\n",
       {}},
      {"a format string takes the first {} only",
       R"({"h":{"secretRef":"db","format":"Bearer {} {}"},"g":{"secretRef":"db","format":"none"}})",
       "h = \"Bearer @{taldrin:db} {}\"\ng = \"none\"\n",
       {}},
      {"a secretRef that is no string makes an ordinary object, never a block",
       R"({"s":{"secretRef":1},"e":[{"secretRef":2,"a":1}],"blocks":[{"b":{"secretRef":[]}}]})",
       "s = { secretRef = 1 }\ne = [\n\t{ secretRef = 2, a = 1 },\n]\n",
       {"alloy.blocks|spec|prometheus.scrape.x: blocks[0].b: a block is a table"}},
      {"labelled blocks and blocks listed under blocks come last",
       R"({"blocks":[{"prometheus.relabel \"drop\"":{"a":1}}],"rule":{"b":2},"x":1})",
       "x = 1\n\nrule {\n\tb = 2\n}\n\nprometheus.relabel \"drop\" {\n\ta = 1\n}\n",
       {}},
      {"blocks inside a sub-table is an ordinary entry",
       R"({"s":{"blocks":{"a":1}}})",
       "s {\n\tblocks {\n\t\ta = 1\n\t}\n}\n",
       {}},
  };
  for (const auto& c : cases) {
    // Names the case in each failure, as all of them share the same two expectations.
    SCOPED_TRACE(c.name);
    auto got = lower(c.options);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.messages, c.messages);
  }
}

TEST(AlloyLowering, MarkerTablesAndRefusals) {
  // Begins each message, and must match the instance that lower sets.
  const std::string p = "prometheus.scrape.x: ";
  // Some reported entries are still written and others are not. An unknown reference, reserved
  // text and a bad attribute name stay in the output, while a malformed reference, a bad block key
  // and a wrongly shaped element of blocks are left out. In the last case the path grows from c to
  // c[0], c[0].d and c[0].d.e, and the dropped attribute leaves d behind as an empty block.
  const Case cases[] = {
      {"attachment inside a list",
       R"({"forward_to":[{"attachment":true}]})",
       "forward_to = [prometheus.remote_write.main.receiver]\n",
       {}},
      {"attachment as the value",
       R"({"forward_to":{"attachment":true}})",
       "",
       {"alloy.attachment|spec|" + p +
        "forward_to: { attachment = true } is an element of a list"}},
      {"known reference",
       R"({"targets":{"ref":"discovery.kubernetes.pods.targets"}})",
       "targets = discovery.kubernetes.pods.targets\n",
       {}},
      {"three segments are never known",
       R"({"t":{"ref":"a.b.c"}})",
       "t = a.b.c\n",
       {"alloy.unknown_reference|spec|" + p + "t: a.b.c names no component of this agent"}},
      {"an empty segment",
       R"({"t":[{"ref":"a..b"}]})",
       "t = []\n",
       {"alloy.reference|spec|" + p + "t[0]: a..b is no reference (<component id>.<export>)"}},
      {"a single segment",
       R"({"t":{"ref":"a"}})",
       "",
       {"alloy.reference|spec|" + p + "t: a is no reference (<component id>.<export>)"}},
      {"reserved text is written and reported",
       R"({"x":{"literal":{"a":"@{taldrin:db}"}}})",
       "x = { a = \"@{taldrin:db}\" }\n",
       {"alloy.reserved_text|schema|" + p +
        "x.a: @{taldrin… is reserved for Taldrin's own placeholders"}},
      {"reserved text in a literal object's key",
       R"({"x":{"literal":{"@{taldrin:db}":1}}})",
       "x = { \"@{taldrin:db}\" = 1 }\n",
       {"alloy.reserved_text|schema|" + p +
        "x.@{taldrin:db}: @{taldrin… is reserved for Taldrin's own placeholders"}},
      {"reserved text in a secret's format",
       R"({"h":{"secretRef":"db","format":"{} @{taldrin:other}"}})",
       "h = \"@{taldrin:db} @{taldrin:other}\"\n",
       {"alloy.reserved_text|schema|" + p +
        "h.format: @{taldrin… is reserved for Taldrin's own placeholders"}},
      {"attribute names that are no identifiers",
       R"({"my-attr":1,"true":2})",
       "my-attr = 1\ntrue = 2\n",
       {"alloy.name|spec|" + p + "my-attr: my-attr is no attribute name of the Alloy syntax",
        "alloy.name|spec|" + p + "true: true is no attribute name of the Alloy syntax"}},
      {"a block label that is no identifier",
       R"({"a.b \"my-job\"":{"x":1}})",
       "",
       {"alloy.name|spec|" + p +
        "a.b \"my-job\": a.b \"my-job\" is no block name (a.b, or a.b \"label\")"}},
      {"blocks that is no list",
       R"({"blocks":{"a":{}}})",
       "",
       {"alloy.blocks|spec|" + p + "blocks is a list of tables of one block each"}},
      {"blocks elements of the wrong shape",
       R"({"blocks":[{"a":1},{"a":{},"b":{}},3]})",
       "",
       {"alloy.blocks|spec|" + p + "blocks[0].a: a block is a table",
        "alloy.blocks|spec|" + p + "blocks[1]: each element of blocks is a table of one block",
        "alloy.blocks|spec|" + p + "blocks[2]: each element of blocks is a table of one block"}},
      {"nested paths in messages",
       R"({"c":[{"d":{"e":{"ref":"x"}}}]})",
       "c {\n\td { }\n}\n",
       {"alloy.reference|spec|" + p + "c[0].d.e: x is no reference (<component id>.<export>)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The one known component has three segments, so the reference with targets as its fourth
    // resolves to it, while a.b.c is too short to be looked up at all.
    auto got =
        lower(c.options, "prometheus.remote_write.main.receiver", {"discovery.kubernetes.pods"});
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.messages, c.messages);
  }
}

// The list itself survives without its element, and nothing is reported, unlike an attachment that
// stands as the direct value.
TEST(AlloyLowering, AttachmentWithoutTargetGivesNothing) {
  auto got = lower(R"({"forward_to":[{"attachment":true}]})");
  EXPECT_EQ(got.text, "forward_to = []\n");
  EXPECT_TRUE(got.messages.empty());
}

TEST(AlloyLowering, BlockKeys) {
  // An empty want stands for a key that must be refused.
  struct KeyCase {
    const char* key;
    std::optional<AlloyBlockKey> want;
  };
  // The refused keys each break another rule: a label that is no identifier, an empty segment, no
  // name at all, a label without quotes, and a single quote that cannot both open and close a
  // label.
  const KeyCase cases[] = {
      {"prometheus.scrape \"node\"", AlloyBlockKey{{"prometheus", "scrape"}, "node"}},
      {"logging", AlloyBlockKey{{"logging"}, std::nullopt}},
      {"prometheus.scrape \"my-job\"", std::nullopt},
      {"a..b", std::nullopt},
      {"", std::nullopt},
      {"a.b node", std::nullopt},
      {"a.b \"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Compares name and label through the defaulted operator, and an empty optional equals only
    // another empty one.
    EXPECT_EQ(parse_alloy_block_key(c.key), c.want);
  }
}

TEST(AlloyLowering, ClassifiesOnlySingleEntryTables) {
  // Near misses surround each marker: a ref that is no string, an attachment that is false, a key
  // in another case and a second entry are all Plain. An array is Plain as well, although it has
  // one element.
  const std::pair<const char*, AlloyTableKind> cases[] = {
      {R"({"ref":"a.b"})", AlloyTableKind::Reference},
      {R"({"ref":1})", AlloyTableKind::Plain},
      {R"({"literal":null})", AlloyTableKind::Literal},
      {R"({"attachment":true})", AlloyTableKind::Attachment},
      {R"({"attachment":false})", AlloyTableKind::Plain},
      {R"({"Ref":"a.b"})", AlloyTableKind::Plain},
      {R"({"ref":"a.b","x":1})", AlloyTableKind::Plain},
      {R"([1])", AlloyTableKind::Plain},
  };
  for (const auto& [text, kind] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(classify_alloy_value_table(json::parse(text)), kind);
  }
}

TEST(AlloyLowering, LabelValuesAsTextKeepPlaces) {
  AlloyLabelMap labels{{"shard", "old"}};
  // env stands before shard in the table but is new to the target, so it is appended, while shard
  // keeps the first place and changes from old to 2. The number and the boolean arrive as their
  // JSON text.
  stringify_label_values(json::parse(R"({"env":"prod","shard":2,"on":true})").as_object(), labels);
  EXPECT_EQ(labels, (AlloyLabelMap{{"shard", "2"}, {"env", "prod"}, {"on", "true"}}));
}

}  // namespace
}  // namespace td::alloy
