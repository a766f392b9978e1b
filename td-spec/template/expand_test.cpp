/*
 * Checks the expansion of template uses, mostly by comparing compact JSON text, so the order of
 * members in the options is part of what is asserted. A typical expansion case builds a spec with
 * tmpl and a use with use_with, passes both to expand and flattens the outcome with summary, one
 * line per component in output order. The tests of ids, marker field names, formats, placeholder
 * kinds and tag keys call the tested function directly. The tests share no mutable state, so they
 * can run in any order.
 */
#include "td-spec/template/expand.hpp"

#include <gtest/gtest.h>

#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"
#include "td-spec/objects/json_form.hpp"
#include "testing/spec_text.hpp"

namespace td::spec {
namespace {

using core::AgentKind;

using td::testing::json;

// A text that does not read as a template spec records a failure with the reader's message, and
// the test goes on with an empty spec. EXPECT is used because the ASSERT macros cannot be used in
// a function that returns a value.
TemplateSpec tmpl(std::string_view text) {
  auto read = read_template_spec(json(text));
  EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().message);
  return read ? std::move(*read) : TemplateSpec{};
}

// The `with` text must hold a JSON object. The template name matches the "t" that expand passes
// on.
Use use_with(std::string_view with, StringMap tags = {}, StringMap alert_labels = {}) {
  Use use;
  use.template_name = "t";
  use.with = json(with).as_object();
  use.tags = std::move(tags);
  use.alert_labels = std::move(alert_labels);
  return use;
}

// "id options" per component, one line each; markers flagged.
std::string summary(const Result<std::vector<ExpandedComponent>>& r) {
  // A failure becomes a single line without a newline, so tests can compare errors and components
  // through the same string.
  if (!r) return "error: " + r.error().message;
  std::string out;
  for (const auto& c : *r) {
    out += c.id + " " + core::to_json_text(c.instance.options);
    if (c.marker) out += " marker";
    out += "\n";
  }
  return out;
}

// No target sets are passed, so a test whose parameters read target sets has to call
// expand_template_use itself.
Result<std::vector<ExpandedComponent>> expand(AgentKind kind, std::string_view use_name,
                                              const Use& use, const TemplateSpec& spec,
                                              const UseDefaults& defaults = {},
                                              const core::Labels& labels = {}) {
  return expand_template_use(kind, use_name, use, defaults, "t", spec, labels, {});
}

TEST(ExpandedComponentId, PerAgentKind) {
  struct Case {
    AgentKind kind;
    std::string_view key;
    std::string_view use;
    std::optional<std::size_t> index;
    std::string_view id;
  };
  // An index counts when it is present, not when it is nonzero: index 0 still gives "-0". Alloy
  // ids turn the hyphen of node-a into an underscore and join with underscores. Keys of one or
  // four segments take the general form, the whole key followed by "." and the use name, so
  // a.b.c.d with use u and index 0 gives a.b.c.d.u-0.
  const Case cases[] = {
      {AgentKind::alloy, "prometheus.scrape.default", "node-a", std::nullopt,
       "prometheus.scrape.node_a_default"},
      {AgentKind::alloy, "prometheus.scrape.default", "base", 1,
       "prometheus.scrape.base_default_1"},
      {AgentKind::elastic_agent, "inputs.logs", "web", std::nullopt, "inputs.web-logs"},
      {AgentKind::elastic_agent, "inputs.logs", "web", 0, "inputs.web-logs-0"},
      {AgentKind::telegraf, "inputs.cpu", "base", std::nullopt, "inputs.cpu.base"},
      {AgentKind::telegraf, "inputs.exec", "base", 1, "inputs.exec.base-1"},
      {AgentKind::telegraf, "inputs.cpu", "node-a", std::nullopt, "inputs.cpu.node-a"},
      {AgentKind::telegraf, "inputs.cpu.host-1", "base", std::nullopt, "inputs.cpu.base-host-1"},
      {AgentKind::vector, "sources.file.main", "base", std::nullopt, "sources.file.base-main"},
      {AgentKind::logstash, "input.beats.main", "b", 2, "input.beats.b-main-2"},
      {AgentKind::telegraf, "inputs", "base", std::nullopt, "inputs.base"},
      {AgentKind::telegraf, "a.b.c.d", "u", 0, "a.b.c.d.u-0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expanded_component_id(c.kind, c.key, c.use, c.index), c.id) << c.key;
  }
}

// Digits and underscores are copied as they are. In Ab9Z the leading A becomes a plain "a", b and
// 9 pass through, and Z becomes "_z", which gives ab9_z.
TEST(MarkerFieldName, CapitalsBecomeUnderscoredSmallLetters) {
  EXPECT_EQ(marker_field_name("maxLag"), "max_lag");
  EXPECT_EQ(marker_field_name("CPU"), "c_p_u");
  EXPECT_EQ(marker_field_name("max_lag"), "max_lag");
  EXPECT_EQ(marker_field_name("Ab9Z"), "ab9_z");
  EXPECT_EQ(marker_field_name(""), "");
}

TEST(FormatParamValue, Forms) {
  const std::optional<std::string> none;
  // Without a format the value keeps its JSON type, so the list stays a list.
  EXPECT_EQ(core::to_json_text(format_param_value(json("[1]"), none)), "[1]");
  // A secret reference stays an object: nothing is substituted here, and the format is added as
  // its last member after x.
  EXPECT_EQ(
      core::to_json_text(format_param_value(json(R"({"secretRef":"db","x":1})"), "Bearer {}")),
      R"({"secretRef":"db","x":1,"format":"Bearer {}"})");
  // A format already there is replaced in place.
  EXPECT_EQ(
      core::to_json_text(format_param_value(json(R"({"format":"a","secretRef":"db"})"), "b {}")),
      R"({"format":"b {}","secretRef":"db"})");
  EXPECT_EQ(core::to_json_text(format_param_value(json("5"), "{}s")), R"("5s")");
  // Even a bare "{}" turns the number into a string, so a format never yields a number.
  EXPECT_EQ(core::to_json_text(format_param_value(json("2.5"), "{}")), R"("2.5")");
  // The list is first written as compact JSON inside the string; its quotes are escaped when that
  // string is written out in turn.
  EXPECT_EQ(core::to_json_text(format_param_value(json(R"(["a","b"])"), "{}")),
            R"("[\"a\",\"b\"]")");
  EXPECT_EQ(core::to_json_text(format_param_value(json(R"("host-1")"), "{}:9100")),
            R"("host-1:9100")");
  // Every "{}" is replaced; braces inside the value are not read again.
  EXPECT_EQ(core::to_json_text(format_param_value(json(R"("{}")"), "{}-{}")), R"("{}-{}")");
  // A format without "{}" has no place for the value, so the result is the format text alone.
  EXPECT_EQ(core::to_json_text(format_param_value(json("true"), "no braces")), R"("no braces")");
}

TEST(ClassifyPlaceholder, ShapesInOrder) {
  using Kind = TemplatePlaceholder::Kind;
  // Flattens a classification into one word for the kind plus its name, format or keys, so each
  // shape can be checked by a plain string.
  auto kind_of = [](std::string_view text) -> std::string {
    auto p = classify_template_placeholder(json(text).as_object());
    if (!p) return "data";
    switch (p->kind) {
      case Kind::param: return "param " + p->name + (p->format ? " " + *p->format : "");
      case Kind::each: return "each" + (p->format ? " " + *p->format : "");
      case Kind::component: return "component " + p->name;
      case Kind::tag_keys: {
        std::string out = "tagKeys";
        for (const auto& k : p->keys) out += " " + k;
        return out;
      }
    }
    // The switch returns for each enumerator; this line only gives the lambda a result for a value
    // outside the enum.
    return "?";
  };
  EXPECT_EQ(kind_of(R"({"param":"p"})"), "param p");
  EXPECT_EQ(kind_of(R"({"format":"{}x","param":"p"})"), "param p {}x");
  // A format that is not a string is ignored and the object is still a parameter placeholder,
  // whereas an unknown member, as in the next case, makes the whole object plain data.
  EXPECT_EQ(kind_of(R"({"param":"p","format":5})"), "param p");
  EXPECT_EQ(kind_of(R"({"param":"p","other":1})"), "data");
  EXPECT_EQ(kind_of(R"({"param":1})"), "data");
  EXPECT_EQ(kind_of(R"({"each":true,"format":"a{}"})"), "each a{}");
  // Only the value true marks an element placeholder; false leaves the object as data.
  EXPECT_EQ(kind_of(R"({"each":false})"), "data");
  EXPECT_EQ(kind_of(R"({"component":"sources.a.b"})"), "component sources.a.b");
  EXPECT_EQ(kind_of(R"({"component":"x","format":"y"})"), "data");
  // Entries that are not strings are skipped, so 3 disappears. The listed order b, a is kept here;
  // sorting happens only when fill_tag_keys replaces the placeholder.
  EXPECT_EQ(kind_of(R"({"tagKeys":["b",3,"a"]})"), "tagKeys b a");
  EXPECT_EQ(kind_of(R"({"tagKeys":"a"})"), "data");
  EXPECT_EQ(kind_of(R"({})"), "data");
}

TEST(ExpandTemplateUse, SubstitutesAndDropsValuelessPlaceholders) {
  // "missing" and "other" are not declared as parameters, so their placeholders have no value. In
  // a list the element is dropped, and in an object the whole member goes with its key.
  auto spec = tmpl(R"({"agentKind":"vector",
    "params":{"path":{"type":"string"},"port":{"type":"integer"},"token":{"type":"secret"}},
    "instances":{
      "sources.file.main":{"options":{"include":[{"param":"path"},{"param":"missing"},"x"],
                                      "missing":{"param":"missing"},"port":{"param":"port","format":"{}s"},
                                      "auth":{"param":"token","format":"Bearer {}"},
                                      "nested":{"deep":[[{"param":"path"}]]}}},
      "sinks.out.main":{"options":{"inputs":[{"component":"sources.file.main"}],"data":{"param":"other"}},
                        "raw":"r","notes":"instance notes"}}})");
  auto use = use_with(R"({"path":"/var/log","port":5,"token":{"secretRef":"tok"}})");
  // The sink comes first because instances are expanded in key order, not in the order written. A
  // component placeholder gives only the last part of the sibling's id, base-main, not the full
  // sources.file.base-main. Dropping "missing" from between include and port leaves the order of
  // the remaining members unchanged.
  EXPECT_EQ(
      summary(expand(AgentKind::vector, "base", use, spec)),
      "sinks.out.base-main {\"inputs\":[\"base-main\"]}\n"
      "sources.file.base-main {\"include\":[\"/var/log\",\"x\"],\"port\":\"5s\","
      "\"auth\":{\"secretRef\":\"tok\",\"format\":\"Bearer {}\"},\"nested\":{\"deep\":[[\"/var/log\"]]}}\n");
  auto out = expand(AgentKind::vector, "base", use, spec);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ((*out)[0].instance.raw, "r");
  EXPECT_EQ((*out)[0].instance.notes, "instance notes");
  EXPECT_EQ((*out)[0].instance.ensure, InstanceEnsure::Present);
  EXPECT_TRUE((*out)[0].instance.merge.empty());
  // The use's notes win over the instance's.
  use.notes = "use notes";
  // Only the notes differ from the use expanded above, so a change in this field comes from the
  // use.
  EXPECT_EQ((*expand(AgentKind::vector, "base", use, spec))[0].instance.notes, "use notes");
}

TEST(ExpandTemplateUse, WholeBodyPlaceholderThatIsNoObjectGivesEmptyBody) {
  // Here the options object is itself a placeholder. Options have to be an object, so only the
  // table parameter can supply the body; the string and the undeclared name both end as an empty
  // one.
  auto spec =
      tmpl(R"({"agentKind":"vector","params":{"body":{"type":"table"},"s":{"type":"string"}},
    "instances":{"sources.a.b":{"options":{"param":"body"}},"sources.c.d":{"options":{"param":"s"}},
                 "sources.e.f":{"options":{"param":"unset"}}}})");
  EXPECT_EQ(
      summary(expand(AgentKind::vector, "u", use_with(R"({"body":{"k":1},"s":"text"})"), spec)),
      "sources.a.u-b {\"k\":1}\nsources.c.u-d {}\nsources.e.u-f {}\n");
}

TEST(ExpandTemplateUse, ForEachElements) {
  // inputs.cpu has an element placeholder but no forEach, so there is no current element and its
  // member is dropped. In inputs.exec the number 7 is turned into text by the format and gives
  // "7:22".
  auto spec =
      tmpl(R"({"agentKind":"telegraf","params":{"hosts":{"type":"list"},"s":{"type":"string"}},
    "instances":{"inputs.exec":{"forEach":{"param":"hosts"},"options":{"host":{"each":true,"format":"{}:22"}}},
                 "inputs.cpu":{"options":{"e":{"each":true}}}}})");
  EXPECT_EQ(summary(expand(AgentKind::telegraf, "base", use_with(R"({"hosts":["a",7]})"), spec)),
            "inputs.cpu.base {}\n"
            "inputs.exec.base-0 {\"host\":\"a:22\"}\n"
            "inputs.exec.base-1 {\"host\":\"7:22\"}\n");
  // An empty list, an unset parameter: no component for the instance.
  EXPECT_EQ(summary(expand(AgentKind::telegraf, "base", use_with(R"({"hosts":[]})"), spec)),
            "inputs.cpu.base {}\n");
  EXPECT_EQ(summary(expand(AgentKind::telegraf, "base", use_with("{}"), spec)),
            "inputs.cpu.base {}\n");

