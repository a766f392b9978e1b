// The previews through the management application on a loopback port,
// with a check of the proposed change that the test controls (the real
// one lives with the controllers and is covered end to end).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-api/mgmt/previews/service.hpp"
#include "td-render/reconcile/inputs.hpp"
#include "td-store/agents.hpp"
#include "td-store/inventory.hpp"
#include "testing/tenant_app.hpp"

namespace td::api::mgmt::previews {
namespace {

namespace json = boost::json;
using testing::HttpReply;
using testing::SeededCaller;

// Every layer made here configures the same instance, "sources.stdin.in", so two layers that set
// one option compete and precedence decides. The options text is pasted in unescaped and must be
// valid TOML lines. The doubled braces are fmt's escape: the file gets an empty selector, which
// matches web01 in the tests below.
std::string layer_toml(std::string_view name, std::int64_t precedence, std::string_view options,
                       std::string_view kind = "vector") {
  return fmt::format(
      "apiVersion = \"v1\"\nkind = \"Layer\"\n\n[metadata]\nname = \"{}\"\nowner = "
      "\"admins\"\n\n[spec]\nprecedence = {}\nagentKind = \"{}\"\nselector = {{}}\n\n"
      "[spec.instances.\"sources.stdin.in\".options]\n{}\n",
      name, precedence, kind, options);
}

// The check hands back what the test set, and remembers what it was asked.
class ScriptedPreviewService : public ChangePreviewService {
 public:
  // Loads the stored inputs for real and ignores both trees and the change set, so a Secret that
  // exists only in a proposed change is not added here.
  store::StoreResult<render::RenderInputs> render_inputs(
      store::Tx& tx, const core::Uuid& tenant, const spec::SpecTree&, const spec::SpecTree&,
      const std::optional<core::Uuid>&) const override {
    return render::load_render_inputs(render::process_spec_tree_cache(), tx, tenant);
  }
  // The scripted outcome comes back whatever the change or the caller. Filtering by readable
  // hosts, grouping and level selection seen in the answers are therefore the handlers' own work.
  store::StoreResult<ChangePreview> preview_change(store::Tx&, const auth::TenantAuth&,
                                                   const ProposedFiles& change) const override {
    asked.push_back(change);
    return outcome;
  }

  ChangePreview outcome;
  // Mutable because the interface's method is const. There is no lock: a test sends one request at
  // a time and reads this after the reply has arrived.
  mutable std::vector<ProposedFiles> asked;
};

// Folds a refusal into one line, such as "404 not_found host not found", so that a table can hold
// it as a string. The body must have string members "code" and "detail"; on any other answer the
// JSON access throws.
std::string problem(const HttpReply& reply) {
  auto body = json::parse(reply.body);
  return fmt::format("{} {} {}", reply.status, std::string(body.at("code").as_string()),
                     std::string(body.at("detail").as_string()));
}

// Each test gets a running application, an admin caller, two vector layers that set the same
// option (100 at precedence 10, 200 at precedence 20) and the host web01, which has no owner team.
class PreviewRoutes : public testing::TenantAppTest {
 protected:
  void SetUp() override {
    TenantAppTest::SetUp();
    service_ = std::make_shared<ScriptedPreviewService>();
    // Must be set before start_tenant: the routes that need the check are registered only if the
    // service is already in the state when the router is built.
    prepare_state_ = [service = service_](state::AppState& state) {
      state.change_preview = service;
    };
    start_tenant();
    admin_ = tenant_caller("admin", "ada");
    // Both files go in as one write, which makes revision 2 the head. Revision 1 exists before it
    // without these layers, and the change-set test relies on that.
    write_spec({{"layers/base.toml", layer_toml("base", 10, "max_length = 100")},
                {"layers/web.toml", layer_toml("web", 20, "max_length = 200")}});
    web01_ = host("web01");
  }

