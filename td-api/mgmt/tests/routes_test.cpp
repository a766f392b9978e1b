/*
 * Drives the tests routes through a tenant application and checks status, headers and JSON, then
 * checks the byte range parser and the operation descriptions on their own. The fixture puts an
 * in-memory blob store behind the application, so a case can seal evidence, lose it or change its
 * bytes and then ask for it over HTTP. A case usually writes spec files as a new head revision,
 * stores runs and evidence straight through the store, and reads them back as a viewer. Writing a
 * spec does not release it: a case either calls release or asks for revision=latest. Evidence
 * needs its run stored first, since its key and row carry the run's id.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-api/mgmt/tests/descriptions.hpp"
#include "td-api/mgmt/tests/runs.hpp"
#include "td-api/openapi/model.hpp"
#include "td-core/api/runner_results.hpp"
#include "td-core/hash.hpp"
#include "td-core/record/core.hpp"
#include "td-core/time.hpp"
#include "td-secrets/data_keys.hpp"
#include "td-secrets/sealed.hpp"
#include "td-spec/check/json_schema.hpp"
#include "td-store/rollouts.hpp"
#include "td-store/test_runs.hpp"
#include "testing/memory_blobs.hpp"
#include "testing/named_schemas.hpp"
#include "testing/schema_check.hpp"
#include "testing/seeded_agent.hpp"
#include "testing/tenant_app.hpp"

namespace td::api::mgmt::tests {
namespace {

namespace json = boost::json;
using core::Uuid;

// Builds a browser Test file. The arguments are pasted into the TOML without escaping, so a quote
// or backslash in name, owner or description would change the file's meaning.
std::string test_toml(std::string_view name, std::string_view owner, std::string_view script,
                      std::string_view description = "") {
  std::string text = fmt::format(
      "apiVersion = \"v1\"\nkind = \"Test\"\n[metadata]\nname = \"{}\"\nowner = \"{}\"\n", name,
      owner);
  // The description has to be added before the [spec] header, while [metadata] is still the open
  // table.
  if (!description.empty()) text += fmt::format("description = \"{}\"\n", description);
  // TOML drops the line break right after the opening quotes, and the closing quotes follow the
  // script directly. The parsed script is therefore the argument byte for byte, which the
  // comparisons with kScript and its hash depend on.
  text += fmt::format(
      "[spec]\ntimeout = \"30s\"\nscript = '''\n{}'''\n[spec.browser]\nstartUrl = "
      "\"https://shop.example/\"\n",
      script);
  return text;
}

// The Monitor sets no timeout and no environment, so a summary that shows a timeout has it from
// the Test. Its selector asks for the label role = synthetic.
std::string monitor_toml(std::string_view name, std::string_view test) {
  return fmt::format(
      "apiVersion = \"v1\"\nkind = \"Monitor\"\n[metadata]\nname = \"{}\"\nowner = \"web\"\n"
      "[spec]\ntest = \"{}\"\ninterval = \"5m\"\n[spec.selector.matchLabels]\nrole = \"synthetic\"\n",
      name, test);
}

// The one script shared by the spec files and the stored runs. A run's script is shown when its
// hash fits the Test at the run's revision, so both sides must use this same text, final line
// break included.
constexpr std::string_view kScript = "app.click({ css: \"#a\" });\n";

// Fixture for the HTTP cases: a started tenant, a team "web" that owns most of the Tests, and a
// viewer as the usual caller. The helpers write to the store directly and the cases read through
// the API.
class TestsRoutes : public td::testing::TenantAppTest {
 protected:
  void SetUp() override {
    TenantAppTest::SetUp();
    // The base class's store and memory_ are one object from here on. It is set before the tenant
    // starts, and lets a case reach the sealed bytes that the application reads.
    blobs_ = memory_;
    start_tenant();
    make_team("web");
    caller_ = tenant_caller("viewer");
  }

  // Runs body in a transaction scoped to one tenant, the fixture's own unless another is given. A
  // store error becomes an exception, so a failed setup step ends the case with its message. A
  // body without a value makes this return void.
  template <class F>
  auto in_tx(F&& body, std::optional<Uuid> tenant = {}) {
    auto r = store::transact(*pool_, store::TxScope::tenant(tenant.value_or(tenant_)), body);
    if (!r) throw std::runtime_error(r.error().message);
    if constexpr (!std::is_void_v<typename decltype(r)::value_type>) return std::move(*r);
  }

  // Checks the status without stopping, then parses the body whatever the status was. It suits
  // problem answers as well as successes, but not an empty body such as that of a 304, which would
  // make the parser throw.
  json::value get_json(std::string_view target, long status = 200) {
    auto reply = get(target, {caller_.bearer()});
    EXPECT_EQ(reply.status, status) << target << " " << reply.body;
    return json::parse(reply.body);
  }

  // Moves the tenant's release to the given revision. Requests that name no revision answer from
  // the release, so a spec just written stays unseen by them until this is called.
  void release(std::int64_t revision) {
    in_tx([&](store::Tx& tx) {
      return store::set_release(tx, tenant_, core::AgentKind::taldrin_agent, revision, std::nullopt,
                                std::nullopt);
    });
  }

  // Seeds an approved agent on a host of the given name and returns the agent's id. The tenant is
  // used twice, for the seeded row and for the transaction's scope, and the two must agree.
  Uuid runner(std::string_view host = "runner-1", std::optional<Uuid> tenant = {}) {
    return in_tx(
        [&](store::Tx& tx) -> store::StoreResult<Uuid> {
          auto a = td::testing::seed_approved_agent(tx, tenant.value_or(tenant_),
                                                    core::AgentKind::taldrin_agent, host,
                                                    Uuid::v7().to_string());
          if (!a) return std::unexpected(a.error());
          return a->row.id;
        },
        tenant);
  }

  // A run as the results intake stores it.
  Uuid run(const Uuid& agent, std::string_view test, std::string_view result,
           core::Timestamp started, std::int64_t revision = 1,
           std::optional<std::string> environment = {}, std::int32_t duration = 100,
           std::optional<Uuid> tenant = {}) {
    // No monitor name is set, so these runs belong to no Monitor. The id is made here and
    // returned, which lets a caller attach evidence or build URLs.
    store::NewTestRun r;
    r.id = Uuid::v7();
    r.test_name = std::string(test);
    r.agent_instance_id = agent;
    r.revision_id = revision;
    // The hash is of kScript whatever the revision says. A run can thus be placed at a revision
    // that does not hold this script.
    auto digest = core::sha256(kScript);
    r.script_hash = store::Bytes(digest.begin(), digest.end());
    r.result = std::string(result);
    r.started_at = started;
    r.duration_ms = duration;
    r.environment = std::move(environment);
    // One plain parameter and one secret reference: the detail must give back the reference as it
    // was stored.
    r.params = json::parse(R"({"user":"alice","password":{"secretRef":"pw"}})");
    in_tx([&](store::Tx& tx) { return store::insert_test_run(tx, tenant.value_or(tenant_), r); },
          tenant);
    return r.id;
  }

  // An evidence item sealed and kept as the intake keeps it.
  void evidence(const Uuid& run_id, std::int32_t idx, std::string_view content,
                bool keep_blob = true, std::optional<Uuid> tenant_id = {}) {
    const Uuid tenant = tenant_id.value_or(tenant_);
    // The same key goes into the sealing and names the blob in the store, so sealed bytes put
    // under another key would not match what they were sealed for.
    const std::string key = store::test_evidence_blob_key(tenant, run_id, idx);
    // The digest and the size recorded in the row are those of the plain content, not of the
    // sealed bytes. The ETag is expected to be this digest.
    auto digest = core::sha256(content);
    in_tx(
        [&](store::Tx& tx) -> store::StoreResult<void> {
          auto sealed = secrets::seal_tenant_object(
              tx, *keys_, tenant, key,
              std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
          if (!sealed) throw std::runtime_error(sealed.error().text());
          // With keep_blob false the row is still inserted but its bytes are nowhere, which gives
          // the case of evidence that is listed yet cannot be served.
          if (keep_blob) (void)memory_->put(key, std::string(sealed->begin(), sealed->end()));
          return store::insert_test_evidence(
              tx, tenant, run_id,
              store::TestEvidence{idx, 1, "screenshot", "image/png",
                                  static_cast<std::int32_t>(content.size()),
                                  store::Bytes(digest.begin(), digest.end())});
        },
        tenant);
  }

  // A member whose role covers only another team's objects.
  td::testing::SeededCaller narrow_member() {
    // The role is viewer, as for caller_, but the binding's scope is the owner team "db". The
    // Tests here belong to "web", so the binding does not reach their evidence.
    const auto db_team = make_team("db");
    td::testing::SeededCaller narrow;
    narrow.user = make_user("narrow");
    add_member(tenant_, narrow.user);
    sql("INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind, scope_team_id) "
        "VALUES ($1, $2, $3, 'viewer'::role_name, 'owner', $4)",
        Uuid::v7(), tenant_, narrow.user, db_team);
    narrow.token = issue_token(tenant_, narrow.user);
    return narrow;
  }

  // Shared with the application through blobs_. Changing an entry here changes what the next
  // request reads.
  std::shared_ptr<td::testing::MemoryBlobStore> memory_ =
      std::make_shared<td::testing::MemoryBlobStore>();
  td::testing::SeededCaller caller_;
};

// Keeps the order of the page, so comparing the result checks the sorting as well as the
// selection.
std::vector<std::string> names_of(const json::value& page) {
  std::vector<std::string> out;
  for (const auto& item : page.at("items").as_array())
    out.emplace_back(item.at("name").as_string());
  return out;
}

// Descriptions and queries are compared in lower case, including letters beyond ASCII, while
// accents are kept apart.
TEST_F(TestsRoutes, TheSearchFindsDescriptionsWhateverTheirCase) {
  write_spec({{"tests/a.toml", test_toml("a-test", "web", kScript, "The CHECKOUT Page")},
              {"tests/b.toml", test_toml("b-test", "web", kScript, "\u00DCberweisung pr\u00FCfen")},
              {"tests/c.toml", test_toml("c-test", "web", kScript)}});
  struct Case {
    std::string q;
    std::vector<std::string> names;
  };
  // The queries are percent-encoded. "out%20pa" is "out pa" and is found inside "the checkout
  // page", across the word break. "%C3%BCBER" lowers to "über" and finds "Überweisung", but plain
  // "uber" finds nothing. "test" is in the three names, so c-test is found without a description.
  for (const auto& c : std::vector<Case>{{"checkout", {"a-test"}},
                                         {"out%20pa", {"a-test"}},
                                         {"%C3%BCBER", {"b-test"}},
                                         {"PR%C3%9CF", {"b-test"}},
                                         {"test", {"a-test", "b-test", "c-test"}},
                                         {"uber", {}}}) {
    SCOPED_TRACE(c.q);
    EXPECT_EQ(names_of(get_json("/api/v1/tests?revision=latest&q=" + c.q)), c.names);
  }
}

TEST_F(TestsRoutes, ReleasedAndLatestTestsWithTheirMonitors) {
  // Names and paths are set against each other on purpose: monitors/a.toml holds z-check and
  // monitors/b.toml holds a-check. An answer in path order and one in name order then look
  // different.
  write_spec({{"tests/login.toml", test_toml("login-flow", "web", kScript, "The Login page")},
              {"tests/other.toml", test_toml("checkout", "team-a", kScript)},
              {"monitors/b.toml", monitor_toml("a-check", "login-flow")},
              {"monitors/a.toml", monitor_toml("z-check", "login-flow")}});
  // Merged, not rolled out: the release (revision 1) has no tests yet.
  EXPECT_TRUE(get_json("/api/v1/tests").at("items").as_array().empty());
  // The detail follows the release too: a Test that exists only at the head is not found without
  // revision=latest.
  EXPECT_EQ(get_json("/api/v1/tests/login-flow", 404).at("detail"), "test not found");

  auto latest = get_json("/api/v1/tests?revision=latest");
  // Tests come in name order, although the path of login-flow sorts before that of checkout.
  EXPECT_EQ(names_of(latest), (std::vector<std::string>{"checkout", "login-flow"}));
  const auto& login = latest.at("items").as_array()[1].as_object();
  // The list gives a Test's Monitors in path order: a.toml with z-check comes first.
  EXPECT_EQ(json::serialize(login.at("monitors")), R"(["z-check","a-check"])");
  EXPECT_EQ(login.at("revision"), 2);
  EXPECT_EQ(login.at("target"), "browser");
  EXPECT_TRUE(login.at("app").is_null());
  EXPECT_EQ(json::serialize(latest.at("items").as_array()[0].at("labels")), "{}");

  // From here the same requests, without a revision, see the Tests that were merged above.
  release(2);
  EXPECT_EQ(names_of(get_json("/api/v1/tests")),
            (std::vector<std::string>{"checkout", "login-flow"}));
  EXPECT_EQ(names_of(get_json("/api/v1/tests?q=LOGIN")), (std::vector<std::string>{"login-flow"}));
  // A query of blanks is trimmed to nothing and filters nothing, so both Tests remain.
  EXPECT_EQ(names_of(get_json("/api/v1/tests?q=%20%20")).size(), 2u);
  // Unlike the search, the owner filter is compared exactly: "Team-A" is not "team-a".
  EXPECT_TRUE(names_of(get_json("/api/v1/tests?owner=Team-A")).empty());
  EXPECT_EQ(names_of(get_json("/api/v1/tests?owner=team-a")),
            (std::vector<std::string>{"checkout"}));

  // Pages of one, following the cursor to the end.
  auto first = get_json("/api/v1/tests?limit=0");
  // A limit of 0 still gives one item, and so does -5 below. Too small a limit is raised to one
  // rather than refused, so following the cursor always moves forward.
  EXPECT_EQ(names_of(first), (std::vector<std::string>{"checkout"}));
  ASSERT_TRUE(first.at("next_cursor").is_string());
  auto second =
      get_json("/api/v1/tests?limit=-5&cursor=" + std::string(first.at("next_cursor").as_string()));
  EXPECT_EQ(names_of(second), (std::vector<std::string>{"login-flow"}));
  EXPECT_TRUE(second.at("next_cursor").is_null());

  // A cursor that cannot be read has a code of its own. An unknown revision word, where case
  // counts, and a repeated key are both faults of the query.
  EXPECT_EQ(get_json("/api/v1/tests?cursor=!!", 400).at("code"), "invalid_cursor");
  EXPECT_EQ(get_json("/api/v1/tests?revision=Release", 400).at("code"), "invalid_query");
  EXPECT_EQ(get_json("/api/v1/tests?q=a&q=b", 400).at("code"), "invalid_query");

  auto detail = get_json("/api/v1/tests/login-flow");
  EXPECT_EQ(detail.at("script"), json::value(kScript));
  // The file sets no evidence mode, so this is the default.
  EXPECT_EQ(detail.at("evidence"), "failure");
  EXPECT_TRUE(detail.at("selector").is_null());
  EXPECT_TRUE(detail.at("desktop").is_null());
  EXPECT_EQ(json::serialize(detail.at("browser")),
            R"({"startUrl":"https://shop.example/","allowHosts":[]})");
  // The detail's summaries are in name order, unlike the list's monitors: a-check from
  // monitors/b.toml comes before z-check.
  const auto& summaries = detail.at("monitor_summaries").as_array();
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0].at("name"), "a-check");
  EXPECT_EQ(summaries[0].at("path"), "monitors/b.toml");
  // Taken from the Test, as the Monitor gives no timeout of its own.
  EXPECT_EQ(summaries[0].at("timeout"), "30s");
  // No runner was seeded in this case, so the counts are zero and there is no last run.
  EXPECT_EQ(json::serialize(summaries[0].at("runners")),
            R"({"total":0,"passed":0,"failed":0,"error":0,"stale":0})");
  EXPECT_TRUE(summaries[0].at("last_run_at").is_null());
  EXPECT_TRUE(detail.at("recent_runs").as_array().empty());
}

// The detail's monitor summaries are the Monitors API's: a Monitor that
// names an Environment counts only the runners that its selector matches
// too, and its last run is the latest of all its runner states.
TEST_F(TestsRoutes, MonitorSummariesCountTheRunnersOfTheEnvironment) {
  const Uuid eu = runner("runner-eu");
  const Uuid us = runner("runner-us");
  // Both hosts get the role that the Monitor's selector asks for. They differ in zone, which only
  // the Environment's selector looks at.
  sql("UPDATE host SET labels = '{\"role\":\"synthetic\",\"zone\":\"eu\"}'::jsonb "
      "WHERE tenant_id = $1 AND name = 'runner-eu'",
      tenant_);
  sql("UPDATE host SET labels = '{\"role\":\"synthetic\",\"zone\":\"us\"}'::jsonb "
      "WHERE tenant_id = $1 AND name = 'runner-us'",
      tenant_);
  write_spec({{"tests/login.toml", test_toml("login-flow", "web", kScript)},
              {"monitors/eu.toml",
               "apiVersion = \"v1\"\nkind = \"Monitor\"\n[metadata]\nname = \"eu-check\"\n"
               "owner = \"web\"\n[spec]\ntest = \"login-flow\"\ninterval = \"5m\"\n"
               "environment = \"eu\"\n[spec.selector.matchLabels]\nrole = \"synthetic\"\n"},
              {"environments/eu.toml",
               "apiVersion = \"v1\"\nkind = \"Environment\"\n[metadata]\nname = \"eu\"\n"
               "owner = \"web\"\n[spec.selector.matchLabels]\nzone = \"eu\"\n"}});
  const auto now = core::now();
  // The runner outside the Environment has the more recent run, 5 seconds ago against 30, and the
  // opposite result. Whichever runner an answer used can therefore be told from its value.
  const auto later = now - std::chrono::seconds(5);
  for (const auto& [agent, result, started] :
       std::vector<std::tuple<Uuid, std::string, core::Timestamp>>{
           {eu, "failed", now - std::chrono::seconds(30)}, {us, "passed", later}}) {
    store::NewTestRun r;
    r.id = Uuid::v7();
    r.test_name = "login-flow";
    r.monitor_name = "eu-check";
    r.agent_instance_id = agent;
    r.revision_id = 1;
    auto digest = core::sha256(kScript);
    r.script_hash = store::Bytes(digest.begin(), digest.end());
    r.result = result;
    r.started_at = started;
    r.duration_ms = 10;
    // The run and the Monitor's state are written in one transaction, the run first. If the insert
    // fails its error is returned and the state is not touched.
    in_tx([&](store::Tx& tx) -> store::StoreResult<void> {
      if (auto i = store::insert_test_run(tx, tenant_, r); !i) return i;
      return store::upsert_monitor_state(tx, tenant_, r, 0);
    });
  }
  auto detail = get_json("/api/v1/tests/login-flow?revision=latest");
  const auto& summaries = detail.at("monitor_summaries").as_array();
  ASSERT_EQ(summaries.size(), 1u);
  // Only runner-eu matches both selectors, so the total is 1 and its failure is the one counted.
  // The passed run of runner-us is left out.
  EXPECT_EQ(json::serialize(summaries[0].at("runners")),
            R"({"total":1,"passed":0,"failed":1,"error":0,"stale":0})");
  // The last run is not narrowed by the Environment: it is the time of runner-us, 25 seconds after
  // that of runner-eu.
  EXPECT_EQ(summaries[0].at("last_run_at"), json::value(core::format_rfc3339(later)));
}

TEST_F(TestsRoutes, TheDetailAnswerAgreesWithItsSchema) {
  // The spec uses many optional parts at once, so that the answer fills many of the schema's
  // fields: parameters of three types, a secret, a text file and a base64 file, a selector, and a
  // browser locale taken from a parameter.
  const std::string typed = R"(apiVersion = "v1"
kind = "Test"
[metadata]
name = "typed"
owner = "web"
[spec]
timeout = "30s"
script = 'app.click({ css: "#a" });'
files = { "orders.csv" = { text = "a,b" }, "logo.png" = { base64 = "iVBORw0K" } }
[spec.params.lang]
type = "string"
values = ["de", "en"]
default = "en"
description = "The page's language"
[spec.params.retries]
type = "integer"
default = 2
[spec.params.users]
type = "list"
required = true
[spec.secrets.pass]
secretRef = "pw"
[spec.selector.matchLabels]
role = "synthetic"
[spec.browser]
startUrl = "https://shop.example/"
locale = { param = "lang" }
)";
  write_spec({{"tests/typed.toml", typed}, {"monitors/m.toml", monitor_toml("m", "typed")}});
  release(2);
  const auto agent = runner();
  store::NewTestRun stored;
  stored.id = Uuid::v7();
  stored.test_name = "typed";
  stored.agent_instance_id = agent;
  stored.revision_id = 2;
  // Any 32 bytes will do, the length of a SHA-256 digest. This case does not compare the run's
  // script.
  stored.script_hash = store::Bytes(32, 1);
  stored.result = "failed";
  stored.message = "no page";
  stored.started_at = core::now();
  // A failed step that points to evidence 0, and a soft failure below, give the nested arrays
  // entries for the schema to check.
  stored.steps = json::array{
      core::to_json_value(api::Step{"open", 0, 12, api::StepResult::failed, "no page", 3, {0}})};
  stored.soft_failures = json::array{core::to_json_value(api::SoftFailure{"title", 4, {}})};
  in_tx([&](store::Tx& tx) { return store::insert_test_run(tx, tenant_, stored); });
  // The index matches the 0 that the failed step refers to.
  evidence(stored.id, 0, "png bytes");

  auto detail = get_json("/api/v1/tests/typed");
  // "target" is true because the browser's locale is taken from this parameter. The members are
  // compared in serialized order too.
  EXPECT_EQ(json::serialize(detail.at("params").at("lang")),
            R"({"type":"string","required":false,"default":"en","values":["de","en"],)"
            R"("description":"The page's language","target":true})");
  // Files are sorted by name, not in the order of the spec. Sizes are of the decoded content:
  // eight base64 characters without padding make 6 bytes, and "a,b" is 3.
  EXPECT_EQ(json::serialize(detail.at("files")),
            R"([{"name":"logo.png","size":6},{"name":"orders.csv","size":3}])");
  EXPECT_EQ(td::testing::schema_violations(collect_get_test_schemas, "TestDetail", detail),
            std::vector<std::string>{});

  // The schema refuses what the answer never holds.
  auto undeclared = detail;
  // Each copy breaks one rule: a parameter type outside the known ones, a file without its size,
  // and a step result that does not exist. This shows that the empty list of violations above
  // comes from a schema that does check these places.
  undeclared.at("params").at("lang").as_object()["type"] = "duration";
  auto unsized = detail;
  unsized.at("files").as_array()[0].as_object().erase("size");
  auto loose_step = detail;
  loose_step.at("recent_runs").as_array()[0].at("steps").as_array()[0].as_object()["result"] =
      "skipped";
  for (const auto* wrong : {&undeclared, &unsized, &loose_step})
    EXPECT_FALSE(
        td::testing::schema_violations(collect_get_test_schemas, "TestDetail", *wrong).empty())
        << json::serialize(*wrong);
}

TEST_F(TestsRoutes, RunsPageNewestFirstWithFilters) {
  // The host's name has a capital so that the runner filter below, written in capitals throughout,
  // can show that it ignores case.
  const auto agent = runner("Runner-1");
  const auto t0 = core::now() - std::chrono::hours(1);
  std::vector<Uuid> ids;
  // The runs start at minutes 0, 1 and 2, and only the middle one failed.
  for (int i = 0; i < 3; ++i)
    ids.push_back(
        run(agent, "login-flow", i == 1 ? "failed" : "passed", t0 + std::chrono::minutes(i)));
  // Two runs at one instant are ordered by id, the greater first.
  const auto same = run(agent, "login-flow", "passed", t0 + std::chrono::minutes(10));
  // Made after the run before it, so its version 7 id is expected to be the greater one and to
  // come first.
  const auto later_id = run(agent, "login-flow", "passed", t0 + std::chrono::minutes(10));
  // A run of another Test, which must not turn up in the pages.
  run(agent, "other", "passed", t0);
  // Indexes 0 and 2 leave a gap, so an index cannot be mistaken for a position in the list.
  evidence(ids[2], 0, "png-0");
  evidence(ids[2], 2, "png-2");

  std::vector<std::string> seen;
  std::string target = "/api/v1/tests/login-flow/runs?limit=2";
  // Five runs at two a page take three requests: 2, 2 and 1. The bound of five ends the loop even
  // if the cursors never did, and the comparison below would then fail.
  for (int pages = 0; pages < 5; ++pages) {
    auto page = get_json(target);
    for (const auto& item : page.at("items").as_array())
      seen.emplace_back(item.at("id").as_string());
    if (page.at("next_cursor").is_null()) break;
    target = "/api/v1/tests/login-flow/runs?limit=2&cursor=" +
             std::string(page.at("next_cursor").as_string());
  }
  // Newest first, with no run missing or doubled where one page ends and the next begins.
  EXPECT_EQ(seen,
            (std::vector<std::string>{later_id.to_string(), same.to_string(), ids[2].to_string(),
                                      ids[1].to_string(), ids[0].to_string()}));

  auto failed = get_json("/api/v1/tests/login-flow/runs?result=failed");
  ASSERT_EQ(failed.at("items").as_array().size(), 1u);
  EXPECT_EQ(failed.at("items").as_array()[0].at("id"), json::value(ids[1].to_string()));
  // The five runs of login-flow are found. The sixth run of this runner belongs to "other".
  EXPECT_EQ(get_json("/api/v1/tests/login-flow/runs?runner=RUNNER-1").at("items").as_array().size(),
            5u);

  // The third newest is ids[2], after the two runs at minute 10. It is the run that has evidence.
  auto with_evidence = get_json("/api/v1/tests/login-flow/runs?limit=3").at("items").as_array()[2];
  EXPECT_EQ(with_evidence.at("runner"), "Runner-1");
  EXPECT_TRUE(with_evidence.at("triggered_by").is_null());
  EXPECT_EQ(with_evidence.at("script_hash"), json::value(core::sha256_hex(kScript)));
  const auto& refs = with_evidence.at("evidence").as_array();
  ASSERT_EQ(refs.size(), 2u);
  // The second reference has the URL of index 2, the stored index, not of its position 1.
  EXPECT_EQ(refs[1].at("url"),
            json::value("/api/v1/test-runs/" + ids[2].to_string() + "/evidence/2"));
  // The references do not expose the content's digest.
  EXPECT_FALSE(refs[0].as_object().contains("hash"));

  // A name without runs gives an empty page here, whereas the history of an unknown name is a 404.
  EXPECT_TRUE(get_json("/api/v1/tests/nothing/runs").at("items").as_array().empty());
  for (std::string_view bad : {"cursor=", "cursor=YQ%3D%3D", "cursor=YWJj", "cursor=MS94"})
    EXPECT_EQ(get_json("/api/v1/tests/login-flow/runs?" + std::string(bad), 400).at("code"),
              "invalid_cursor")
        << bad;
  // An unknown result, a flag that is not a boolean, a limit that is not a number and a repeated
  // key are refused as faults of the query, not ignored.
  for (std::string_view bad : {"result=skipped", "manual=yes", "limit=x", "runner=a&runner=b"})
    EXPECT_EQ(get_json("/api/v1/tests/login-flow/runs?" + std::string(bad), 400).at("code"),
              "invalid_query")
        << bad;
}

TEST_F(TestsRoutes, RunDetailShowsTheScriptOfItsRevisionAndItsParams) {
  write_spec({{"tests/login.toml", test_toml("login-flow", "web", kScript)}});
  const auto agent = runner();
  // Revision 2 is the one just written and was never released, so the script shown comes from the
  // run's own revision and not from the release.
  const auto id = run(agent, "login-flow", "passed", core::now(), 2);
  auto upper = id.to_string();
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An id is read in plain, upper-case, braced and URN form. The answer always gives the plain
  // lower-case form, as the check of "id" shows.
  for (const auto& form :
       {id.to_string(), upper, "{" + id.to_string() + "}", "urn:uuid:" + id.to_string()}) {
    auto detail = get_json("/api/v1/test-runs/" + form);
    EXPECT_EQ(detail.at("id"), json::value(id.to_string())) << form;
    EXPECT_EQ(detail.at("script"), json::value(kScript));
    EXPECT_EQ(json::serialize(detail.at("params")),
              R"({"user":"alice","password":{"secretRef":"pw"}})");
  }
  // At a revision whose Test has another script, no script.
  const auto old = run(agent, "login-flow", "passed", core::now(), 1);
  // Revision 1 is older than the spec written above and does not hold this Test, so there is no
  // script to show although the run itself is found.
  EXPECT_TRUE(get_json("/api/v1/test-runs/" + old.to_string()).at("script").is_null());
  // Text that is no id gets the same answer as an id nobody has.
  EXPECT_EQ(get_json("/api/v1/test-runs/abc", 404).at("detail"), "test run not found");
  EXPECT_EQ(get_json("/api/v1/test-runs/" + Uuid::v7().to_string(), 404).at("detail"),
            "test run not found");
}

TEST_F(TestsRoutes, EvidenceIsServedOpenedWithRangesAndRevalidation) {
  write_spec({{"tests/login.toml", test_toml("login-flow", "web", kScript)}});
  const auto agent = runner();
  const auto id = run(agent, "login-flow", "failed", core::now());
  // Eight bytes of PNG signature and ten digits, 18 in all. The bytes above 0x7F and the line
  // breaks would show any treatment of the content as text.
  const std::string png = "\x89PNG\r\n\x1a\n0123456789";
  evidence(id, 0, png);
  // The row exists but its blob was not kept; index 1 is asked for further down.
  evidence(id, 1, "lost", false);
  const std::string url = "/api/v1/test-runs/" + id.to_string() + "/evidence/";

  auto whole = get(url + "0", {caller_.bearer()});
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.body, png);
  EXPECT_EQ(whole.header("content-type"), "image/png");
  // The tag is the quoted hex digest of the plain content, so it can be worked out here without
  // asking the server.
  const std::string etag = "\"" + core::sha256_hex(png) + "\"";
  EXPECT_EQ(whole.header("etag"), etag);
  EXPECT_EQ(whole.header("cache-control"), "private, max-age=3600");
  EXPECT_EQ(whole.header("accept-ranges"), "bytes");

  // If-None-Match is judged before Range: the tag matches, so the answer is 304 without a body and
  // not a 206 of two bytes.
  auto fresh = get(url + "0", {caller_.bearer(), "If-None-Match: " + etag, "Range: bytes=0-1"});
  EXPECT_EQ(fresh.status, 304);
  EXPECT_TRUE(fresh.body.empty());
  EXPECT_EQ(fresh.header("etag"), etag);
  EXPECT_EQ(get(url + "0", {caller_.bearer(), "If-None-Match: W/" + etag}).status, 200);

  // The index is read as a number, so "+0" is item 0. Both ends of a range are included: 0-9 is
  // ten bytes, and the header reads "bytes 0-9/18".
  auto part = get(url + "+0", {caller_.bearer(), "Range: bytes=0-9"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, png.substr(0, 10));
  EXPECT_EQ(part.header("content-range"), "bytes 0-9/" + std::to_string(png.size()));
  auto past = get(url + "0", {caller_.bearer(), "Range: bytes=100-"});
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.header("content-range"), "bytes */" + std::to_string(png.size()));
  EXPECT_TRUE(past.body.empty());
  EXPECT_EQ(past.header("content-type"), "");

  EXPECT_EQ(get_json(url + "1", 404).at("detail"), "evidence not found");  // blob gone
  EXPECT_EQ(get_json(url + "7", 404).at("detail"), "evidence not found");
  // One more than the greatest 32-bit index, which is the width of a stored index. It is simply
  // not found, and so is the next one, which is one more than a signed 64-bit integer holds.
  EXPECT_EQ(get_json(url + "2147483648", 404).at("detail"), "evidence not found");
  EXPECT_EQ(get_json(url + "9223372036854775808", 404).at("detail"), "evidence not found");
  // Any 64-bit index is one: the run is looked for first.
  EXPECT_EQ(get_json("/api/v1/test-runs/" + Uuid::v7().to_string() + "/evidence/2147483648", 404)
                .at("detail"),
            "test run not found");

  // Another tenant's evidence is no run of this one.
  const auto other_tenant = make_tenant("other");
  // The other tenant needs its own data key before evidence can be sealed for it, and the key is
  // made under the platform's scope rather than under a tenant's.
  auto keyed = store::transact(
      *pool_, store::TxScope::platform(), [&](store::Tx& tx) -> store::StoreResult<void> {
        auto key = secrets::create_tenant_data_key(tx, *keys_, other_tenant);
        if (!key) throw std::runtime_error("data key");
        return {};
      });
  ASSERT_TRUE(keyed.has_value());
  td::testing::write_spec_files(*pool_, other_tenant,
                                {{"tests/login.toml", test_toml("login-flow", "web", kScript)}});
  const auto foreign = run(runner("far", other_tenant), "login-flow", "passed", core::now(), 1,
                           std::nullopt, 100, other_tenant);
  evidence(foreign, 0, "theirs", true, other_tenant);
  // The answer is that of a run that does not exist, not a refusal, so it does not tell that the
  // run belongs to another tenant.
  EXPECT_EQ(get_json("/api/v1/test-runs/" + foreign.to_string() + "/evidence/0", 404).at("detail"),
            "test run not found");

  const auto narrow = narrow_member();
  auto denied = get(url + "0", {narrow.bearer()});
  EXPECT_EQ(denied.status, 403) << denied.body;
  EXPECT_EQ(json::parse(denied.body).at("detail"), "test.evidence denied");
  // The item is looked up before the permission is judged: an index without a row is a 404 even
  // for a member who would be denied.
  EXPECT_EQ(get(url + "9", {narrow.bearer()}).status, 404);
}

