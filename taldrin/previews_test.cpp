// The previews through the real `taldrin serve`: a signed-in administrator
// asks what a revision, a proposed change and a change set would render,
// where a composed value comes from, which agents a change touches and
// what validation finds, for a host and agent kind and for an agent.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-store/agents.hpp"
#include "td-store/inventory.hpp"
#include "testing/api_app.hpp"
#include "testing/seeded_agent.hpp"
#include "testing/server_process.hpp"
#include "testing/sign_in.hpp"
#include "testing/spec_revision.hpp"
#include "testing/taldrin_program.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
namespace json = boost::json;

// Doubled braces are fmt escapes, so the selector comes out as {}. The options text is pasted
// under the options table header and must be TOML key lines such as "max_length = 100". Each layer
// made here sets options of the same instance, sources.stdin.in, so two of them naming one key
// compete and only their precedence differs.
std::string layer_toml(std::string_view name, std::int64_t precedence, std::string_view options) {
  return fmt::format(
      "apiVersion = \"v1\"\nkind = \"Layer\"\n\n[metadata]\nname = \"{}\"\nowner = "
      "\"admins\"\n\n[spec]\nprecedence = {}\nagentKind = \"vector\"\nselector = {{}}\n\n"
      "[spec.instances.\"sources.stdin.in\".options]\n{}\n",
      name, precedence, options);
}

// Joins status, code and detail into one string so that a single comparison checks all three: "400
// preview.target target is required" is status 400, code preview.target and the detail after it. A
// reply that is not JSON, or lacks either string, throws and fails the test instead of giving a
// mismatch.
std::string problem(const HttpReply& reply) {
  auto body = json::parse(reply.body);
  return fmt::format("{} {} {}", reply.status, std::string(body.at("code").as_string()),
                     std::string(body.at("detail").as_string()));
}

class PreviewsServed : public ProgramTest {};

