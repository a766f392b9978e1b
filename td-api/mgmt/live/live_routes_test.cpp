// The live-view routes through the management application: the opening's
// body checks, its targets (sessions, cases, monitors) and refusals, joins,
// the tenant's limit with the views the caller may watch, and reading a
// view and its picture.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-api/mgmt/live/routes.hpp"
#include "td-api/openapi/model.hpp"
#include "td-core/hash.hpp"
#include "td-store/live.hpp"
#include "td-store/suite_runs.hpp"
#include "testing/api_app.hpp"
#include "testing/named_schemas.hpp"
#include "testing/spec_revision.hpp"

namespace td::api::mgmt::live {
namespace {

namespace json = boost::json;
using testing::HttpReply;
using testing::SeededCaller;

// The facts a seeded runner reports unless a test passes its own.
constexpr std::string_view LIVE_FACTS = R"({"live":true,"explore":{"sessions":2}})";

// Builds a test file in which only name, owner and evidence vary. The owner decides who may see
// its evidence, and "off" makes a view without frames. The values are put in unescaped, so they
// must not contain quotes or backslashes.
std::string test_file(std::string_view name, std::string_view owner, std::string_view evidence) {
  return fmt::format(
      "apiVersion = \"v1\"\nkind = \"Test\"\n\n[metadata]\nname = \"{}\"\nowner = \"{}\"\n\n"
      "[spec]\ntimeout = \"45s\"\nevidence = \"{}\"\nscript = \"app.step(\\\"open\\\");\"\n\n"
      "[spec.browser]\nstartUrl = \"https://shop.example/\"\n",
      name, owner, evidence);
}

TEST(LiveViewSchema, TheRunIsADescribedOptionalReferenceToTheRunnersState) {
  openapi::NamedSchemas schemas;
  add_live_view_schemas(schemas);
  ASSERT_FALSE(schemas.empty());
  // The assertion depends on order: LiveView has to be the first schema added.
  ASSERT_EQ(schemas.front().first, "LiveView");
  const json::value view = openapi::to_json(schemas.front().second);
  EXPECT_EQ(json::serialize(view.at("properties").at("run")),
            R"({"$ref":"#/components/schemas/LiveState",)"
            R"("description":"The run's latest state; absent until the runner posted one."})");
  // A waiting view has no run yet, so a schema that required the member would contradict the
  // answers.
  for (const auto& required : view.at("required").as_array()) EXPECT_NE(required, "run");
}

// A stored state keeps a call's selector and argument as the trace wrote
// them, text or object, and the answers carry them so.
TEST(LiveViewSchema, ACallsSelectorAndArgumentAreAnyValue) {
  openapi::NamedSchemas schemas;
  add_live_view_schemas(schemas);
  const openapi::Schema* action = testing::named_schema(schemas, "LiveAction");
  ASSERT_NE(action, nullptr);
  const json::value object = openapi::to_json(*action);
  // An empty schema object accepts any JSON value, which is what lets both text and objects
  // through.
  EXPECT_EQ(json::serialize(object.at("properties").at("selector")), "{}");
  EXPECT_EQ(json::serialize(object.at("properties").at("arg")), "{}");
}

// Every test starts with the tenant "acme", its admin and a stored revision. Runners, sessions,
// cases and teams are written straight to the database by the helpers, so a test can set up states
// without going through the routes that normally lead to them.
class LiveRoutes : public testing::ApiAppTest {
 protected:
  void SetUp() override {
    // Runs first: the code below relies on the base fixture's pool and seeding helpers.
    ApiAppTest::SetUp();
    start();
    admin_ = seed_tenant_caller("acme", "admin");
    tenant_ = *admin_.tenant;
    // Revision 1 holds a monitor and its test.
    auto revision = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      // The evidence of "quiet" is "off", so views of its monitor are expected without frames. No
      // release is written here; a test that opens a monitor has to add one.
      return testing::write_spec_files(
          tx, tenant_,
          {{"tests/quiet.toml", test_file("quiet", "admins", "off")},
           {"monitors/sap-hourly.toml",
            testing::spec_file("Monitor", "sap-hourly",
                               "test = \"quiet\"\ninterval = \"1h\"\n\n[spec.selector]\n")}});
    });
    if (!revision) throw std::runtime_error(revision.error().message);
    revision_ = *revision;
  }