// With the tenant's data key and the spec tree not cached, the item still
// opens; the caller's membership is checked on every read, and a member
// denied the evidence learns of a missing run as anyone does.
TEST_F(TestsRoutes, EvidenceOpensWithNothingCachedAndEachReadChecksTheCaller) {
  write_spec({{"tests/login.toml", test_toml("login-flow", "web", kScript)}});
  const auto id = run(runner(), "login-flow", "passed", core::now());
  const std::string png = "\x89PNG\r\n\x1a\nbytes of the screenshot";
  evidence(id, 0, png);
  const std::string url = "/api/v1/test-runs/" + id.to_string() + "/evidence/0";
  // The first round runs as things stand, the second after the data key is forgotten, and the
  // third with the key forgotten again and a new head revision as well.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) secrets::forget_tenant_data_keys(*keys_, tenant_);
    // A new head revision: its tree is read when the evidence is.
    if (round == 2)
      write_spec({{"tests/login.toml", test_toml("login-flow", "web", kScript, "again")}});
    // Bytes 4 to 8 are five bytes, hence the length of 5 in the comparison. The range is asked for
    // first, so it is the request that meets the forgotten key.
    auto part = get(url, {caller_.bearer(), "Range: bytes=4-8"});
    ASSERT_EQ(part.status, 206) << part.body;
    EXPECT_EQ(part.body, png.substr(4, 5));
    auto whole = get(url, {caller_.bearer()});
    ASSERT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, png);
  }

  const auto narrow = narrow_member();
  const std::string missing = "/api/v1/test-runs/" + Uuid::v7().to_string() + "/evidence/0";
  auto denied = get(url, {narrow.bearer()});
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(json::parse(denied.body).at("detail"), "test.evidence denied");
  // Both callers get the same 404 for a missing run, so being denied evidence changes nothing
  // about how missing runs are reported.
  for (const auto& caller : {caller_, narrow}) {
    auto reply = get(missing, {caller.bearer()});
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(json::parse(reply.body).at("detail"), "test run not found");
  }

  // Removed from the tenant: refused whatever it asks for.
  sql("UPDATE tenant_member SET disabled_at = now() WHERE tenant_id = $1 AND user_id = $2", tenant_,
      caller_.user);
  // The last target ends in "x" where the index should be. It is refused with 401 like the others,
  // so the caller is checked before the path's values or the run matter.
  for (const std::string& target : {url, missing, url.substr(0, url.size() - 1) + "x"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(get(target, {caller_.bearer()}).status, 401);
  }
}

