/*
 * Checks the builders behind an export: the list and label rules, the names derived from a Layer,
 * the documents, and the edit of the Layer. Table cases carry a short text or their own input into
 * the failure message, so a broken row can be found. The document tests share one set of inputs
 * and alter single fields, then pass the results through make_export_file to show that they read
 * back as spec files. The attach test feeds its own output back in to show that a repeat changes
 * nothing.
 */
#include "td-api/mgmt/grafana_cloud/export_files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "td-spec/file/read.hpp"

namespace td::api::mgmt::grafana_cloud {
namespace {

namespace json = boost::json;

// Joins code and detail with one space, so a single comparison pins both; an absent detail leaves
// the code with a trailing space.
std::string refusal(const ApiError& e) { return e.code + " " + e.detail.value_or(""); }

TEST(ExportFiles, NameListsAreBoundedSortedAndDeduplicated) {
  // One text serves both kinds of list and each cause of refusal: count, length and bytes.
  const std::string inputs_refusal =
      "grafana.inputs use up to 64 exact measurement names or component/output references";
  struct Case {
    const char* what;
    std::vector<std::string> names;
    ExportNames kind;
    std::vector<std::string> want;  // empty with refused
    bool refused;
  };
  // The 65th entry repeats m0, so the list has only 64 distinct names. Its refusal shows that the
  // count is taken before repeats are dropped.
  std::vector<std::string> sixty_four, sixty_five;
  for (int i = 0; i < 64; ++i) sixty_four.push_back("m" + std::to_string(i));
  sixty_five = sixty_four;
  sixty_five.push_back("m0");
  // Byte order differs from the order the names were built in: m10 sorts before m2.
  std::vector<std::string> sorted64 = sixty_four;
  std::sort(sorted64.begin(), sorted64.end());
  const Case cases[] = {
      {"sorted without repeats", {"mem", "cpu", "mem"}, ExportNames::measurements, {"cpu", "mem"}, false},
      {"byte order", {"alpha", "Zeta"}, ExportNames::measurements, {"Zeta", "alpha"}, false},
      {"empty stays empty", {}, ExportNames::measurements, {}, false},
      {"64 pass", sixty_four, ExportNames::measurements, sorted64, false},
      {"65 refused even with repeats", sixty_five, ExportNames::measurements, {}, true},
      {"128 bytes", {std::string(128, 'a')}, ExportNames::measurements, {std::string(128, 'a')}, false},
      {"129 bytes", {std::string(129, 'a')}, ExportNames::measurements, {}, true},
      {"an empty entry", {""}, ExportNames::components, {}, true},
      {"dot in a measurement", {"cpu.usage"}, ExportNames::measurements, {}, true},
      {"dot in a component", {"cpu.usage"}, ExportNames::components, {"cpu.usage"}, false},
      {"slash", {"my/output"}, ExportNames::components, {}, true},
  };
  for (const auto& c : cases) {
    // The check works in place, so it gets a copy and the case keeps the original for comparison.
    auto names = c.names;
    auto checked = check_export_names(names, c.kind);
    ASSERT_EQ(checked.has_value(), !c.refused) << c.what;
    if (c.refused) {
      EXPECT_EQ(refusal(checked.error()), inputs_refusal) << c.what;
      // A refused list must come back as it was, neither sorted nor with repeats dropped.
      EXPECT_EQ(names, c.names) << c.what;
    } else {
      EXPECT_EQ(names, c.want) << c.what;
    }
  }
}

TEST(ExportFiles, NamesAndLabels) {
  // Dots and dashes both become underscores in the Secret name and dashes in the Route name, so
  // edge.web-1 gives edge_web_1 and edge-web-1.
  EXPECT_EQ(writer_object_names("edge.web-1", "metrics"),
            (std::pair<std::string, std::string>{"grafana_edge_web_1_metrics",
                                                 "grafana-edge-web-1-metrics"}));
  EXPECT_EQ(writer_object_names("a.b", "logs"),
            (std::pair<std::string, std::string>{"grafana_a_b_logs", "grafana-a-b-logs"}));
  struct Case {
    std::string name, value;
    bool invalid;
  };
  // Names and values pass at 64 bytes at most, and a single leading underscore is allowed where a
  // double one is reserved. The bytes c2 85 are the UTF-8 form of the control character U+0085;
  // the literal is split there because the b would otherwise be read as another hex digit of the
  // escape.
  const Case cases[] = {{"app", "web", false},         {"_x", "v", false},
                        {"__x", "v", true},            {"taldrin_connection", "v", true},
                        {"1a", "v", true},             {"a-b", "v", true},
                        {"app", "", true},             {"app", std::string(65, 'v'), true},
                        {"app", std::string(64, 'v'), false}, {"app", "a{b", true},
                        {"app", "a\tb", true},         {"app", "a\xc2\x85" "b", true},
                        {std::string(65, 'a'), "v", true}};
  for (const auto& c : cases)
    EXPECT_EQ(has_invalid_export_label({{c.name, c.value}}), c.invalid) << c.name << "=" << c.value;
}

// A full set of inputs for the document builders. The endpoint is a Loki push URL and the names
// end in metrics whatever signal is passed, so a test that depends on either has to set it.
ExportInputs inputs(core::AgentKind kind, api::CloudSignal signal) {
  return ExportInputs{.connection = "cloud",
                      .signal = signal,
                      .layer_path = "layers/web.toml",
                      .layer_owner = "web",
                      .layer_grant = json::object{{"matchLabels", json::object{{"app", "web"}}}},
                      .agent_kind = kind,
                      .secret = "grafana_web_metrics",
                      .route = "grafana-web-metrics",
                      .endpoint = {"https://logs-acme.grafana.net/loki/api/v1/push", "22"},
                      .min_assurance = core::Assurance::high,
                      .measurements = {},
                      .inputs = {"app_logs"},
                      .labels = {{"zone", "eu"}, {"app", "web"}},
                      .managed = true};
}

TEST(ExportFiles, RouteOptionsByKindAndSignal) {
  auto telegraf = inputs(core::AgentKind::telegraf, api::CloudSignal::metrics);
  telegraf.measurements = {"cpu", "mem"};
  auto [doc, plugin] = build_cloud_route_document(telegraf);
  EXPECT_EQ(plugin, "outputs.http");
  // The chosen measurements are joined by taldrin_use, which the filter would otherwise drop.
  EXPECT_EQ(json::serialize(doc.at("spec").at("output").at("options").at("namepass")),
            R"(["cpu","mem","taldrin_use"])");
  // Already in the list, taldrin_use is not added a second time, so the size stays 1.
  telegraf.measurements = {"taldrin_use"};
  EXPECT_EQ(build_cloud_route_document(telegraf).first.at("spec").at("output").at("options").at(
                "namepass").as_array().size(),
            1u);
  // With no measurements chosen the filter is left out altogether; one holding only taldrin_use
  // would drop every other metric.
  telegraf.measurements.clear();
  EXPECT_FALSE(build_cloud_route_document(telegraf).first.at("spec").at("output").at("options")
                   .as_object()
                   .contains("namepass"));

  auto [vector_logs, loki] =
      build_cloud_route_document(inputs(core::AgentKind::vector, api::CloudSignal::logs));
  EXPECT_EQ(loki, "sinks.loki");
  const auto& options = vector_logs.at("spec").at("output").at("options");
  // For Vector logs the push URL is split in two: scheme and host become the endpoint, the rest
  // becomes the path.
  EXPECT_EQ(options.at("endpoint"), "https://logs-acme.grafana.net");
  EXPECT_EQ(options.at("path"), "/loki/api/v1/push");
  // The connection's name is added to the caller's labels. Comparing the serialized text also pins
  // the key order, since a Boost.JSON object keeps its keys in insertion order.
  EXPECT_EQ(json::serialize(options.at("labels")),
            R"({"app":"web","taldrin_connection":"cloud","zone":"eu"})");

  // Metrics from Vector keep the whole URL as the endpoint, unlike the split made for logs.
  auto vector_metrics = inputs(core::AgentKind::vector, api::CloudSignal::metrics);
  vector_metrics.endpoint.url = "https://prometheus-acme.grafana.net/api/prom/push";
  EXPECT_EQ(build_cloud_route_document(vector_metrics).first.at("spec").at("output").at(
                "options").at("endpoint"),
            "https://prometheus-acme.grafana.net/api/prom/push");

  // Each document reads back as its spec file.
  for (auto kind : {core::AgentKind::telegraf, core::AgentKind::vector, core::AgentKind::alloy}) {
    // Telegraf is paired with metrics, Vector and Alloy with logs.
    auto in = inputs(kind, kind == core::AgentKind::telegraf ? api::CloudSignal::metrics
                                                             : api::CloudSignal::logs);
    auto file = make_export_file("routes/grafana-web-metrics.toml",
                                 build_cloud_route_document(in).first);
    ASSERT_TRUE(file) << core::enum_text(kind) << " " << refusal(file.error());
  }
}

TEST(ExportFiles, WriterSecretNamesItsSourceOnlyWhenManaged) {
  auto in = inputs(core::AgentKind::vector, api::CloudSignal::metrics);
  auto managed = build_writer_secret_document(in);
  // The path within the source is the signal's word, here metrics.
  EXPECT_EQ(json::serialize(managed.at("spec").at("source")),
            R"({"connection":"cloud","path":"metrics"})");
  EXPECT_EQ(managed.at("spec").at("minAssurance"), "high");
  // Only the second build sees this change; the document built above still has its source and is
  // the one written to a file below.
  in.managed = false;
  EXPECT_FALSE(build_writer_secret_document(in).at("spec").as_object().contains("source"));
  auto file = make_export_file("secrets/grafana_web_metrics.toml", managed);
  ASSERT_TRUE(file) << refusal(file.error());
  EXPECT_TRUE(td::spec::parse_spec_file(file->path, *file->content));
}

// A valid Alloy Layer with neither routes nor forward_to, so attaching has to create both. The bad
// variants below are made by editing this text.
constexpr std::string_view ALLOY_LAYER =
    "apiVersion = \"v1\"\nkind = \"Layer\"\n\n[metadata]\nname = \"web\"\nowner = \"web\"\n\n"
    "[spec]\nagentKind = \"alloy\"\nprecedence = 1\nselector = { matchLabels = { app = \"web\" } }\n\n"
    "[spec.instances.\"loki.source.file.app\"]\noptions = { targets = [] }\n";

TEST(ExportFiles, AttachingTheRouteAddsOnlyWhatIsMissing) {
  const std::vector<std::string> inputs{"loki.source.file.app"};
  // Guards the fixture: if it did not parse, the refusals below would say nothing about the edits
  // made to it.
  ASSERT_TRUE(spec::parse_spec_file("layers/web.toml", ALLOY_LAYER));
  auto once = attach_route_to_layer("layers/web.toml", ALLOY_LAYER, "grafana-web-logs",
                                    "loki.write", core::AgentKind::alloy, inputs);
  ASSERT_TRUE(once) << refusal(once.error());
  EXPECT_NE(once->content->find("grafana-web-logs"), std::string::npos) << *once->content;
  // The dashes of the Route's name become underscores in the receiver reference that the input
  // forwards to.
  EXPECT_NE(once->content->find("loki.write.grafana_web_logs.receiver"), std::string::npos)
      << *once->content;
  // The second run starts from the first one's output; equal text means that neither the Route nor
  // the receiver was added twice.
  auto twice = attach_route_to_layer("layers/web.toml", *once->content, "grafana-web-logs",
                                     "loki.write", core::AgentKind::alloy, inputs);
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice->content, *once->content);