  // Alloy appends the element index with an underscore where Telegraf uses a hyphen, so the two
  // elements end in _0 and _1. Without a format the element is put in as it is.
  auto alloy = tmpl(R"({"agentKind":"alloy","params":{"hosts":{"type":"list"}},
    "instances":{"prometheus.scrape.default":{"forEach":{"param":"hosts"},"options":{"t":{"each":true}}}}})");
  EXPECT_EQ(
      summary(expand(AgentKind::alloy, "node-a", use_with(R"({"hosts":["x","y"]})"), alloy)),
      "prometheus.scrape.node_a_default_0 {\"t\":\"x\"}\nprometheus.scrape.node_a_default_1 {\"t\":\"y\"}\n");
}

TEST(ExpandTemplateUse, ForEachOverAStringGivesNothing) {
  // A string is not treated as a list of one element: the instance yields no component, and that
  // is no error, so the summary is empty.
  auto spec = tmpl(R"({"agentKind":"telegraf","params":{"hosts":{"type":"string"}},
    "instances":{"inputs.exec":{"forEach":{"param":"hosts"},"options":{}}}})");
  EXPECT_EQ(summary(expand(AgentKind::telegraf, "base", use_with(R"({"hosts":"a"})"), spec)), "");
}

TEST(ExpandTemplateUse, TelegrafTags) {
  // The three instances cover a body with its own tags table, a body whose tags are not a table
  // and so get replaced, and a tagged forEach that adds its element under host_x.
  auto spec = tmpl(R"({"agentKind":"telegraf","params":{"hosts":{"type":"list"}},
    "instances":{
      "inputs.a":{"options":{"tags":{"env":"body","own":"1"},"x":1,"last":2}},
      "inputs.b":{"options":{"tags":"not a table","y":1}},
      "inputs.c":{"forEach":{"param":"hosts","tag":"host_x"},"options":{"z":1}}}})");
  // env is set in both places and the use's "prod" wins over the default, while site exists only
  // in the defaults and is taken from there.
  UseDefaults defaults;
  defaults.tags = {{"env", "default"}, {"site", "ber"}};
  // The second host is an object. Tag values are text, so it appears in host_x as its compact
  // JSON.
  auto use = use_with(R"({"hosts":["h1",{"n":1}]})", {{"env", "prod"}});
  // tags moves to the end and the last key takes its place; the use's tag
  // overwrites the body's own in place.
  EXPECT_EQ(
      summary(expand(AgentKind::telegraf, "web", use, spec, defaults)),
      "inputs.a.web {\"last\":2,\"x\":1,\"tags\":{\"env\":\"prod\",\"own\":\"1\",\"site\":\"ber\"}}\n"
      "inputs.b.web {\"y\":1,\"tags\":{\"env\":\"prod\",\"site\":\"ber\"}}\n"
      "inputs.c.web-0 {\"z\":1,\"tags\":{\"env\":\"prod\",\"site\":\"ber\",\"host_x\":\"h1\"}}\n"
      "inputs.c.web-1 {\"z\":1,\"tags\":{\"env\":\"prod\",\"site\":\"ber\",\"host_x\":\"{\\\"n\\\":1}\"}}\n");

  // No tags, no useTag, no tagged forEach: bodies stay as they are.
  auto plain = tmpl(R"({"agentKind":"telegraf","instances":{"inputs.a":{"options":{"x":1}},
    "inputs.b":{"options":{"tags":"s","x":1}}}})");
  // With nothing to merge, even a tags member that is no table is left alone and keeps its place.
  EXPECT_EQ(summary(expand(AgentKind::telegraf, "web", use_with("{}"), plain)),
            "inputs.a.web {\"x\":1}\ninputs.b.web {\"tags\":\"s\",\"x\":1}\n");

  // Other kinds get no tags.
  auto vector = tmpl(
      R"({"agentKind":"vector","useTag":"use","instances":{"sources.a.b":{"options":{"x":1}}}})");
  // The template has a useTag and the use has a tag, so only the agent kind keeps the body
  // unchanged here.
  EXPECT_EQ(summary(expand(AgentKind::vector, "web", use_with("{}", {{"env", "prod"}}), vector)),
            "sources.a.web-b {\"x\":1}\n");
}