// The Test's owner is looked up among the caller's own teams: a binding on
// the owner team reaches its evidence only for a member of that team, while
// the runs are read by any caller of the tenant; a tenant-wide binding
// reaches the evidence without membership.
TEST_F(TestsRoutes, EvidenceIsJudgedOnTheOwnerTeamOnlyAmongTheCallersTeams) {
  write_spec({{"tests/login.toml", test_toml("login-flow", "web", kScript)}});
  const auto id = run(runner(), "login-flow", "failed", core::now());
  evidence(id, 0, "png bytes");
  const std::string url = "/api/v1/test-runs/" + id.to_string() + "/evidence/0";
  // The owner team was made in SetUp. Its id is read back here because the binding and the
  // membership below both need it.
  const auto web = in_tx([&](store::Tx& tx) {
    return tx.query_value<Uuid>("SELECT id FROM team WHERE tenant_id = $1 AND slug = 'web'",
                                tenant_);
  });
  // This user is a member of the tenant and has a viewer binding on the owner team, but is not yet
  // in that team.
  td::testing::SeededCaller bound;
  bound.user = make_user("bound");
  add_member(tenant_, bound.user);
  sql("INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind, scope_team_id) "
      "VALUES ($1, $2, $3, 'viewer'::role_name, 'owner', $4)",
      Uuid::v7(), tenant_, bound.user, web);
  bound.token = issue_token(tenant_, bound.user);
  auto outside = get(url, {bound.bearer()});
  EXPECT_EQ(outside.status, 403) << outside.body;
  EXPECT_EQ(json::parse(outside.body).at("detail"), "test.evidence denied");
  auto runs = get("/api/v1/tests/login-flow/runs", {bound.bearer()});
  ASSERT_EQ(runs.status, 200) << runs.body;
  EXPECT_EQ(json::parse(runs.body).at("items").as_array().size(), 1u) << runs.body;
  // Only the membership row is added; the token and the binding stay as they were. The 200 that
  // follows shows that the caller's teams are looked up anew for a later request.
  sql("INSERT INTO team_member (tenant_id, team_id, user_id) VALUES ($1, $2, $3)", tenant_, web,
      bound.user);
  auto member = get(url, {bound.bearer()});
  EXPECT_EQ(member.status, 200) << member.body;

  // A binding with tenant scope names no team, and this user joins none.
  td::testing::SeededCaller tenant_wide;
  tenant_wide.user = make_user("tenant-wide");
  add_member(tenant_, tenant_wide.user);
  sql("INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind) "
      "VALUES ($1, $2, $3, 'viewer'::role_name, 'tenant')",
      Uuid::v7(), tenant_, tenant_wide.user);
  tenant_wide.token = issue_token(tenant_, tenant_wide.user);
  auto anywhere = get(url, {tenant_wide.bearer()});
  EXPECT_EQ(anywhere.status, 200) << anywhere.body;
}

