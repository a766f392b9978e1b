// Pushing a target set's targets through the management application.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "td-api/mgmt/connections/target_push.hpp"
#include "td-core/json_write.hpp"
#include "td-spec/objects/placement.hpp"
#include "testing/connection_app.hpp"
#include "testing/spec_rows.hpp"

namespace td::api::mgmt::connections {
namespace {

namespace json = boost::json;
using testing::spec_file_text;

// Each source differs only in which optional fields are set, as the classifier looks at nothing
// else.
TEST(TargetSetSourceKind, OnlyAConnectionWithoutQueryIsPushed) {
  spec::TargetSource push, query, hosts, both;
  push.connection = "cmdb";
  query.connection = "ipam";
  query.object = spec::WapiObject::ipv4address;
  // An empty hosts value is enough: its presence makes the source one of hosts.
  hosts.hosts.emplace();
  both.connection = "cmdb";
  both.hosts.emplace();
  EXPECT_EQ(classify_target_set_source(push).kind, TargetSetSource::Kind::push);
  EXPECT_EQ(classify_target_set_source(push).connection, "cmdb");
  EXPECT_EQ(classify_target_set_source(query).kind, TargetSetSource::Kind::query);
  EXPECT_EQ(classify_target_set_source(hosts).kind, TargetSetSource::Kind::hosts);
  // Connection and hosts together contradict each other and give none, yet the description checked
  // below still reads "hosts".
  EXPECT_EQ(classify_target_set_source(both).kind, TargetSetSource::Kind::none);
  EXPECT_EQ(describe_target_set_source(classify_target_set_source(query)), "query");
  EXPECT_EQ(describe_target_set_source(classify_target_set_source(both)), "hosts");
}

// Seeds connections and target sets so that each set leads a push to one outcome: "web" can be
// written, "small" runs into its max, and the others are refused for their source or their
// connection. The tests then push to a set by name and compare the reply with the rows in the
// database.
class TargetPush : public testing::ConnectionAppTest {
 protected:
  // The base set-up goes first, since the helpers called after it are inherited from that class.
  void SetUp() override {
    ConnectionAppTest::SetUp();
    create_connection(R"({"name":"cmdb","kind":"inventory"})");
    create_connection(R"({"name":"off","kind":"inventory"})");
    // The connection is created like the others and then switched off directly in its row, so
    // being disabled is its only difference from "cmdb".
    sql("UPDATE connection SET enabled = false WHERE name = 'off'");
    create_connection(
        R"({"name":"repo","kind":"git","config":{"url":"https://git.example/spec.git"},"credential":"tok"})");
    // Gives the path and the text of one spec file, for example targets/web.toml.
    const auto set = [](std::string_view name, std::string_view body) {
      return std::pair{"targets/" + std::string(name) + ".toml",
                       std::optional<std::string>(spec_file_text("Targets", name, body))};
    };
    // The set "gone" names a connection that is not created above, so its push finds the set and
    // fails only at the connection. "ipam" names the valid "cmdb" but adds an object, which makes
    // it a query.
    write_spec({set("web", "attrs = { rack = \"rack\" }\nsource = { connection = \"cmdb\" }\n"),
                set("small", "max = 2\nsource = { connection = \"cmdb\" }\n"),
                set("ipam",
                    "source = { connection = \"cmdb\", object = \"ipv4address\", "
                    "networks = [\"10.0.0.0/24\"] }\n"),
                set("fleet", "source = { hosts = { selector = {} } }\n"),
                set("off", "source = { connection = \"off\" }\n"),
                set("repo", "source = { connection = \"repo\" }\n"),
                set("gone", "source = { connection = \"nope\" }\n")});
  }

  // `target` is the rest of the path after targets/ and may carry a query string, as in
  // "web/push?dry_run=true". Without a caller the operator pushes. The reply is returned
  // unchecked, so each test has to look at its status.
  testing::HttpReply push(std::string_view target, std::string body, bool csv = true,
                          const testing::SeededCaller* caller = nullptr) {
    std::vector<std::string> headers = {(caller ? *caller : operator_).bearer()};
    // Without this header the body is read as JSON.
    if (csv) headers.push_back("Content-Type: text/csv; charset=utf-8");
    return send("POST", "/api/v1/targets/" + std::string(target), std::move(headers),
                std::move(body));
  }

  static std::string rows(int from, int to) {
    std::string out = "address,name,rack\n";
    for (int i = from; i <= to; ++i)
      out += "10.0.0." + std::to_string(i) + ",web" + std::to_string(i) + ",r1\n";
    return out;
  }

  // Counts the runs of all connections, so a stray run of any of them shows up.
  std::int64_t runs() { return value<std::int64_t>("SELECT count(*) FROM connection_run"); }
};

// The cases follow the order of the checks in push_targets. Since the refusals come before
// anything is committed, one count at the end covers them all.
TEST_F(TargetPush, RefusalsInTheirOrder) {
  struct Case {
    const char* what;
    std::string target;
    std::string body;
    bool csv;
    std::string answer;  // "status code detail", or the status alone
  };
  // Some cases are wrong in two ways, and the answer shows which check comes first: bad UTF-8 sent
  // to the missing set "nope" is answered 422, not 404. The NUL is appended as a character because
  // a string made from a plain literal would end there.
  const Case cases[] = {
      {"a dry_run that is no boolean", "web/push?dry_run=yes", rows(1, 1), true, "400"},
      {"a body that is not UTF-8", "nope/push", "address\n\xff\n", true,
       "422 targets.encoding the body is not UTF-8"},
      {"a NUL in a CSV cell", "nope/push", std::string("address\n10.0.0.1") + '\0' + "\n", true,
       "422 targets.parse invalid value: text with a NUL character (U+0000)"},
      {"no such set", "nope/push", rows(1, 1), true, "404 not_found target set not found"},
      {"a set of hosts", "fleet/push", rows(1, 1), true,
       "422 targets.source target set fleet is not pushed: its source is hosts"},
      {"a queried set", "ipam/push", rows(1, 1), true,
       "422 targets.source target set ipam is not pushed: its source is query"},
      {"a connection that is gone", "gone/push", rows(1, 1), true,
       "404 not_found connection not found"},
      // The records are read before the connection's kind is looked at.
      {"a body that does not read", "repo/push", "addr\n10.0.0.1\n", true,
       "422 targets.parse the CSV header names no address column"},
      {"a connection of another kind", "repo/push", rows(1, 1), true,
       "422 targets.source connection repo is of kind git: targets are pushed through an "
       "inventory connection"},
      {"a disabled inventory", "off/push", rows(1, 1), true,
       "409 connection.disabled the connection is disabled"},
      {"JSON when the type is no CSV", "web/push", rows(1, 1), false, "422"},
      // Dropped records do not count against the set's max.
      {"more targets than the set holds", "small/push", rows(1, 3) + "not an address,x,r\n", true,
       "422 targets.max 3 targets exceed the set's max of 2"},
  };
  for (const auto& c : cases) {
    auto reply = push(c.target, c.body, c.csv);
    // An answer of three characters, such as "400", compares the status alone; a longer one
    // compares the whole problem text.
    const std::string got = c.answer.size() == 3 ? std::to_string(reply.status) : problem(reply);
    // A mismatch does not stop the loop, so the remaining cases still run, and `what` tells which
    // one failed.
    EXPECT_EQ(got, c.answer) << c.what << ": " << reply.body;
  }
  auto viewer = tenant_caller("viewer");
  // The set and the body are good here, so the role is the only reason left for a refusal.
  EXPECT_EQ(push("web/push", rows(1, 1), true, &viewer).status, 403);
  EXPECT_EQ(runs(), 0);
}

// The steps build on one another: a preview against an empty set, the same ten rows written as
// version 1, a push of six that is held, and its release as version 2.
TEST_F(TargetPush, WritesVersionsWithinTheLimitsAndHoldsAbove) {
  // A dry run answers what the run would do and leaves nothing.
  auto preview = push("web/push?dry_run=true", rows(1, 10) + "bad address,x,r\n");
  ASSERT_EQ(preview.status, 200) << preview.body;
  auto answer = json::parse(preview.body);
  EXPECT_EQ(answer.at("approver"), "operator");
  EXPECT_EQ(answer.at("exceeded"), json::array());
  // Eleven rows were sent; the one with the bad address is listed under `dropped` and not counted
  // as added.
  EXPECT_EQ(answer.at("effect").at("targets").at("added"), 10);
  // A version number exists only once a version is written, so a preview has none.
  EXPECT_FALSE(answer.at("effect").at("targets").as_object().contains("version"));
  EXPECT_EQ(answer.at("effect").at("targets").at("dropped"),
            json::parse(R"(["bad address: not an IP address or DNS name"])"));
  EXPECT_EQ(runs(), 0);

  auto first = push("web/push", rows(1, 10));
  ASSERT_EQ(first.status, 201) << first.body;
  auto run = json::parse(first.body);
  EXPECT_EQ(run.at("state"), "applied");
  EXPECT_EQ(run.at("trigger"), "push");
  EXPECT_EQ(run.at("target_set"), "web");
  EXPECT_EQ(run.at("effect").at("targets").at("version"), 1);
  // The text is version, colon, count: version 1 with ten targets.
  EXPECT_EQ(value<std::string>("SELECT version || ':' || count FROM target_set_version"), "1:10");

  // JSON records: removing four of ten is more than the set allows.
  auto held = push("web/push",
                   R"({"records":[{"address":"10.0.0.1","name":"web1","rack":"r1"},)"
                   R"({"address":"10.0.0.2","name":"web2","rack":"r1"},)"
                   R"({"address":"10.0.0.3","name":"web3","rack":"r1"},)"
                   R"({"address":"10.0.0.4","name":"web4","rack":"r1"},)"
                   R"({"address":"10.0.0.5","name":"web5","rack":"r1"},)"
                   R"({"address":"10.0.0.6","name":"web6","rack":"r1"}]})",
                   false);
  // A held run is still a run that was created, hence 201 and not an error.
  ASSERT_EQ(held.status, 201) << held.body;
  auto held_run = json::parse(held.body);
  EXPECT_EQ(held_run.at("state"), "held");
  // The six records repeat rows already in the set, so removal is the only limit they can cross.
  EXPECT_EQ(held_run.at("exceeded"), json::parse(R"(["targets_removed"])"));
  const std::string id(held_run.at("id").as_string());

  // Any caller who may run connections applies a held target-set run.
  auto applied =
      send("POST", "/api/v1/connections/cmdb/runs/" + id + "/apply", {operator_.bearer()});
  ASSERT_EQ(applied.status, 200) << applied.body;
  // The number follows 1 directly: the held push had not used up a version.
  EXPECT_EQ(json::parse(applied.body).at("effect").at("targets").at("version"), 2);
  // Ordering inside the aggregate keeps the text stable whatever order the rows come in.
  EXPECT_EQ(value<std::string>("SELECT string_agg(version || ':' || count, ',' ORDER BY version) "
                               "FROM target_set_version"),
            "1:10,2:6");
}

// Sets two pushes that leave no targets against each other: one whose records were all dropped,
// which must not empty the set, and one with no records at all, which must.
TEST_F(TargetPush, RecordsThatAreAllDroppedLeaveTheTargetsAsTheyAre) {
  ASSERT_EQ(push("web/push", rows(1, 2)).status, 201);
  // Queries anew at each call, so the same check serves before and after each push.
  const auto versions = [&] {
    return value<std::string>(
        "SELECT string_agg(version || ':' || count, ',' ORDER BY version) "
        "FROM target_set_version");
  };
  ASSERT_EQ(versions(), "1:2");

  // Addresses with a port are no targets: nothing is left to write.
  auto dropped = push("web/push", "address,name,rack\n10.0.0.1:80,web1,r1\n10.0.0.2:80,web2,r1\n");
  // The request itself succeeds; the failure is told by the state of the run.
  ASSERT_EQ(dropped.status, 201) << dropped.body;
  auto run = json::parse(dropped.body);
  EXPECT_EQ(run.at("state"), "failed");
  EXPECT_EQ(run.at("error"), "every record was dropped (2): the target set keeps its targets");
  const auto& targets = run.at("effect").at("targets").as_object();
  EXPECT_EQ(targets.at("dropped_count"), 2);
  EXPECT_EQ(targets.at("dropped").as_array().size(), 2u);
  EXPECT_FALSE(targets.contains("version"));
  EXPECT_EQ(versions(), "1:2");
  // Reads the newest run from its row, to show that the failure was stored and not merely
  // answered.
  EXPECT_EQ(value<std::string>("SELECT state::text || ' ' || error FROM connection_run "
                               "ORDER BY created_at DESC LIMIT 1"),
            "failed every record was dropped (2): the target set keeps its targets");

  // An empty push is a set of no targets, and is written.
  auto emptied = push("web/push", "address,name,rack\n");
  ASSERT_EQ(emptied.status, 201) << emptied.body;
  EXPECT_EQ(json::parse(emptied.body).at("state"), "applied");
  // Version 2 holds no targets, and version 1 stays beside it.
  EXPECT_EQ(versions(), "1:2,2:0");
}

// A push whose every record is dropped: its dry run, its answer and the run
// it stores say the same thing, that the set keeps its targets.
TEST_F(TargetPush, ADryRunOfRecordsAllDroppedTellsWhatThePushDoes) {
  // Gives the set two targets, so that keeping them can be told from having none.
  ASSERT_EQ(push("web/push", rows(1, 2)).status, 201);
  const std::string body = "address\n10.0.0.1:80\n";
  // The push above has already stored a run, so the dry run is measured against this count and not
  // against zero.
  const auto before = runs();

  auto dry = push("web/push?dry_run=true", body);
  ASSERT_EQ(dry.status, 200) << dry.body;
  const auto preview = json::parse(dry.body);
  EXPECT_EQ(preview.at("exceeded"), json::array());
  const auto& effect = preview.at("effect");
  EXPECT_EQ(effect.at("records"), 1);
  EXPECT_EQ(effect.at("problem_count"), 1);
  EXPECT_EQ(effect.at("agents_changed"), 0);
  const auto& targets = effect.at("targets");
  // The count is that of the targets the set keeps, not of the records sent. Had the empty result
  // been compared with the set, `removed` would be 2 here.
  EXPECT_EQ(targets.at("count"), 2);
  EXPECT_EQ(targets.at("added"), 0);
  EXPECT_EQ(targets.at("removed"), 0);
  EXPECT_EQ(targets.at("changed"), 0);
  EXPECT_EQ(targets.at("changes"), json::array());
  EXPECT_EQ(targets.at("dropped_count"), 1);
  EXPECT_EQ(targets.at("dropped").as_array().size(), 1u);
  EXPECT_EQ(runs(), before);

  auto pushed = push("web/push", body);
  ASSERT_EQ(pushed.status, 201) << pushed.body;
  const auto run = json::parse(pushed.body);
  EXPECT_EQ(run.at("state"), "failed");
  EXPECT_EQ(run.at("error"), "every record was dropped (1): the target set keeps its targets");
  // Compares the whole effect, so any field in which the run departs from its preview fails the
  // test.
  EXPECT_EQ(run.at("effect"), effect);
  EXPECT_EQ(run.at("exceeded"), preview.at("exceeded"));

  auto listed = send("GET", "/api/v1/connections/cmdb/runs", {operator_.bearer()});
  ASSERT_EQ(listed.status, 200) << listed.body;
  const auto listed_runs = json::parse(listed.body);
  // Points into `listed_runs`, which therefore has to outlive it.
  const json::value* stored = nullptr;
  // The list also holds the run of the first push, so the run is found by its id and not by its
  // place.
  for (const auto& item : listed_runs.at("items").as_array())
    if (item.at("id") == run.at("id")) stored = &item;
  // Stops the test before a null pointer could be followed below.
  ASSERT_NE(stored, nullptr) << listed.body;
  EXPECT_EQ(stored->at("effect"), effect);
  EXPECT_EQ(value<std::string>("SELECT string_agg(version || ':' || count, ',' ORDER BY version) "
                               "FROM target_set_version"),
            "1:2");
}

}  // namespace
}  // namespace td::api::mgmt::connections