  // A taldrin-agent on its own host, seen now; owned by `owner` when given.
  core::Uuid runner(std::string_view host, std::optional<core::Uuid> owner = std::nullopt,
                    std::string_view facts = LIVE_FACTS) {
    // Each runner gets a host of its own, so within a test a distinct host name identifies one
    // runner.
    const core::Uuid host_id = core::Uuid::v7(), id = core::Uuid::v7();
    sql("INSERT INTO host (id, tenant_id, name, owner_team_id) VALUES ($1, $2, $3, $4)", host_id,
        tenant_, std::string(host), owner);
    sql("INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, facts, version, "
        "approved_at, last_seen_at) VALUES ($1, $2, $3, 'taldrin-agent', $4, $5::jsonb, '1.4.0', "
        "now(), now())",
        id, tenant_, host_id, id.to_string(), std::string(facts));
    return id;
  }

  core::Uuid session(const core::Uuid& runner, const core::Uuid& user,
                     std::string_view kind = "session") {
    // The id is made here, so a test that must know it before the row exists writes the row
    // itself.
    const core::Uuid id = core::Uuid::v7();
    sql("INSERT INTO explore_session (id, tenant_id, agent_instance_id, kind, created_by, "
        "start_url) VALUES ($1, $2, $3, $4, $5, 'https://shop.example/')",
        id, tenant_, runner, std::string(kind), user);
    return id;
  }

  core::Uuid team(std::string_view slug) {
    const core::Uuid id = core::Uuid::v7();
    // The slug doubles as the display name: $3 is used for both columns.
    sql("INSERT INTO team (id, tenant_id, slug, display_name, source) VALUES ($1, $2, $3, $3, "
        "'local')",
        id, tenant_, std::string(slug));
    return id;
  }

  // A member whose one role applies to what `owner` owns.
  SeededCaller owner_scoped(std::string_view name, std::string_view role, const core::Uuid& owner) {
    SeededCaller c;
    c.tenant = tenant_;
    c.user = make_user(name);
    add_member(tenant_, c.user);
    // Bound to one team through the scope columns, unlike `member`, whose role is bound without
    // naming a team.
    sql("INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind, scope_team_id) "
        "VALUES ($1, $2, $3, $4::role_name, 'owner', $5)",
        core::Uuid::v7(), tenant_, c.user, std::string(role), owner);
    c.token = issue_token(tenant_, c.user);
    return c;
  }

  SeededCaller member(std::string_view name, std::string_view role) {
    SeededCaller c;
    c.tenant = tenant_;
    c.user = make_user(name);
    add_member(tenant_, c.user);
    bind_role(tenant_, c.user, role);
    c.token = issue_token(tenant_, c.user);
    return c;
  }