// An item larger than the pieces it is opened in: each range is its bytes,
// and an item whose sealed bytes were changed answers none of them, not
// even a 304.
TEST_F(TestsRoutes, RangesOfALargeItemAreItsBytesAndATamperedOneAnswersNothing) {
  write_spec({{"tests/login.toml", test_toml("login-flow", "web", kScript)}});
  const auto id = run(runner(), "login-flow", "passed", core::now());
  // 307211 bytes, an uneven length, so the item does not end on a round boundary.
  std::string content(300 * 1024 + 11, '\0');
  // The value grows by 16 or 17 from one byte to the next, modulo 256, so a range that is off by
  // one byte does not compare equal.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 3);
  evidence(id, 0, content);
  const std::string url = "/api/v1/test-runs/" + id.to_string() + "/evidence/0";
  const std::size_t n = content.size();
  struct Case {
    std::string range;
    long status;
    std::size_t first;
    std::size_t count;
  };
  // The third range has 65545 - 65530 + 1 = 16 bytes and straddles offset 65536. "-100" is the
  // last hundred bytes, from 307111 on. The last range asks for more than there is and is cut at
  // the final byte, 307210, leaving n - 1 bytes.
  for (const auto& c : std::vector<Case>{{"", 200, 0, n},
                                         {"bytes=0-0", 206, 0, 1},
                                         {"bytes=65530-65545", 206, 65530, 16},
                                         {"bytes=-100", 206, n - 100, 100},
                                         {"bytes=150000-", 206, 150000, n - 150000},
                                         {"bytes=1-99999999", 206, 1, n - 1}}) {
    SCOPED_TRACE(c.range);
    std::vector<std::string> headers{caller_.bearer()};
    if (!c.range.empty()) headers.push_back("Range: " + c.range);
    auto reply = get(url, headers);
    ASSERT_EQ(reply.status, c.status);
    // Compared inside EXPECT_TRUE, so a failure does not print hundreds of kilobytes of binary.
    EXPECT_TRUE(reply.body == content.substr(c.first, c.count));
    if (c.status == 206) {
      EXPECT_EQ(reply.header("content-range"),
                fmt::format("bytes {}-{}/{}", c.first, c.first + c.count - 1, n));
    }
  }

  const std::string key = store::test_evidence_blob_key(tenant_, id, 0);
  const std::string etag = "\"" + core::sha256_hex(content) + "\"";
  // One changed byte near the start, one further in and the very last one of the sealed bytes,
  // whose length differs from that of the content.
  for (std::size_t at : {std::size_t{40}, std::size_t{200000}, memory_->bytes(key).size() - 1}) {
    SCOPED_TRACE(at);
    std::string sealed = memory_->bytes(key);
    // Flips the lowest bit. The same operation further down flips it back, so each round begins
    // with an intact item.
    sealed[at] ^= 0x01;
    ASSERT_TRUE(memory_->put(key, sealed).has_value());
    // These would otherwise give a 206, a 200, a 304 and a 416. The first asks for bytes 0 to 9,
    // far from the change at 200000, and must still fail: the item as a whole has to prove intact
    // before any answer depends on it.
    for (const std::string& extra :
         {std::string("Range: bytes=0-9"), std::string("X-None: 1"), "If-None-Match: " + etag,
          std::string("Range: bytes=999999-")}) {
      auto reply = get(url, {caller_.bearer(), extra});
      EXPECT_EQ(reply.status, 500) << extra;
      // The error must not carry the opening bytes of the content, even where the change lies
      // behind them.
      EXPECT_EQ(reply.body.find(content.substr(0, 10)), std::string::npos) << extra;
    }
    sealed[at] ^= 0x01;
    ASSERT_TRUE(memory_->put(key, sealed).has_value());
    // Once the byte is restored the item is served again, so the failures came from the changed
    // byte alone.
    EXPECT_EQ(get(url, {caller_.bearer(), "Range: bytes=0-9"}).body, content.substr(0, 10));
  }
}