TEST(ExpandTemplateUse, UseTagGoesAfterTheMergedTags) {
  // The body already has svc, so the use name web overwrites "mine" where it stands and svc stays
  // first. The use's tag a is new and goes after z.
  auto spec = tmpl(R"({"agentKind":"telegraf","useTag":"svc",
    "instances":{"inputs.a":{"options":{"tags":{"svc":"mine","z":"1"}}}}})");
  EXPECT_EQ(summary(expand(AgentKind::telegraf, "web", use_with("{}", {{"a", "1"}}), spec)),
            "inputs.a.web {\"tags\":{\"svc\":\"web\",\"z\":\"1\",\"a\":\"1\"}}\n");
}

TEST(ExpandTemplateUse, AlloyReferencesPointAtTheUsesComponents) {
  // Only a reference to a plain sibling with something after its key is re-pointed:
  // prometheus.remote_write.default.receiver keeps its ".receiver" behind the new id. The
  // references to the forEach instance, to a component the template does not have and to a bare
  // instance key stay as written, and so does an object with a member besides ref, which is plain
  // data.
  auto spec = tmpl(R"({"agentKind":"alloy","params":{"hosts":{"type":"list"}},
    "instances":{
      "prometheus.remote_write":{"options":{}},
      "prometheus.remote_write.default":{"options":{}},
      "discovery.static.each":{"forEach":{"param":"hosts"},"options":{}},
      "prometheus.scrape.main":{"options":{
        "forward_to":[{"ref":"prometheus.remote_write.default.receiver"}],
        "targets":{"ref":"discovery.static.each.targets"},
        "other":{"ref":"loki.write.x.receiver"},
        "nested":{"list":[{"ref":"prometheus.remote_write.default.receiver","extra":1}]},
        "short":{"ref":"prometheus.remote_write"}}}}})");
  auto out = expand(AgentKind::alloy, "node-a", use_with("{}"), spec);
  ASSERT_TRUE(out.has_value());
  // There are four instances, but hosts has no value, so the forEach one gives no component. The
  // scrape instance is last in key order and therefore at index 2.
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ((*out)[2].id, "prometheus.scrape.node_a_main");
  EXPECT_EQ(
      core::to_json_text((*out)[2].instance.options),
      R"({"forward_to":[{"ref":"prometheus.remote_write.node_a_default.receiver"}],)"
      R"("targets":{"ref":"discovery.static.each.targets"},"other":{"ref":"loki.write.x.receiver"},)"
      R"("nested":{"list":[{"ref":"prometheus.remote_write.default.receiver","extra":1}]},)"
      R"("short":{"ref":"prometheus.remote_write"}})");
}