  // A case of a suite run whose test file is `file`, claimed by `runner`
  // in `state` when a runner is given.
  core::Uuid suite_case(std::string_view test, const std::string& file,
                        std::optional<core::Uuid> runner, std::string_view state) {
    // The blob is keyed by the SHA-256 of its content, the link by which the opening finds the
    // file. Several cases of one test store the same content, hence the insert that ignores
    // conflicts.
    const auto digest = core::sha256(file);
    const store::Bytes hash(digest.begin(), digest.end());
    sql("INSERT INTO spec_blob (tenant_id, hash, content) VALUES ($1, $2, $3) "
        "ON CONFLICT DO NOTHING",
        tenant_, hash, store::Bytes(file.begin(), file.end()));
    store::NewSuiteRun run;
    run.id = core::Uuid::v7();
    run.tenant_id = tenant_;
    run.suite_name = "smoke";
    run.revision_id = revision_;
    run.requested_by = admin_.user;
    run.request_hash = store::Bytes(32, 7);
    store::NewSuiteCase c;
    c.test_name = std::string(test);
    c.test_path = "tests/" + c.test_name + ".toml";
    // Points the case at the blob above, from which the opening reads owner and evidence.
    c.test_blob = hash;
    c.script_hash = store::Bytes(32, 1);
    auto made = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      return store::insert_suite_run(tx, tenant_, run, {c});
    });
    // Two failures are told apart: an error from the store, and a call that succeeds without
    // storing a run. Helpers that return a value throw, because the ASSERT macros work only in
    // functions returning void.
    if (!made) throw std::runtime_error("suite run not stored: " + made.error().message);
    if (!*made) throw std::runtime_error("suite run not stored");
    core::Uuid id;
    // The run is listed again to learn the id of its case; it was given exactly one, so the first
    // is the right one.
    auto listed = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      return store::list_suite_run_cases(tx, tenant_, run.id);
    });
    if (!listed || listed->empty()) throw std::runtime_error("no case");
    id = listed->front().id;
    // Sets runner and state directly, which allows pairs such as a queued case with a runner. A
    // "finished" case also gets a result and an end time; for other states the CASE expressions
    // leave both null.
    sql("UPDATE suite_run_case SET agent_instance_id = $2, state = $3::text::suite_case_state, "
        "result = CASE WHEN $3 = 'finished' THEN 'passed'::suite_result END, "
        "finished_at = CASE WHEN $3 = 'finished' THEN now() END WHERE id = $1",
        id, runner, std::string(state));
    return id;
  }

  // Sends as the admin unless another caller is passed; the pointer is only borrowed for the call.
  HttpReply open(std::string body, const SeededCaller* who = nullptr) {
    return send("POST", "/api/v1/live-views", {(who ? *who : admin_).bearer()}, std::move(body));
  }

  static json::object body_of(const HttpReply& r) { return json::parse(r.body).as_object(); }

  // Puts status, code and detail in one line, for example "404 live.unknown_target no such case",
  // so a single comparison checks all three. It needs a problem body: `at` throws when there is no
  // code.
  static std::string problem(const HttpReply& r) {
    auto b = body_of(r);
    return fmt::format("{} {} {}", r.status, std::string(b.at("code").as_string()),
                       b.contains("detail") ? std::string(b.at("detail").as_string()) : "");
  }

  std::int64_t count(const std::string& statement) {
    std::int64_t n = 0;
    // Counts in platform scope instead of the scope of one tenant.
    auto r = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
      return tx.query_value<std::int64_t>(statement);
    });
    if (r) n = *r;
    return n;
  }

  // The default caller of `open` and the user who requests the seeded suite runs.
  SeededCaller admin_;
  core::Uuid tenant_;
  // The revision written in SetUp; suite runs refer to it, and the monitor test releases it.
  std::int64_t revision_ = 0;
};

TEST_F(LiveRoutes, BodiesThatNameNotExactlyOneTargetAreRefused) {
  const std::string target =
      "400 live.target a live view shows exactly one of case, session and monitor; a monitor's "
      "on a runner";
  // Names nothing that is stored. The bodies below must be refused before any lookup, so the
  // answer is about the body and not about an unknown session.
  const std::string id = core::Uuid::v7().to_string();
  struct Case {
    std::string body;
    std::string answer;
  };
  // Covers no target, two targets, and a monitor whose runner is missing, blank or null. The last
  // body fails differently: an unknown field is refused as an invalid body, before the targets are
  // counted.
  const Case cases[] = {
      {"{}", target},
      {R"({"case":")" + id + R"(","session":")" + id + R"("})", target},
      {R"({"monitor":"sap-hourly"})", target},
      {R"({"monitor":"sap-hourly","runner":"  "})", target},
      {R"({"monitor":"","runner":null})", target},
      {R"({"session":")" + id + R"(","target":"x"})",
       "400 invalid_body unknown field `target`, expected one of `runner`, `case`, `session`, "
       "`monitor`"},
  };
  for (const auto& c : cases) EXPECT_EQ(problem(open(c.body)), c.answer) << c.body;
}

