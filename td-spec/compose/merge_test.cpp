#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"
#include "td-spec/compose/merge.hpp"
#include "td-spec/compose/outputs.hpp"
#include "testing/spec_compose.hpp"

namespace td::spec {
namespace {

boost::json::object obj(std::string_view text) { return core::read_json(text)->as_object(); }
boost::json::value val(std::string_view text) { return *core::read_json(text); }
std::string text(const boost::json::value& value) { return core::to_json_text(value); }

using td::testing::def;
using td::testing::layer_origin;

InstanceDefinition removal() {
  InstanceDefinition d;
  d.ensure = InstanceEnsure::Absent;
  return d;
}

// "path: object=value[+]" lines, one per entry, in map order.
std::string dump(const ProvenanceMap& provenance) {
  std::string out;
  for (const auto& [path, entries] : provenance) {
    for (const auto& entry : entries) {
      out += format_option_path(path) + ": " + entry.origin->object + "=" +
             (entry.value ? text(*entry.value) : std::string("(removed)")) +
             (entry.append ? "+" : "") + "\n";
    }
  }
  return out;
}

TEST(MergeInstance, SingleContributionRecordsLeavesOnly) {
  auto a = layer_origin("a", 1);
  auto d = def(R"({"a":1,"b":{"c":2}})");
  auto merged = merge_instance_contributions({{a, &d}});
  ASSERT_TRUE(merged);
  EXPECT_EQ(text(merged->options), R"({"a":1,"b":{"c":2}})");
  EXPECT_EQ(dump(merged->provenance), "a: Layer/a=1\nb.c: Layer/a=2\n");
  EXPECT_FALSE(merged->provenance.contains(OptionPath{"b"}));
  ASSERT_EQ(merged->origins.size(), 1u);
  EXPECT_EQ(*merged->origins[0], (Origin{"Layer/a", "layers/a.toml", std::nullopt, 1}));
}

TEST(MergeInstance, LaterWinsTablesMergeDeeperAndKeysKeepTheirPlace) {
  auto a = layer_origin("a", 1);
  auto b = layer_origin("b", 2);
  auto da = def(R"({"x":1,"t":{"keep":true,"over":"a"},"s":{"deep":1},"z":0})");
  auto db = def(R"({"t":{"over":"b","new":2},"x":5,"s":7,"n":null})");
  auto merged = merge_instance_contributions({{a, &da}, {b, &db}});
  ASSERT_TRUE(merged);
  EXPECT_EQ(text(merged->options),
            R"({"x":5,"t":{"keep":true,"over":"b","new":2},"s":7,"z":0,"n":null})");
  // A scalar replacing a table leaves the table's leaf entries behind.
  EXPECT_EQ(dump(merged->provenance),
            "n: Layer/b=null\n"
            "s: Layer/b=7\n"
            "s.deep: Layer/a=1\n"
            "t.keep: Layer/a=true\n"
            "t.new: Layer/b=2\n"
            "t.over: Layer/a=\"a\"\nt.over: Layer/b=\"b\"\n"
            "x: Layer/a=1\nx: Layer/b=5\n"
            "z: Layer/a=0\n");
  EXPECT_EQ(merged->origins.size(), 2u);
}

TEST(MergeInstance, AppendPathsConcatenateOtherwiseReplace) {
  auto a = layer_origin("a", 1);
  auto b = layer_origin("b", 2);
  auto da = def(R"({"list":[1,2],"other":[1],"t":{"l":["x"]},"s":"one"})");
  auto db = def(R"({"list":[3],"other":[2],"t":{"l":["y"]},"s":"two"})",
                {OptionPath{"list"}, OptionPath{"t", "l"}, OptionPath{"s"}});
  auto merged = merge_instance_contributions({{a, &da}, {b, &db}});
  ASSERT_TRUE(merged);
  EXPECT_EQ(text(merged->options), R"({"list":[1,2,3],"other":[2],"t":{"l":["x","y"]},"s":"two"})");
  // The entry holds what was appended, not the result; a non-array at a
  // listed path replaces and is still marked as appended.
  EXPECT_EQ(dump(merged->provenance),
            "list: Layer/a=[1,2]\nlist: Layer/b=[3]+\n"
            "other: Layer/a=[1]\nother: Layer/b=[2]\n"
            "s: Layer/a=\"one\"\ns: Layer/b=\"two\"+\n"
            "t.l: Layer/a=[\"x\"]\nt.l: Layer/b=[\"y\"]+\n");
}

TEST(MergeInstance, AppendToMissingKeySetsIt) {
  auto a = layer_origin("a", 1);
  auto d = def(R"({"list":[3]})", {OptionPath{"list"}});
  auto merged = merge_instance_contributions({{a, &d}});
  EXPECT_EQ(text(merged->options), R"({"list":[3]})");
  EXPECT_EQ(dump(merged->provenance), "list: Layer/a=[3]+\n");
}

TEST(MergeInstance, AtomicTablesReplaceWholeOrdinaryOnesMerge) {
  struct Case {
    std::string_view later;
    std::string_view options;
    std::string_view provenance;
  };
  const Case cases[] = {
      {R"({"v":{"secretRef":"db","format":"x"}})", R"({"v":{"secretRef":"db","format":"x"}})",
       "v: Layer/b={\"secretRef\":\"db\",\"format\":\"x\"}\nv.keep: Layer/a=1\n"},
      {R"({"v":{"ref":"a.b"}})", R"({"v":{"ref":"a.b"}})",
       "v: Layer/b={\"ref\":\"a.b\"}\nv.keep: Layer/a=1\n"},
      {R"({"v":{"literal":5}})", R"({"v":{"literal":5}})",
       "v: Layer/b={\"literal\":5}\nv.keep: Layer/a=1\n"},
      {R"({"v":{"attachment":true}})", R"({"v":{"attachment":true}})",
       "v: Layer/b={\"attachment\":true}\nv.keep: Layer/a=1\n"},
      // Not atomic: merged key by key with the earlier table.
      {R"({"v":{"ref":5}})", R"({"v":{"keep":1,"ref":5}})",
       "v.keep: Layer/a=1\nv.ref: Layer/b=5\n"},
      {R"({"v":{"attachment":false}})", R"({"v":{"keep":1,"attachment":false}})",
       "v.attachment: Layer/b=false\nv.keep: Layer/a=1\n"},
  };
  auto a = layer_origin("a", 1);
  auto b = layer_origin("b", 2);
  auto da = def(R"({"v":{"keep":1}})");
  for (const auto& c : cases) {
    auto db = def(c.later);
    auto merged = merge_instance_contributions({{a, &da}, {b, &db}});
    ASSERT_TRUE(merged);
    EXPECT_EQ(text(merged->options), c.options) << c.later;
    EXPECT_EQ(dump(merged->provenance), c.provenance) << c.later;
  }
  // A table merged onto an atomic one replaces it.
  auto datomic = def(R"({"v":{"secretRef":"x"}})");
  auto dtable = def(R"({"v":{"k":1}})");
  auto merged = merge_instance_contributions({{a, &datomic}, {b, &dtable}});
  EXPECT_EQ(text(merged->options), R"({"v":{"k":1}})");
}

TEST(MergeInstance, EmptyTableIsRecordedAtItsOwnPath) {
  auto a = layer_origin("a", 1);
  auto d = def(R"({"e":{}})");
  auto merged = merge_instance_contributions({{a, &d}});
  EXPECT_EQ(dump(merged->provenance), "e: Layer/a={}\n");
}

TEST(MergeInstance, RemovalDropsEarlierWorkButKeepsItsProvenance) {
  auto a = layer_origin("a", 1);
  auto b = layer_origin("b", 2);
  auto c = layer_origin("c", 3);
  auto da = def(R"({"x":1,"y":2})");
  da.raw = "raw-a";
  da.notes = "notes-a";
  auto gone = removal();
  auto dc = def(R"({"z":3})");
  auto merged = merge_instance_contributions({{a, &da}, {b, &gone}, {c, &dc}});
  ASSERT_TRUE(merged);
  EXPECT_EQ(text(merged->options), R"({"z":3})");
  EXPECT_FALSE(merged->raw);
  EXPECT_FALSE(merged->notes);
  ASSERT_EQ(merged->origins.size(), 1u);
  EXPECT_EQ(merged->origins[0]->object, "Layer/c");
  EXPECT_EQ(dump(merged->provenance),
            ": Layer/b=(removed)\nx: Layer/a=1\ny: Layer/a=2\nz: Layer/c=3\n");

  EXPECT_FALSE(merge_instance_contributions({{a, &da}, {b, &gone}}));
  EXPECT_FALSE(merge_instance_contributions({}));
}

TEST(MergeInstance, RawAndNotesKeepTheLastGiven) {
  auto a = layer_origin("a", 1);
  auto b = layer_origin("b", 2);
  auto da = def("{}");
  da.raw = "first";
  da.notes = "n1";
  auto db = def("{}");
  db.notes = "n2";
  auto merged = merge_instance_contributions({{a, &da}, {b, &db}});
  EXPECT_EQ(merged->raw, "first");
  EXPECT_EQ(merged->notes, "n2");
}

TEST(OptionPathText, ParseAndFormat) {
  auto parsed = parse_option_path(R"(a."b.c".d)");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (OptionPath{"a", "b.c", "d"}));
  parsed = parse_option_path(R"("x\"y")");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (OptionPath{"x\"y"}));

  for (std::string_view bad : {"a..b", ".a", "a.", ""}) {
    auto p = parse_option_path(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().message, "empty segment in \"" + std::string(bad) + "\"");
  }
  EXPECT_EQ(parse_option_path(R"("a"b)").error().message,
            R"(unexpected 'b' after quoted segment in "\"a\"b")");
  EXPECT_EQ(parse_option_path(R"("ab)").error().message, R"(unterminated quote in "\"ab")");
  EXPECT_EQ(parse_option_path(R"("ab\)").error().message, "dangling escape");

  EXPECT_EQ(format_option_path(OptionPath{"a", "b.c", ""}), R"(a."b.c"."")");
  EXPECT_EQ(format_option_path(OptionPath{}), "");
  EXPECT_EQ(format_option_path(OptionPath{"Content-Type", "x_1"}), "Content-Type.x_1");
  EXPECT_EQ(format_option_path(OptionPath{"tab\there", "q\"\\"}), R"("tab\there"."q\"\\")");
  for (const OptionPath& path :
       {OptionPath{"a", "b.c", ""}, OptionPath{"q\"\\", "é", "sp ace"}, OptionPath{""}}) {
    auto back = parse_option_path(format_option_path(path));
    ASSERT_TRUE(back) << format_option_path(path);
    EXPECT_EQ(*back, path);
  }
}

TEST(Outputs, ValidateUseOutputs) {
  struct Case {
    std::string_view options;
    std::string_view result;  // names joined by ",", "-" for nothing, or the error
  };
  const Case cases[] = {
      {R"({"use_output":"a"})", "a"},
      {R"({"use_outputs":["a","b"]})", "a,b"},
      {R"({})", "-"},
      {R"({"use_outputs":["a","a"]})", "use_outputs names a route twice"},
      {R"({"use_outputs":[]})", "use_outputs is a non-empty list of route names"},
      {R"({"use_outputs":["a",1]})", "use_outputs is a non-empty list of route names"},
      {R"({"use_outputs":"a"})", "use_outputs is a non-empty list of route names"},
      {R"({"use_output":3})", "use_output is a route name"},
      {R"({"use_output":"a","use_outputs":["b"]})", "give use_output or use_outputs, not both"},
  };
  for (const auto& c : cases) {
    auto result = validate_use_outputs(obj(c.options));
    std::string got;
    if (!result) {
      got = result.error().message;
    } else if (!*result) {
      got = "-";
    } else {
      for (const auto& name : **result) got += (got.empty() ? "" : ",") + name;
    }
    EXPECT_EQ(got, c.result) << c.options;
  }
}

TEST(Outputs, ComponentIds) {
  using core::AgentKind;
  EXPECT_EQ(remote_write_component_id("eu-west-1"), "prometheus.remote_write.eu_west_1");
  struct Case {
    AgentKind kind;
    std::string_view plugin;  // JSON value of `plugin`, or "" for none
    std::string_view id;      // "" for none
  };
  const Case cases[] = {
      {AgentKind::telegraf, R"("outputs.http")", "outputs.http.my-route"},
      {AgentKind::telegraf, R"("http")", ""},
      {AgentKind::telegraf, R"("outputsx.http")", ""},
      {AgentKind::telegraf, R"("outputs.")", "outputs..my-route"},
      {AgentKind::telegraf, R"("inputs.foo")", ""},
      {AgentKind::vector, R"("sinks.loki")", "sinks.loki.my-route"},
      {AgentKind::logstash, R"("output.elasticsearch")", "output.elasticsearch.my-route"},
      {AgentKind::logstash, R"("outputs.elasticsearch")", ""},
      {AgentKind::alloy, R"("prometheus.remote_write")", "prometheus.remote_write.my_route"},
      {AgentKind::elastic_agent, R"("outputs.http")", ""},
      {AgentKind::taldrin_agent, R"("outputs.http")", ""},
      {AgentKind::telegraf, "", ""},
      {AgentKind::alloy, "7", ""},
  };
  for (const auto& c : cases) {
    boost::json::object output;
    if (!c.plugin.empty()) output["plugin"] = val(c.plugin);
    auto id = output_component_id(c.kind, "my-route", output);
    EXPECT_EQ(id.value_or(""), c.id) << c.plugin;
  }
}

TEST(Outputs, MakeOrigin) {
  EXPECT_EQ(make_origin("Route", "main", "routes/main.toml", std::nullopt),
            (Origin{"Route/main", "routes/main.toml", std::nullopt, std::nullopt}));
  EXPECT_EQ(make_origin("Layer", "web01", "layers/web01.toml", -3).precedence, -3);
}

}  // namespace
}  // namespace td::spec
