// The target-set, monitor and environment routes through the management
// application, with the access rules at the door.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-api/mgmt/targets/descriptions.hpp"
#include "td-api/mgmt/targets/monitors.hpp"
#include "td-api/mgmt/targets/run_now.hpp"
#include "td-api/mgmt/targets/target_sets.hpp"
#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "td-core/time.hpp"
#include "td-core/unicode.hpp"
#include "td-api/wait/wake_loop.hpp"
#include "td-store/explore.hpp"
#include "td-store/pg/notify.hpp"
#include "td-store/rollouts.hpp"
#include "td-store/runner_answers.hpp"
#include "td-store/test_runs.hpp"
#include "testing/connection_app.hpp"
#include "testing/seeded_agent.hpp"
#include "testing/spec_file_tree.hpp"
#include "testing/spec_rows.hpp"

namespace td::api::mgmt::targets {
namespace {

namespace json = boost::json;
using core::Uuid;
using testing::spec_file_text;

// Makes one entry for write_spec: kind "Targets", directory "targets" and name "web" give the path
// targets/web.toml, with the body wrapped into a full spec file.
std::pair<std::string, std::optional<std::string>> file(std::string_view kind, std::string_view dir,
                                                        std::string_view name,
                                                        std::string_view body) {
  return {std::string(dir) + "/" + std::string(name) + ".toml",
          std::optional<std::string>(spec_file_text(kind, name, body))};
}

// Reads one text member of each item in list order. A missing member or one that is not a string
// throws, so a malformed answer fails the test instead of passing as an empty list.
std::vector<std::string> keys_of(const json::value& list, std::string_view member = "key") {
  std::vector<std::string> out;
  for (const auto& item : list.as_array()) out.emplace_back(item.at(member).as_string());
  return out;
}

// Sends requests through the whole application against a seeded tenant and a real database. A
// second thread runs the wake loop, without which a run-now call would sit out its full wait. The
// helpers write rows directly for what runners would otherwise report.
class TargetRoutes : public testing::ConnectionAppTest {
 protected:
  // As `serve` runs it: the replica's notification listener feeds the
  // wake loop, which wakes the waits for runners' answers.
  void SetUp() override {
    std::promise<void> listening;
    // The listener may report that it listens more than once, and setting a promise twice throws.
    // The flag is shared with the callback, so later calls also leave the promise alone after
    // SetUp has returned.
    auto once = std::make_shared<std::once_flag>();
    // Has to be in place before the base SetUp is called below, so that the hook is there when the
    // application state is prepared.
    prepare_state_ = [&](state::AppState& s) {
      wait::start_waiter_wake_loop(io_.get_executor(), s.notifications, s.waiters);
      store::ListenerOptions notify;
      notify.connect_params = pool_->direct_options.params;
      notify.on_listening = [&listening, once] {
        std::call_once(*once, [&] { listening.set_value(); });
      };
      notify_.emplace(s.notifications, notify);
    };
    ConnectionAppTest::SetUp();
    // Waits until the listener is really listening, since PostgreSQL does not keep notifications
    // for sessions that subscribe later. If this times out, SetUp returns before the thread is
    // started.
    ASSERT_EQ(listening.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // The work guard keeps run() from returning while the loop has nothing to do.
    wake_thread_ = std::thread([this] { io_.run(); });
    viewer_ = tenant_caller("viewer");
  }

  // The order matters: the guard goes and the loop stops so that the thread can be joined, and the
  // listener is destroyed once that thread no longer runs. The joinable check covers a SetUp that
  // ended before the thread existed.
  void TearDown() override {
    work_.reset();
    io_.stop();
    if (wake_thread_.joinable()) wake_thread_.join();
    notify_.reset();
  }

  // Sends as the operator unless another caller is given. A wrong status is recorded but does not
  // stop the test, and the body is parsed for error answers too.
  json::value get_json(std::string_view target, long status = 200,
                       const testing::SeededCaller* caller = nullptr) {
    auto reply = get(target, {(caller ? *caller : operator_).bearer()});
    EXPECT_EQ(reply.status, status) << target << " " << reply.body;
    return json::parse(reply.body);
  }

  // Runs the body in a transaction scoped to the test's tenant and turns a store error into an
  // exception, so a failed seed ends the test at once.
  template <class F>
  auto in_tx(F&& body) {
    auto r = store::transact(*pool_, store::TxScope::tenant(tenant_), body);
    if (!r) throw std::runtime_error(r.error().message);
    // A body that returns no value has nothing to move out; the compile-time check lets the same
    // helper serve both kinds.
    if constexpr (!std::is_void_v<typename decltype(r)::value_type>) return std::move(*r);
  }

  // Makes a revision the released one for the taldrin_agent kind. The monitor routes read that
  // release, so specs that were merely written stay invisible to them until this is called.
  void release(std::int64_t revision) {
    in_tx([&](store::Tx& tx) {
      return store::set_release(tx, tenant_, core::AgentKind::taldrin_agent, revision,
                                std::nullopt, std::nullopt);
    });
  }

  // The newest revision has the highest id, so right after write_spec this is the revision just
  // written.
  std::int64_t head_revision() {
    return value<std::int64_t>("SELECT max(id) FROM spec_revision WHERE tenant_id = $1::uuid",
                               tenant_.to_string());
  }

  // A runner whose host carries the labels (a JSON object).
  Uuid runner(std::string_view host, std::string_view labels) {
    // Seeds an approved agent together with its host; the random text as the last argument keeps
    // several runners in one test apart.
    auto id = in_tx([&](store::Tx& tx) -> store::StoreResult<Uuid> {
      auto a = td::testing::seed_approved_agent(tx, tenant_, core::AgentKind::taldrin_agent, host,
                                                Uuid::v7().to_string());
      if (!a) return std::unexpected(a.error());
      return a->row.id;
    });
    // Selectors are matched against the host's labels, so they are set on the host row, found by
    // tenant and name.
    sql("UPDATE host SET labels = $1::jsonb WHERE tenant_id = $2::uuid AND name = $3",
        std::string(labels), tenant_.to_string(), std::string(host));
    // A fresh sighting makes the agent count as online, which the environment detail requires of
    // the runners it lists.
    sql("UPDATE agent_instance SET last_seen_at = now() WHERE id = $1::uuid", id.to_string());
    return id;
  }

  // Stores one run of the Test "login" and, unless state is false, also makes it the agent's
  // current state for the monitor. Without the state the run appears in the history but not in the
  // runner counts.
  Uuid monitor_run(const Uuid& agent, std::string_view monitor, std::string_view result,
                   core::Timestamp started, bool state = true) {
    store::NewTestRun r;
    r.id = Uuid::v7();
    r.test_name = "login";
    r.monitor_name = std::string(monitor);
    r.agent_instance_id = agent;
    r.revision_id = 1;
    // The hash is of a fixed text, since no test here compares scripts.
    auto digest = core::sha256("x");
    r.script_hash = store::Bytes(digest.begin(), digest.end());
    r.result = std::string(result);
    r.started_at = started;
    r.duration_ms = 50;
    // Run and state go into one transaction, so a failing state write leaves no run behind.
    in_tx([&](store::Tx& tx) -> store::StoreResult<void> {
      if (auto i = store::insert_test_run(tx, tenant_, r); !i) return i;
      if (state) return store::upsert_monitor_state(tx, tenant_, r, 0);
      return {};
    });
    return r.id;
  }

  testing::SeededCaller viewer_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::thread wake_thread_;
  std::optional<store::NotificationListener> notify_;
};

// ------------------------------------------------------------ target sets

TEST_F(TargetRoutes, SetsVersionsAndDiffs) {
  create_connection(R"({"name":"cmdb","kind":"inventory"})");
  // Three cases in one spec: "web" is filled by pushes over the connection, "fleet" takes its
  // targets from hosts, and the Layer refers to "web" so that the uses list has something to show.
  write_spec({file("Targets", "targets", "web",
                   "attrs = { zone = \"zone\" }\nmax = 10\nusableBy = { teams = [\"b-team\", \"a-team\"] }\n"
                   "source = { connection = \"cmdb\" }\n"),
              file("Targets", "targets", "fleet", "source = { hosts = { selector = {} } }\n"),
              file("Layer", "layers", "scrape",
                   "agentKind = \"telegraf\"\nprecedence = 1\nselector = {}\n[spec.uses.node]\ntemplate = \"t\"\n"
                   "with = { first = { targets = \"web\" }, port = 9100 }\n")});
  auto empty = get_json("/api/v1/targets");
  // The list is ordered by name, although "web" was written first.
  ASSERT_EQ(keys_of(empty.at("items"), "name"), (std::vector<std::string>{"fleet", "web"}));
  const auto& fleet = empty.at("items").as_array()[0];
  EXPECT_EQ(fleet.at("source"), "hosts");
  EXPECT_TRUE(fleet.at("connection").is_null());
  // The set gives no max, so this is the default.
  EXPECT_EQ(fleet.at("max"), 1000);
  const auto& web = empty.at("items").as_array()[1];
  // Comparing the text also fixes the order of the fields. The teams keep the order they were
  // written in, and a use is named by Layer and entry, here "scrape" and "node".
  EXPECT_EQ(json::serialize(web), R"({"name":"web","owner":"ops","path":"targets/web.toml",)"
                                  R"("source":"push","connection":"cmdb","usable_by":["b-team","a-team"],)"
                                  R"("max":10,"version":null,"uses":["scrape/node"],)"
                                  R"("last_run":null,"held_run":null})");
  // A set without any version is found and empty; it is not a 404.
  auto none = get_json("/api/v1/targets/web");
  EXPECT_EQ(json::serialize(none.at("targets")), "[]");
  EXPECT_EQ(none.at("total"), 0);
  EXPECT_TRUE(get_json("/api/v1/targets/web/versions").at("items").as_array().empty());

  auto push = [&](std::string csv) {
    auto reply = send("POST", "/api/v1/targets/web/push",
                      {operator_.bearer(), "Content-Type: text/csv"}, std::move(csv));
    ASSERT_EQ(reply.status, 201) << reply.body;
  };
  push("address,name,zone\n10.0.0.1,web-1,Eu-West\n10.0.0.2,db,us\n10.0.0.3,cache,eu\n");
  push("address,name,zone\n10.0.0.1,web-1,eu-north\n10.0.0.3,cache,eu\n10.0.0.4,new,eu\n");

  auto listed = get_json("/api/v1/targets").at("items").as_array()[1];
  EXPECT_EQ(listed.at("version").at("version"), 2);
  EXPECT_EQ(listed.at("version").at("digest").as_string().size(), 64u);
  EXPECT_EQ(listed.at("last_run").at("trigger"), "push");
  EXPECT_TRUE(listed.at("held_run").is_null());
  // A caller who may not run connections sees the sets without their runs.
  auto seen = get_json("/api/v1/targets", 200, &viewer_).at("items").as_array()[1];
  EXPECT_TRUE(seen.at("last_run").is_null());
  // The version is shown to the viewer unchanged, so the role hides the runs alone.
  EXPECT_EQ(seen.at("version"), listed.at("version"));

  struct Page {
    std::string query;
    std::vector<std::string> keys;
    int total;
  };
  // The total counts the matches before offset and limit are applied: offset 7 gives an empty page
  // but still a total of 3. A limit of 0 is raised to 1, and the query finds parts of a text, as
  // ".0.3" does.
  const Page pages[] = {
      {"", {"10.0.0.1", "10.0.0.3", "10.0.0.4"}, 3},
      {"?q=EU-NORTH", {"10.0.0.1"}, 1},  // an attribute, lower-cased
      {"?q=CACHE", {"10.0.0.3"}, 1},     // pushed names are lower case
      {"?q=nowhere", {}, 0},
      {"?q=.0.3", {"10.0.0.3"}, 1},
      {"?limit=0", {"10.0.0.1"}, 3},
      {"?offset=1&limit=1", {"10.0.0.3"}, 3},
      {"?offset=7", {}, 3},
  };
  for (const auto& p : pages) {
    auto detail = get_json("/api/v1/targets/web" + p.query);
    EXPECT_EQ(keys_of(detail.at("targets")), p.keys) << p.query;
    EXPECT_EQ(detail.at("total"), p.total) << p.query;
  }
  // Zero is accepted as a limit but a negative one is refused, and so is a parameter given twice.
  EXPECT_EQ(get_json("/api/v1/targets/web?limit=-1", 400).at("code"), "invalid_query");
  EXPECT_EQ(get_json("/api/v1/targets/web?q=a&q=b", 400).at("code"), "invalid_query");
  EXPECT_EQ(get_json("/api/v1/targets/nope", 404).at("detail"), "target set not found");

  auto versions = get_json("/api/v1/targets/web/versions").at("items");
  ASSERT_EQ(versions.as_array().size(), 2u);
  // Versions are listed newest first, each with the run that made it.
  EXPECT_EQ(versions.as_array()[0].at("version"), 2);
  EXPECT_TRUE(versions.as_array()[0].at("run_id").is_string());
  auto one = get_json("/api/v1/targets/web/versions/1");
  EXPECT_EQ(one.at("count"), 3);
  // Version 1 keeps its own content after the second push, with the attribute in the letter case
  // it was pushed in.
  EXPECT_EQ(json::serialize(one.at("targets").as_array()[0]),
            R"({"key":"10.0.0.1","address":"10.0.0.1","name":"web-1","attrs":{"zone":"Eu-West"}})");

  struct Diff {
    std::string target;
    int against;
    std::vector<std::string> added, removed, changed;
  };
  // Without "against" a version is compared with the one before it. Version 0 counts as empty, so
  // all of version 1 is added. Comparing 1 against 2 swaps added and removed, and a version
  // against itself gives three empty lists.
  const Diff diffs[] = {
      {"2/diff", 1, {"10.0.0.4"}, {"10.0.0.2"}, {"10.0.0.1"}},
      {"1/diff", 0, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, {}, {}},
      {"2/diff?against=0", 0, {"10.0.0.1", "10.0.0.3", "10.0.0.4"}, {}, {}},
      {"1/diff?against=2", 2, {"10.0.0.2"}, {"10.0.0.4"}, {"10.0.0.1"}},
      {"2/diff?against=2", 2, {}, {}, {}},
  };
  for (const auto& d : diffs) {
    auto diff = get_json("/api/v1/targets/web/versions/" + d.target);
    EXPECT_EQ(diff.at("against"), d.against) << d.target;
    EXPECT_EQ(keys_of(diff.at("added")), d.added) << d.target;
    EXPECT_EQ(keys_of(diff.at("removed")), d.removed) << d.target;
    std::vector<std::string> changed;
    // A changed entry holds the target before and after; both have the same key, so either side
    // could be read here.
    for (const auto& c : diff.at("changed").as_array())
      changed.emplace_back(c.at("after").at("key").as_string());
    EXPECT_EQ(changed, d.changed) << d.target;
  }
  auto changed = get_json("/api/v1/targets/web/versions/2/diff").at("changed").as_array()[0];
  EXPECT_EQ(changed.at("before").at("attrs").at("zone"), "Eu-West");
  EXPECT_EQ(changed.at("after").at("attrs").at("zone"), "eu-north");
  // Numbers that name no version are a 404, for the version itself and for "against" alike; a text
  // that is not a number is a 400, checked next.
  for (std::string_view missing : {"3", "3/diff", "2/diff?against=-1", "2/diff?against=9"})
    EXPECT_EQ(get_json("/api/v1/targets/web/versions/" + std::string(missing), 404).at("detail"),
              "target set version not found")
        << missing;
  EXPECT_EQ(get_json("/api/v1/targets/web/versions/2/diff?against=x", 400).at("code"),
            "invalid_query");
  // Versions stay readable by name; the list needs the set in the spec.
  EXPECT_EQ(get(std::string("/api/v1/targets/web/versions/x"), {operator_.bearer()}).status, 400);
  EXPECT_EQ(get_json("/api/v1/targets/other/versions", 404).at("detail"), "target set not found");
}

// The run list and the push need the connection.run permission, which the viewer lacks. The
// operator first pushes once, so that there is a run to list.
TEST_F(TargetRoutes, RunsNeedConnectionRunAtTheDoor) {
  create_connection(R"({"name":"cmdb","kind":"inventory"})");
  write_spec({file("Targets", "targets", "web", "source = { connection = \"cmdb\" }\n")});
  // This push sends JSON records without a content type header, whereas the test above sends CSV.
  auto pushed = send("POST", "/api/v1/targets/web/push", {operator_.bearer()},
                     std::string(R"({"records":[{"address":"10.1.1.1"}]})"));
  ASSERT_EQ(pushed.status, 201) << pushed.body;
  auto runs = get_json("/api/v1/targets/web/runs").at("items").as_array();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].at("state"), "applied");
  EXPECT_EQ(runs[0].at("target_set"), "web");
  // No such set: nothing to list, not an error.
  EXPECT_TRUE(get_json("/api/v1/targets/none/runs").at("items").as_array().empty());