TEST_F(LiveRoutes, ASessionViewOpensOnceAndIsJoinedAfter) {
  const auto r = runner("runner-1");
  const auto s = session(r, admin_.user);
  const std::string body = R"({"session":")" + s.to_string() + "\"}";
  // The first opening creates the view, hence 201; the repeat further down joins it and gets 200.
  auto first = open(body);
  ASSERT_EQ(first.status, 201) << first.body;
  auto view = body_of(first);
  const std::string id(view.at("id").as_string());
  EXPECT_EQ(json::serialize(view.at("target")), R"({"session":")" + s.to_string() + "\"}");
  EXPECT_EQ(view.at("state").as_string(), "waiting");
  // No runner has posted anything yet, so the view is waiting and the reason says for what.
  EXPECT_EQ(view.at("reason").as_string(), "waiting for runner-1 to show the session");
  // A plain session has no stored test, so the name stays null until the runner posts a state.
  EXPECT_TRUE(view.at("test").is_null());
  EXPECT_FALSE(view.contains("run"));

  // The runner text is padded and in capitals: " RUNNER-1 " is trimmed, then matched to runner-1
  // without regard to case, so this joins instead of being refused.
  auto again = open(R"({"session":")" + s.to_string() + R"(","runner":" RUNNER-1 "})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(body_of(again).at("id").as_string(), id);
  // Opening and joining are both audited; the next count shows that one of the two entries is
  // marked as a join.
  EXPECT_EQ(count("SELECT count(*) FROM audit_event WHERE action = 'test.watch'"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM audit_event WHERE action = 'test.watch' "
                  "AND (details->>'joined')::boolean"),
            1);

  // Only its creator sees a session's view; nobody sees a picture before
  // the first.
  const auto other = member("bob", "admin");
  EXPECT_EQ(problem(get("/api/v1/live-views/" + id, {other.bearer()})),
            "404 not_found live view not found");
  EXPECT_EQ(problem(get("/api/v1/live-views/" + id + "/frame", {admin_.bearer()})),
            "404 not_found picture not found");
  // A malformed id is a bad request, not a view that was not found.
  EXPECT_EQ(get("/api/v1/live-views/not-a-uuid", {admin_.bearer()}).status, 400);

  // Four bytes and the seven letters of "picture" make 11. The \xE0 escape ends at "p" because
  // that is no hexadecimal digit.
  const std::string jpeg("\xFF\xD8\xFF\xE0picture", 11);
  store::LivePost post;
  // The number the view is expected to report as `frame_seq` afterwards.
  post.seq = 1;
  // For a session the posted `test` is the start address; the view shows it in place of the null
  // seen before.
  post.state = json::parse(
      R"({"run_id":"01920000-0000-7000-8000-000000000001","test":"https://shop.example/",)"
      R"("kind":"session","engine":"browser","started_at":"2025-01-02T03:04:05Z"})");
  post.picture = store::LivePicture{store::Bytes(jpeg.begin(), jpeg.end()), "image/jpeg", 8, 6};
  // Hands the post to the store as the view's own runner, without going through a route.
  auto taken = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
    return store::take_runner_live_post(tx, tenant_, *core::Uuid::parse(id), r, post);
  });
  ASSERT_TRUE(taken && taken->outcome == store::LivePostOutcome::stored);

  auto read = get("/api/v1/live-views/" + id, {admin_.bearer()});
  ASSERT_EQ(read.status, 200) << read.body;
  auto live = body_of(read);
  // The first post turns the view from waiting to live, and the reason goes back to null.
  EXPECT_EQ(live.at("state").as_string(), "live");
  EXPECT_TRUE(live.at("reason").is_null());
  EXPECT_EQ(live.at("frame_seq").as_int64(), 1);
  EXPECT_EQ(live.at("test").as_string(), "https://shop.example/");
  EXPECT_EQ(live.at("run").at("kind").as_string(), "session");
  auto picture = get("/api/v1/live-views/" + id + "/frame", {admin_.bearer()});
  ASSERT_EQ(picture.status, 200);
  // The picture route returns the stored bytes unchanged, not as base64 text.
  EXPECT_EQ(picture.body, jpeg);
  EXPECT_EQ(picture.header("content-type"), "image/jpeg");
  EXPECT_EQ(picture.header("cache-control"), "no-store");

  // A closed view is answered as a missing one, and the next opening
  // starts a new view.
  sql("UPDATE live_view SET watched_until = now() WHERE id = $1", *core::Uuid::parse(id));
  EXPECT_EQ(problem(get("/api/v1/live-views/" + id, {admin_.bearer()})),
            "404 not_found live view not found");
  // The same body as the first opening: with the old view lapsed there is nothing to join, so the
  // answer is 201 with a new id.
  auto fresh = open(body);
  ASSERT_EQ(fresh.status, 201) << fresh.body;
  EXPECT_NE(body_of(fresh).at("id").as_string(), id);
}

