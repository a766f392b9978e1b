/*
 * Drives the suite-run endpoints over HTTP against a seeded tenant and checks status codes,
 * problem codes and JSON bodies. The fixture writes a small spec tree and provides two callers:
 * author_, who starts runs, and viewer_, whose calls to start and cancel are denied. Each test
 * seeds its own runners first, since starting a run needs an eligible one. No agent executes
 * anything here, so runs stay queued until a test cancels them or changes their row with SQL.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "td-store/suite_runs.hpp"
#include "testing/seeded_agent.hpp"
#include "testing/tenant_app.hpp"

namespace td::api::mgmt::suite_runs {
namespace {

namespace json = boost::json;
using core::Uuid;

// Builds a Test document whose script is the single line app.click, which tests search for to
// insert imports ahead of it. The extra text lands between the script and [spec.browser], so it
// can add whole tables such as [spec.params.locale]. Doubled braces are fmt escapes for literal
// ones.
std::string test_toml(std::string_view name, std::string_view extra = "") {
  return fmt::format(
      "apiVersion = \"v1\"\nkind = \"Test\"\n[metadata]\nname = \"{}\"\nowner = \"web\"\n"
      "[spec]\ntimeout = \"30s\"\nscript = '''\napp.click({{ css: \"#a\" }});\n'''\n{}"
      "[spec.browser]\nstartUrl = \"https://shop.example/\"\n",
      name, extra);
}

// The body follows the [spec] header directly, so its leading keys belong to spec; tables such as
// [spec.matrix] must come after them.
std::string suite_toml(std::string_view name, std::string_view body) {
  return fmt::format(
      "apiVersion = \"v1\"\nkind = \"Suite\"\nmetadata = {{ name = \"{}\", owner = \"web\" }}\n"
      "[spec]\n{}",
      name, body);
}

// Leaves the tenant without a runner after SetUp, so that each test decides which runners exist
// and what facts they report.
class SuiteRunsRoutes : public td::testing::TenantAppTest {
 protected:
  // The team web is made before the spec is written because each document names it as owner. The
  // smoke suite expands to three cases: login declares locale and runs once for de and once for
  // en, while search declares no parameter and runs once.
  void SetUp() override {
    TenantAppTest::SetUp();
    start_tenant();
    make_team("web");
    author_ = tenant_caller("author");
    viewer_ = tenant_caller("viewer");
    write_spec({{"tests/login.toml",
                 test_toml("login", "[spec.params.locale]\ntype = \"string\"\nrequired = true\n")},
                {"tests/search.toml", test_toml("search")},
                {"tests/needs.toml",
                 test_toml("needs-user", "[spec.params.user]\ntype = \"string\"\nrequired = true\n")},
                {"suites/smoke.toml",
                 suite_toml("smoke", "tests = [\"login\", \"search\"]\n"
                                     "[spec.matrix]\nlocale = [\"de\", \"en\"]\n")}});
  }

  // Seeds an approved agent in a tenant transaction, then sets its check-in time and facts in a
  // second statement. The fresh last_seen_at matters because a runner must have checked in within
  // 24 hours to be eligible. The facts are cast to jsonb, so they must be valid JSON.
  Uuid runner(std::string_view host, std::string_view facts) {
    auto id = store::transact(*pool_, store::TxScope::tenant(tenant_),
                              [&](store::Tx& tx) -> store::StoreResult<Uuid> {
                                auto a = td::testing::seed_approved_agent(
                                    tx, tenant_, core::AgentKind::taldrin_agent, host,
                                    Uuid::v7().to_string());
                                if (!a) return std::unexpected(a.error());
                                return a->row.id;
                              });
    // Throws because the ASSERT macros work only in functions that return void.
    if (!id) throw std::runtime_error(id.error().message);
    sql("UPDATE agent_instance SET last_seen_at = now(), facts = $2::jsonb WHERE id = $1", *id,
        std::string(facts));
    return *id;
  }

  // The default body is an empty JSON object, which is what the cancel calls send.
  td::testing::HttpReply post(std::string_view target, const td::testing::SeededCaller& who,
                              std::string body = "{}") {
    return send("POST", target, {who.bearer(), "Content-Type: application/json"}, std::move(body));
  }

  // Expects 202 for a newly created run; a repeat under the same idempotency key passes 200
  // instead. A wrong status is recorded without stopping, so the body is still parsed and
  // returned.
  json::value start(std::string body, long status = 202) {
    auto reply = post("/api/v1/suite-runs", author_, std::move(body));
    EXPECT_EQ(reply.status, status) << reply.body;
    return json::parse(reply.body);
  }

  std::int64_t audit_count(std::string_view action) {
    auto n = store::transact(*pool_, store::TxScope::tenant(tenant_),
                             [&](store::Tx& tx) -> store::StoreResult<std::int64_t> {
                               auto row = tx.query_opt(
                                   "SELECT count(*) FROM audit_event WHERE tenant_id = $1 AND "
                                   "action = $2",
                                   tenant_, action);
                               // count(*) yields one row even when nothing matches, so only the
                               // store error needs checking before the row is read.
                               if (!row) return std::unexpected(row.error());
                               auto v = (*row)->get<std::int64_t>(0);
                               if (!v) return std::unexpected(v.error());
                               return *v;
                             });
    if (!n) throw std::runtime_error(n.error().message);
    return *n;
  }

  td::testing::SeededCaller author_;
  td::testing::SeededCaller viewer_;
};

// Facts that make a runner eligible for runs of the stored spec. They carry no explore entry, so
// such a runner does not qualify for a run with overlaid files.
constexpr std::string_view READY = R"({"browser":{"available":true},"test_api":1})";

TEST_F(SuiteRunsRoutes, StartQueuesCasesAndRepeatsByKey) {
  const Uuid r = runner("runner-1", READY);
  const std::string body = R"({"suite":"smoke","idempotency_key":"ci-1","ref":"abc123"})";
  auto run = start(body);
  // Cases keep the order of the suite's tests, with the matrix values in order inside each test:
  // login locale=de, login locale=en, then search.
  const auto& cases = run.at("cases").as_array();
  ASSERT_EQ(cases.size(), 3u) << json::serialize(run);
  EXPECT_EQ(run.at("state").as_string(), "queued");
  EXPECT_EQ(run.at("counts").at("cases").as_int64(), 3);
  EXPECT_EQ(run.at("queue_timeout").as_string(), "10m");
  EXPECT_EQ(run.at("requested_by").at("id").as_string(), author_.user.to_string());
  EXPECT_EQ(cases[0].at("test").as_string(), "login");
  EXPECT_EQ(cases[0].at("variant").as_string(), "locale=de");
  EXPECT_EQ(cases[1].at("variant").as_string(), "locale=en");
  EXPECT_EQ(cases[0].at("params").at("locale").as_string(), "de");
  // The matrix does not multiply search, which has no locale parameter, so its variant is null.
  EXPECT_TRUE(cases[2].at("variant").is_null());
  EXPECT_EQ(cases[2].at("waiting").at("reason").as_string(), "runners");
  EXPECT_EQ(cases[2].at("waiting").at("runners").at(0).at("runner").at("id").as_string(),
            r.to_string());

  // The same request, laid out differently, is a repeat.
  auto again = start(R"({ "ref": "abc123", "idempotency_key": "ci-1", "suite": "smoke" })", 200);
  EXPECT_EQ(again.at("id"), run.at("id"));
  // The same key with another ref is a different request, so it conflicts instead of returning the
  // first run.
  auto other = post("/api/v1/suite-runs", author_,
                    R"({"suite":"smoke","idempotency_key":"ci-1","ref":"other"})");
  EXPECT_EQ(other.status, 409) << other.body;
  EXPECT_EQ(json::parse(other.body).at("code").as_string(), "suite_run.idempotency_conflict");

  // One item shows that neither the repeat nor the conflict created a second run.
  auto listed = get("/api/v1/suite-runs", {author_.bearer()});
  EXPECT_EQ(json::parse(listed.body).at("items").as_array().size(), 1u) << listed.body;
}

TEST_F(SuiteRunsRoutes, StartRefusals) {
  // With a ready runner present, the no_runner row below can come only from its selector,
  // "elsewhere".
  runner("runner-1", READY);
  struct Row {
    std::string body;
    long status;
    std::string code;
    std::string detail;
  };
  // Each row is one complete request with its exact status, code and detail. Most are 422; a
  // missing change set is 404 and an unmatched runner selector is 409.
  const std::vector<Row> rows = {
      {R"({"tests":["needs-user"]})", 422, "suite_run.param_missing",
       "1 of the tests do not resolve with no environment: a value is missing, of another type "
       "or no http(s) start URL"},
      {R"({"suite":"nope"})", 422, "suite_run.unknown_suite", "suite nope does not exist"},
      {R"({"suite":"smoke","tests":["login"]})", 422, "suite_run.invalid",
       "a suite run names either suite or tests"},
      {R"({"tests":[]})", 422, "suite_run.invalid", "a suite run names either suite or tests"},
      {R"({"tests":["x*","y"]})", 422, "suite_run.unknown_test", "an entry matches no test"},
      {R"({"tests":["search"],"params":{"nobody":1}})", 422, "suite_run.unknown_param",
       "no test of the run declares parameter nobody"},
      {R"({"tests":["search"],"environment":"prod"})", 422, "suite_run.unknown_environment",
       "environment prod does not exist"},
      {R"({"tests":["search"],"source":{"revision":99}})", 422, "suite_run.revision",
       "revision 99 does not exist"},
      {R"({"tests":["search"],"source":{"change_set":"CS-x"}})", 404, "not_found",
       "change set not found"},
      {R"({"tests":["search"],"runner":"elsewhere"})", 409, "suite_run.no_runner",
       "1 of the tests have no eligible runner"},
      {R"({"tests":["search"],"source":{"files":[{"path":"tests/new.toml","content":"x"}]}})",
       422, "suite_run.invalid", "the overlaid files do not validate"},
  };
  for (const auto& r : rows) {
    auto reply = post("/api/v1/suite-runs", author_, r.body);
    ASSERT_EQ(reply.status, r.status) << r.body << " " << reply.body;
    auto problem = json::parse(reply.body);
    EXPECT_EQ(problem.at("code").as_string(), r.code) << r.body;
    EXPECT_EQ(problem.at("detail").as_string(), r.detail) << r.body;
  }
  // Repeats the first row to look at its diagnostics: the detail only counts the failing tests,
  // while the diagnostic names the test, the parameter and the file.
  auto missing = json::parse(post("/api/v1/suite-runs", author_, R"({"tests":["needs-user"]})").body);
  const auto& d = missing.at("diagnostics").at(0);
  EXPECT_EQ(d.at("message").as_string(),
            "needs-user: parameter user is required and has no value");
  EXPECT_EQ(d.at("file").as_string(), "tests/needs.toml");
  // Nothing of a refused request stays behind.
  EXPECT_TRUE(json::parse(get("/api/v1/suite-runs", {author_.bearer()}).body)
                  .at("items").as_array().empty());
  // The viewer's roles grant host.explore nowhere: refused at the door.
  auto denied = post("/api/v1/suite-runs", viewer_, R"({"tests":["search"]})");
  EXPECT_EQ(denied.status, 403) << denied.body;
  EXPECT_NE(denied.body.find("no role grants host.explore"), std::string::npos) << denied.body;
}

TEST_F(SuiteRunsRoutes, ARefusalNamesTheQuarantineThatKeepsTheOnlyRunnerOut) {
  const Uuid r = runner("runner-1", READY);
  // runner() has just set a fresh check-in time and ready facts, so the quarantine is the only
  // thing that keeps this runner out.
  sql("UPDATE agent_instance SET quarantined_at = now(), quarantine_reason = 'lost' WHERE id = $1",
      r);
  auto reply = post("/api/v1/suite-runs", author_, R"({"tests":["search"]})");
  ASSERT_EQ(reply.status, 409) << reply.body;
  auto problem = json::parse(reply.body);
  EXPECT_EQ(problem.at("code").as_string(), "suite_run.no_runner");
  // The message names the quarantined host and the command that releases it, so the caller can
  // tell this from having no runner at all.
  EXPECT_EQ(problem.at("diagnostics").at(0).at("message").as_string(),
            "search: no runner that checked in within 24 hours matches the selector: the runners "
            "that match it are quarantined (runner-1); taldctl agent release HOST returns one to "
            "service");
}

// A case parameter of the wrong type is named as such, like a missing one.
TEST_F(SuiteRunsRoutes, ACaseParameterOfAnotherTypeIsAParameterTypeRefusal) {
  runner("runner-1", READY);
  // The integer 5 meets login's locale, declared as a string. The suite refers to the login test
  // written in SetUp, so this second write must leave that file in place.
  write_spec({{"suites/typed.toml",
               suite_toml("typed", "tests = [\"login\"]\n[spec.params]\nlocale = 5\n")}});
  auto reply = post("/api/v1/suite-runs", author_, R"({"suite":"typed"})");
  ASSERT_EQ(reply.status, 422) << reply.body;
  auto problem = json::parse(reply.body);
  EXPECT_EQ(problem.at("code").as_string(), "suite_run.param_type");
  EXPECT_EQ(problem.at("detail").as_string(),
            "1 of the tests do not resolve with no environment: a value is missing, of another "
            "type or no http(s) start URL");
  // The detail is the same text as for a missing value; the code and the diagnostic tell the two
  // apart. The finding points at the Test that declares the parameter, not at the suite that
  // supplies the value.
  const auto& d = problem.at("diagnostics").at(0);
  EXPECT_EQ(d.at("code").as_string(), "suite_run.param_type");
  EXPECT_TRUE(d.at("message").as_string().starts_with("login: parameter locale from params: "))
      << d.at("message").as_string();
  EXPECT_EQ(d.at("file").as_string(), "tests/login.toml");
}

// A Test whose script does not link with its modules starts no run; each
// link error is a finding at the Test's script, on the error's line when it
// has one.
TEST_F(SuiteRunsRoutes, AScriptThatDoesNotLinkIsRefusedWithItsFindings) {
  runner("runner-1", READY);
  // Builds a TestModule document around the given source, in the same layout as test_toml.
  const auto module = [](std::string_view name, std::string_view source) {
    return fmt::format(
        "apiVersion = \"v1\"\nkind = \"TestModule\"\n[metadata]\nname = \"{}\"\n"
        "owner = \"web\"\n[spec]\nscript = '''\n{}\n'''\n",
        name, source);
  };
  std::string lonely = test_toml("lonely");
  lonely.replace(lonely.find("app.click"), 0, "const a = 1;\nimport { twice } from 'common';\n");
  std::string looped = test_toml("looped");
  looped.replace(looped.find("app.click"), 0, "import { one } from 'ring-a';\n");
  // ring-a imports ring-b and ring-b imports ring-a, so looped reaches a cycle although its own
  // import resolves.
  write_spec({{"tests/lonely.toml", lonely},
              {"tests/looped.toml", looped},
              {"test-modules/ring-a.toml",
               module("ring-a", "import { two } from 'ring-b';\nexport const one = 1;")},
              {"test-modules/ring-b.toml",
               module("ring-b", "import { one } from 'ring-a';\nexport const two = 2;")}});

  struct Row {
    std::string test;
    std::string code;
    // With no value, the finding must have no line member at all; a cycle belongs to no single
    // line of the Test's script.
    std::optional<std::int64_t> line;
  };
  for (const auto& r : std::vector<Row>{{"lonely", "test.missing_module", 2},
                                        {"looped", "test_module.cycle", std::nullopt}}) {
    SCOPED_TRACE(r.test);
    auto reply = post("/api/v1/suite-runs", author_, R"({"tests":[")" + r.test + R"("]})");
    ASSERT_EQ(reply.status, 422) << reply.body;
    const auto problem = json::parse(reply.body);
    EXPECT_EQ(problem.at("code").as_string(), "suite_run.invalid");
    EXPECT_EQ(problem.at("detail").as_string(), r.test + " could not bundle its test modules");
    const auto& findings = problem.at("diagnostics").as_array();
    // Only the first finding is compared, so further link errors for the same Test would not fail
    // this check.
    ASSERT_FALSE(findings.empty()) << reply.body;
    const auto& d = findings[0].as_object();
    EXPECT_EQ(d.at("code").as_string(), r.code) << reply.body;
    EXPECT_EQ(d.at("severity").as_string(), "error");
    EXPECT_EQ(d.at("file").as_string(), "tests/" + r.test + ".toml");
    EXPECT_EQ(d.at("path").as_string(), "spec.script") << reply.body;
    if (r.line) {
      ASSERT_TRUE(d.contains("line")) << reply.body;
      EXPECT_EQ(d.at("line").to_number<std::int64_t>(), *r.line) << reply.body;
    } else {
      EXPECT_FALSE(d.contains("line")) << reply.body;
    }
  }
  // Both refusals happen before a run is stored, so the list stays empty.
  EXPECT_TRUE(json::parse(get("/api/v1/suite-runs", {author_.bearer()}).body)
                  .at("items").as_array().empty());
}

TEST_F(SuiteRunsRoutes, FilesSourceRunsOnExplorationRunnersOnly) {
  runner("runner-1", READY);
  // Serializing the document as a JSON value quotes it and escapes its newlines and quotation
  // marks, so the TOML text can sit inside the request body.
  const std::string files =
      R"({"tests":["fresh"],"source":{"files":[{"path":"tests/fresh.toml","content":)" +
      json::serialize(json::value(test_toml("fresh"))) + "}]}}";
  // The only runner reports no explore facts, so the request is refused with 409 although the
  // overlaid file itself is valid.
  auto refused = post("/api/v1/suite-runs", author_, files);
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_NE(refused.body.find("runs on exploration runners only"), std::string::npos);
  // The explore entry makes this second runner eligible, and the unchanged request is then
  // accepted.
  runner("explorer-1", R"({"browser":{"available":true},"test_api":1,"explore":{"sessions":2}})");
  auto run = start(files);
  EXPECT_EQ(run.at("source").at("kind").as_string(), "files");
  // The tree's rules hold for the files the run touches: an owner that is
  // no team of the tenant is refused.
  std::string foreign = test_toml("fresh");
  // 13 is the length of owner = "web", so the whole assignment is replaced. SetUp makes only the
  // team web, which leaves ops unknown.
  foreign.replace(foreign.find("owner = \"web\""), 13, "owner = \"ops\"");
  auto refused_owner = post(
      "/api/v1/suite-runs", author_,
      R"({"tests":["fresh"],"source":{"files":[{"path":"tests/fresh.toml","content":)" +
          json::serialize(json::value(foreign)) + "}]}}");
  EXPECT_EQ(refused_owner.status, 422) << refused_owner.body;
  EXPECT_EQ(json::parse(refused_owner.body).at("detail").as_string(),
            "the overlaid files do not validate");
  EXPECT_EQ(json::parse(refused_owner.body).at("diagnostics").at(0).at("file").as_string(),
            "tests/fresh.toml");
  // The run lists its overlaid files by path alone, without their content.
  EXPECT_EQ(json::serialize(run.at("source").at("files")), R"(["tests/fresh.toml"])");

  // The overlaid Test's script is linked with its modules: an import of a
  // module the tree does not have is a finding of the tree's rules, then
  // one of the script check.
  std::string importing = test_toml("fresh");
  importing.replace(importing.find("app.click"), 0, "import { twice } from 'common';\n");
  auto unlinked = post(
      "/api/v1/suite-runs", author_,
      R"({"tests":["fresh"],"source":{"files":[{"path":"tests/fresh.toml","content":)" +
          json::serialize(json::value(importing)) + "}]}}");
  ASSERT_EQ(unlinked.status, 422) << unlinked.body;
  const auto problem = json::parse(unlinked.body);
  const auto& findings = problem.at("diagnostics").as_array();
  // The one bad import yields two findings in a fixed order: first the missing module, then the
  // script check's schema-level finding at spec.script.
  ASSERT_EQ(findings.size(), 2u) << unlinked.body;
  EXPECT_EQ(findings[0].at("code").as_string(), "test.missing_module");
  const auto& finding = findings[1];
  EXPECT_EQ(finding.at("code").as_string(), "test.script") << unlinked.body;
  EXPECT_EQ(finding.at("level").as_string(), "schema");
  EXPECT_EQ(finding.at("file").as_string(), "tests/fresh.toml");
  EXPECT_EQ(finding.at("path").as_string(), "spec.script");
}

TEST_F(SuiteRunsRoutes, ListFiltersAndPages) {
  runner("runner-1", READY);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i)
    ids.emplace_back(start(R"({"tests":["search"]})").at("id").as_string());
  // Finishes the oldest run directly in the table, since no agent reports a result here. The other
  // two stay queued, which gives the filters below their counts of one and two.
  sql("UPDATE suite_run SET state = 'finished', result = 'passed', finished_at = now() "
      "WHERE id = $1",
      *Uuid::parse(ids[0]));
  auto page = [&](std::string query) {
    auto reply = get("/api/v1/suite-runs" + query, {author_.bearer()});
    EXPECT_EQ(reply.status, 200) << query << " " << reply.body;
    return json::parse(reply.body);
  };
  auto finished = page("?state=finished");
  ASSERT_EQ(finished.at("items").as_array().size(), 1u);
  EXPECT_EQ(finished.at("items").at(0).at("id").as_string(), ids[0]);
  // The decoded value is " queued ,running,": spaces around a state are trimmed and the empty
  // entry after the last comma is skipped, leaving the two queued runs.
  EXPECT_EQ(page("?state=%20queued%20,running,").at("items").as_array().size(), 2u);
  // A list holding only empty entries filters nothing, so all three runs come back; an empty
  // environment below behaves the same way.
  EXPECT_EQ(page("?state=,").at("items").as_array().size(), 3u);
  EXPECT_EQ(page("?result=passed").at("items").as_array().size(), 1u);
  EXPECT_EQ(page("?environment=").at("items").as_array().size(), 3u);

  std::vector<std::string> seen;
  std::string query = "?limit=1";
  // Three runs at one per page need three passes; the bound of five keeps a cursor that never
  // becomes null from looping forever.
  for (int i = 0; i < 5; ++i) {
    auto p = page(query);
    for (const auto& item : p.at("items").as_array()) seen.emplace_back(item.at("id").as_string());
    if (p.at("next_cursor").is_null()) break;
    query = "?limit=1&cursor=" + std::string(p.at("next_cursor").as_string());
  }
  // Pages run from the newest run to the oldest, with none repeated or skipped.
  EXPECT_EQ(seen, (std::vector<std::string>{ids[2], ids[1], ids[0]}));

  // State names are case sensitive, a filter key may appear once only, and an unusable cursor or
  // limit is refused instead of being ignored.
  for (std::string bad : std::vector<std::string>{"?state=Running", "?state=queued&state=running", "?cursor=bad!",
                          "?cursor=YWJj", "?limit=x"}) {
    auto reply = get("/api/v1/suite-runs" + bad, {author_.bearer()});
    EXPECT_EQ(reply.status, 400) << bad << " " << reply.body;
  }
  EXPECT_EQ(json::parse(get("/api/v1/suite-runs?state=Running", {author_.bearer()}).body)
                .at("detail").as_string(),
            "unknown SuiteRunState \"Running\"");
}

TEST_F(SuiteRunsRoutes, ReadWaitAndMissingRuns) {
  runner("runner-1", READY);
  const std::string id(start(R"({"tests":["search"]})").at("id").as_string());
  // The limit is 60s inclusive, so 61s is the first whole second refused.
  auto bad_wait = get("/api/v1/suite-runs/" + id + "?wait=61s", {author_.bearer()});
  EXPECT_EQ(bad_wait.status, 400);
  EXPECT_EQ(json::parse(bad_wait.body).at("detail").as_string(),
            "wait \"61s\" is not a duration up to 60s");
  // Zero is a valid wait: the run is still queued, yet the read answers 200.
  auto zero = get("/api/v1/suite-runs/" + id + "?wait=0s", {author_.bearer()});
  EXPECT_EQ(zero.status, 200);
  // A malformed id and a well-formed but unknown one give the same 404, on the read and on the
  // exports.
  for (std::string path : std::vector<std::string>{"/api/v1/suite-runs/not-a-uuid", "/api/v1/suite-runs/" + Uuid::v7().to_string(),
                           "/api/v1/suite-runs/" + Uuid::v7().to_string() + "/junit",
                           "/api/v1/suite-runs/not-a-uuid/report"}) {
    auto reply = get(path, {author_.bearer()});
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_EQ(json::parse(reply.body).at("detail").as_string(), "suite run not found");
  }
}

TEST_F(SuiteRunsRoutes, CancelNeedsTheRequesterOrExploreRights) {
  runner("runner-1", READY);
  // login requires locale, so the run supplies it. search does not declare it, which is accepted
  // because one test of the run does.
  const std::string id(start(R"({"tests":["search","login"],"params":{"locale":"de"}})")
                           .at("id").as_string());
  // The viewer neither requested this run nor holds explore rights, so the cancel is denied and
  // the run stays queued for the author.
  auto denied = post("/api/v1/suite-runs/" + id + "/cancel", viewer_);
  EXPECT_EQ(denied.status, 403) << denied.body;
  EXPECT_EQ(json::parse(denied.body).at("code").as_string(), "authz.denied");
  auto done = post("/api/v1/suite-runs/" + id + "/cancel", author_);
  ASSERT_EQ(done.status, 200) << done.body;
  auto run = json::parse(done.body);
  // No case has started, so the cancel finishes the run within the same request, and no case is
  // left waiting for a runner.
  EXPECT_EQ(run.at("state").as_string(), "finished");
  EXPECT_EQ(run.at("result").as_string(), "cancelled");
  for (const auto& c : run.at("cases").as_array()) {
    EXPECT_EQ(c.at("result").as_string(), "cancelled");
    EXPECT_TRUE(c.at("waiting").is_null());
  }
  // A finished run answers unchanged, and is audited once.
  EXPECT_EQ(post("/api/v1/suite-runs/" + id + "/cancel", author_).status, 200);
  EXPECT_EQ(audit_count("suite.cancel"), 1);
  EXPECT_EQ(audit_count("suite.run"), 1);
}

TEST_F(SuiteRunsRoutes, ExportsAnswerWithTheirMediaTypes) {
  runner("runner-1", READY);
  // The ref holds markup on purpose: both exports must show it as escaped text.
  const std::string id(start(R"({"tests":["search"],"ref":"<b>"})").at("id").as_string());
  auto junit = get("/api/v1/suite-runs/" + id + "/junit", {author_.bearer()});
  EXPECT_EQ(junit.status, 200);
  EXPECT_EQ(junit.header("content-type"), "application/xml; charset=utf-8");
  EXPECT_NE(junit.body.find("<property name=\"ref\" value=\"&lt;b&gt;\"/>"), std::string::npos);
  // A case that has not finished is exported as a JUnit error whose type is its current state, so
  // an early export does not read as a pass.
  EXPECT_NE(junit.body.find("<error message=\"not finished\" type=\"queued\"/>"), std::string::npos);
  auto report = get("/api/v1/suite-runs/" + id + "/report", {author_.bearer()});
  EXPECT_EQ(report.status, 200);
  EXPECT_EQ(report.header("content-type"), "text/html; charset=utf-8");
  // The report is sent as a download, with the run's id in its file name.
  EXPECT_EQ(report.header("content-disposition"),
            "attachment; filename=\"suite-run-" + id + ".html\"");
  EXPECT_NE(report.body.find("&lt;b&gt;"), std::string::npos);
}

}  // namespace
}  // namespace td::api::mgmt::suite_runs