// The parser has three outcomes: a refusal, no range, which means the whole item, and a range with
// both ends included.
TEST(ByteRange, Outcomes) {
  struct Case {
    std::optional<std::string_view> header;
    std::uint64_t length;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> range;  // none: whole
    bool unsatisfiable = false;
  };
  // "-500" of 200 bytes is cut to 0-199, and "0-99999" of 10 to 0-9. Another unit, a missing dash
  // or a character beyond ASCII makes the header ignored and the item whole. A reversed range, an
  // empty suffix, several ranges or an item of length 0 is refused. Blanks and plus signs around
  // the numbers are accepted.
  const std::vector<Case> cases = {
      {std::nullopt, 10, std::nullopt},       {"bytes=0-0", 10, std::pair(0, 0)},
      {"bytes=-500", 200, std::pair(0, 199)}, {"bytes=100-", 50, std::nullopt, true},
      {"bytes=5-2", 10, std::nullopt, true},  {"bytes=-0", 10, std::nullopt, true},
      {"bytes=-", 10, std::nullopt, true},    {"bytes=0-1,4-5", 10, std::nullopt, true},
      {"bytes=0-99999", 10, std::pair(0, 9)}, {"bytes= 2 - 3", 10, std::pair(2, 3)},
      {"items=0-5", 10, std::nullopt},        {"bytes=5", 10, std::nullopt},
      {"bytes=0-\xc3\xa9", 10, std::nullopt}, {"bytes=0-1", 0, std::nullopt, true},
      {"bytes=+1-+2", 10, std::pair(1, 2)},
  };
  for (const auto& c : cases) {
    auto got = parse_byte_range(c.header, c.length);
    SCOPED_TRACE(std::string(c.header.value_or("(none)")));
    if (c.unsatisfiable) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    // The outer value is present here, so an empty inner one means that the header asks for
    // nothing special.
    if (!c.range) {
      EXPECT_FALSE(got->has_value());
    } else {
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->first, c.range->first);
      EXPECT_EQ((*got)->last, c.range->second);
    }
  }
}