TEST_F(LiveRoutes, SessionsOfOthersAndRunsAreNotTheCallers) {
  const auto r = runner("runner-1");
  const auto bob = member("bob", "admin");
  const auto theirs = session(r, bob.user);
  // Created by the caller but of kind "run", which cannot be watched; this isolates the check of
  // the kind from the check of the creator.
  const auto run = session(r, admin_.user, "run");
  const auto mine = session(r, admin_.user, "try");
  // Both refusals read the same, so the answer does not tell which of the two conditions failed.
  for (const auto& s : {theirs, run})
    EXPECT_EQ(problem(open(R"({"session":")" + s.to_string() + "\"}")),
              "404 live.unknown_target no such session of yours");
  // The session is found and is the caller's; the refusal comes from the runner text, which names
  // another runner than the one it is on.
  EXPECT_EQ(problem(open(R"({"session":")" + mine.to_string() + R"(","runner":"runner-2"})")),
            "404 live.unknown_target the session is not on runner runner-2");
  // A trial without a request keeps frames.
  auto opened = open(R"({"session":")" + mine.to_string() + "\"}");
  ASSERT_EQ(opened.status, 201) << opened.body;
  EXPECT_TRUE(body_of(opened).at("frames").as_bool());
}

// A trial's session may be written just after the request that watches
// it: the opening looks for it for 5 s.
TEST_F(LiveRoutes, AnOpeningWaitsForASessionThatIsAboutToExist) {
  const auto r = runner("runner-1");
  const core::Uuid coming = core::Uuid::v7();
  // The request runs on another thread while this one writes the row. Either order must give 201:
  // if the row is there first, the first look finds it, and otherwise a later look does.
  auto opening = std::async(std::launch::async, [&] {
    return open(R"({"session":")" + coming.to_string() + "\"}");
  });
  // Written by hand because `session` makes its own id, and the request is already waiting for
  // this one.
  sql("INSERT INTO explore_session (id, tenant_id, agent_instance_id, kind, created_by, "
      "start_url) VALUES ($1, $2, $3, 'try', $4, 'https://shop.example/')",
      coming, tenant_, r, admin_.user);
  auto opened = opening.get();
  EXPECT_EQ(opened.status, 201) << opened.body;

  // One that never comes is answered when the wait is over.
  EXPECT_EQ(problem(open(R"({"session":")" + core::Uuid::v7().to_string() + "\"}")),
            "404 live.unknown_target no such session of yours");
}

