/*
 * Runs the host and placement commands against a fake command context: a test queues canned
 * answers, runs a whole command line, then compares exit status, recorded requests and printed
 * text with literals. The label parser and the renderers are also called directly where only data
 * goes in and out. Answers must be queued before the run, in the order of the requests. Status 2
 * is a usage error found before anything is sent, 1 a request the server refused.
 */
#include "td-commands/cmds/hosts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "td-core/api/hosts.hpp"
#include "td-core/record/core.hpp"
#include "testing/command_runs.hpp"

namespace td::commands {
namespace {

namespace json = boost::json;
using td::testing::FakeCommandContext;
using td::testing::kJsonHeaders;
using td::testing::request_body;
using td::testing::run_command_line;

TEST(HostsListing, FiltersGoAsTypedAndAMalformedSelectorSendsNothing) {
  FakeCommandContext f;
  f.api->answer(200, R"({"items": [{"name": "web-1", "kind": "server", "owner": null,
                                    "last_seen_at": "2026-01-02T03:04:05Z",
                                    "labels": {"env": "prod", "site": "fra"}}],
                         "next_cursor": null})",
                kJsonHeaders);
  ASSERT_EQ(run_command_line(f, "hosts --selector env=prod --kind server --sort -name"), 0)
      << *f.err;
  // The = inside the selector is percent-encoded to %3D, so it can't be read as a query separator;
  // limit=1000 comes from the command, as the line doesn't ask for it.
  EXPECT_EQ(f.api->requests[0].path,
            "/api/v1/hosts?selector=env%3Dprod&kind=server&sort=-name&limit=1000");
  EXPECT_EQ(*f.out,
            "NAME   KIND    OWNER  LAST SEEN             LABELS\n"
            "web-1  server  -      2026-01-02T03:04:05Z  env=prod,site=fra\n");

  FakeCommandContext bad;
  EXPECT_EQ(run_command_line(bad, "hosts --selector =x"), 2);
  EXPECT_THAT(*bad.err, ::testing::StartsWith("error: invalid selector: "));
  EXPECT_TRUE(bad.api->requests.empty());
}

TEST(HostCommands, LabelEditsBecomeOneOrderedObject) {
  struct Case {
    std::vector<std::string> args;
    std::string body;  // the manual_labels object, or the usage error
  };
  // The split is at the first =, so a=b=c gives key a and value b=c, while a= sets an empty
  // string, which differs from the null of a removal. With z=1, a=2, z- the key z turns to null
  // but keeps its place ahead of a. Of several malformed arguments the first is named: env, not x.
  for (const Case& c : std::vector<Case>{
           {{"env=prod", "team-"}, R"({"env": "prod", "team": null})"},
           {{"a=b=c"}, R"({"a": "b=c"})"},
           {{"a="}, R"({"a": ""})"},
           {{"-"}, R"({"": null})"},
           {{"z=1", "a=2", "z-"}, R"({"z": null, "a": "2"})"},
           {{"env=prod", "env", "x"}, "expected KEY=VALUE or KEY-, got env"},
           {{""}, "expected KEY=VALUE or KEY-, got "},
       }) {
    SCOPED_TRACE(c.body);
    auto edits = parse_label_edits(c.args);
    // A body that starts with "expected" is the error message; a serialized object can't begin
    // that way.
    if (c.body.starts_with("expected")) {
      ASSERT_FALSE(edits);
      EXPECT_EQ(edits.error().message, c.body);
      continue;
    }
    ASSERT_TRUE(edits) << edits.error().message;
    // Compared as serialized text because Boost.JSON objects are equal whatever their key order,
    // and the order is part of what is checked.
    EXPECT_EQ(json::serialize(*edits), json::serialize(json::parse(c.body)));
  }
}