  // The viewer gets the same refusal for an existing and a missing set, so the role is judged
  // before the name matters.
  for (std::string_view target : {"/api/v1/targets/web/runs", "/api/v1/targets/none/runs"}) {
    auto refused = get(target, {viewer_.bearer()});
    EXPECT_EQ(problem(refused), "403 authz.denied no role grants connection.run") << target;
  }
  // The body has no records in it, yet the answer is the refusal: the role check comes before the
  // content.
  auto push = send("POST", "/api/v1/targets/web/push", {viewer_.bearer()}, std::string("{}"));
  EXPECT_EQ(problem(push), "403 authz.denied no role grants connection.run");
  // Without credentials the handler answers, as before.
  EXPECT_EQ(get("/api/v1/targets/web/runs").status, 401);
}

// Checks the index from target set to the Layer entries that refer to it, including order,
// duplicates and values that merely look like references.
TEST(TargetSetUses, LayersByPathUsesByNameOnlyTextTargets) {
  auto layer = [](std::string_view name, std::string_view uses) {
    return spec_file_text("Layer", name,
                          "agentKind = \"telegraf\"\nprecedence = 1\nselector = {}\n" +
                              std::string(uses));
  };
  // "zeta" sorts after "alpha" by name but its file comes first by path.
  const auto tree = testing::spec_tree_of(
      {{"layers/a.toml",
        layer("zeta",
              "[spec.uses.web]\ntemplate = \"t\"\nwith = { t = { targets = \"web\" } }\n"
              "[spec.uses.node]\ntemplate = \"t\"\n"
              "with = { one = { targets = \"web\" }, two = { targets = \"web\" }, "
              "db = { targets = \"db\" }, bare = \"web\", other = { target = \"web\" } }\n")},
       {"layers/b.toml",
        layer("alpha", "[spec.uses.x]\ntemplate = \"t\"\nwith = { a = { targets = \"web\" } }\n")}});
  const auto uses = collect_target_set_uses(tree);
  // Layers come in path order, so zeta precedes alpha, and entries within a Layer in name order,
  // so node precedes web. The node entry refers to "web" through two arguments and is listed
  // twice; a bare text and a "target" member do not count.
  EXPECT_EQ(uses, (TargetSetUses{{"db", {"zeta/node"}},
                                 {"web", {"zeta/node", "zeta/node", "zeta/web", "alpha/x"}}}));
}

TEST(TargetSource, ClassifiedByConnectionHostsAndObject) {
  struct Case {
    bool connection, hosts, object;
    std::string source;
  };
  // Without a connection the source is "hosts", whatever else is set, and hosts win over a
  // connection too. With a connection and no hosts, an object makes it "query" and its absence
  // "push".
  const Case cases[] = {
      {false, false, false, "hosts"}, {false, true, false, "hosts"},
      {false, false, true, "hosts"},  {true, true, true, "hosts"},
      {true, false, true, "query"},   {true, false, false, "push"},
  };
  for (const auto& c : cases) {
    spec::TargetSource source;
    if (c.connection) source.connection = "cmdb";
    if (c.hosts) source.hosts.emplace();
    if (c.object) source.object = spec::WapiObject::ipv4address;
    auto [text, connection] = resolve_target_source(source);
    EXPECT_EQ(text, c.source) << c.connection << c.hosts << c.object;
    // The connection is returned for "query" and "push" only; the case with all three set drops it
    // although the source names one.
    EXPECT_EQ(connection, c.source == "hosts" ? std::nullopt : std::optional<std::string>("cmdb"))
        << c.connection << c.hosts << c.object;
  }
}

// The function expects a query that is lower-cased already, which the loop below does for it. Key,
// name and address are compared as stored, so capitals in them are not found, while attribute
// values are lower-cased first.
TEST(TargetQuery, LowerCasedQueryInStoredTextsOrLowerCasedAttributes) {
  auto target = [](std::string key, std::string name, json::object attrs = {}) {
    return store::Endpoint{std::move(key), "10.0.0.1", std::move(name), std::move(attrs)};
  };
  struct Case {
    store::Endpoint target;
    std::string q;
    bool matches;
  };
  const Case cases[] = {
      {target("k", "x", {{"role", "Web-1"}}), "WEB", true},   // attribute, lower-cased
      {target("web-a", "x"), "WEB", true},                     // key
      {target("k", "Web-1"), "WEB", false},                    // the name is not lower-cased
      {target("WEB-A", "x"), "web", false},                    // nor is the key
      {target("k", "x"), "0.0.1", true},                       // address
      {target("k", "x", {{"zone", "ÉTÉ"}}), "été", true},      // Unicode lower case
      {target("k", "x"), "", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(target_matches_query(c.target, core::to_lower(c.q)), c.matches)
        << c.target.key << "/" << c.target.name << " " << c.q;
  // Attributes in byte order of their names, whatever order they came in.
  EXPECT_EQ(json::serialize(target_json(target("k", "n", {{"z", "1"}, {"B", "2"}, {"a", "3"}}))),
            R"({"key":"k","address":"10.0.0.1","name":"n","attrs":{"B":"2","a":"3","z":"1"}})");
  EXPECT_EQ(json::serialize(target_json(target("k", "n")).at("attrs")), "{}");
}

// Both lists contain entries in mixed order, and the earlier one has a duplicate key, so the test
// shows that the position of a target plays no part in the result.
TEST(TargetDiff, ByKeyInByteOrderLastOccurrenceCounts) {
  auto t = [](std::string key, std::string address, json::object attrs = {}) {
    return store::Endpoint{std::move(key), std::move(address), "n", std::move(attrs)};
  };
  const std::vector<store::Endpoint> earlier = {
      t("b", "1"), t("a", "old"), t("old-key", "9"), t("a", "2"), t("c", "3", {{"zone", "eu"}})};
  const std::vector<store::Endpoint> later = {
      t("new-key", "9"), t("c", "3", {{"zone", "us"}}), t("a", "2"), t("B", "0"), t("b", "1")};
  // Key "a" occurs twice earlier and its last address, 2, equals the later one, so it is no
  // change. Key "b" merely moved. Key "c" differs in one attribute and is changed. "B" sorts
  // before "new-key" because capitals come first in byte order.
  const auto lists = diff_targets(earlier, later);
  std::vector<std::string> added, removed, changed;
  for (const auto& x : lists.added) added.push_back(x.key);
  for (const auto& x : lists.removed) removed.push_back(x.key);
  for (const auto& [before, after] : lists.changed) {
    changed.push_back(after.key);
    EXPECT_EQ(before.attrs.at("zone"), "eu");
    EXPECT_EQ(after.attrs.at("zone"), "us");
  }
  EXPECT_EQ(added, (std::vector<std::string>{"B", "new-key"}));
  EXPECT_EQ(removed, (std::vector<std::string>{"old-key"}));
  EXPECT_EQ(changed, (std::vector<std::string>{"c"}));  // "a" equals its last occurrence
}

// ------------------------------------------------------------ monitors

constexpr std::string_view kTest =
    "timeout = \"30s\"\nscript = \"app.click({ css: '#a' });\"\n"
    "[spec.browser]\nstartUrl = \"https://shop.example/\"\nallowHosts = [\"cdn.example\"]\n"
    "[spec.params.user]\ntype = \"string\"\ndefault = \"x\"\n";

// The extra lines go before the selector header, because in TOML a key after a table header
// belongs to that table. The interval of one minute makes a state stale after three minutes.
std::string monitor_body(std::string_view selector, std::string_view extra = "") {
  return "test = \"login\"\ninterval = \"1m\"\n" + std::string(extra) +
         "[spec.selector.matchLabels]\n" + std::string(selector) + "\n";
}

TEST_F(TargetRoutes, ReleasedMonitorsWithTheirRunners) {
  // Both synthetic runners satisfy the plain selector and differ in zone, which separates them for
  // the monitor with an Environment. The third runner has another role and must not show up
  // anywhere.
  const Uuid a = runner("runner-a", R"({"role":"synthetic","zone":"eu"})");
  const Uuid b = runner("runner-b", R"({"role":"synthetic","zone":"us"})");
  runner("other", R"({"role":"web"})");
  // "eu-only" adds an Environment with a selector, "lost" asks for a role that no runner has, and
  // "ghost" names a Test that does not exist.
  write_spec({file("Test", "tests", "login", kTest),
              file("Monitor", "monitors", "shop", monitor_body("role = \"synthetic\"")),
              file("Monitor", "monitors", "eu-only",
                   monitor_body("role = \"synthetic\"", "environment = \"eu\"\n")),
              file("Monitor", "monitors", "lost", monitor_body("role = \"none\"")),
              file("Monitor", "monitors", "ghost",
                   "test = \"missing\"\ninterval = \"1m\"\n[spec.selector.matchLabels]\n"
                   "role = \"synthetic\"\n"),
              file("Environment", "environments", "eu",
                   "[spec.selector.matchLabels]\nzone = \"eu\"\n")});
  // Merged, not released: not found.
  EXPECT_TRUE(get_json("/api/v1/monitors").at("items").as_array().empty());
  EXPECT_EQ(get_json("/api/v1/monitors/shop", 404).at("detail"), "monitor not found");
  // From here on the same specs are found; nothing else has changed.
  release(head_revision());

  const auto now = core::now();
  monitor_run(a, "shop", "failed", now - std::chrono::seconds(10));
  monitor_run(b, "shop", "passed", now - std::chrono::seconds(400));  // stale after 3 minutes

  auto list = get_json("/api/v1/monitors");
  ASSERT_EQ(keys_of(list.at("items"), "name"),
            (std::vector<std::string>{"eu-only", "ghost", "lost", "shop"}));
  const auto& shop = list.at("items").as_array()[3];
  // Two runners match. The failure 10 s ago is counted, while the pass 400 s ago is past the limit
  // of 180 s and counts as stale, not as passed.
  EXPECT_EQ(json::serialize(shop.at("runners")),
            R"({"total":2,"passed":0,"failed":1,"error":0,"stale":1})");
  // The monitor sets no timeout, so the Test's value is shown.
  EXPECT_EQ(shop.at("timeout"), "30s");
  EXPECT_EQ(shop.at("target"), "browser");
  EXPECT_EQ(shop.at("revision"), head_revision());
  const auto& ghost = list.at("items").as_array()[1];
  EXPECT_TRUE(ghost.at("target").is_null());
  EXPECT_TRUE(ghost.at("timeout").is_null());
  // Neither runner has a state for this monitor, and a missing state counts as stale.
  EXPECT_EQ(ghost.at("runners").at("stale"), 2);

  struct Filter {
    std::string query;
    std::vector<std::string> names;
  };
  // A monitor can have several statuses at once: "shop" is both failed and stale. It is not
  // passed, since its one pass is stale. The query is trimmed and ignores case, and a blank one
  // filters nothing, but an empty owner is taken literally and matches no monitor.
  const Filter filters[] = {
      {"?status=unplaced", {"lost"}},
      {"?status=failed", {"shop"}},
      {"?status=passed", {}},
      {"?status=stale", {"eu-only", "ghost", "shop"}},
      {"?test=missing", {"ghost"}},
      {"?q=%20SHO%20", {"shop"}},
      {"?q=%20%20", {"eu-only", "ghost", "lost", "shop"}},
      {"?owner=", {}},
  };
  for (const auto& f : filters)
    EXPECT_EQ(keys_of(get_json("/api/v1/monitors" + f.query).at("items"), "name"), f.names)
        << f.query;
  // Status names are case-sensitive, unlike the query text.
  EXPECT_EQ(get_json("/api/v1/monitors?status=Unplaced", 400).at("code"), "invalid_query");

  // A negative limit gives a page of one here, whereas the target set detail refuses it.
  auto first = get_json("/api/v1/monitors?limit=-5");
  EXPECT_EQ(keys_of(first.at("items"), "name"), (std::vector<std::string>{"eu-only"}));
  auto rest = get_json("/api/v1/monitors?limit=3&cursor=" +
                       std::string(first.at("next_cursor").as_string()));
  // The second page starts after the name the first one ended with, so "eu-only" is not repeated.
  EXPECT_EQ(keys_of(rest.at("items"), "name"), (std::vector<std::string>{"ghost", "lost", "shop"}));
  // Exactly three monitors were left for a page of three; a full last page must not promise
  // another one.
  EXPECT_TRUE(rest.at("next_cursor").is_null());

  auto detail = get_json("/api/v1/monitors/shop");
  const auto& states = detail.at("runner_states").as_array();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].at("host"), "runner-a");
  EXPECT_EQ(states[0].at("result"), "failed");
  EXPECT_EQ(states[0].at("stale"), false);
  EXPECT_EQ(states[0].at("runs").at("failed"), 1);
  EXPECT_TRUE(states[0].at("load").is_null());  // no desired artifact
  EXPECT_EQ(states[1].at("stale"), true);
  EXPECT_EQ(json::serialize(detail.at("selector")),
            R"({"matchLabels":{"role":"synthetic"}})");
  EXPECT_TRUE(detail.at("unplaced_reason").is_null());

  auto eu = get_json("/api/v1/monitors/eu-only");
  // The second synthetic runner passes the monitor's selector but fails the Environment's, since
  // its zone is "us".
  ASSERT_EQ(eu.at("runner_states").as_array().size(), 1u);
  EXPECT_EQ(eu.at("runner_states").as_array()[0].at("agent_id"), json::value(a.to_string()));
  EXPECT_EQ(eu.at("environment_selector").at("matchLabels").at("zone"), "eu");
  // This monitor has no Environment, so the reason speaks of its own selector alone.
  EXPECT_EQ(get_json("/api/v1/monitors/lost").at("unplaced_reason"),
            "no Taldrin Agent runner matches the selector");
}

// Pages through runs that partly share a start time, then checks the filters and the limits of the
// cursor.
TEST_F(TargetRoutes, MonitorRunsPageByStartTime) {
  const Uuid a = runner("runner-a", R"({"role":"synthetic"})");
  const auto base = core::now() - std::chrono::hours(1);
  std::vector<Uuid> ids;
  // Halving the index gives start offsets of 0, 0, 1, 1 and 2 seconds, so two pairs tie and a
  // cursor made of the time alone would skip or repeat runs. The odd indexes, 1 and 3, are the
  // failures. No state is written.
  for (int i = 0; i < 5; ++i)
    ids.push_back(monitor_run(a, "shop", i % 2 ? "failed" : "passed",
                              base + std::chrono::seconds(i / 2), false));
  // A run of another monitor at the same time as the first ones, which must stay out of the
  // listing.
  monitor_run(a, "other", "passed", base, false);

  std::vector<std::string> walked;
  std::string cursor;
  // Five runs at two a page take three rounds. The bound of five keeps a cursor that does not
  // advance from looping for ever.
  for (int page = 0; page < 5; ++page) {
    auto got = get_json("/api/v1/monitors/shop/runs?limit=2" + cursor);
    for (const auto& item : got.at("items").as_array()) walked.emplace_back(item.at("id").as_string());
    if (got.at("next_cursor").is_null()) break;
    cursor = "&cursor=" + std::string(got.at("next_cursor").as_string());
  }
  auto whole = get_json("/api/v1/monitors/shop/runs");
  // The pages joined together equal the listing in one piece, in content and order, so the page
  // breaks inside a tie lose and repeat nothing.
  EXPECT_EQ(keys_of(whole.at("items"), "id"), walked);
  EXPECT_EQ(walked.size(), 5u);
  EXPECT_EQ(get_json("/api/v1/monitors/shop/runs?result=failed").at("items").as_array().size(), 2u);
  // The runner is found by its host name whatever the letter case.
  EXPECT_EQ(get_json("/api/v1/monitors/shop/runs?runner=RUNNER-A").at("items").as_array().size(), 5u);
  EXPECT_TRUE(get_json("/api/v1/monitors/shop/runs?manual=true").at("items").as_array().empty());
  EXPECT_TRUE(get_json("/api/v1/monitors/nobody/runs").at("items").as_array().empty());
  // An empty or unreadable cursor is refused with its own code instead of being taken as a request
  // for the first page.
  for (std::string_view bad : {"cursor=", "cursor=!!", "cursor=eA", "cursor=LS9h"})
    EXPECT_EQ(get_json("/api/v1/monitors/shop/runs?" + std::string(bad), 400).at("code"),
              "invalid_cursor")
        << bad;
  // The cursor's time is bounded by its microseconds, not its whole seconds.
  const std::string id = ids.front().to_string();
  EXPECT_TRUE(get_json("/api/v1/monitors/shop/runs?cursor=" +
                       core::base64url_encode("253402207200000000/" + id))
                  .at("items")
                  .is_array());
  for (std::string_view count : {"253402207200000001", "-377705023201000001"})
    EXPECT_EQ(get_json("/api/v1/monitors/shop/runs?cursor=" +
                           core::base64url_encode(std::string(count) + "/" + id),
                       400)
                  .at("code"),
              "invalid_cursor")
        << count;
  // A result outside the known ones is an invalid query, and so is a runner given twice; neither
  // is treated as a filter that matches nothing.
  EXPECT_EQ(get_json("/api/v1/monitors/shop/runs?result=cancelled", 400).at("code"), "invalid_query");
  EXPECT_EQ(get_json("/api/v1/monitors/shop/runs?runner=a&runner=b", 400).at("code"),
            "invalid_query");
  // The guide's section on kept runs is where the listing is told.
  EXPECT_EQ(describe_list_monitor_runs_operation().summary,
            "Kept runs of the monitor, newest first (docs/tests.md §7).");
}

// Goes through the refusals first, then one full round in which a second thread plays the runner.
TEST_F(TargetRoutes, RunNowWaitsForItsRunners) {
  const Uuid a = runner("runner-a", R"({"role":"synthetic"})");
  write_spec({file("Test", "tests", "login", kTest),
              file("Monitor", "monitors", "shop", monitor_body("role = \"synthetic\"")),
              file("Monitor", "monitors", "lost",
                   monitor_body("role = \"none\"", "environment = \"nowhere\"\n"))});
  release(head_revision());

  struct Refusal {
    std::string target;
    std::string body;
    std::string answer;
  };
  // An unknown member and a runner that is not text are refused as bad bodies. The runner name is
  // trimmed before it appears in the message, and the first eight characters of an agent id do not
  // select it. An empty body is accepted, as "lost" gets as far as the matching.
  const Refusal refusals[] = {
      {"shop", R"({"runner":"x","other":1})", "400"},
      {"shop", R"({"runner":5})", "400"},
      {"shop", R"({"runner":" elsewhere "})", "409 monitor.no_runner elsewhere is not a runner of shop"},
      {"shop", R"({"runner":")" + a.to_string().substr(0, 8) + "\"}", "409"},
      {"lost", "", "409 monitor.no_runner no runner matches both the selector of lost and its environment's"},
      {"nope", "{}", "404 not_found monitor not found"},
  };
  for (const auto& r : refusals) {
    auto reply = send("POST", "/api/v1/monitors/" + r.target + "/runs", {operator_.bearer()}, r.body);
    // An expected answer of three characters is compared with the status alone, a longer one with
    // the whole problem text.
    if (r.answer.size() == 3)
      EXPECT_EQ(std::to_string(reply.status), r.answer) << r.body << " " << reply.body;
    else
      EXPECT_EQ(problem(reply), r.answer) << r.body;
  }
  EXPECT_EQ(problem(send("POST", "/api/v1/monitors/shop/runs", {viewer_.bearer()}, std::string("{}"))),
            "403 authz.denied no role grants host.explore");
  // A refused call must leave no request behind; the query used by the answering thread would
  // otherwise pick up the wrong one.
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM explore_request"), 0);