TEST_F(PreviewsServed, RenderExplainImpactAndValidate) {
  auto db = migrated_database();
  const auto management = free_loopback_port();
  // A fatal failure inside a helper only returns from that helper, so without this wrapper the
  // test would go on to sign in to a server that never started.
  ASSERT_NO_FATAL_FAILURE(serve(db, management));
  const AdminSession session(management);
  ASSERT_TRUE(session.ok());
  const auto tenant = *core::Uuid::parse(session.who().tenant);
  const auto preview = [&](std::string_view which, const json::value& body) {
    return session.ask("POST", fmt::format("/api/v1/preview/{}", which), json::serialize(body));
  };

  // Revision 2: two layers setting one option; a host with one Vector agent.
  auto pool = pool_on(db);
  // Declared outside the transaction because the callback's return value is already taken by the
  // revision number.
  core::Uuid agent_id;
  auto seeded = store::transact(pool, store::TxScope::tenant(tenant), [&](store::Tx& tx) {
    auto revision =
        write_spec_files(tx, tenant,
                         {{"layers/base.toml", layer_toml("base", 10, "max_length = 100")},
                          {"layers/web.toml", layer_toml("web", 20, "max_length = 200")}},
                         "layers");
    if (!revision) return revision;
    auto agent = seed_agent(tx, tenant, core::AgentKind::vector, "web01", "web01-vector", "0.40.0");
    // The lambda's return type is deduced from the first return, the revision result, so this
    // error has to be wrapped in that same type; a bare std::unexpected would not compile.
    if (!agent) return store::StoreResult<std::int64_t>(std::unexpected(agent.error()));
    agent_id = agent->id;
    return revision;
  });
  ASSERT_TRUE(seeded.has_value()) << seeded.error().message;
  // The exact number matters below: replies are expected to name revision 2, and the change set
  // request passes 1 as an older base.
  ASSERT_EQ(*seeded, 2);
  // The host was seeded as "web01"; the capital here checks that a target finds its host whatever
  // the case.
  const json::object by_host{{"target", {{"host", "Web01"}, {"agent_kind", "vector"}}}};
  const json::object by_agent{{"target", {{"agent_id", agent_id.to_string()}}}};
  // One changed file, replacing layers/web.toml by path. Its precedence stays 20, so its 300 still
  // beats the 100 of the base layer, and a rendered 300 can only come from this change.
  const json::array change{
      {{"path", "layers/web.toml"}, {"content", layer_toml("web", 20, "max_length = 300")}}};

  // Render: the revision as it stands, then with a change.
  auto reply = preview("render", by_host);
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto answer = json::parse(reply.body);
  EXPECT_EQ(answer.at("revision"), 2);
  EXPECT_EQ(answer.at("format"), "toml");
  // Both layers are listed, lower precedence first, although the base layer's only option was
  // overridden.
  EXPECT_EQ(answer.at("instances").at(0).at("sources"),
            json::parse(R"(["Layer/base","Layer/web"])"));
  EXPECT_THAT(std::string(answer.at("content").as_string()),
              ::testing::HasSubstr("max_length = 200"));
  // This is a copy, which is needed because answer is reassigned by the next render before the two
  // hashes are compared.
  const auto base_hash = answer.at("artifact_hash");

  json::object changed = by_agent;
  changed["changes"] = change;
  reply = preview("render", changed);
  ASSERT_EQ(reply.status, 200) << reply.body;
  answer = json::parse(reply.body);
  // With changes applied the content belongs to no stored revision, so the number is null instead
  // of 2.
  EXPECT_TRUE(answer.at("revision").is_null());
  EXPECT_EQ(answer.at("agent_kind"), "vector");
  EXPECT_NE(answer.at("artifact_hash"), base_hash);
  EXPECT_THAT(std::string(answer.at("content").as_string()),
              ::testing::HasSubstr("max_length = 300"));

  // Explain: the merged value, who set it and whom it overrode.
  json::object explain = by_agent;
  // This request starts from by_agent, not from the request with changes, so the expected value is
  // the stored 200 and not 300.
  explain["path"] = "sources.stdin.in.options.max_length";
  reply = preview("explain", explain);
  ASSERT_EQ(reply.status, 200) << reply.body;
  answer = json::parse(reply.body);
  EXPECT_EQ(answer.at("host"), "web01");
  EXPECT_EQ(answer.at("revision"), 2);
  // The whole entry is compared: precedence 20 wins over 10, and the loser keeps its own value,
  // 100, so a reader can see what was replaced.
  EXPECT_EQ(answer.at("entries"), json::parse(R"([{"path":"sources.stdin.in.options.max_length",
      "value":200,
      "winner":{"object":"Layer/web","file":"layers/web.toml","precedence":20,"directive":"set",
                "value":200},
      "overridden":[{"object":"Layer/base","file":"layers/base.toml","precedence":10,
                     "directive":"set","value":100}]}])"));
  // A path that fits no instance is answered with 404, not with an empty list of entries.
  explain["path"] = "inputs.cpu";
  EXPECT_EQ(problem(preview("explain", explain)),
            R"(404 not_found no instance matches "inputs.cpu" not found)");

  // Impact and validate of the change: the one Vector agent gets a new artifact.
  reply = preview("impact", json::object{{"changes", change}, {"group_by", "kind"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  answer = json::parse(reply.body);
  EXPECT_EQ(answer.at("agents_changed"), 1) << reply.body;
  EXPECT_EQ(answer.at("by_kind"), json::parse(R"({"vector":1})"));
  EXPECT_EQ(answer.at("groups"), json::parse(R"([{"key":{"kind":"vector"},"count":1}])"));
  EXPECT_TRUE(answer.at("requirements").is_array());

  reply = preview("validate", json::object{{"changes", change}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  answer = json::parse(reply.body);
  EXPECT_EQ(answer.at("ok"), true) << reply.body;
  // One file is counted, the changed one, although the revision's layers take two. The single
  // artifact and the version "vector 0.40.0" come from the seeded agent.
  EXPECT_EQ(answer.at("checked"),
            json::parse(R"({"files":1,"artifacts":1,"agent_versions":["vector 0.40.0"]})"));

  // A change set: its own base and files, whatever else the request says.
  auto created =
      session.ask("POST", "/api/v1/change-sets",
                  json::serialize(json::object{{"title", "longer lines"}, {"changes", change}}));
  ASSERT_EQ(created.status, 201) << created.body;
  json::object of_change_set = by_host;
  // CS-1 is the first change set of this fresh database. The request also carries a base_revision,
  // which is not refused, and the 300 in the content shows that the change set's file was
  // rendered.
  of_change_set["change_set_id"] = "CS-1";
  of_change_set["base_revision"] = 1;
  reply = preview("render", of_change_set);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_THAT(std::string(json::parse(reply.body).at("content").as_string()),
              ::testing::HasSubstr("max_length = 300"));
  // An empty list of levels is accepted, and the change set's one file is still counted as
  // checked.
  reply = preview("validate", json::object{{"change_set_id", "CS-1"}, {"levels", json::array{}}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(json::parse(reply.body).at("checked").at("files"), 1);

  // Refusals.
  EXPECT_EQ(problem(preview("render", json::object{})), "400 preview.target target is required");
  EXPECT_EQ(problem(preview("explain",
                            json::parse(R"({"target":{"host":"nosuch","agent_kind":"vector"}})"))),
            "404 not_found host not found");
  EXPECT_EQ(problem(preview("render", json::parse(R"({"target":{"host":"web01"}})"))),
            "400 preview.target agent_kind is required with host");
  EXPECT_EQ(problem(preview("impact", json::parse(R"({"base_revision":42})"))),
            "400 preview.base revision 42 does not exist");
  EXPECT_EQ(problem(preview("validate", json::parse(R"({"change_set_id":"CS-7"})"))),
            "404 not_found change set not found");
  EXPECT_EQ(problem(preview("explain", json::parse(R"({"target":{"agent_kind":"vector"}})"))),
            "400 preview.target target needs agent_id, or host and agent_kind");
  // The history of a file or an object needs one of them.
  for (const char* query : {"", "?kind=Layer"}) {
    // Names the query in a failure message, as both passes run the same assertion. A kind without
    // a name is refused just like no parameters at all.
    SCOPED_TRACE(query);
    EXPECT_EQ(problem(session.ask("GET", std::string("/api/v1/spec/history") + query)),
              "400 history.query give path, or kind and name");
  }

  // The server must end by itself on SIGTERM with exit status 0; its output is printed if it does
  // not.
  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait(), 0) << server_->output();
}

}  // namespace
}  // namespace td::taldrin