// Shared by both marker tests. The alert makes the template announce its uses, the two alert
// parameters can become marker fields, and hosts is there for the forEach that the second test
// adds.
constexpr std::string_view kAlerting = R"({"agentKind":"telegraf","useTag":"db",
    "params":{"maxLag":{"type":"integer","alert":true},"minUp":{"type":"number","alert":true},
              "hosts":{"type":"list"}},
    "alerts":{"Lag":{"expr":"lag > $param.maxLag","window":"10m","for":"5m"}},
    "instances":{"inputs.sql":{"options":{"q":1}}}})";

TEST(ExpandTemplateUse, MarkerWithoutTaggedForEach) {
  auto spec = tmpl(kAlerting);
  // Computed from the spec instead of written out, so the expected text below stays right when the
  // template text is edited.
  const auto version = compute_template_version(spec);
  UseDefaults defaults;
  defaults.alert_labels = {{"team", "dba"}};
  auto out = expand(AgentKind::telegraf, "db", use_with(R"({"maxLag":30})", {{"env", "prod"}}),
                    spec, defaults);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 2u);
  // The marker follows the ordinary component. Its tags are the use's tags, then the alert labels,
  // then the template's name and version and last the useTag entry, which holds the use name.
  const auto& marker = (*out)[1];
  EXPECT_EQ(marker.id, "inputs.mock.db-marker");
  EXPECT_TRUE(marker.marker);
  EXPECT_FALSE((*out)[0].marker);
  EXPECT_FALSE(marker.instance.raw.has_value());
  EXPECT_EQ(marker.instance.notes, "marker of use db (template t)");
  // minUp has no value and is left out of the constant fields.
  EXPECT_EQ(
      core::to_json_text(marker.instance.options),
      R"({"metric_name":"taldrin_use","constant":[{"name":"applied","value":1},{"name":"max_lag","value":30}],)"
      R"("tags":{"env":"prod","team":"dba","template":"t","template_version":")" +
          version + R"(","db":"db"}})");
  // Not telegraf (as composed): no marker.
  EXPECT_EQ(expand(AgentKind::vector, "db", use_with("{}"), spec)->size(), 1u);
}

