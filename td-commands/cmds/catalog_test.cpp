/*
 * Runs whole catalog command lines against a fake context and checks the exit status, the paths
 * requested and the exact text printed. Each fake is loaded with its answers in the order the
 * command will ask for them, bundles before plugins, and then records the requests made. The last
 * test calls the version sort directly, because its mixed order is easier to provoke without a
 * server answer around it.
 */
#include "td-commands/cmds/catalog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "td-commands/runner.hpp"
#include "testing/command_lines.hpp"
#include "testing/command_runs.hpp"

namespace td::commands {
namespace {

using td::testing::FakeCommandContext;
using td::testing::kJsonHeaders;
using td::testing::run_command_line;

// Each case gives the bundle list and either the plugins path that must follow from it or the
// error text that must replace it.
TEST(CatalogCommands, TheNewestBundleOfTheKindIsChosen) {
  struct Case {
    std::string bundles;
    std::string plugins_path;  // or the error
  };
  // In the first case 1.10.0 beats 1.9.0 semantically and beats its own release candidate, and the
  // vector bundle 9.0.0 does not count. In the second, nightly is no semantic version, so bytes
  // decide and the letter n sorts after the digit 2. In the third, the one telegraf version is a
  // number, not a string, which leaves no candidate.
  for (const Case& c : std::vector<Case>{
           {R"([{"agent_kind": "telegraf", "version": "1.9.0"},
                {"agent_kind": "telegraf", "version": "1.10.0"},
                {"agent_kind": "telegraf", "version": "1.10.0-rc.1"},
                {"agent_kind": "vector", "version": "9.0.0"}])",
            "/api/v1/catalog/telegraf/1.10.0/plugins?q=cpu+load"},
           {R"([{"agent_kind": "telegraf", "version": "2.0.0"},
                {"agent_kind": "telegraf", "version": "nightly"}])",
            "/api/v1/catalog/telegraf/nightly/plugins?q=cpu+load"},
           {R"([{"agent_kind": "vector", "version": "1.0.0"},
                {"agent_kind": "telegraf", "version": 2}])",
            "error: no catalog bundle for telegraf\n"},
       }) {
    SCOPED_TRACE(c.bundles);
    FakeCommandContext f;
    f.api->answer(200, R"({"items": )" + c.bundles + "}", kJsonHeaders);
    f.api->answer(200, R"({"items": []})", kJsonHeaders);
    // A query with a space, as the shell hands it over.
    auto parsed = lines::parse_line("catalog search cpu");
    ASSERT_TRUE(parsed.matches);
    // The outer sub is the catalog command and the inner one is search, so this replaces the value
    // that search itself reads.
    parsed.matches->sub->sub->values["query"] = {"cpu load"};
    const int status = run_command(*parsed.matches, f.ctx);
    if (c.plugins_path.starts_with("error")) {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(*f.err, c.plugins_path);
      // The queued plugins answer stays unused: without a version the command stops after the
      // bundle request.
      EXPECT_EQ(f.api->requests.size(), 1u);
      continue;
    }
    ASSERT_EQ(status, 0) << *f.err;
    ASSERT_EQ(f.api->requests.size(), 2u);
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/catalog/bundles");
    EXPECT_EQ(f.api->requests[1].path, c.plugins_path);
    // An empty item list still prints the header line and counts as success.
    EXPECT_EQ(*f.out, "SECTION  PLUGIN  SINCE  DEPRECATED  DESCRIPTION\n");
  }
}

TEST(CatalogCommands, SearchListsThePluginsOfTheAnswer) {
  FakeCommandContext f;
  f.api->answer(200, R"({"items": [{"section": "inputs", "plugin": "cpu", "since": "1.0.0",
                                    "deprecated": false, "description": "CPU usage"},
                                   {"section": "inputs", "plugin": "old"}]})",
                kJsonHeaders);
  // With the version given, no bundle request comes first, so one queued answer is enough.
  ASSERT_EQ(run_command_line(f, "catalog search cpu --kind vector --version 0.40.0"), 0) << *f.err;
  ASSERT_EQ(f.api->requests.size(), 1u);
  EXPECT_EQ(f.api->requests[0].path, "/api/v1/catalog/vector/0.40.0/plugins?q=cpu");
  // The second item lacks three members, and each shows as a dash; a deprecated value of false
  // reads as no.
  EXPECT_EQ(*f.out,
            "SECTION  PLUGIN  SINCE  DEPRECATED  DESCRIPTION\n"
            "inputs   cpu     1.0.0  no          CPU usage\n"
            "inputs   old     -      -           -\n");
}