  // The runner answers its request as the answers route stores it.
  auto answering = std::async(std::launch::async, [&] {
    // Looks for the request up to 500 times with 20 ms between, about ten seconds, and then gives
    // up so that the test fails instead of hanging.
    for (int i = 0; i < 500; ++i) {
      // The inner query may find no row; wrapping it in an outer SELECT makes that a single null,
      // which reads as an empty optional.
      auto id = value<std::optional<std::string>>(
          "SELECT (SELECT id::text FROM explore_request WHERE op = 'run' AND answer IS NULL "
          "LIMIT 1)");
      if (id) {
        const auto request = *core::parse_uuid_any_form(*id);
        // The run id is deliberately not a UUID; the final answer is expected to carry null in its
        // place.
        const json::value answer = json::parse(
            R"({"result":"passed","message":"ok","run_id":"not-a-uuid","duration_ms":1234})");
        // The answer and the notification share a transaction, so a waiter that is woken finds the
        // answer already stored.
        in_tx([&](store::Tx& tx) -> store::StoreResult<void> {
          auto stored = store::store_explore_answer_once(tx, tenant_, a, request, answer);
          if (!stored) return std::unexpected(stored.error());
          return store::notify_explore_waiter(tx, request);
        });
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  });
  // This call blocks until the answer arrives, which is why the runner's part has to run on
  // another thread. The name is given with spaces and capitals and still finds "runner-a".
  auto ran = send("POST", "/api/v1/monitors/shop/runs", {operator_.bearer()},
                  std::string(R"({"runner":" RUNNER-A "})"));
  // Asked first, because if no request was ever seen, the status checked next would not explain
  // the failure.
  ASSERT_TRUE(answering.get());
  ASSERT_EQ(ran.status, 200) << ran.body;
  EXPECT_EQ(json::parse(ran.body),
            json::parse(R"({"items":[{"runner":{"id":")" + a.to_string() +
                        R"(","name":"runner-a"},"result":"passed","message":"ok","run_id":null,)"
                        R"("duration_ms":1234}]})"));
  // The request to the runner carries the monitor's name and nothing more.
  EXPECT_EQ(value<std::string>("SELECT body::text FROM explore_request"), R"({"monitor":"shop"})");
  // The session takes its start address and allowed hosts from the browser section of the Test,
  // not from the monitor.
  EXPECT_EQ(value<std::string>("SELECT kind || ' ' || start_url || ' ' || array_to_string(allow_hosts, ',') "
                               "FROM explore_session"),
            "run https://shop.example/ cdn.example");
  // A run that was started leaves an audit event naming the Test and the hosts it was sent to.
  auto details = json::parse(value<std::string>(
      "SELECT details::text FROM audit_event WHERE action = 'monitor.run'"));
  EXPECT_EQ(details.at("test"), "login");
  EXPECT_EQ(json::serialize(details.at("runners")), R"(["runner-a"])");
}