// Goes through the states of a case: unclaimed and queued, unclaimed and finished, queued with a
// runner, and running. Only the last can be opened.
TEST_F(LiveRoutes, CasesOpenOnceARunnerHasThem) {
  const auto r = runner("runner-1");
  const auto queued = suite_case("checkout", test_file("checkout", "admins", "failure"),
                                 std::nullopt, "queued");
  const auto ended = suite_case("checkout", test_file("checkout", "admins", "failure"),
                                std::nullopt, "finished");
  // Has a runner but is still queued, so it must be refused in the same words as the unclaimed
  // case.
  const auto claimed_queued =
      suite_case("checkout", test_file("checkout", "admins", "failure"), r, "queued");
  const auto running = suite_case("quiet", test_file("quiet", "admins", "off"), r, "running");
  // `extra` is put in before the closing brace and has to bring its own leading comma.
  auto body = [](const core::Uuid& id, std::string extra = "") {
    return R"({"case":")" + id.to_string() + "\"" + extra + "}";
  };
  EXPECT_EQ(problem(open(body(core::Uuid::v7()))), "404 live.unknown_target no such case");
  EXPECT_EQ(problem(open(body(queued))),
            "409 live.not_started the case is queued: no runner has claimed it yet");
  EXPECT_EQ(problem(open(body(claimed_queued))),
            "409 live.not_started the case is queued: no runner has claimed it yet");
  EXPECT_EQ(problem(open(body(ended))), "409 live.not_started the case ended without a runner");
  // Checked after the case is found: the case can be watched, just not on the runner named.
  EXPECT_EQ(problem(open(body(running, R"(,"runner":"elsewhere")"))),
            "404 live.unknown_target the case is not on runner elsewhere");
  // Names the runner by its id this time, the other accepted form.
  auto opened = open(body(running, R"(,"runner":")" + r.to_string() + "\""));
  ASSERT_EQ(opened.status, 201) << opened.body;
  auto view = body_of(opened);
  EXPECT_EQ(view.at("test").as_string(), "quiet");
  // The file of the running case says evidence "off", and the view takes that over.
  EXPECT_FALSE(view.at("frames").as_bool());
  EXPECT_EQ(view.at("target").at("case").as_string(), running.to_string());
  EXPECT_TRUE(view.at("target").as_object().contains("suite_run"));
  EXPECT_EQ(view.at("reason").as_string(), "waiting for the case to start on runner-1");
  // The one view is that of the successful opening; the refused ones left no row.
  EXPECT_EQ(count("SELECT count(*) FROM live_view"), 1);
}

TEST_F(LiveRoutes, MonitorsAreFoundAtTheReleaseRevision) {
  const auto r = runner("runner-1");
  // Monitors are read from the release, so without this row the opening would find no revision to
  // look in.
  sql("INSERT INTO release (tenant_id, agent_kind, revision_id) VALUES ($1, 'taldrin-agent', $2)",
      tenant_, revision_);
  // The runner is resolved before the monitor, so a bad runner is reported even though the monitor
  // exists.
  EXPECT_EQ(problem(open(R"({"monitor":"sap-hourly","runner":"ghost"})")),
            "404 live.unknown_target no runner ghost");
  EXPECT_EQ(problem(open(R"({"monitor":"nightly","runner":"runner-1"})")),
            "404 live.unknown_target no monitor nightly at the release revision");
  // The host is stored as runner-1; the capital letter must not matter here either.
  auto opened = open(R"({"monitor":"sap-hourly","runner":"Runner-1"})");
  ASSERT_EQ(opened.status, 201) << opened.body;
  auto view = body_of(opened);
  EXPECT_EQ(view.at("test").as_string(), "quiet");
  // Inherited from "quiet", the test the monitor names, whose evidence is "off".
  EXPECT_FALSE(view.at("frames").as_bool());
  EXPECT_EQ(json::serialize(view.at("target")), R"({"monitor":"sap-hourly"})");
  EXPECT_EQ(view.at("state").as_string(), "waiting");
  EXPECT_EQ(view.at("reason").as_string(), "waiting for the next run of sap-hourly on runner-1");
  EXPECT_EQ(view.at("runner").at("id").as_string(), r.to_string());
}