TEST(ExpandTemplateUse, MarkersPerTaggedElement) {
  auto text = std::string(kAlerting);
  // 14 is the length of the searched text, which the replacement repeats at its end, so
  // inputs.ping is inserted in front of inputs.sql. The searched text must occur in kAlerting,
  // since replace throws when given npos as position.
  text.replace(
      text.find(R"("inputs.sql":{)"), 14,
      R"("inputs.ping":{"forEach":{"param":"hosts","tag":"target"},"options":{}},"inputs.sql":{)");
  auto spec = tmpl(text);
  auto out = expand(AgentKind::telegraf, "db", use_with(R"({"hosts":["a","b"]})"), spec);
  ASSERT_TRUE(out.has_value());
  // Two inputs.ping components, one inputs.sql and one marker for each of the two hosts; the
  // markers come last, at indexes 3 and 4.
  ASSERT_EQ(out->size(), 5u);
  EXPECT_EQ((*out)[3].id, "inputs.mock.db-marker-0");
  EXPECT_EQ((*out)[4].id, "inputs.mock.db-marker-1");
  // The marker for the second element carries that element's tag, so each target is announced
  // separately.
  const auto& tags = (*out)[4].instance.options.at("tags").as_object();
  EXPECT_EQ(tags.at("target"), "b");
  EXPECT_EQ(tags.at("db"), "db");
  // A tagged forEach without a list value: no instance and no marker.
  auto none = expand(AgentKind::telegraf, "db", use_with("{}"), spec);
  ASSERT_TRUE(none.has_value());
  // inputs.sql is still expanded and tagged with the use name. The tagged forEach is not replaced
  // by a single marker without an index.
  EXPECT_EQ(summary(none), "inputs.sql.db {\"q\":1,\"tags\":{\"db\":\"db\"}}\n");
}