TEST_F(TestsRoutes, HistoryPerEnvironmentAndDay) {
  const auto agent = runner();
  const auto now = core::now();
  // Two passed runs without an environment, of 100 and 200 ms, give the percentiles below.
  run(agent, "login-flow", "passed", now - std::chrono::minutes(5), 1, std::nullopt, 100);
  run(agent, "login-flow", "passed", now - std::chrono::minutes(4), 1, std::nullopt, 200);
  run(agent, "login-flow", "failed", now - std::chrono::minutes(3), 1, "prod", 50);
  // Forty days back: outside the window used when no days are given, inside one of 365.
  run(agent, "login-flow", "passed", now - std::chrono::hours(24 * 40), 1, "prod", 50);

  auto history = get_json("/api/v1/tests/login-flow/history");
  const auto& items = history.at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  // The group without an environment comes before the named one.
  EXPECT_TRUE(items[0].at("environment").is_null());
  EXPECT_EQ(items[0].at("runs"), 2);
  const auto& day = items[0].at("days").as_array().back();
  // Percentiles are interpolated between the sorted durations 100 and 200: the middle is 150, and
  // 100 + 0.95 * 100 = 195.
  EXPECT_EQ(day.at("p50_ms"), 150);
  EXPECT_EQ(day.at("p95_ms"), 195);
  EXPECT_EQ(items[1].at("environment"), "prod");
  // Only the recent failed run counts; the one from forty days ago is left out.
  EXPECT_EQ(items[1].at("runs"), 1);
  // The day's single run failed, and its 50 ms do not appear as a median.
  EXPECT_TRUE(items[1].at("days").as_array()[0].at("p50_ms").is_null());
  EXPECT_EQ(items[1].at("flaky_cases"), 0);

  // The environment is trimmed, so " prod " finds "prod", and the wider window takes in the old
  // run as well, which makes two.
  auto prod = get_json("/api/v1/tests/login-flow/history?environment=%20prod%20&days=365");
  ASSERT_EQ(prod.at("items").as_array().size(), 1u);
  EXPECT_EQ(prod.at("items").as_array()[0].at("runs"), 2);
  EXPECT_TRUE(
      get_json("/api/v1/tests/login-flow/history?environment=Prod").at("items").as_array().empty());

  // These are whole numbers outside 1 to 365. They are read without trouble and then refused by
  // the rule for days, with a 422 and a diagnostic.
  for (std::string_view days : {"0", "-3", "366", "400"}) {
    auto refused = get_json("/api/v1/tests/login-flow/history?days=" + std::string(days), 422);
    EXPECT_EQ(refused.at("code"), "test.history_days");
    EXPECT_EQ(refused.at("detail"), json::value("days is 1 to 365, not " + std::string(days)));
    ASSERT_EQ(refused.at("diagnostics").as_array().size(), 1u);
    EXPECT_EQ(refused.at("diagnostics").as_array()[0].at("level"), "spec");
  }
  // These fail earlier, when the query is read: no number, nothing at all, a number too large, and
  // a key given twice. Hence 400 and the general code.
  for (std::string_view days : {"abc", "", "99999999999", "1&days=2"})
    EXPECT_EQ(
        get_json("/api/v1/tests/login-flow/history?days=" + std::string(days), 400).at("code"),
        "invalid_query");
  // A plus sign, percent-encoded, is the number's own; a key the record does
  // not name is ignored.
  auto plus = get_json("/api/v1/tests/login-flow/history?days=%2B7&limit=3");
  EXPECT_EQ(plus.at("items").as_array().size(), 2u);
  // login-flow was in no spec of this case and still had a history, because it has runs. A name
  // with neither a spec nor runs is a 404.
  EXPECT_EQ(get_json("/api/v1/tests/nothing/history", 404).at("detail"), "test not found");
  // A Test without runs answers with an empty list as soon as it is written; no release is needed.
  write_spec({{"tests/new.toml", test_toml("fresh", "web", kScript)}});
  EXPECT_TRUE(get_json("/api/v1/tests/fresh/history").at("items").as_array().empty());
}