  // Runs in a tenant transaction of its own, so the host is committed before a request looks for
  // it. A store error is thrown, which stops the test at its setup.
  store::HostRecord host(std::string_view name, std::optional<core::Uuid> owner = {}) {
    auto made = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      return store::upsert_host(tx, tenant_, name, core::HostKind::server,
                                core::HostAvailability::always_on, owner);
    });
    if (!made) throw std::runtime_error(made.error().message);
    return *made;
  }

  core::Uuid agent(const core::Uuid& host_id, core::AgentKind kind,
                   std::optional<std::string> version) {
    auto made = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      store::NewAgentInstance agent;
      agent.host_id = host_id;
      agent.kind = kind;
      // A fresh id for each call lets one host carry several agents without a clash.
      agent.external_id = core::Uuid::v7().to_string();
      agent.version = std::move(version);
      return store::insert_agent_instance(tx, tenant_, agent);
    });
    if (!made) throw std::runtime_error(made.error().message);
    return made->id;
  }

  // A viewer who may read only the hosts the team owns.
  SeededCaller team_viewer(const core::Uuid& team) {
    SeededCaller c;
    c.tenant = tenant_;
    c.user = make_user("viewer");
    add_member(tenant_, c.user);
    // The binding's scope is what limits this caller: 'owner' together with a team id covers hosts
    // owned by that team. A host with no owner, such as web01, stays out of reach.
    sql("INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind, scope_team_id) "
        "VALUES ($1, $2, $3, 'viewer', 'owner', $4)",
        Uuid::v7(), tenant_, c.user, team);
    c.token = issue_token(tenant_, c.user);
    return c;
  }

  // Sends as the admin unless a caller is given. The pointer is only read during the call, so the
  // address of a local caller will do.
  HttpReply preview(std::string_view which, const json::value& body,
                    const SeededCaller* caller = nullptr) {
    return send("POST", fmt::format("/api/v1/preview/{}", which),
                {(caller ? *caller : admin_).bearer(), "Content-Type: application/json"},
                json::serialize(body));
  }

  // Returns a whole request body with just the target in it; tests add "path", "changes" or
  // "change_set_id" beside it. The default kind matches that of layer_toml, without which the
  // layers would not apply.
  static json::object host_target(std::string_view host, std::string_view kind = "vector") {
    return {{"target", {{"host", host}, {"agent_kind", kind}}}};
  }

  // Shared with the application state, so an outcome set after the start is what the next request
  // gets.
  std::shared_ptr<ScriptedPreviewService> service_;
  SeededCaller admin_;
  store::HostRecord web01_;
};