TEST(HostCommands, RequestsAndTheirConfirmations) {
  struct Case {
    std::string line;
    std::string answer;
    ApiMethod method;
    std::string path;
    std::string body;  // empty: none
    std::string out;
    bool json_output = false;
  };
  // The slash in web/a must travel as %2F, or it would start another path segment. The 7 among the
  // host names is neither printed nor counted, so the total is 2. With --none the owner is sent as
  // an explicit null, not left out of the body.
  for (const Case& c : std::vector<Case>{
           {"host label web/a env=prod team-", R"({"name": "web/a", "labels": {"env": "prod"}})",
            ApiMethod::PATCH, "/api/v1/hosts/web%2Fa",
            R"({"manual_labels": {"env": "prod", "team": null}})", "web/a: env=prod\n"},
           {"host set-availability web-1 intermittent",
            R"({"name": "web-1", "availability": "intermittent"})", ApiMethod::PATCH,
            "/api/v1/hosts/web-1", R"({"availability": "intermittent"})", "web-1: intermittent\n"},
           {"host owner --selector env=prod,!old --team web", R"({"hosts": ["web-1", 7, "web-2"]})",
            ApiMethod::POST, "/api/v1/hosts/owner",
            R"({"selector": "env=prod,!old", "owner": "web"})",
            "owner changed on 2 host(s)\n  web-1\n  web-2\n"},
           {"host owner --selector env=prod --none", R"({"hosts": []})", ApiMethod::POST,
            "/api/v1/hosts/owner", R"({"selector": "env=prod", "owner": null})",
            "owner changed on 0 host(s)\n"},
           {"host forget web-1", "", ApiMethod::DELETE, "/api/v1/hosts/web-1", "",
            "forgot host web-1\n"},
           {"-o json host forget web-1", "", ApiMethod::DELETE, "/api/v1/hosts/web-1", "",
            "{\n  \"ok\": true,\n  \"message\": \"forgot host web-1\"\n}\n", true},
       }) {
    SCOPED_TRACE(c.line);
    FakeCommandContext f;
    // An empty answer stands for a 204 without content, as the deletes get.
    if (c.answer.empty())
      f.api->answer(204);
    else
      f.api->answer(200, c.answer, kJsonHeaders);
    ASSERT_EQ(run_command_line(f, c.line), 0) << *f.err;
    ASSERT_EQ(f.api->requests.size(), 1u);
    EXPECT_EQ(f.api->requests[0].method, c.method);
    EXPECT_EQ(f.api->requests[0].path, c.path);
    if (c.body.empty()) {
      EXPECT_FALSE(f.api->requests[0].body);
    } else {
      const json::value body = request_body(f.api->requests[0]);
      EXPECT_EQ(json::serialize(body), json::serialize(json::parse(c.body)));
      // The server reads what the client sends.
      if (c.method == ApiMethod::PATCH) {
        EXPECT_TRUE(core::from_json<api::HostPatch>(body));
      } else {
        EXPECT_TRUE(core::from_json<api::OwnerChange>(body));
      }
    }
    EXPECT_EQ(*f.out, c.out);
  }
}

TEST(HostCommands, AMalformedLabelSendsNothingAndAFailedReadStopsTheShow) {
  // The arguments are parsed before the request is made, so the valid env=prod is not sent either
  // when the env after it fails.
  FakeCommandContext bad;
  EXPECT_EQ(run_command_line(bad, "host label web-1 env=prod env"), 2);
  EXPECT_EQ(*bad.err, "error: expected KEY=VALUE or KEY-, got env\n");
  EXPECT_TRUE(bad.api->requests.empty());

  // Only the first of the two reads has an answer. A second recorded request would mean that the
  // command went on to the spec objects after the 404.
  FakeCommandContext missing;
  missing.api->answer(404, R"({"error": "not_found", "message": "no host"})", kJsonHeaders);
  EXPECT_EQ(run_command_line(missing, "host show web-9"), 1);
  EXPECT_EQ(missing.api->requests.size(), 1u);
  EXPECT_EQ(*missing.out, "");
}

// Two sources give the key env and one of them is effective, so the label table must show both
// rows; the fractional second must be gone from the printed time.
constexpr std::string_view kHost = R"({
  "name": "web-1", "kind": "server", "availability": "always_on", "owner": "web",
  "last_seen_at": "2026-01-02T03:04:05.123Z",
  "label_sources": [{"key": "env", "value": "prod", "source": "manual", "effective": true},
                    {"key": "env", "value": "dev", "source": "agent", "effective": false}],
  "agents": [{"host_name": "web-1", "kind": "vector", "version": "0.40.0", "health": "ok",
              "sync": "in_sync", "desired": {"revision": 3}, "applied": {"revision": 3}}]})";

TEST(HostCommands, ShowReadsTheHostThenTheSpecObjectsThatMatchIt) {
  FakeCommandContext f;
  // Queued in the order of the reads: the host, then the files that match it. The answer says
  // web-1 while the line asks for web/1, so the paths must come from the argument and the printed
  // name from the answer.
  f.api->answer(200, std::string(kHost), kJsonHeaders);
  f.api->answer(200, R"({"items": [{"path": "fleet/web.toml", "kind": "layer",
                                    "agent_kind": "vector", "precedence": 10}]})",
                kJsonHeaders);
  ASSERT_EQ(run_command_line(f, "host show web/1"), 0) << *f.err;
  ASSERT_EQ(f.api->requests.size(), 2u);
  EXPECT_EQ(f.api->requests[0].path, "/api/v1/hosts/web%2F1");
  EXPECT_EQ(f.api->requests[1].path, "/api/v1/spec/revisions/latest/files?matches_host=web%2F1");
  EXPECT_EQ(*f.out,
            "name:         web-1\n"
            "kind:         server\n"
            "availability: always_on\n"
            "owner:        web\n"
            "last seen:    2026-01-02T03:04:05Z\n"
            "\nlabels:\n"
            "  KEY  VALUE  SOURCE  EFFECTIVE\n"
            "  env  prod   manual  yes\n"
            "  env  dev    agent   no\n"
            "\nagents:\n"
            "  HOST   KIND    VERSION  HEALTH  SYNC     DESIRED  APPLIED  FLAGS\n"
            "  web-1  vector  0.40.0   ok      in_sync  r3       r3       -\n"
            "\nmatching spec objects:\n"
            "  PATH            KIND   AGENT KIND  PRECEDENCE\n"
            "  fleet/web.toml  layer  vector      10\n");

  // JSON output wraps both answers in one object. Parsed values are compared, so spacing and
  // member order don't matter here.
  FakeCommandContext json_mode;
  json_mode.api->answer(200, R"({"name": "web-1"})", kJsonHeaders);
  json_mode.api->answer(200, R"({"items": []})", kJsonHeaders);
  ASSERT_EQ(run_command_line(json_mode, "-o json host show web-1"), 0) << *json_mode.err;
  EXPECT_EQ(json::parse(*json_mode.out),
            json::parse(R"({"host": {"name": "web-1"}, "files": {"items": []}})"));
}