TEST_F(TestsRoutes, ChromeRecordingImport) {
  // The first typed value goes into a password field and has to be dropped. The second belongs to
  // a step without selectors, which cannot be converted. Both contain "s3cr3t", so one search over
  // the answer covers them.
  const std::string recording =
      R"({"title":"Sign in","steps":[{"type":"navigate","url":"https://shop.example/login"},)"
      R"({"type":"change","selectors":[["aria/Password"]],"value":"s3cr3t-typed"},)"
      R"({"type":"change","selectors":[],"value":"unconverted-s3cr3t"}]})";
  auto post = [&](const std::string& body) {
    return send("POST", "/api/v1/tools/tests/import-chrome",
                {caller_.bearer(), "Content-Type: application/json"}, body);
  };
  auto plain = post(R"({"name":"sign-in","owner":"web","recording":)" + recording + "}");
  ASSERT_EQ(plain.status, 200) << plain.body;
  auto answer = json::parse(plain.body);
  EXPECT_EQ(answer.at("path"), "tests/sign-in.toml");
  EXPECT_TRUE(answer.at("monitor").is_null());
  // Only the value for the password field is counted as dropped; the step without selectors is
  // not.
  EXPECT_EQ(answer.at("dropped_passwords"), 1);
  for (const auto& w : answer.at("warnings").as_array()) {
    EXPECT_EQ(w.at("file"), "tests/sign-in.toml");
    EXPECT_EQ(w.at("code"), "test.import");
    EXPECT_EQ(w.at("severity"), "warning");
  }
  // The whole body is searched, warnings included, since a warning about an unconverted step could
  // otherwise repeat its value.
  EXPECT_EQ(plain.body.find("s3cr3t"), std::string::npos);

  // An interval asks for a Monitor beside the Test. A null selector is accepted together with it.
  auto monitored =
      post(R"({"name":"sign-in","owner":"web","interval":"5m","selector":null,"recording":)" +
           recording + "}");
  ASSERT_EQ(monitored.status, 200) << monitored.body;
  EXPECT_EQ(json::parse(monitored.body).at("monitor").at("path"), "monitors/sign-in.toml");

  struct Case {
    std::string body;
    long status;
    std::string_view code;
    std::string_view detail;  // prefix
  };
  // A body with the right form but a recording or Test that breaks the rules gets 422; a missing,
  // mistyped or unknown member gets 400. In the second case the selector without an interval is
  // reported, although the recording has no steps either.
  const std::vector<Case> cases = {
      {R"({"name":"x","owner":"web","recording":{"title":"t"}})", 422, "test.import",
       "invalid recording: no steps"},
      {R"({"name":"x","owner":"web","selector":{"matchLabels":{"a":"b"}},"recording":{"steps":[]}})",
       422, "test.import", "invalid test: the selector is the monitor's; give an interval too"},
      {R"({"name":"x","owner":"web"})", 400, "invalid_body", ""},
      {R"({"name":5,"owner":"web","recording":{}})", 400, "invalid_body", "name: "},
      {R"({"name":"x","owner":"web","recording":{},"labels":{}})", 400, "invalid_body", ""},
      // An empty body reads as {}.
      {"", 400, "invalid_body", ""},
      {"{", 400, "invalid_json", ""},
  };
  for (const auto& c : cases) {
    auto reply = post(c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << " " << reply.body;
    auto problem = json::parse(reply.body);
    EXPECT_EQ(problem.at("code"), json::value(c.code)) << c.body;
    EXPECT_TRUE(std::string_view(problem.at("detail").as_string()).starts_with(c.detail))
        << reply.body;
    if (c.status == 422) {
      const auto& d = problem.at("diagnostics").as_array();
      ASSERT_EQ(d.size(), 1u);
      // A refused import has one diagnostic, whose code tells whether the recording or the
      // resulting Test was at fault.
      EXPECT_EQ(d[0].at("code"),
                json::value(c.detail.starts_with("invalid recording") ? "test.import.recording"
                                                                      : "test.import.test"));
    }
  }
  // The handler passes the selector on as given; the Monitor's rules
  // refuse one that is no label selector.
  for (const std::string selector : {"42", R"("everything")", "[1,2]", R"({"bogus":true})"}) {
    // The selector is pasted in as raw JSON, so the values reach the handler as a number, a
    // string, an array and an object with an unknown member.
    auto reply = post(R"({"name":"x","owner":"web","interval":"5m","selector":)" + selector +
                      R"(,"recording":)" + recording + "}");
    EXPECT_EQ(reply.status, 422) << selector << " " << reply.body;
    auto problem = json::parse(reply.body);
    EXPECT_EQ(problem.at("code"), "test.import") << selector;
    EXPECT_TRUE(std::string_view(problem.at("detail").as_string()).starts_with("invalid test: "))
        << reply.body;
  }
  // A hostile recording: more members than a body may hold.
  std::string many = R"({"name":"x","owner":"web","recording":{"steps":[)";
  // 5000 steps of two members each make 10000 members. The comma is left out before the first step
  // to keep the JSON valid.
  for (int i = 0; i < 5000; ++i) many += std::string(i ? "," : "") + R"({"type":"a","b":1})";
  many += "]}}";
  auto limited = post(many);
  EXPECT_EQ(limited.status, 400);
  // The code is that of the limits, so the body is refused for its size in members and not for
  // what the steps say.
  EXPECT_EQ(json::parse(limited.body).at("code"), "limits");
}

// The history's texts send the reader to the guide's section on watching
// runs.
TEST(TestHistoryDescription, CitesTheGuidesSectionOnWatchingRuns) {
  const auto op = describe_get_test_history_operation();
  ASSERT_TRUE(op.description);
  EXPECT_TRUE(op.description->ends_with("daily durations (docs/tests.md §7)."));
  const auto runs = describe_list_test_runs_operation();
  EXPECT_EQ(runs.description, "Kept runs of the test, by any monitor or on request, newest first "
                              "(docs/tests.md §7).");
  EXPECT_EQ(runs.summary, runs.description);
  // The run list's parameters: only `manual` is described, and it says
  // that the runs of suite run cases match neither value.
  std::vector<std::pair<std::string, std::optional<std::string>>> described;
  for (const auto& p : runs.parameters) described.emplace_back(p.name, p.description);
  // Checked before the resize, which would otherwise fill a shorter list with empty entries.
  // Parameters after the fourth are not compared here.
  ASSERT_GE(described.size(), 4u);
  described.resize(4);
  EXPECT_EQ(described, (std::vector<std::pair<std::string, std::optional<std::string>>>{
                           {"name", std::nullopt},
                           {"runner", std::nullopt},
                           {"result", std::nullopt},
                           {"manual", "Only the runs started with Run now (true) or only scheduled "
                                      "ones\n(false); the runs of suite run cases are neither."}}));
  openapi::NamedSchemas schemas;
  collect_get_test_history_schemas(schemas);
  // Points into schemas, which has to outlive it, and is null when no schema has that name.
  const auto* history = td::testing::named_schema(schemas, "TestHistory");
  ASSERT_NE(history, nullptr);
  EXPECT_EQ(openapi::to_json(*history).at("description"),
            "A test's kept runs in one environment (docs/tests.md §7).");
}

// Evidence contents refer to the document's binary and free-form object
// schemas, which the operation brings along.
TEST(TestEvidenceDescription, ContentsReferToTheSharedSchemas) {
  const auto op = describe_get_test_evidence_operation();
  struct Case {
    const char* status;
    const char* type;
    const char* component;
  };
  // A whole JSON item is an object, but a part of one is just bytes, so the 206 for
  // application/json refers to Binary where the 200 refers to AnyObject.
  const Case cases[] = {
      {"200", "image/png", "Binary"},        {"200", "image/jpeg", "Binary"},
      {"200", "application/json", "AnyObject"}, {"206", "image/png", "Binary"},
      {"206", "image/jpeg", "Binary"},       {"206", "application/json", "Binary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + c.type);
    // A status that is not described makes at() throw; a response held in another form than a
    // written-out Response gives null and fails the next check.
    const auto* response = std::get_if<openapi::Response>(&op.responses.at(c.status));
    ASSERT_NE(response, nullptr);
    const auto* content = response->content.find(c.type);
    ASSERT_NE(content, nullptr);
    // The schema must be a reference to the shared component, not a copy of it written in place.
    EXPECT_EQ(content->schema, openapi::Schema(openapi::schema_ref(c.component)));
  }
  // The item's index is any 64-bit integer, as the handler reads it.
  const auto idx = std::ranges::find(op.parameters, "idx", &openapi::Parameter::name);
  ASSERT_NE(idx, op.parameters.end());
  EXPECT_EQ(openapi::to_json(idx->schema),
            boost::json::parse(R"({"type":"integer","format":"int64"})"));
  // The references above lead somewhere only if the collector registers both components by name.
  openapi::NamedSchemas schemas;
  collect_get_test_evidence_schemas(schemas);
  const auto* binary = td::testing::named_schema(schemas, "Binary");
  const auto* any_object = td::testing::named_schema(schemas, "AnyObject");
  ASSERT_NE(binary, nullptr);
  ASSERT_NE(any_object, nullptr);
  EXPECT_EQ(openapi::to_json(*binary), boost::json::parse(R"({"type":"string","format":"binary"})"));
  EXPECT_EQ(openapi::to_json(*any_object), boost::json::parse(R"({"type":"object","additionalProperties":true})"));
}

}  // namespace
}  // namespace td::api::mgmt::tests