TEST(RunNowAnswers, ReadAsResults) {
  struct Case {
    std::string answer;
    std::string result;
  };
  const std::string id = Uuid::v7().to_string();
  // An "error" member wins over any result, even when it is null. A result that is not text, or an
  // answer that is not an object, reads as "error". A duration with a fraction becomes null, and
  // so does each member left out.
  const Case cases[] = {
      {R"({"error":"boom","result":"passed"})", R"({"result":"error","message":"boom","run_id":null,"duration_ms":null})"},
      {R"({"error":null})", R"({"result":"error","message":null,"run_id":null,"duration_ms":null})"},
      {R"({"result":"failed","run_id":")" + id + R"(","duration_ms":5})",
       R"({"result":"failed","message":null,"run_id":")" + id + R"(","duration_ms":5})"},
      {R"({"result":3,"duration_ms":1.5})", R"({"result":"error","message":null,"run_id":null,"duration_ms":null})"},
      {R"("ok")", R"({"result":"error","message":null,"run_id":null,"duration_ms":null})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json::serialize(read_run_answer(json::parse(c.answer))), c.result) << c.answer;
}

TEST(RunNowWait, MonitorTimeoutPlusAMinuteAtMostTwo) {
  // The limit is the timeout plus 60 s, capped at 120 s: 30 s gives 90, one minute reaches the cap
  // exactly and five minutes are cut to it. A missing or unreadable timeout gets the cap as well.
  EXPECT_EQ(run_now_wait_limit("30s"), std::chrono::seconds(90));
  EXPECT_EQ(run_now_wait_limit("1m"), std::chrono::seconds(120));
  EXPECT_EQ(run_now_wait_limit("5m"), std::chrono::seconds(120));
  EXPECT_EQ(run_now_wait_limit("soon"), std::chrono::seconds(120));
  EXPECT_EQ(run_now_wait_limit(std::nullopt), std::chrono::seconds(120));
}

TEST(MonitorStaleness, ThreeIntervalsExactlyIsFresh) {
  store::MonitorStateRow row;
  const auto now = core::now();
  row.started_at = now - std::chrono::seconds(180);
  EXPECT_FALSE(monitor_state_is_stale(&row, "1m", now));
  // One microsecond past three intervals is enough to turn the state stale.
  row.started_at = now - std::chrono::seconds(180) - std::chrono::microseconds(1);
  EXPECT_TRUE(monitor_state_is_stale(&row, "1m", now));
  // An interval that cannot be read counts as 300 s, so 900 s is again exactly the limit and still
  // fresh.
  row.started_at = now - std::chrono::seconds(900);
  EXPECT_FALSE(monitor_state_is_stale(&row, "unreadable", now));
  // A start ahead of the clock counts as fresh.
  row.started_at = now + std::chrono::seconds(5);
  EXPECT_FALSE(monitor_state_is_stale(&row, "1m", now));
  EXPECT_TRUE(monitor_state_is_stale(nullptr, "1m", now));
}

TEST(MonitorViews, MatchedByBothSelectorsSortedByName) {
  // The file that comes first by path holds "zeta" and the second "alpha", so the expected order
  // can come from sorting by name alone. Each monitor names an Environment, one of them missing.
  const auto tree = testing::spec_tree_of(
      {{"tests/login.toml", spec_file_text("Test", "login", kTest)},
       {"monitors/a.toml",
        spec_file_text("Monitor", "zeta",
                       monitor_body("role = \"synthetic\"", "environment = \"missing\"\n"))},
       {"monitors/b.toml",
        spec_file_text("Monitor", "alpha",
                       monitor_body("role = \"synthetic\"", "environment = \"eu\"\n"))},
       {"environments/eu.toml",
        spec_file_text("Environment", "eu", "[spec.selector.matchLabels]\nzone = \"eu\"\n")}});
  // The third agent has a state but no runner row, as when it is no longer among the runners.
  const Uuid eu = Uuid::v7(), us = Uuid::v7(), gone = Uuid::v7();
  // The runner without labels must match neither monitor; null labels are read as none and do not
  // fail.
  const std::vector<store::MonitorRunnerRow> runners = {
      {eu, "runner-eu", json::parse(R"({"role":"synthetic","zone":"eu"})"), std::nullopt, 4},
      {us, "runner-us", json::parse(R"({"role":"synthetic","zone":"us"})"), std::nullopt, {}},
      {Uuid::v7(), "bare", json::value(nullptr), std::nullopt, {}}};
  const auto now = core::now();
  auto state = [&](std::string monitor, const Uuid& agent, std::string result,
                   core::Timestamp started) {
    store::MonitorStateRow row;
    row.monitor_name = std::move(monitor);
    row.agent_instance_id = agent;
    row.result = std::move(result);
    row.started_at = started;
    row.runs_failed = 3;
    return row;
  };
  // The latest run of a monitor counts whichever agent ran it, a runner or not.
  const std::vector<store::MonitorStateRow> states = {
      state("zeta", eu, "failed", now - std::chrono::seconds(30)),
      state("zeta", gone, "passed", now - std::chrono::seconds(5))};
  const auto views = build_monitor_views(tree, runners, states, now);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].name(), "alpha");
  ASSERT_EQ(views[0].runners.size(), 1u);  // the Environment's selector too
  EXPECT_EQ(views[0].runners[0].runner->agent_id, eu);
  EXPECT_FALSE(views[0].last_run_at);
  // An Environment that does not exist adds no condition.
  const auto& zeta = views[1];
  // Both synthetic runners match, in the order of the rows, so index 0 is the one in "eu" and
  // index 1 the one in "us". The checks below rely on that.
  ASSERT_EQ(zeta.runners.size(), 2u);
  EXPECT_EQ(zeta.last_run_at, now - std::chrono::seconds(5));
  EXPECT_FALSE(zeta.runners[0].stale);
  EXPECT_TRUE(zeta.runners[1].stale);  // no state
  const auto summary = monitor_filter_summary(zeta);
  // The first runner's fresh failure and the second one's missing state give the monitor two
  // statuses at once.
  EXPECT_TRUE(store::monitor_summary_has_status(summary, "failed"));
  EXPECT_TRUE(store::monitor_summary_has_status(summary, "stale"));
  EXPECT_FALSE(store::monitor_summary_has_status(summary, "passed"));  // not a runner's
  EXPECT_FALSE(store::monitor_summary_has_status(summary, "unplaced"));
  EXPECT_EQ(json::serialize(build_monitor_summary(zeta, 7).at("runners")),
            R"({"total":2,"passed":0,"failed":1,"error":0,"stale":1})");

  struct Load {
    RunnerLoads loads;
    std::string load, engine_load;
  };
  // NaN marks an engine without a usable value; it must leave as null and not hide the other
  // engine's load.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // No entry gives null twice. Of 0.25 and 1.5 the larger is the load. With NaN for the browser,
  // the desktop's 0.5 counts alone. The exponents, as in 1.5E0, are how Boost.JSON writes doubles.
  const Load loads[] = {
      {{}, "null", "null"},
      {{{eu, {0.25, 1.5}}}, "1.5E0", R"({"browser":2.5E-1,"desktop":1.5E0})"},
      {{{eu, {nan, 0.5}}}, "5E-1", R"({"browser":null,"desktop":5E-1})"},
  };
  for (const auto& l : loads) {
    auto s = build_monitor_runner_state(zeta.runners[0], l.loads);
    EXPECT_EQ(json::serialize(s.at("load")), l.load);
    EXPECT_EQ(json::serialize(s.at("engine_load")), l.engine_load);
  }
  auto fresh = build_monitor_runner_state(zeta.runners[0], {});
  EXPECT_EQ(fresh.at("result"), "failed");
  EXPECT_EQ(fresh.at("runs").at("failed"), 3);
  // Without a state the result and times are null, while the run counters are present and zero.
  auto none = build_monitor_runner_state(zeta.runners[1], {});
  EXPECT_TRUE(none.at("result").is_null());
  EXPECT_TRUE(none.at("started_at").is_null());
  EXPECT_EQ(json::serialize(none.at("runs")), R"({"passed":0,"failed":0,"error":0,"skipped":0})");
}