// With ten open views, the refusal names only the views the caller may
// watch: a runner it may use, its own sessions, and cases of tests whose
// evidence it may see. A view on a usable runner of a test it may not see
// stays unnamed.
TEST_F(LiveRoutes, TheTenantsLimitNamesOnlyViewsTheCallerMayWatch) {
  const auto web = team("web");
  team("ops");
  // Her operator role reaches what the team "web" owns: runner-a and the tests of that owner, but
  // not runner-b or the tests of "ops".
  const auto carol = owner_scoped("carol", "operator", web);
  const auto ours = runner("runner-a", web);
  const auto shared = runner("runner-b");
  const auto web_case = suite_case("web-test", test_file("web-test", "web", "failure"), ours,
                                   "running");
  // On a runner she may use, but of a test owned by "ops": this view has to stay out of the list.
  const auto ops_case = suite_case("ops-test", test_file("ops-test", "ops", "failure"), ours,
                                   "running");
  // The reverse: a test of her own team on a runner she may not use, which also has to stay out.
  const auto elsewhere = suite_case("web-test", test_file("web-test", "web", "failure"), shared,
                                    "running");
  const auto carols = session(ours, carol.user);

  // Inserts views straight into the store, past the route and its limit, and keeps them open for
  // 600 seconds so that none lapses during the test.
  auto put = [&](const core::Uuid& runner, std::string kind, std::string target,
                 std::optional<std::string> test, const core::Uuid& by) {
    store::NewLiveView v;
    v.id = core::Uuid::v7();
    v.runner_id = runner;
    v.target_kind = std::move(kind);
    v.target = std::move(target);
    v.test_name = std::move(test);
    v.created_by = by;
    auto made = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      return store::insert_live_view(tx, tenant_, v, 600);
    });
    if (!made) throw std::runtime_error(made.error().message);
    return v.id;
  };
  put(ours, "case", web_case.to_string(), "web-test", admin_.user);
  put(ours, "case", ops_case.to_string(), "ops-test", admin_.user);
  put(shared, "case", elsewhere.to_string(), "web-test", admin_.user);
  put(ours, "session", carols.to_string(), std::nullopt, carol.user);
  // Six more sessions, of the admin: with the four views above that makes 10, the tenant's limit.
  for (int i = 0; i < 6; ++i)
    put(ours, "session", session(ours, admin_.user).to_string(), std::nullopt, admin_.user);
  // A lapsed view is cleared away, not counted.
  sql("INSERT INTO live_view (id, tenant_id, agent_instance_id, target_kind, target, frames, "
      "created_by, watched_until) VALUES ($1, $2, $3, 'session', 'lapsed', true, $4, now())",
      core::Uuid::v7(), tenant_, ours, admin_.user);

  // A session of her own on a runner she may use, so the request passes the other checks and fails
  // on the limit alone.
  const auto next = session(ours, carol.user);
  EXPECT_EQ(problem(open(R"({"session":")" + next.to_string() + "\"}", &carol)),
            fmt::format("429 live.too_many 10 live views of this tenant are open, the most at "
                        "once; those you may watch: case {} on runner-a (web-test), session {} "
                        "on runner-a",
                        web_case.to_string(), carols.to_string()));
  // The lapsed row is gone although the opening was refused, which shows that the refusal commits
  // its purge.
  EXPECT_EQ(count("SELECT count(*) FROM live_view WHERE target = 'lapsed'"), 0);
  // Joining is not limited.
  auto joined = open(R"({"session":")" + carols.to_string() + "\"}", &carol);
  EXPECT_EQ(joined.status, 200) << joined.body;
  // A caller who may watch none of them is told so.
  const auto dave = owner_scoped("dave", "operator", team("mobile"));
  const auto daves = session(ours, dave.user);
  // The limit is reached here too, but the right to use the runner is checked first, so the answer
  // is 403 and not 429.
  EXPECT_EQ(problem(open(R"({"session":")" + daves.to_string() + "\"}", &dave)),
            "403 authz.denied watching needs host.explore on runner-a");
  // His role reaches nothing on this runner; being named in its `paired_by` fact is what lets him
  // use it, and so get as far as the limit.
  const auto daves_runner = runner("runner-d", std::nullopt,
                                   R"({"live":true,"paired_by":")" + dave.user.to_string() + "\"}");
  const auto paired = session(daves_runner, dave.user);
  // Ten views are open and none is his to watch, so the detail gives the number and names no view.
  EXPECT_EQ(problem(open(R"({"session":")" + paired.to_string() + "\"}", &dave)),
            "429 live.too_many 10 live views of this tenant are open, the most at once; none of "
            "them is one you may watch");
}

}  // namespace
}  // namespace td::api::mgmt::live