// The properties cover the ways a default can appear: a boolean, zero, empty text, null, a nested
// object and two doubles.
TEST(CatalogCommands, ShowPrintsDetailsOptionsAndSample) {
  FakeCommandContext f;
  f.api->answer(200, R"({"section": "inputs", "plugin": "cpu", "description": "CPU usage",
      "since": "1.0.0",
      "schema": {"required": ["percpu"], "properties": {
        "percpu": {"type": "boolean", "default": true, "description": "Per CPU\r\nmore"},
        "count": {"type": ["integer", "null"], "default": 0},
        "name": {"type": "string", "default": ""},
        "tags": {"default": null, "description": "Tags"},
        "map": {"type": "object", "default": {"a": [1, 2]}},
        "ratio": {"type": "number", "default": 0.5},
        "whole": {"type": "number", "default": 2.0}}},
      "sample": "[[inputs.cpu]]"})",
                kJsonHeaders);
  ASSERT_EQ(run_command_line(f, "catalog show telegraf inputs.cpu --version 1.30.0"), 0) << *f.err;
  ASSERT_EQ(f.api->requests.size(), 1u);
  EXPECT_EQ(f.api->requests[0].path, "/api/v1/catalog/telegraf/1.30.0/plugins/inputs/cpu");
  // Options keep the order of the schema. Only the first line of a description is shown, a list of
  // types is joined with a comma, and 2.0 keeps its fraction. A null default prints a dash,
  // whereas an empty string leaves the cell blank and the line ends early.
  EXPECT_EQ(*f.out,
            "plugin:      inputs.cpu (telegraf 1.30.0)\n"
            "description: CPU usage\n"
            "since:       1.0.0\n"
            "deprecated:  -\n"
            "\noptions:\n"
            "  OPTION  TYPE          REQUIRED  DEFAULT      DESCRIPTION\n"
            "  percpu  boolean       yes       true         Per CPU\n"
            "  count   integer,null  -         0\n"
            "  name    string        -\n"
            "  tags    -             -         -            Tags\n"
            "  map     object        -         {\"a\":[1,2]}\n"
            "  ratio   number        -         0.5\n"
            "  whole   number        -         2.0\n"
            "\nsample:\n[[inputs.cpu]]\n");

  // The second half leaves the version out and checks that both optional sections vanish:
  // properties is a number and the sample is empty.
  FakeCommandContext bare;
  bare.api->answer(200, R"({"items": [{"agent_kind": "vector", "version": "0.40.0"}]})",
                   kJsonHeaders);
  bare.api->answer(200, R"({"section": "sources", "plugin": "file", "schema": {"properties": 1},
                            "sample": ""})",
                   kJsonHeaders);
  ASSERT_EQ(run_command_line(bare, "catalog show vector sources.file"), 0) << *bare.err;
  EXPECT_EQ(bare.api->requests[1].path, "/api/v1/catalog/vector/0.40.0/plugins/sources/file");
  EXPECT_EQ(*bare.out,
            "plugin:      sources.file (vector 0.40.0)\n"
            "description: -\n"
            "since:       -\n"
            "deprecated:  -\n");
}

TEST(CatalogCommands, APluginWithoutADotSendsNothing) {
  FakeCommandContext f;
  // Status 2 marks wrong usage, in contrast to the 1 expected above when no bundle is found.
  EXPECT_EQ(run_command_line(f, "catalog show telegraf cpu"), 2);
  EXPECT_EQ(*f.err, "error: expected SECTION.PLUGIN, e.g. inputs.cpu\n");
  EXPECT_TRUE(f.api->requests.empty());
}

TEST(CatalogCommands, JsonOutputIsTheAnswerAfterTheVersionIsResolved) {
  FakeCommandContext f;
  f.api->answer(200, R"({"items": [{"agent_kind": "telegraf", "version": "1.0.0"}]})",
                kJsonHeaders);
  f.api->answer(200, R"({"section": "inputs", "plugin": "cpu"})", kJsonHeaders);
  // JSON mode changes the output, not the requests: the bundle list is still fetched first, and
  // the plugin's answer alone is printed.
  ASSERT_EQ(run_command_line(f, "-o json catalog show telegraf inputs.cpu"), 0) << *f.err;
  EXPECT_EQ(f.api->requests.size(), 2u);
  EXPECT_EQ(*f.out, "{\n  \"section\": \"inputs\",\n  \"plugin\": \"cpu\"\n}\n");
}

}  // namespace
}  // namespace td::commands

namespace td::commands {
namespace {

TEST(CatalogVersionOrder, MixedSemanticAndTextVersionsSortStablyWithoutFault) {
  // "1.10.0" < "1.9.0" by bytes but not semantically; with "x" and "10" in
  // between the order is no strict weak order, yet the sort must end with
  // every element kept and semantic neighbours in semantic order.
  const std::vector<std::string> versions = {"1.10.0", "x", "1.9.0", "10", "1.10.0-rc.1", "1.9.0"};
  const auto sorted = sort_catalog_versions(versions);
  ASSERT_EQ(sorted.size(), versions.size());
  // The position of each element is left open here, since a mixed list has no single right order;
  // what counts is that none is lost or doubled.
  EXPECT_THAT(sorted, ::testing::UnorderedElementsAreArray(versions));
  EXPECT_EQ(sort_catalog_versions({"1.9.0", "1.10.0", "1.10.0-rc.1"}),
            (std::vector<std::string>{"1.9.0", "1.10.0-rc.1", "1.10.0"}));
  // Plain texts fall back to byte order, and the duplicate b must survive.
  EXPECT_EQ(sort_catalog_versions({"b", "a", "b"}), (std::vector<std::string>{"a", "b", "b"}));
  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i)
    many.push_back(i % 3 == 0 ? fmt::format("v{}", i) : fmt::format("1.{}.0", i % 17));
  // A longer list with many repeats, such as 1.1.0 for both 1 and 35, takes the merge through many
  // levels and uneven halves; again only the count is checked.
  EXPECT_EQ(sort_catalog_versions(many).size(), many.size());
}

}  // namespace
}  // namespace td::commands