  std::string routes_text(ALLOY_LAYER);
  // Inserted before precedence, the key lands in the spec table, where routes is now a string
  // instead of an array.
  routes_text.insert(routes_text.find("precedence"), "routes = \"x\"\n");
  auto bad = attach_route_to_layer("layers/web.toml", routes_text, "r", "loki.write",
                                   core::AgentKind::alloy, inputs);
  ASSERT_FALSE(bad);
  EXPECT_EQ(refusal(bad.error()), "grafana.layer routes must be an array");
  // A stored layer is read through the guarded reader like any TOML from
  // outside: a header the library would abort on is an invalid Layer.
  for (std::string_view text : {std::string_view("[["), std::string_view("[\x14\0]\n", 5)}) {
    // The second text has a NUL inside, so its view is given the length 5; without it the view
    // would end at the NUL.
    auto not_toml = attach_route_to_layer("layers/web.toml", text, "r", "loki.write",
                                          core::AgentKind::alloy, inputs);
    ASSERT_FALSE(not_toml);
    EXPECT_EQ(refusal(not_toml.error()), "grafana.layer invalid Layer");
  }
  std::string forward_text(ALLOY_LAYER);
  // The 12 characters are the whole of targets = [], so the option table stays valid TOML and only
  // the type of forward_to is wrong.
  forward_text.replace(forward_text.find("targets = []"), 12, "forward_to = \"x\"");
  auto forward = attach_route_to_layer("layers/web.toml", forward_text, "r", "loki.write",
                                       core::AgentKind::alloy, inputs);
  ASSERT_FALSE(forward);
  EXPECT_EQ(refusal(forward.error()), "grafana.inputs loki.source.file.app: forward_to must be a list");
}

}  // namespace
}  // namespace td::api::mgmt::grafana_cloud