// A missing field prints as a dash and a missing array as a header line alone, with the column
// widths taken from the headers.
TEST(HostCommands, ADetailWithoutTablesStillShowsTheirHeaders) {
  EXPECT_EQ(print_host_detail(json::parse(R"({"name": "h"})"), json::parse("{}")),
            "name:         h\n"
            "kind:         -\n"
            "availability: -\n"
            "owner:        -\n"
            "last seen:    -\n"
            "\nlabels:\n"
            "  KEY  VALUE  SOURCE  EFFECTIVE\n"
            "\nagents:\n"
            "  HOST  KIND  VERSION  HEALTH  SYNC  DESIRED  APPLIED  FLAGS\n"
            "\nmatching spec objects:\n"
            "  PATH  KIND  AGENT KIND  PRECEDENCE\n");
}

TEST(PlacementsView, PickedAndShortfallPerSpreadGroup) {
  struct Case {
    std::string group;
    std::string picked;
    std::string shortfall;
  };
  // PICKED is the number of hosts over count, and SHORTFALL is count minus hosts but at least 0: 3
  // wanted and 2 picked give 2/3 and 1, 2 wanted and 3 picked give 3/2 and 0. A count that is
  // absent, fractional or above the signed 64-bit range reads as 0; a negative one is printed as
  // it is.
  for (const Case& c : std::vector<Case>{
           {R"({"spread_value": "fra", "count": 3, "hosts": ["a", "b"]})", "2/3", "1"},
           {R"({"spread_value": "fra", "count": 2, "hosts": ["a", "b", "c"]})", "3/2", "0"},
           {R"({"spread_value": "fra", "hosts": ["a"]})", "1/0", "0"},
           {R"({"spread_value": "fra", "count": 1.5, "hosts": []})", "0/0", "0"},
           {R"({"spread_value": "fra", "count": 18446744073709551615})", "0/0", "0"},
           {R"({"spread_value": "fra", "count": -2, "hosts": ["a"]})", "1/-2", "0"},
       }) {
    SCOPED_TRACE(c.group);
    const std::string text = render_placements(json::parse(
        R"({"items": [{"name": "p", "owner": "o", "label": "l", "groups": [)" + c.group + "]}]}"));
    const auto second = text.substr(text.find('\n') + 1);
    std::vector<std::string> cells;
    // Splitting on blanks works because no cell in these rows is empty or holds a space: hosts are
    // joined by a bare comma and an empty list prints as a dash. The size is asserted before cells
    // 4 and 5 are read.
    for (std::size_t at = 0; at < second.size();) {
      const auto start = second.find_first_not_of(" \n", at);
      if (start == std::string::npos) break;
      const auto end = second.find_first_of(" \n", start);
      cells.push_back(second.substr(start, end - start));
      at = end;
    }
    ASSERT_EQ(cells.size(), 7u) << text;
    EXPECT_EQ(cells[4], c.picked);
    EXPECT_EQ(cells[5], c.shortfall);
  }
}

// The two groups of edge give two rows that repeat its name, owner and label; an empty groups
// array and an absent one both give no row.
TEST(PlacementsView, RowsInOrderAndEmptyGroupsGiveNone) {
  FakeCommandContext f;
  f.api->answer(200, R"({"items": [
      {"name": "edge", "owner": "web", "label": "site", "groups": [
          {"spread_value": "fra", "count": 2, "hosts": ["web-1", "web-2"]},
          {"spread_value": "ams", "count": 2, "hosts": []}]},
      {"name": "idle", "owner": "web", "label": null, "groups": []},
      {"name": "odd", "owner": "web", "label": null}]})",
                kJsonHeaders);
  ASSERT_EQ(run_command_line(f, "placements"), 0) << *f.err;
  EXPECT_EQ(f.api->requests[0].path, "/api/v1/placements");
  EXPECT_EQ(*f.out,
            "PLACEMENT  OWNER  LABEL  SPREAD  PICKED  SHORTFALL  HOSTS\n"
            "edge       web    site   fra     2/2     0          web-1,web-2\n"
            "edge       web    site   ams     0/2     2          -\n");
  EXPECT_EQ(render_placements(json::parse("{}")),
            "PLACEMENT  OWNER  LABEL  SPREAD  PICKED  SHORTFALL  HOSTS\n");
}

}  // namespace
}  // namespace td::commands