// ------------------------------------------------------------ environments

TEST_F(TargetRoutes, EnvironmentsWithTheirRunnersAndUsers) {
  const Uuid eu = runner("runner-eu", R"({"zone":"eu"})");
  runner("runner-us", R"({"zone":"us"})");
  const Uuid old = runner("runner-old", R"({"zone":"eu"})");
  // Moves the last sighting three minutes back, so this runner matches the zone but no longer
  // counts as online.
  sql("UPDATE agent_instance SET last_seen_at = now() - interval '3 minutes' WHERE id = $1::uuid",
      old.to_string());
  // Gives browser facts to one runner alone, so that the checks below can tell a runner with them
  // from one without.
  sql("UPDATE agent_instance SET facts = '{\"browser\":{\"available\":true,\"concurrency\":2}}' "
      "WHERE id = $1::uuid",
      eu.to_string());
  // "prod-eu" has a selector, a plain value and a secret reference; "staging" has nothing. One of
  // the two Tests declares the name "password", and the Suite names "prod-eu".
  write_spec({file("Environment", "environments", "prod-eu",
                   "[spec.selector.matchLabels]\nzone = \"eu\"\n[spec.values]\nuser = \"alice\"\n"
                   "password = { secretRef = \"pw\" }\n"),
              file("Environment", "environments", "staging", ""),
              file("Test", "tests", "login",
                   "timeout = \"30s\"\nscript = \"x\"\n[spec.browser]\nstartUrl = \"https://a.example/\"\n"
                   "[spec.secrets.password]\nrequired = true\n"),
              file("Test", "tests", "plain",
                   "timeout = \"30s\"\nscript = \"x\"\n[spec.browser]\nstartUrl = \"https://a.example/\"\n"),
              file("Suite", "suites", "nightly", "tests = [\"*\"]\nenvironment = \"prod-eu\"\n")});
  auto page = get_json("/api/v1/environments", 200, &viewer_);
  ASSERT_EQ(keys_of(page.at("items"), "name"), (std::vector<std::string>{"prod-eu", "staging"}));
  // The value names are sorted, "password" before "user", although the file has them the other way
  // round. The list gives names without values.
  EXPECT_EQ(json::serialize(page.at("items").as_array()[0]),
            R"({"name":"prod-eu","owner":"ops","description":null,"path":"environments/prod-eu.toml",)"
            R"("revision":)" + std::to_string(head_revision()) +
                R"(,"selector":{"matchLabels":{"zone":"eu"}},)"
                R"("value_names":["password","user"],"suites":["nightly"],"monitors":[]})");
  // A limit of 0 gives a page of one, and its cursor leads on to "staging".
  auto first = get_json("/api/v1/environments?limit=0");
  EXPECT_EQ(keys_of(first.at("items"), "name"), (std::vector<std::string>{"prod-eu"}));
  auto second = get_json("/api/v1/environments?cursor=" +
                         std::string(first.at("next_cursor").as_string()));
  EXPECT_EQ(keys_of(second.at("items"), "name"), (std::vector<std::string>{"staging"}));
  EXPECT_EQ(keys_of(get_json("/api/v1/environments?q=%20PROD").at("items"), "name"),
            (std::vector<std::string>{"prod-eu"}));
  EXPECT_EQ(get_json("/api/v1/environments?q=a&q=b", 400).at("code"), "invalid_query");

  auto detail = get_json("/api/v1/environments/prod-eu", 200, &viewer_);
  // The secret appears as a reference by name; the plain value is shown as written.
  EXPECT_EQ(json::serialize(detail.at("values")),
            R"({"password":{"secretRef":"pw"},"user":"alice"})");
  // Of the two Tests, "login" alone declares a name that this Environment provides.
  EXPECT_EQ(json::serialize(detail.at("tests")), R"(["login"])");
  const auto& runners = detail.at("runners").as_array();
  // Two runners carry the zone, but the one last seen three minutes ago is left out.
  ASSERT_EQ(runners.size(), 1u);
  EXPECT_EQ(runners[0].at("host"), "runner-eu");
  EXPECT_EQ(runners[0].at("browser").at("concurrency"), 2);
  auto staging = get_json("/api/v1/environments/staging");
  // An Environment without a selector takes all online runners, whatever their zone; the one that
  // is offline stays out here too.
  EXPECT_EQ(staging.at("runners").as_array().size(), 2u);
  EXPECT_TRUE(staging.at("runners").as_array()[0].as_object().contains("browser"));
  // A runner that reported no browser facts has no "browser" member at all, not a null one.
  EXPECT_FALSE(staging.at("runners").as_array()[1].as_object().contains("browser"));
  EXPECT_EQ(json::serialize(staging.at("tests")), "[]");
  // "nightly" exists in the tree, but as a Suite; the lookup goes by kind as well as name.
  EXPECT_EQ(get_json("/api/v1/environments/nightly", 404).at("detail"), "environment not found");
}

}  // namespace
}  // namespace td::api::mgmt::targets