TEST(ExpandTemplateUse, ResolutionErrorsComeBackUnchanged) {
  auto spec = tmpl(R"({"agentKind":"telegraf","params":{"h":{"type":"string","required":true}},
    "instances":{"inputs.a":{"options":{}}}})");
  EXPECT_EQ(summary(expand(AgentKind::telegraf, "u", use_with("{}"), spec)),
            "error: parameter h is required");
  // The required h is missing here too, yet the unknown x is what gets reported, so unknown names
  // are checked before required ones.
  EXPECT_EQ(summary(expand(AgentKind::telegraf, "u", use_with(R"({"x":1})"), spec)),
            "error: the template has no parameter \"x\"");
}

TEST(ExpandTemplateUse, HostLabelsAndTargetSetsFeedParameters) {
  auto spec =
      tmpl(R"({"agentKind":"telegraf","params":{"dc":{"type":"string"},"hosts":{"type":"list"}},
    "instances":{"inputs.ping":{"options":{"dc":{"param":"dc"},"urls":{"param":"hosts"}}}}})");
  // Only r1 has the label dc; r2 has no labels, so the filter below leaves it out.
  TargetSetMembers sets{
      {"routers", {{"r1", "10.0.0.1", "r1", {{"dc", "ber"}}}, {"r2", "10.0.0.2", "r2", {}}}}};
  // The host label dc is used twice: as the value of the parameter dc and as the value the target
  // filter compares with. With dc=ber the list holds just r1's address.
  auto use = use_with(
      R"({"dc":{"label":"dc"},"hosts":{"targets":"routers","where":{"dc":{"label":"dc"}}}})");
  // Called directly because the expand helper passes no target sets.
  auto out =
      expand_template_use(AgentKind::telegraf, "u", use, {}, "t", spec, {{"dc", "ber"}}, sets);
  EXPECT_EQ(summary(out), "inputs.ping.u {\"dc\":\"ber\",\"urls\":[\"10.0.0.1\"]}\n");
}

TEST(FillTagKeys, UnionSortedOnce) {
  // The filled keys are c and a. The list b, 3, a becomes a, b, c, with the number dropped and a
  // kept once; the empty list becomes just a, c; and z joins them as a, c, z. The object with a
  // second member is data and stays untouched.
  auto value =
      json(R"({"a":{"tagKeys":["b",3,"a"]},"list":[1,{"tagKeys":[]},{"x":{"tagKeys":["z"]}}],
                       "not":{"tagKeys":["q"],"other":1}})");
  fill_tag_keys(value, {"c", "a"});
  EXPECT_EQ(
      core::to_json_text(value),
      R"({"a":["a","b","c"],"list":[1,["a","c"],{"x":["a","c","z"]}],"not":{"tagKeys":["q"],"other":1}})");
  // The overload for objects fills placeholders among the members in place.
  auto object = json(R"({"k":{"tagKeys":["b"]}})").as_object();
  fill_tag_keys(object, {"a"});
  EXPECT_EQ(core::to_json_text(object), R"({"k":["a","b"]})");
}

}  // namespace
}  // namespace td::spec