TEST_F(PreviewRoutes, ExplainTracesTheWinnerAndWhatItOverrode) {
  // The host is asked for in capitals and answered as "web01": the lookup ignores case. The layer
  // with the higher precedence wins, 20 over 10, so 200 is the value and 100 is listed as
  // overridden.
  auto reply = preview("explain", host_target("WEB01"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(json::parse(reply.body), json::parse(R"({
    "host":"web01","agent_kind":"vector","revision":2,
    "matched_layers":[{"name":"base","precedence":10,"path":"layers/base.toml"},
                      {"name":"web","precedence":20,"path":"layers/web.toml"}],
    "entries":[{"path":"sources.stdin.in.options.max_length","value":200,
      "winner":{"object":"Layer/web","file":"layers/web.toml","precedence":20,
                "directive":"set","value":200},
      "overridden":[{"object":"Layer/base","file":"layers/base.toml","precedence":10,
                     "directive":"set","value":100}]}]})"));

  // A write over the base: the revision is no longer one that exists.
  json::object changed = host_target("web01");
  changed["changes"] = json::array{
      {{"path", "layers/web.toml"}, {"content", layer_toml("web", 20, "max_length = 300")}}};
  reply = preview("explain", changed);
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto answer = json::parse(reply.body);
  EXPECT_TRUE(answer.at("revision").is_null());
  EXPECT_EQ(answer.at("entries").at(0).at("winner").at("value"), 300);

  // A write that does not read leaves the base file in place, unmentioned.
  changed["changes"] =
      json::array{{{"path", "layers/web.toml"}, {"content", "kind = \"Layer\"\n"}}};
  reply = preview("explain", changed);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // 200 is the stored file's value. Neither the 300 of the request before nor a deletion of the
  // file shows here, since each preview starts again from the stored tree.
  EXPECT_EQ(json::parse(reply.body).at("entries").at(0).at("value"), 200);
}

TEST_F(PreviewRoutes, ExplainOfOnePathAndWhatExplainsNothing) {
  struct Case {
    std::string path;
    long status;
    std::string answer;  // the entry paths, or the problem
  };
  // A path selects itself and what lies beneath it, and an empty path selects everything. "tags"
  // as a whole may be empty and still answers 200, while a tag, instance or option that is named
  // and does not exist is a 404. After an instance the next piece must be "options".
  const std::vector<Case> cases = {
      {"sources.stdin.in", 200, "sources.stdin.in.options.max_length"},
      {"sources.stdin.in.options", 200, "sources.stdin.in.options.max_length"},
      {"sources.stdin.in.options.max_length", 200, "sources.stdin.in.options.max_length"},
      {"", 200, "sources.stdin.in.options.max_length"},
      {"tags", 200, ""},
      {"inputs.cpu", 404, R"(404 not_found no instance matches "inputs.cpu" not found)"},
      {"tags.nosuch", 404, R"(404 not_found tag "nosuch" is not set not found)"},
      {"sources.stdin.in.settings", 404,
       R"(404 not_found "sources.stdin.in.settings": expected <instance>.options.<path> not found)"},
      {"sources.stdin.in.options.nosuch", 404,
       R"(404 not_found "sources.stdin.in.options.nosuch" is not set not found)"},
  };
  for (const auto& c : cases) {
    json::object body = host_target("web01");
    body["path"] = c.path;
    auto reply = preview("explain", body);
    ASSERT_EQ(reply.status, c.status) << c.path << ": " << reply.body;
    if (c.status != 200) {
      EXPECT_EQ(problem(reply), c.answer) << c.path;
      continue;
    }
    // The paths are joined with commas, so an answer without entries gives the empty string that
    // the "tags" case expects.
    std::string paths;
    const auto answer = json::parse(reply.body);
    for (const auto& entry : answer.at("entries").as_array()) {
      if (!paths.empty()) paths += ",";
      paths += entry.at("path").as_string();
    }
    EXPECT_EQ(paths, c.answer) << c.path;
  }
}

TEST_F(PreviewRoutes, LayersThatDoNotComposeAreRefusedWithTheirFindings) {
  json::object body = host_target("web01");
  // The new layer sets the same option at the same precedence as web, 20, so neither can win.
  // Explain has no composition to show and refuses with 422, carrying the findings in the problem
  // body.
  body["changes"] = json::array{
      {{"path", "layers/tie.toml"}, {"content", layer_toml("tie", 20, "max_length = 5")}}};
  auto reply = preview("explain", body);
  ASSERT_EQ(reply.status, 422) << reply.body;
  auto answer = json::parse(reply.body);
  EXPECT_EQ(answer.at("code"), "render.error");
  EXPECT_EQ(answer.at("detail"), "the layers do not compose for this target");
  EXPECT_EQ(answer.at("diagnostics").at(0).at("code"), "spec.precedence_tie");
}

TEST_F(PreviewRoutes, RefusalsOfTheBaseAndTarget) {
  const auto team = make_team("payments");
  const auto viewer = team_viewer(team);
  host("db01");  // no owner: the viewer may not read it
  struct Case {
    std::string which;
    std::string body;
    const SeededCaller* caller;
    std::string problem;
  };
  // Well formed but never stored, so the request passes the body reader and fails at the lookup.
  const std::string missing = core::Uuid::v7().to_string();
  // The cases also fix the order of the checks: with a null target and revision 99 the target is
  // refused first. A host that the caller may not read gets the same answer as one that does not
  // exist, so the reply does not tell the viewer that db01 is there.
  const std::vector<Case> cases = {
      {"explain", "{}", nullptr, "400 preview.target target is required"},
      {"render", R"({"target":null,"base_revision":99})", nullptr,
       "400 preview.target target is required"},
      {"explain", R"({"target":{}})", nullptr,
       "400 preview.target target needs agent_id, or host and agent_kind"},
      {"render", R"({"target":{"host":"web01"}})", nullptr,
       "400 preview.target agent_kind is required with host"},
      {"explain", R"({"target":{"host":"nosuch","agent_kind":"vector"}})", nullptr,
       "404 not_found host not found"},
      {"render", R"({"target":{"agent_id":")" + missing + R"("}})", nullptr,
       "404 not_found agent not found"},
      {"explain", R"({"target":{"host":"db01","agent_kind":"vector"}})", &viewer,
       "404 not_found host not found"},
      {"explain", R"({"target":{"host":"web01","agent_kind":"vector"},"base_revision":99})",
       nullptr, "400 preview.base revision 99 does not exist"},
      {"impact", R"({"change_set_id":"CS-9"})", nullptr, "404 not_found change set not found"},
      {"validate", R"({"changes":[{"path":"a.toml"}]})", nullptr, ""},
  };
  for (const auto& c : cases) {
    auto reply = preview(c.which, json::parse(c.body), c.caller);
    // An empty problem marks the body that does not read, a change without content. Only the
    // status and the code are compared, as the detail is the reader's own wording.
    if (c.problem.empty()) {
      EXPECT_EQ(reply.status, 400) << c.body << ": " << reply.body;
      EXPECT_EQ(json::parse(reply.body).at("code"), "invalid_body") << c.body;
      continue;
    }
    EXPECT_EQ(problem(reply), c.problem) << c.which << " " << c.body;
  }
}

TEST_F(PreviewRoutes, RenderForAHostAndForAnAgent) {
  auto reply = preview("render", host_target("web01"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto answer = json::parse(reply.body);
  // With no changes the preview shows the head itself, so it can name revision 2.
  EXPECT_EQ(answer.at("revision"), 2);
  EXPECT_EQ(answer.at("agent_kind"), "vector");
  EXPECT_EQ(answer.at("format"), "toml");
  ASSERT_TRUE(answer.at("artifact_hash").is_string()) << reply.body;
  // A SHA-256 digest is 32 bytes, which makes 64 hex digits.
  EXPECT_EQ(answer.at("artifact_hash").as_string().size(), 64u);
  // The sources list every layer that contributed to the instance, lowest precedence first. Base
  // is named although its only value was overridden.
  EXPECT_EQ(answer.at("instances"), json::parse(R"([{"key":"sources.stdin.in",
      "sources":["Layer/base","Layer/web"],"files":["layers/base.toml","layers/web.toml"]}])"));
  EXPECT_THAT(std::string(answer.at("content").as_string()),
              ::testing::HasSubstr("max_length = 200"));

  // An agent target renders for the agent's own host and kind.
  const auto id = agent(web01_.id, core::AgentKind::vector, "v0.40");
  // The host does not exist and the kind is wrong on purpose: agent_id takes precedence, and if
  // either of the others were used the render would fail or come out as alloy.
  json::object body{
      {"target", {{"agent_id", id.to_string()}, {"host", "nosuch"}, {"agent_kind", "alloy"}}},
      {"changes", json::array{{{"path", "layers/web.toml"},
                               {"content", layer_toml("web", 20, "max_length = 7")}},
                              {{"path", "layers/bad.toml"}, {"content", "x"}}}}};
  reply = preview("render", body);
  ASSERT_EQ(reply.status, 200) << reply.body;
  answer = json::parse(reply.body);
  EXPECT_EQ(answer.at("agent_kind"), "vector");
  EXPECT_TRUE(answer.at("revision").is_null());
  EXPECT_THAT(std::string(answer.at("content").as_string()),
              ::testing::HasSubstr("max_length = 7"));
  // The write that does not read is reported and left out.
  ASSERT_FALSE(answer.at("diagnostics").as_array().empty()) << reply.body;
  EXPECT_EQ(answer.at("diagnostics").at(0).at("file"), "layers/bad.toml");
}

TEST_F(PreviewRoutes, SecretsAreShownByNameAndVersionNeverByValue) {
  // The Secret and the layer that refers to it are stored in the same write, so the reference
  // resolves from the head without any proposed change.
  write_spec({{"secrets/tok.toml", testing::secret_toml("tok")},
              {"layers/web.toml",
               layer_toml("web", 20,
                          "auth = { strategy = \"bearer\", token = { secretRef = \"tok\" } }")}});
  const auto keeper = tenant_caller("secret-admin");
  // Stores the first version, which is why the answers below name "tok@v1". A caller with the
  // secret-admin role writes it, while the admin does the preview.
  auto written = send("POST", "/api/v1/secrets/tok/versions",
                      {keeper.bearer(), "Content-Type: application/json"},
                      R"({"value":"hunter2-plaintext-marker"})");
  ASSERT_EQ(written.status, 201) << written.body;

  auto reply = preview("render", host_target("web01"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto answer = json::parse(reply.body);
  EXPECT_EQ(answer.at("secret_refs"), json::parse(R"(["tok@v1"])")) << reply.body;
  EXPECT_THAT(std::string(answer.at("content").as_string()),
              ::testing::HasSubstr("<secret:tok@v1>"));
  // Searches the whole reply and not just the content, so the value would be caught in a
  // diagnostic or another member too.
  EXPECT_EQ(reply.body.find("hunter2"), std::string::npos);
  EXPECT_EQ(reply.body.find("@{taldrin"), std::string::npos);
}

TEST_F(PreviewRoutes, AFailedRenderIsAnAnswerWithItsFindings) {
  json::object body = host_target("web01");
  body["changes"] =
      json::array{{{"path", "layers/web.toml"},
                   {"content", layer_toml("web", 20,
                                          "auth = { strategy = \"bearer\", token = { secretRef "
                                          "= \"missing\" } }")}}};
  auto reply = preview("render", body);
  // The request succeeds although the render does not. A caller has to look for a null
  // artifact_hash, an empty content and the diagnostics, not at the status.
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto answer = json::parse(reply.body);
  EXPECT_TRUE(answer.at("artifact_hash").is_null()) << reply.body;
  EXPECT_TRUE(answer.at("revision").is_null());
  EXPECT_EQ(answer.at("content"), "");
  EXPECT_EQ(answer.at("secret_refs"), json::array());
  EXPECT_FALSE(answer.at("diagnostics").as_array().empty());
}

TEST_F(PreviewRoutes, ImpactCountsOnlyReadableHostsAndListsTheApprovals) {
  const auto payments = make_team("payments");
  const auto viewer = team_viewer(payments);
  const auto db01 = host("db01", payments);
  const auto digest = [](std::uint8_t byte) {
    core::Sha256Digest d{};
    d.fill(byte);
    return d;
  };
  // The three agents are picked to separate the counts. Two share a digest, so distinct_artifacts
  // is 1 even across kinds; the third has no artifact and is the one render error, yet it still
  // counts among the 3 changed.
  service_->outcome.agents = {
      {"vector", "0.40.0", web01_.id, "web01", std::nullopt, {{"env", "prod"}}, digest(1)},
      {"alloy", "1.9.0", db01.id, "db01", payments, {{"env", "prod"}}, digest(1)},
      {"alloy", std::nullopt, db01.id, "db01", payments, {{"env", "test"}}, std::nullopt},
  };
  StoredReq team;
  team.kind = "team";
  team.team = "payments";
  team.reasons = {"owner team of affected hosts and changed files"};
  StoredReq four_eyes;
  four_eyes.kind = "four_eyes";
  service_->outcome.requirements = {team, four_eyes};

  auto reply = preview("impact", json::object{{"group_by", "kind,,env"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto answer = json::parse(reply.body);
  EXPECT_EQ(answer.at("agents_changed"), 3);
  EXPECT_EQ(answer.at("agents_render_error"), 1);
  EXPECT_EQ(answer.at("distinct_artifacts"), 1);
  EXPECT_EQ(answer.at("by_kind"), json::parse(R"({"alloy":2,"vector":1})"));
  // "kind,,env" gives the two keys kind and env. Kind comes from the agent and env from the labels
  // of its host. The groups come sorted by kind first and then env, and the array comparison holds
  // them to that order.
  EXPECT_EQ(answer.at("groups"), json::parse(R"([
      {"key":{"env":"prod","kind":"alloy"},"count":1},
      {"key":{"env":"test","kind":"alloy"},"count":1},
      {"key":{"env":"prod","kind":"vector"},"count":1}])"));
  // Two stored requirements give one in the answer: four_eyes is not listed by itself but shown as
  // a flag on the team's requirement.
  ASSERT_EQ(answer.at("requirements").as_array().size(), 1u) << reply.body;
  EXPECT_EQ(answer.at("requirements").at(0).at("kind"), "team");
  EXPECT_EQ(answer.at("requirements").at(0).at("four_eyes"), true);
  // Previews start from the head when nothing else is named.
  ASSERT_EQ(service_->asked.size(), 1u);
  EXPECT_EQ(service_->asked[0].base_revision, 2);
  EXPECT_FALSE(service_->asked[0].change_set.has_value());

  // The viewer sees only the team's host; the approvals stay.
  reply = preview("impact", json::object{{"group_by", ","}}, &viewer);
  ASSERT_EQ(reply.status, 200) << reply.body;
  answer = json::parse(reply.body);
  EXPECT_EQ(answer.at("agents_changed"), 2);
  EXPECT_EQ(answer.at("by_kind"), json::parse(R"({"alloy":2})"));
  EXPECT_EQ(answer.at("groups"), json::array());
  EXPECT_EQ(answer.at("requirements").as_array().size(), 1u);
}

TEST_F(PreviewRoutes, ValidateKeepsTheRequestedLevels) {
  const auto finding = [](core::Level level, core::Severity severity, std::string code) {
    return core::make_diagnostic(level, severity, std::move(code), "m");
  };
  // One finding for each level, with errors at spec and sandbox and warnings at the others, so
  // that each choice of levels gives its own mix of codes and "ok".
  service_->outcome.diagnostics = {
      finding(core::Level::syntax, core::Severity::warning, "a.syntax"),
      finding(core::Level::spec, core::Severity::error, "b.spec"),
      finding(core::Level::schema, core::Severity::warning, "c.schema"),
      finding(core::Level::sandbox, core::Severity::error, "d.sandbox"),
  };
  core::Sha256Digest one{};
  one.fill(1);
  // Two agents share version and digest and the third has neither, which comes to one artifact and
  // one entry in agent_versions.
  service_->outcome.agents = {
      {"alloy", "1.9.0", web01_.id, "web01", std::nullopt, {}, one},
      {"alloy", "1.9.0", web01_.id, "web01", std::nullopt, {}, one},
      {"alloy", std::nullopt, web01_.id, "web01", std::nullopt, {}, std::nullopt},
  };
  struct Case {
    std::string levels;  // JSON, or empty for none
    bool ok;
    std::string codes;
  };
  // Without levels, or with null, the findings of syntax, spec and schema are kept and the sandbox
  // one is left out. An empty list keeps none. "ok" looks only at kept findings and only errors
  // clear it: syntax and schema leave two warnings, so it is true, while spec keeps an error.
  const std::vector<Case> cases = {
      {"", false, "a.syntax,b.spec,c.schema"},
      {"null", false, "a.syntax,b.spec,c.schema"},
      {"[]", true, ""},
      {R"(["syntax","schema"])", true, "a.syntax,c.schema"},
      {R"(["spec"])", false, "b.spec"},
  };
  for (const auto& c : cases) {
    // Three changes over two paths. A deletion counts as a file and a repeated path counts once,
    // so "files" is 2.
    json::object body{
        {"changes", json::array{{{"path", "layers/web.toml"}, {"content", nullptr}},
                                {{"path", "layers/new.toml"}, {"content", "x"}},
                                {{"path", "layers/new.toml"}, {"content", nullptr}}}}};
    // An empty string leaves the member out of the body, while "null" sends it as an explicit
    // null; both must give the same answer.
    if (!c.levels.empty()) body["levels"] = json::parse(c.levels);
    auto reply = preview("validate", body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto answer = json::parse(reply.body);
    EXPECT_EQ(answer.at("ok"), c.ok) << c.levels;
    std::string codes;
    for (const auto& d : answer.at("diagnostics").as_array()) {
      if (!codes.empty()) codes += ",";
      codes += d.at("code").as_string();
    }
    EXPECT_EQ(codes, c.codes) << c.levels;
    // The same for every case: the levels choose which findings are shown, not what was checked.
    EXPECT_EQ(answer.at("checked"),
              json::parse(R"({"files":2,"artifacts":1,"agent_versions":["alloy 1.9.0"]})"));
  }
  // The later write of a path is the one checked.
  ASSERT_FALSE(service_->asked.empty());
  const auto& files = service_->asked.back().files;
  ASSERT_EQ(files.size(), 2u);
  EXPECT_FALSE(files.at("layers/new.toml").has_value());
}

TEST_F(PreviewRoutes, AChangeSetIsPreviewedWithItsOwnBaseAndFiles) {
  // The change set is made on revision 1, one behind the head, so that its base can be told apart
  // from the default. As the first of its tenant it gets the id CS-1.
  auto created = send(
      "POST", "/api/v1/change-sets", {admin_.bearer(), "Content-Type: application/json"},
      json::serialize(json::object{
          {"title", "t"},
          {"base_revision", 1},
          {"changes", json::array{{{"path", "layers/extra.toml"},
                                   {"content", layer_toml("extra", 30, "max_length = 1")}}}}}));
  ASSERT_EQ(created.status, 201) << created.body;

  // The base and the two files in this request are there to be ignored: the change set's own base,
  // 1, and its single file are what reach the check.
  auto reply = preview("validate", json::parse(R"({"change_set_id":"CS-1","base_revision":2,
      "changes":[{"path":"x.toml","content":null},{"path":"y.toml","content":null}]})"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(json::parse(reply.body).at("checked").at("files"), 1);
  ASSERT_EQ(service_->asked.size(), 1u);
  EXPECT_EQ(service_->asked[0].base_revision, 1);
  EXPECT_TRUE(service_->asked[0].change_set.has_value());
  EXPECT_EQ(service_->asked[0].files.count("layers/extra.toml"), 1u);

  // Explain of the change set over revision 1, where only its own layer is.
  json::object body = host_target("web01");
  body["change_set_id"] = "CS-1";
  reply = preview("explain", body);
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto answer = json::parse(reply.body);
  EXPECT_TRUE(answer.at("revision").is_null());
  // Base and web came with revision 2, so over revision 1 they do not match. Had explain used the
  // head, three layers would be listed here.
  EXPECT_EQ(answer.at("matched_layers"),
            json::parse(R"([{"name":"extra","precedence":30,"path":"layers/extra.toml"}])"));
}

}  // namespace
}  // namespace td::api::mgmt::previews
